#pragma once
// A desktop opener that only records what it was asked to open.

#include <mutex>
#include <string>
#include <vector>

#include "desktop/web_app_launcher.hpp"

namespace testsupport {

class RecordingOpener : public DesktopOpener {
 public:
  void open(const std::string& url) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_urls.push_back(url);
  }
  std::vector<std::string> urls() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_urls;
  }

 private:
  mutable std::mutex m_mutex;
  std::vector<std::string> m_urls;
};

}  // namespace testsupport
