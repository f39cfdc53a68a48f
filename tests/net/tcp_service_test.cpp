// Dealing connections out over the workers.
#include "net/tcp_service.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TcpService, ANewConnectionGoesToTheFirstWorkerWithRoomThenToTheOneServingFewest) {
  net::TcpService service(3, "test-net", 2);  // a worker takes two before the next is used
  std::vector<net::TcpService::Share> held;
  // Light load: the first worker takes them, the others sleep on.
  EXPECT_EQ(service.workerForNewConnection(0), 0u);
  EXPECT_EQ(service.workerForNewConnection(2), 0u);
  held.push_back(service.share(0));
  EXPECT_EQ(service.workerForNewConnection(1), 0u);
  held.push_back(service.share(0));
  EXPECT_EQ(service.workerForNewConnection(0), 1u) << "worker 0 serves two";
  held.push_back(service.share(1));
  held.push_back(service.share(1));
  held.push_back(service.share(2));
  EXPECT_EQ(service.workerForNewConnection(0), 2u);
  held.push_back(service.share(2));

  // Every worker serves two: the one serving fewest, equals in turn.
  EXPECT_EQ(service.workerForNewConnection(0), 0u);
  EXPECT_EQ(service.workerForNewConnection(1), 1u);
  EXPECT_EQ(service.workerForNewConnection(5), 2u);
  held.push_back(service.share(2));
  EXPECT_EQ(service.workerForNewConnection(2), 0u) << "worker 2 serves three, the others two";

  // A connection that ends gives its place back.
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_EQ(service.workerForNewConnection(1), 0u) << "worker 0 serves none again";

  // A place moved to another holder is given back once.
  net::TcpService::Share moved = std::move(held.back());  // on worker 2
  held.pop_back();
  held.push_back(service.share(0));
  held.push_back(service.share(0));
  { net::TcpService::Share gone = std::move(moved); }
  EXPECT_EQ(service.workerForNewConnection(0), 0u) << "all serve two again";
  held.push_back(service.share(0));
  EXPECT_EQ(service.workerForNewConnection(0), 1u)
      << "worker 0 serves three, 1 and 2 two each: the moved place was given back once, not twice";
}

}  // namespace
