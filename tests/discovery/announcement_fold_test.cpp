// Folding the announcements of a pass: repeats, shares of senders, the
// order of the reports and the fairness of the samples kept beyond a share.

#include "discovery/announcement_fold.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Heard {
  std::uint32_t sender;
  std::string address;
};

void add(AnnouncementFold& fold, const Heard& h) {
  fold.add(h.sender, reinterpret_cast<const unsigned char*>(h.address.data()), h.address.size());
}

TEST(AnnouncementFold, WhatAPassReports) {
  struct Case {
    const char* name;
    std::vector<Heard> heard;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"nothing heard", {}, {}},
      {"an announcement without address bytes", {{1, ""}}, {}},
      {"repeats of one address are one", {{1, "a"}, {1, "a"}, {1, "a"}}, {"a"}},
      {"one address from two senders is one", {{1, "a"}, {2, "a"}}, {"a"}},
      {"a sender's addresses up to its share", {{1, "a"}, {1, "b"}}, {"a", "b"}},
      {"the busiest sender first, the plain ones after it",
       {{2, "x"}, {1, "a"}, {3, "y"}, {1, "b"}, {1, "b"}},
       {"a", "b", "x", "y"}},
      {"senders heard as often keep their order", {{3, "y"}, {2, "x"}}, {"y", "x"}},
  };
  for (const auto& c : cases) {
    AnnouncementFold fold(AnnouncementFold::Limits{2, 8});
    for (const auto& h : c.heard) add(fold, h);
    EXPECT_EQ(fold.empty(), c.expected.empty()) << c.name;
    EXPECT_EQ(fold.take(), c.expected) << c.name;
    EXPECT_TRUE(fold.empty()) << c.name;
    EXPECT_EQ(fold.take(), std::vector<std::string>{}) << c.name << ": taken once";
  }
}

// A sender with more addresses than its share, and more senders than are
// kept: each pass keeps as many as allowed, and over many passes every one
// of them is kept about as often as the others, whatever its place.
TEST(AnnouncementFold, BeyondTheLimitsEachIsKeptAsOftenAsTheOthers) {
  struct Case {
    const char* name;
    AnnouncementFold::Limits limits;
    std::vector<Heard> heard;
    size_t kept;
  };
  std::vector<Heard> oneSender, manySenders;
  for (std::uint32_t i = 0; i < 10; ++i) oneSender.push_back({1, "a" + std::to_string(i)});
  for (std::uint32_t i = 0; i < 20; ++i) manySenders.push_back({100 + i, "s" + std::to_string(i)});
  const std::vector<Case> cases = {
      {"ten addresses from one sender, two kept", {2, 8}, oneSender, 2},
      {"twenty senders, four kept", {2, 4}, manySenders, 4},
  };
  constexpr int kPasses = 500;
  for (const auto& c : cases) {
    AnnouncementFold fold(c.limits);
    std::map<std::string, int> times;
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const auto& h : c.heard) add(fold, h);
      const auto taken = fold.take();
      ASSERT_EQ(taken.size(), c.kept) << c.name;
      for (const auto& address : taken) ++times[address];
    }
    ASSERT_EQ(times.size(), c.heard.size()) << c.name << ": every one was kept in some pass";
    // Each is kept in kept/heard of the passes (100 here): a fair sample
    // stays far inside these bounds, a sample that favours the first or the
    // last ones does not.
    const double expected = static_cast<double>(kPasses) * c.kept / c.heard.size();
    for (const auto& [address, n] : times) {
      EXPECT_GT(n, expected * 0.5) << c.name << ": " << address;
      EXPECT_LT(n, expected * 1.5) << c.name << ": " << address;
    }
  }
}

}  // namespace
