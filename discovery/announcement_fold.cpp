#include "discovery/announcement_fold.hpp"

#include <algorithm>
#include <set>

AnnouncementFold::AnnouncementFold() : AnnouncementFold(Limits{}) {}

AnnouncementFold::AnnouncementFold(Limits limits) : m_limits(limits), m_random(std::random_device{}()) {}

std::uint64_t AnnouncementFold::samplePlace(std::uint64_t seen) {
  return std::uniform_int_distribution<std::uint64_t>(0, seen - 1)(m_random);
}

void AnnouncementFold::add(std::uint32_t sender, const unsigned char* address, std::size_t size) {
  if (size == 0 || m_limits.perSender == 0 || m_limits.senders == 0) return;
  const std::string bytes(reinterpret_cast<const char*>(address), size);
  auto it = std::find_if(m_senders.begin(), m_senders.end(), [sender](const Sender& s) { return s.address == sender; });
  if (it == m_senders.end()) {
    Sender fresh;
    fresh.address = sender;
    fresh.heard = 1;
    fresh.kept.push_back(bytes);
    ++m_sendersHeard;
    if (m_senders.size() < m_limits.senders) {
      m_senders.push_back(std::move(fresh));
    } else {
      const std::uint64_t place = samplePlace(m_sendersHeard);
      if (place < m_senders.size()) m_senders[place] = std::move(fresh);
    }
    return;
  }
  if (std::find(it->kept.begin(), it->kept.end(), bytes) != it->kept.end()) return;
  ++it->heard;
  if (it->kept.size() < m_limits.perSender) {
    it->kept.push_back(bytes);
    return;
  }
  const std::uint64_t place = samplePlace(it->heard);
  if (place < it->kept.size()) it->kept[place] = bytes;
}

std::vector<std::string> AnnouncementFold::take() {
  std::stable_sort(m_senders.begin(), m_senders.end(),
                   [](const Sender& a, const Sender& b) { return a.heard > b.heard; });
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (auto& sender : m_senders) {
    for (auto& address : sender.kept) {
      if (taken.insert(address).second) out.push_back(std::move(address));
    }
  }
  m_senders.clear();
  m_sendersHeard = 0;
  return out;
}
