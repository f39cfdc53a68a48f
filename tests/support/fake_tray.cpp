/*
 * Stands in for the desktop tray. tray_update records each shown menu as plain values and keeps a
 * pointer to the live tray. tray_loop runs on the thread that calls it: it resolves each path
 * queued by choose() against that live menu and runs menu_callback on the entry it finds. One
 * mutex guards all the state, and a condition variable wakes the loop on a new choice or on
 * tray_exit.
 */
#include "tests/support/fake_tray.hpp"

#include <gtest/gtest.h>

namespace testsupport {

namespace {

FakeTray::Menu snapshot(const std::vector<tray_menu>& items) {
  FakeTray::Menu menu;
  for (const auto& item : items) menu.push_back({item.text, item.disabled, item.checked, snapshot(item.submenu)});
  return menu;
}

}  // namespace

void FakeTray::tray_update(tray& t) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Later choices are resolved against this tray's menu as it is at that moment, not against the
  // snapshot recorded below.
  m_shown = &t;
  m_updates.push_back(snapshot(t.menu));
  m_icons.push_back(t.icon);
}

int FakeTray::tray_loop(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    // Once ended, any choices still queued are never dispatched.
    if (m_ended) return -1;
    if (!m_choices.empty()) {
      const auto path = m_choices.front();
      m_choices.pop_front();
      std::vector<tray_menu>* level = m_shown ? &m_shown->menu : nullptr;
      tray_menu* item = nullptr;
      for (const auto index : path) {
        // A bad index anywhere on the path fails the test and dispatches nothing.
        if (!level || index >= level->size()) {
          ADD_FAILURE() << "no menu entry at index " << index;
          item = nullptr;
          break;
        }
        item = &(*level)[index];
        level = &item->submenu;
      }
      if (item) {
        // The action may call back into this tray (tray_update, tray_exit).
        lock.unlock();
        menu_callback(*item);
        lock.lock();
      }
      continue;
    }
    if (deadline == Clock::time_point::max()) {
      m_wake.wait(lock);
    } else if (m_wake.wait_until(lock, deadline) == std::cv_status::timeout && m_choices.empty() && !m_ended) {
      return 0;
    }
  }
}

void FakeTray::tray_exit() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_ended = true;
  m_wake.notify_all();
}

void FakeTray::choose(std::vector<std::size_t> path) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // At most 64 paths can wait; a further choice fails the test and is dropped.
  if (m_choices.size() >= 64) {
    ADD_FAILURE() << "too many choices queued";
    return;
  }
  m_choices.push_back(std::move(path));
  m_wake.notify_all();
}

std::ostream& operator<<(std::ostream& os, const FakeTray::Shown& shown) {
  os << "{\"" << shown.text << "\"" << (shown.disabled ? " disabled" : "") << (shown.checked ? " checked" : "");
  for (const auto& sub : shown.submenu) os << " " << sub;
  return os << "}";
}

void FakeTray::end() { tray_exit(); }

std::vector<FakeTray::Menu> FakeTray::updates() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_updates;
}

std::vector<std::string> FakeTray::icons() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_icons;
}

}  // namespace testsupport
