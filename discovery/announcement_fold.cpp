/*
 * Folds one pass's announcements into a bounded sample of senders and their addresses. add() gives
 * a new sender a keyed hash rank and admits it only while there is room or when it ranks below the
 * highest kept sender, whom roomForSender() then evicts. keepAddress() keeps the lowest-ranked
 * distinct addresses of each sender. m_highestRank must stay the highest rank among kept senders
 * for roomForSender() to be right. take() hands out the addresses, resets the pass and draws a new
 * key, so the next pass ranks every sender and address afresh.
 */
#include "discovery/announcement_fold.hpp"

#include <algorithm>
#include <set>

namespace {
// A 64-bit mix of a value (splitmix64's finaliser): every input bit moves
// every output bit, so a rank says nothing of the pass's key.
std::uint64_t mixed(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
}  // namespace

AnnouncementFold::AnnouncementFold() : AnnouncementFold(Limits{}) {}

AnnouncementFold::AnnouncementFold(Limits limits)
    : m_limits(limits), m_random((std::uint64_t{std::random_device{}()} << 32) ^ std::random_device{}()),
      m_key(m_random()) {}

std::uint64_t AnnouncementFold::rank(std::uint32_t sender) const { return mixed(m_key ^ sender); }

std::uint64_t AnnouncementFold::rank(std::string_view bytes) const {
  // The length is mixed in first, so byte strings of different lengths start from different
  // states.
  std::uint64_t h = mixed(m_key + bytes.size());
  for (unsigned char c : bytes) h = mixed(h ^ c);
  return h;
}

bool AnnouncementFold::roomForSender(std::uint64_t candidate) {
  if (m_senders.size() < m_limits.senders) {
    // While there is room, the highest rank only grows; the caller inserts the sender right after
    // this.
    m_highestRank = std::max(m_highestRank, candidate);
    return true;
  }
  if (candidate >= m_highestRank) return false;
  // The highest is found again only when a sender takes its place: about
  // senders x log(heard / senders) times a pass, not at every datagram.
  auto highest = m_senders.end();
  // With senders = 2, kept ranks 5 and 9 and candidate 7: 9 is evicted and next = max(7, 5) = 7.
  // Only the first sender at the highest rank is erased, and any tie stays in `next`.
  std::uint64_t next = candidate;
  for (auto it = m_senders.begin(); it != m_senders.end(); ++it) {
    if (it->second.rank == m_highestRank && highest == m_senders.end()) {
      highest = it;
    } else {
      next = std::max(next, it->second.rank);
    }
  }
  m_senders.erase(highest);
  m_highestRank = next;
  return true;
}

void AnnouncementFold::keepAddress(Sender& sender, std::string_view bytes) {
  for (const auto& kept : sender.kept) {
    if (kept.bytes == bytes) return;
  }
  // With perSender = 2, kept ranks 4 and 8 and candidate 6: the 8 is replaced. A candidate ranked
  // 10 is dropped.
  const std::uint64_t candidate = rank(bytes);
  if (sender.kept.size() < m_limits.perSender) {
    sender.kept.push_back({candidate, std::string(bytes)});
    return;
  }
  auto highest = std::max_element(sender.kept.begin(), sender.kept.end(),
                                  [](const Address& a, const Address& b) { return a.rank < b.rank; });
  if (highest->rank > candidate) *highest = {candidate, std::string(bytes)};
}

void AnnouncementFold::add(std::uint32_t sender, const unsigned char* address, std::size_t size) {
  // With a zero limit nothing could be kept, so nothing is counted either.
  if (size == 0 || m_limits.perSender == 0 || m_limits.senders == 0) return;
  // Counted before the sender is admitted, so firstHeard orders senders by their place among all
  // datagrams of the pass, those of rejected senders included.
  const std::uint64_t heard = m_datagrams++;
  auto it = m_senders.find(sender);
  if (it == m_senders.end()) {
    const std::uint64_t candidate = rank(sender);
    if (!roomForSender(candidate)) return;
    Sender fresh;
    fresh.rank = candidate;
    fresh.firstHeard = heard;
    it = m_senders.emplace(sender, std::move(fresh)).first;
  }
  ++it->second.datagrams;
  keepAddress(it->second, std::string_view(reinterpret_cast<const char*>(address), size));
}

std::vector<std::string> AnnouncementFold::take() {
  std::vector<Sender*> order;
  order.reserve(m_senders.size());
  for (auto& [address, sender] : m_senders) order.push_back(&sender);
  std::sort(order.begin(), order.end(), [](const Sender* a, const Sender* b) {
    return a->datagrams != b->datagrams ? a->datagrams > b->datagrams : a->firstHeard < b->firstHeard;
  });
  std::vector<std::string> out;
  std::set<std::string> taken;
  for (Sender* sender : order) {
    for (auto& address : sender->kept) {
      // Moving is possible because every sender is cleared right below.
      if (taken.insert(address.bytes).second) out.push_back(std::move(address.bytes));
    }
  }
  m_senders.clear();
  m_highestRank = 0;
  m_datagrams = 0;
  m_key = m_random();
  return out;
}
