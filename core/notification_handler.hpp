#pragma once
// Base of the components that may raise desktop notifications. This desktop
// has no notification service the program talks to, so every operation is a
// no-op; the calls stay so the components read the same everywhere.

#include <string>
#include <vector>

class NotificationHandler {
 public:
  void showToast(const std::string& message);
  void showToast(const std::string& title, const std::string& message);
  void showToastWithOption(const std::string& title, const std::string& message, const std::string& third,
                           const std::vector<std::string>& options);
  void toastActivated() const {}
  void toastActivated(int) const {}
  void toastDismissed(const std::string&) const {}
  void toastFailed() const {}
};
