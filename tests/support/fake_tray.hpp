#pragma once
// A tray backend for tests: records every tray_update as plain values and
// lets the test choose an entry, which is then dispatched through
// menu_callback on the thread running tray_loop, as a desktop would.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "desktop/tray_kit.hpp"

namespace testsupport {

class FakeTray : public TrayKit {
 public:
  // One menu entry as shown.
  struct Shown {
    std::string text;
    bool disabled = false;
    bool checked = false;
    std::vector<Shown> submenu;

    friend bool operator==(const Shown& a, const Shown& b) {
      return a.text == b.text && a.disabled == b.disabled && a.checked == b.checked && a.submenu == b.submenu;
    }
  };
  using Menu = std::vector<Shown>;

  void tray_update(tray& t) override;
  int tray_loop(Clock::time_point deadline) override;
  void tray_exit() override;

  // Chooses the entry at `path` (indices from the top; a second index picks
  // inside a submenu) of the menu shown last. An index outside the menu is a
  // test failure.
  void choose(std::vector<std::size_t> path);
  // The process is asked to end, as a signal does.
  void end();

  std::vector<Menu> updates() const;
  std::vector<std::string> icons() const;

 private:
  mutable std::mutex m_mutex;
  std::condition_variable m_wake;
  tray* m_shown = nullptr;
  std::vector<Menu> m_updates;
  std::vector<std::string> m_icons;
  std::deque<std::vector<std::size_t>> m_choices;
  bool m_ended = false;
};

// Prints an entry readably in test failures.
std::ostream& operator<<(std::ostream& os, const FakeTray::Shown& shown);

}  // namespace testsupport
