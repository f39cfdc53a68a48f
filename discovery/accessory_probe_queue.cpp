/*
 * Ranks and bounds the accessory announcements waiting for probe places. offer records each
 * address in two rotating hash sets to tell repeat announcers from new ones, and checks it against
 * the silent list to set its rank. next picks the newest announcement of the best current rank.
 * probed updates the silent list, which is kept in probe order, with a map from address to list
 * position for lookup and removal.
 */
#include "discovery/accessory_probe_queue.hpp"

#include <algorithm>
#include <functional>

AccessoryProbeQueue::AccessoryProbeQueue() : AccessoryProbeQueue(Limits{}) {}

AccessoryProbeQueue::AccessoryProbeQueue(Limits limits)
    : m_limits(limits), m_key((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()) {}

// Keyed, so that nobody can pick addresses that fall together.
std::uint64_t AccessoryProbeQueue::key(const std::string& address) const {
  std::uint64_t x = std::hash<std::string>{}(address) ^ m_key;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

bool AccessoryProbeQueue::heardBefore(const std::string& address, Clock::time_point now) {
  // Example with the defaults (heard 8192, heardFor 10 s): the sets rotate once the current one
  // holds 4096 keys or is 5 s old. A key thus survives one rotation and is dropped at the second.
  // A heard of 0 or 1 still gives a half of 1.
  const std::size_t half = std::max<std::size_t>(1, m_limits.heard / 2);
  if (m_heard.size() >= half || now - m_heardSince >= m_limits.heardFor / 2) {
    m_heardEarlier.swap(m_heard);
    m_heard.clear();
    m_heardSince = now;
  }
  const std::uint64_t k = key(address);
  const bool before = m_heard.count(k) > 0 || m_heardEarlier.count(k) > 0;
  m_heard.insert(k);
  return before;
}

void AccessoryProbeQueue::forgetExpired(Clock::time_point now) {
  // Drops entries from the oldest end while the front one has expired or the list is over the
  // silent cap.
  while (!m_silent.empty() && (m_silent.front().until <= now || m_silent.size() > m_limits.silent)) {
    m_silentIndex.erase(m_silent.front().address);
    m_silent.pop_front();
  }
}

bool AccessoryProbeQueue::silent(const std::string& address, Clock::time_point now) const {
  const auto it = m_silentIndex.find(address);
  return it != m_silentIndex.end() && it->second->until > now;
}

// A waiting announcement's rank now: its address may have turned silent
// (a probe that ended just after it was announced) or been forgiven since.
AccessoryProbeQueue::Rank AccessoryProbeQueue::rankNow(const Waiting& w, Clock::time_point now) const {
  if (silent(w.link.linkID, now)) return silentAddress;
  // An address stored as silent but since forgiven or expired ranks as keepsAnnouncing, not
  // firstHeard.
  return w.rank == silentAddress ? keepsAnnouncing : w.rank;
}

void AccessoryProbeQueue::offer(const Link& link, Clock::time_point now) {
  const bool before = heardBefore(link.linkID, now);
  const Rank rank = silent(link.linkID, now) ? silentAddress : before ? keepsAnnouncing : firstHeard;
  const auto same = std::find_if(m_waiting.begin(), m_waiting.end(),
                                 [&link](const Waiting& w) { return w.link.linkID == link.linkID; });
  // A repeat of a waiting address replaces the old entry, moving it to the newest end with its
  // fresh rank.
  if (same != m_waiting.end()) m_waiting.erase(same);
  if (m_limits.waiting == 0) return;
  if (m_waiting.size() >= m_limits.waiting) {
    // The oldest of the worst rank waiting gives way, unless it ranks better.
    auto worst = m_waiting.begin();
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
      if (rankNow(*it, now) > rankNow(*worst, now)) worst = it;
    }
    // Ties admit the newcomer. If four firstHeard entries wait and another firstHeard arrives, the
    // oldest of them is dropped; a silent newcomer facing four firstHeard entries is refused.
    if (rankNow(*worst, now) < rank) return;
    m_waiting.erase(worst);
  }
  m_waiting.push_back({link, rank});
}

std::optional<Link> AccessoryProbeQueue::next(Clock::time_point now) {
  forgetExpired(now);
  if (m_waiting.empty()) return std::nullopt;
  // The newest of the best rank.
  auto best = m_waiting.end();
  Rank bestRank = silentAddress;
  for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
    const Rank rank = rankNow(*it, now);
    // The <= lets later entries of equal rank win, so the newest of the best rank is taken.
    if (best == m_waiting.end() || rank <= bestRank) {
      best = it;
      bestRank = rank;
    }
  }
  Link link = std::move(best->link);
  m_waiting.erase(best);
  return link;
}

std::size_t AccessoryProbeQueue::pressing(Clock::time_point now) const {
  return static_cast<std::size_t>(std::count_if(m_waiting.begin(), m_waiting.end(),
                                                [&](const Waiting& w) { return rankNow(w, now) != silentAddress; }));
}

void AccessoryProbeQueue::probed(const std::string& address, bool served, Clock::time_point now) {
  const auto it = m_silentIndex.find(address);
  if (it != m_silentIndex.end()) {
    m_silent.erase(it->second);
    m_silentIndex.erase(it);
  }
  // Any earlier silent entry is dropped first. A served probe thus forgives the address, while an
  // unserved one restarts its silentFor at the back of the list.
  if (!served && m_limits.silent > 0) {
    m_silent.push_back({address, now + m_limits.silentFor});
    m_silentIndex[address] = std::prev(m_silent.end());
  }
  forgetExpired(now);
}

void AccessoryProbeQueue::clear() {
  m_waiting.clear();
  m_silent.clear();
  m_silentIndex.clear();
  m_heard.clear();
  m_heardEarlier.clear();
}
