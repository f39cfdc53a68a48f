#include "discovery/accessory_sink.hpp"

#include <spdlog/spdlog.h>

bool DroppingAccessorySink::holdsAccessory(const std::string& address) {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_seen.count(address) > 0;
}

void DroppingAccessorySink::addDevice(const Link& link, AccessoryProbe&) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Bounded: an address is remembered once; a flood of made-up addresses
  // stops being remembered (and logged) past the cap.
  constexpr size_t kMaxRemembered = 256;
  if (m_seen.count(link.linkID) > 0 || m_seen.size() >= kMaxRemembered) return;
  m_seen.insert(link.linkID);
  spdlog::info("Camera accessory {0} found; dropped: camera accessories are not supported yet.", link.linkID);
}
