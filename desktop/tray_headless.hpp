#pragma once
// The tray backend for a machine without a display: no menu is shown, and
// tray_loop blocks (no timer, no polling) until the end descriptor becomes
// readable or tray_exit() is called.

#include "desktop/tray_kit.hpp"

class HeadlessTray : public TrayKit {
 public:
  // `endFd` turns readable once the process is asked to end (a signalfd);
  // it is watched, never read, and stays owned by the caller.
  explicit HeadlessTray(int endFd);
  ~HeadlessTray() override;
  HeadlessTray(const HeadlessTray&) = delete;
  HeadlessTray& operator=(const HeadlessTray&) = delete;

  void tray_update(tray& t) override;
  int tray_loop(Clock::time_point deadline) override;
  void tray_exit() override;

 private:
  int m_endFd;
  int m_exitFd;  // eventfd written by tray_exit
};
