#pragma once
// AccessoryProbeQueue: the accessory announcements waiting for one of the
// registry's probe places, and which of them a place that frees goes to.
//
// Only a probe tells an accessory from a forged announcement, and a probe of
// an address where nothing answers holds its place until it is cancelled.
// So the queue remembers, for a while, what the passes and the probes have
// shown, and ranks each announcement, best first:
//   - an address announced in an earlier pass as well: it keeps announcing,
//     as an accessory does once a second;
//   - an address heard for the first time;
//   - a silent address: its last probe ended with no accessory served there
//     (cancelled, or nothing published), less than `silentFor` ago.
// A freed place goes to the newest announcement of the best rank; a silent
// address thus takes only a place nobody else wants. At most `waiting`
// announcements wait: a new one takes the place of the oldest of the worst
// rank waiting, unless all those waiting rank better. Those that are not
// silent are "pressing": for them the registry cancels probes that have not
// answered within their grace. A flood of forged addresses thus costs one
// probe each per `silentFor` that anybody else needed, however often they
// are announced.
//
// Memory: `waiting` links, at most `silent` silent addresses (the oldest
// forgotten first) and at most `heard` addresses announced recently (as
// 64-bit keyed hashes: the current and the previous set, each of at most
// heard / 2, the previous one dropped when the current is full or
// `heardFor` / 2 old). One thread (the registry's loop); the time is given,
// so a test steps it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/link.hpp"

class AccessoryProbeQueue {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t waiting = 4;
    std::size_t silent = 4096;
    std::chrono::milliseconds silentFor{60000};
    std::size_t heard = 8192;
    std::chrono::milliseconds heardFor{10000};
  };

  AccessoryProbeQueue();
  explicit AccessoryProbeQueue(Limits limits);

  // An accessory announcement as discovery reports it (once a pass at most),
  // its address neither served nor being probed.
  void offer(const Link& link, Clock::time_point now);
  // The announcement a free place goes to, taken out of the queue.
  std::optional<Link> next(Clock::time_point now);
  // Waiting announcements that may take the place of a silent probe.
  std::size_t pressing(Clock::time_point now) const;
  std::size_t waiting() const { return m_waiting.size(); }
  // A probe of `address` has ended; `served`: an accessory is served there.
  void probed(const std::string& address, bool served, Clock::time_point now);
  // Whether `address` is remembered as silent at `now`.
  bool silent(const std::string& address, Clock::time_point now) const;
  void clear();

 private:
  enum Rank { keepsAnnouncing = 0, firstHeard = 1, silentAddress = 2 };
  struct Waiting {
    Link link;
    Rank rank;
  };
  struct Silent {
    std::string address;
    Clock::time_point until;
  };

  Rank rankNow(const Waiting& w, Clock::time_point now) const;
  std::uint64_t key(const std::string& address) const;
  // Whether the address was announced before, noting it as announced now.
  bool heardBefore(const std::string& address, Clock::time_point now);
  void forgetExpired(Clock::time_point now);

  Limits m_limits;
  std::vector<Waiting> m_waiting;  // oldest first
  std::list<Silent> m_silent;      // oldest probe first
  std::unordered_map<std::string, std::list<Silent>::iterator> m_silentIndex;
  std::unordered_set<std::uint64_t> m_heard;          // since m_heardSince
  std::unordered_set<std::uint64_t> m_heardEarlier;   // the set before it
  Clock::time_point m_heardSince{};
  std::uint64_t m_key;
};
