// One send-and-wait exchange against the emulator answering at once:
// latency percentiles, plus the time of stop and destruction.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "link/link_handler.hpp"
#include "tests/support/dongle_emulator.hpp"

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 2000;
  spdlog::set_level(spdlog::level::warn);  // the per-exchange info lines are not measured
  testsupport::DongleEmulator emu;
  Link link;
  link.linkType = LinkType::corvan;
  link.linkID = "bench";
  link.portName = emu.portName();
  LinkHandlerOptions options;
  // Pushes the handler's version check pause to ten minutes, far longer than any run, so the
  // handler's own timed work stays out of the measured exchanges.
  options.timings.versionCheckPause = std::chrono::minutes(10);
  auto handler = std::make_unique<LinkHandler>(link, termiosFactory(), nullptr, options);

  proto::SlipFrame frame;
  libBelvantorApi_versionGet(&frame);
  std::vector<double> us;
  us.reserve(static_cast<size_t>(rounds));
  int missing = 0;
  // The first 50 exchanges warm up the emulator and the handler: they are not timed into us, but
  // an unanswered one still counts in missing.
  for (int i = 0; i < rounds + 50; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto reply = handler->sendPacketWait(frame, {0x00, 0x03});
    const auto t1 = std::chrono::steady_clock::now();
    // A reply that does not come back in time is counted here; its duration is still recorded once
    // past the warm-up.
    if (!reply) ++missing;
    if (i >= 50) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Nearest-rank percentile on the sorted samples, the index truncated: with 2000 samples, p99
  // picks index 0.99 x 1999 = 1979.01, so 1979.
  auto pct = [&](double p) { return us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))]; };
  std::printf("exchanges: %d (missing %d)\n", rounds, missing);
  std::printf("send-and-wait  p50 %.1f us  p90 %.1f us  p99 %.1f us  max %.1f us\n", pct(0.5), pct(0.9), pct(0.99),
              us.back());

  const auto s0 = std::chrono::steady_clock::now();
  // stop() and the destructor are timed together, from the stop request until every resource of
  // the handler is released.
  handler->stop();
  handler.reset();
  const auto s1 = std::chrono::steady_clock::now();
  std::printf("stop + destruction: %.2f ms\n", std::chrono::duration<double, std::milli>(s1 - s0).count());
  // Exits 1 if any exchange, warm-up included, went unanswered.
  return missing == 0 ? 0 : 1;
}
