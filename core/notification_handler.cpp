/*
 * The notification calls accept their arguments and do nothing.
 */
#include "core/notification_handler.hpp"

void NotificationHandler::showToast(const std::string&) {}
void NotificationHandler::showToast(const std::string&, const std::string&) {}
void NotificationHandler::showToastWithOption(const std::string&, const std::string&, const std::string&,
                                              const std::vector<std::string>&) {}
