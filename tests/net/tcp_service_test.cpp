// Dealing connections out over the workers.
#include "net/tcp_service.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(TcpService, ANewConnectionGoesToTheWorkerServingFewestAndEqualsTakeTurns) {
  net::TcpService service(3, "test-net");
  std::vector<net::TcpService::Share> held;
  // All idle: the search start decides, so equals take turns.
  EXPECT_EQ(service.leastBusy(0), 0u);
  EXPECT_EQ(service.leastBusy(1), 1u);
  EXPECT_EQ(service.leastBusy(5), 2u);

  held.push_back(service.share(0));
  held.push_back(service.share(0));
  held.push_back(service.share(1));
  EXPECT_EQ(service.leastBusy(0), 2u) << "worker 2 serves none";
  held.push_back(service.share(2));
  held.push_back(service.share(2));
  EXPECT_EQ(service.leastBusy(0), 1u) << "worker 1 serves one, the others two";

  // A connection that ends gives its place back.
  held.erase(held.begin(), held.begin() + 2);
  EXPECT_EQ(service.leastBusy(1), 0u) << "worker 0 serves none again";

  // A place moved to another holder is given back once.
  net::TcpService::Share moved = std::move(held.back());
  held.pop_back();
  EXPECT_EQ(service.leastBusy(2), 0u);
  held.clear();
  { net::TcpService::Share gone = std::move(moved); }
  EXPECT_EQ(service.leastBusy(2), 2u) << "all idle again";
  held.push_back(service.share(2));
  EXPECT_EQ(service.leastBusy(2), 0u) << "worker 2 serves one: the moved place was given back once, not twice";
}

}  // namespace
