// Folding the announcements of a pass: repeats, shares of senders, the
// order of the reports and the fairness of the samples kept beyond a share.

#include "discovery/announcement_fold.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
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
      {"the sender of the most datagrams first, the quiet ones after it",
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
// of them is kept about as often as the others, whatever its place and
// however often it was sent: a sender counts once, and so does an address.
TEST(AnnouncementFold, BeyondTheLimitsEachIsKeptAsOftenAsTheOthers) {
  struct Case {
    const char* name;
    AnnouncementFold::Limits limits;
    std::vector<Heard> heard;
    size_t kept;
  };
  // Each of `distinct` announcements sent (i + 1) x `times` times, the
  // senders' datagrams interleaved as they arrive from many hosts at once.
  const auto uneven = [](size_t distinct, size_t times, const std::function<Heard(std::uint32_t)>& make) {
    std::vector<Heard> out;
    for (size_t round = 0; round < distinct * times; ++round) {
      for (size_t i = 0; i < distinct; ++i) {
        if (round < (i + 1) * times) out.push_back(make(static_cast<std::uint32_t>(i)));
      }
    }
    return out;
  };
  std::vector<Heard> oneSender, manySenders;
  for (std::uint32_t i = 0; i < 10; ++i) oneSender.push_back({1, "a" + std::to_string(i)});
  for (std::uint32_t i = 0; i < 20; ++i) manySenders.push_back({100 + i, "s" + std::to_string(i)});
  const std::vector<Case> cases = {
      {"ten addresses from one sender, two kept", {2, 8}, oneSender, 2},
      {"twenty senders, four kept", {2, 4}, manySenders, 4},
      {"twenty senders sending 3 to 60 times, four kept",
       {2, 4},
       uneven(20, 3, [](std::uint32_t i) { return Heard{100 + i, "s" + std::to_string(i)}; }),
       4},
      {"ten addresses from one sender, sent 3 to 30 times, two kept",
       {2, 8},
       uneven(10, 3, [](std::uint32_t i) { return Heard{1, "a" + std::to_string(i)}; }),
       2},
  };
  constexpr int kPasses = 500;
  for (const auto& c : cases) {
    AnnouncementFold fold(c.limits);
    std::map<std::string, int> times;
    std::set<std::string> distinct;
    for (const auto& h : c.heard) distinct.insert(h.address);
    for (int pass = 0; pass < kPasses; ++pass) {
      for (const auto& h : c.heard) add(fold, h);
      const auto taken = fold.take();
      ASSERT_EQ(taken.size(), c.kept) << c.name;
      for (const auto& address : taken) ++times[address];
    }
    ASSERT_EQ(times.size(), distinct.size()) << c.name << ": every one was kept in some pass";
    // Each is kept in kept/distinct of the passes (100 here): a fair sample
    // stays far inside these bounds, a sample that favours the first or the
    // last ones, or those sent most often, does not.
    const double expected = static_cast<double>(kPasses) * c.kept / distinct.size();
    for (const auto& [address, n] : times) {
      EXPECT_GT(n, expected * 0.5) << c.name << ": " << address;
      EXPECT_LT(n, expected * 1.5) << c.name << ": " << address;
    }
  }
}

}  // namespace
