// Which accessory announcement a freed probe place goes to: ranks by what
// earlier passes and probes have shown, the bound of the queue, and the
// bounds of what it remembers. The time is stepped by the test.

#include "discovery/accessory_probe_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = AccessoryProbeQueue::Clock;

Link announced(const std::string& address) {
  Link link;
  link.linkType = LinkType::optrix;
  link.linkID = address;
  link.portName = address;
  return link;
}

// The order in which the waiting announcements get places.
std::vector<std::string> drain(AccessoryProbeQueue& queue, Clock::time_point now) {
  std::vector<std::string> out;
  while (const auto link = queue.next(now)) out.push_back(link->linkID);
  return out;
}

struct Step {
  enum Kind { offer, silentProbe, servedProbe } kind;
  std::string address;
  std::chrono::milliseconds at;  // since the start
};

TEST(AccessoryProbeQueue, WhichAnnouncementAFreedPlaceGoesTo) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> order;  // drained at the last step's time
    size_t pressing;
  };
  const Step::Kind o = Step::offer, s = Step::silentProbe, v = Step::servedProbe;
  const std::vector<Case> cases = {
      {"nothing waits", {}, {}, 0},
      {"the newest first", {{o, "a", 0ms}, {o, "b", 0ms}, {o, "c", 0ms}}, {"c", "b", "a"}, 3},
      {"an address announced again moves to the newest end",
       {{o, "a", 0ms}, {o, "b", 0ms}, {o, "a", 0ms}},
       {"a", "b"},
       2},
      {"one that keeps announcing before those heard once, newer as they are",
       {{o, "acc", 0ms}, {o, "acc", 250ms}, {o, "f1", 500ms}, {o, "f2", 500ms}},
       {"acc", "f2", "f1"},
       3},
      {"a silent address after all others, and not pressing",
       {{s, "quiet", 0ms}, {o, "quiet", 100ms}, {o, "new", 100ms}, {o, "again", 100ms}, {o, "again", 200ms}},
       {"again", "new", "quiet"},
       2},
      {"a silent address is forgiven after a minute",
       {{s, "quiet", 0ms}, {o, "new", 60s}, {o, "quiet", 60s}},
       {"quiet", "new"},
       2},
      {"an address that served an accessory is silent no more",
       {{s, "acc", 0ms}, {v, "acc", 1s}, {o, "acc", 2s}, {o, "new", 2s}},
       {"new", "acc"},
       2},
      {"a full queue drops its oldest",
       {{o, "a", 0ms}, {o, "b", 0ms}, {o, "c", 0ms}, {o, "d", 0ms}, {o, "e", 0ms}},
       {"e", "d", "c", "b"},
       4},
      {"a full queue drops the silent first",
       {{s, "q", 0ms}, {o, "q", 1ms}, {o, "a", 1ms}, {o, "b", 1ms}, {o, "c", 1ms}, {o, "d", 1ms}},
       {"d", "c", "b", "a"},
       4},
      {"a silent address does not enter a full queue of better ones",
       {{s, "q", 0ms}, {o, "a", 1ms}, {o, "b", 1ms}, {o, "c", 1ms}, {o, "d", 1ms}, {o, "q", 1ms}},
       {"d", "c", "b", "a"},
       4},
      {"one that keeps announcing is not dropped for those heard once",
       {{o, "acc", 0ms}, {o, "acc", 1s}, {o, "a", 1s}, {o, "b", 1s}, {o, "c", 1s}, {o, "d", 1s}},
       {"acc", "d", "c", "b"},
       4},
  };
  for (const auto& c : cases) {
    AccessoryProbeQueue queue;  // four waiting, the program's memory
    const auto start = Clock::now();
    Clock::time_point now = start;
    for (const auto& step : c.steps) {
      now = start + step.at;
      if (step.kind == Step::offer) {
        queue.offer(announced(step.address), now);
      } else {
        queue.probed(step.address, step.kind == Step::servedProbe, now);
      }
    }
    EXPECT_EQ(queue.pressing(now), c.pressing) << c.name;
    EXPECT_EQ(drain(queue, now), c.order) << c.name;
  }
}

// What the queue remembers is bounded: beyond its bounds the oldest is
// forgotten, whatever a flood announces.
TEST(AccessoryProbeQueue, ItsMemoryIsBounded) {
  AccessoryProbeQueue::Limits limits;
  limits.silent = 3;
  limits.heard = 8;
  AccessoryProbeQueue queue(limits);
  const auto now = Clock::now();

  for (int i = 0; i < 4; ++i) queue.probed("silent" + std::to_string(i), false, now);
  EXPECT_FALSE(queue.silent("silent0", now)) << "the oldest of four forgotten";
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(queue.silent("silent" + std::to_string(i), now)) << i;

  // "early" is announced, then more addresses than the memory holds; it is
  // then heard as if for the first time, behind one that is remembered.
  queue.offer(announced("early"), now);
  for (int i = 0; i < 20; ++i) queue.offer(announced("flood" + std::to_string(i)), now + 1ms);
  (void)drain(queue, now + 1ms);
  queue.offer(announced("flood19"), now + 2ms);
  queue.offer(announced("early"), now + 2ms);
  EXPECT_EQ(drain(queue, now + 2ms), (std::vector<std::string>{"flood19", "early"}));
}

}  // namespace
