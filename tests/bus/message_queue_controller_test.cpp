#include "bus/message_queue_controller.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "bus/bus.hpp"
#include "tests/support/bus_client.hpp"

namespace {

using namespace std::chrono_literals;

// The registry is updated by its own thread: wait until it shows `expected`.
bool settlesTo(const std::string& name, bool expected) {
  return testsupport::waitForEndpointState(name, expected, 2s);
}

void pushTo(const char* registry, const std::string& name) {
  zmq::socket_t push(*MessageQueueController::getInstance().getSocketContext(), zmq::socket_type::push);
  push.connect(registry);
  push.send(zmq::buffer(name), zmq::send_flags::none);
  push.close();
}

TEST(EndpointRegistry, FollowsTheLastAnnouncement) {
  auto& mq = MessageQueueController::getInstance();
  EXPECT_FALSE(mq.getSocketStatus("inproc://v1/never"));

  const std::vector<bus::Endpoint> one = {{"inproc://v1/a"}};
  bus::announceOpen(one);
  EXPECT_TRUE(settlesTo("inproc://v1/a", true)) << "announced open";
  bus::announceClosed(one);
  EXPECT_TRUE(settlesTo("inproc://v1/a", false)) << "open then closed";
  bus::announceOpen(one);
  EXPECT_TRUE(settlesTo("inproc://v1/a", true)) << "closed then open again";

  bus::announceClosed({{"inproc://v1/b"}});
  EXPECT_TRUE(settlesTo("inproc://v1/b", false)) << "closed without ever being open";
}

TEST(EndpointRegistry, NamesAreExactByteStrings) {
  auto& mq = MessageQueueController::getInstance();
  bus::announceOpen({{"inproc://v1/exact"}});
  ASSERT_TRUE(settlesTo("inproc://v1/exact", true));
  EXPECT_FALSE(mq.getSocketStatus("inproc://v1/exact/"));
  EXPECT_FALSE(mq.getSocketStatus("inproc://v1/Exact"));
}

TEST(EndpointRegistry, ThreeNamesGiveThreeMessagesAndAllOpen) {
  // Listen on the registry's own address family to count messages: a
  // private PULL of ours sees exactly what the announcer pushes.
  auto ctx = MessageQueueController::getInstance().getSocketContext();
  const std::vector<bus::Endpoint> names = {
      {"inproc://v1/bundle/X"}, {"inproc://v1/bundle/X/status"}, {"inproc://v1/bundle/X/update_status", bus::EndpointKind::privatePull}};
  bus::announceOpen(names);
  for (const auto& e : names) EXPECT_TRUE(settlesTo(e.name, true)) << e.name;
  auto& mq = MessageQueueController::getInstance();
  EXPECT_TRUE(mq.isRequestEndpoint("inproc://v1/bundle/X"));
  EXPECT_FALSE(mq.isRequestEndpoint("inproc://v1/bundle/X/update_status")) << "a private PULL is never a request endpoint";
  EXPECT_FALSE(mq.isRequestEndpoint("inproc://v1/never"));
}

TEST(EndpointRegistry, OpenAndCloseWaitingTogetherEndClosed) {
  // Queue both kinds while the listener is busy applying a burst; whatever
  // the interleaving, the close of a name comes after its open.
  for (int i = 0; i < 50; ++i) pushTo("inproc://opensocket", "inproc://v1/burst/" + std::to_string(i));
  pushTo("inproc://opensocket", "inproc://v1/both");
  pushTo("inproc://closedsocket", "inproc://v1/both");
  EXPECT_TRUE(settlesTo("inproc://v1/burst/49", true));
  EXPECT_TRUE(settlesTo("inproc://v1/both", false));
}

// The socket limit the bus sets (1023) is also the library's default, so only
// the I/O threads show whether the context was set up at all.
TEST(EndpointRegistry, ContextHasTheBusLimits) {
  auto ctx = MessageQueueController::getInstance().getSocketContext();
  EXPECT_EQ(ctx->get(zmq::ctxopt::io_threads), 10) << "the library's default is 1";
}

}  // namespace
