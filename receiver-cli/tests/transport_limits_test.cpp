// The bounds that hold whatever a peer sends: request heads held at once, connections per
// address and in all, and the lines of blocking jobs.
#include "runtime/blocking.hpp"
#include "transport/connection_slots.hpp"
#include "transport/head_budget.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <optional>
#include <vector>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;

TEST(HeadBudget, HeadsTakeRoomWithinTheConnectionsAndTheProcesssShare) {
  const auto budget = std::make_shared<HeadBudget>(100, 60);
  const auto first = budget->account();
  const auto second = budget->account();
  auto a = first->lease();
  auto b = first->lease();
  auto c = second->lease();
  EXPECT_TRUE(a.try_take(40));
  // Past the connection's share: nothing is taken.
  EXPECT_FALSE(b.try_take(21));
  EXPECT_TRUE(b.try_take(20));
  EXPECT_EQ(first->held(), 60u);
  // Within its connection's share but past the process's.
  EXPECT_FALSE(c.try_take(41));
  EXPECT_TRUE(c.try_take(40));
  EXPECT_EQ(budget->held(), 100u);
  // A head that goes gives its room back, to its connection and to the process.
  a = HeadBudget::Lease();
  EXPECT_EQ(first->held(), 20u);
  EXPECT_EQ(budget->held(), 60u);
  auto d = second->lease();
  EXPECT_TRUE(d.try_take(20));
  EXPECT_FALSE(d.try_take(1));
  // Moved, a lease still gives back once.
  auto moved = std::move(d);
  moved = HeadBudget::Lease();
  d = HeadBudget::Lease();
  EXPECT_EQ(budget->held(), 60u);
}

TEST(ConnectionSlots, ConnectionsAreCountedPerAddressAndInAll) {
  const auto slots = std::make_shared<ConnectionSlots>(5, 2);
  const auto one = asio::ip::make_address("127.0.0.2");
  const auto two = asio::ip::make_address("::1");
  const auto three = asio::ip::make_address("10.0.0.3");
  std::vector<std::optional<ConnectionSlots::Slot>> open;
  for (const auto& address : {one, one, two, two, three}) {
    open.push_back(slots->take(address));
    ASSERT_TRUE(open.back());
  }
  // The address's share is taken, and then the process's.
  EXPECT_FALSE(slots->take(one));
  EXPECT_FALSE(slots->take(asio::ip::make_address("10.0.0.4")));
  EXPECT_EQ(slots->open(), 5u);
  EXPECT_EQ(slots->open_from(one), 2u);
  // A connection that closes frees its place for its address.
  open.front().reset();
  EXPECT_EQ(slots->open_from(one), 1u);
  EXPECT_TRUE(slots->take(one));
  open.clear();
  EXPECT_EQ(slots->open(), 0u);
  EXPECT_EQ(slots->open_from(two), 0u);
}

TEST(JobLine, AFullLineRunsNothingAndFreesAsJobsEnd) {
  asio::io_context context;
  const JobLine line(context.get_executor(), 2);
  auto first = line.enter();
  ASSERT_TRUE(first);
  int ran = 0;
  auto job = [&ran] { return ++ran; };
  // One place left: the job runs and gives its place back.
  auto result = asio::co_spawn(context, run_in_line(line, job), asio::use_future);
  context.run();
  EXPECT_EQ(result.get(), std::optional<int>(1));
  EXPECT_EQ(line.size(), 1u);

  auto second = line.enter();
  ASSERT_TRUE(second);
  context.restart();
  auto refused = asio::co_spawn(context, run_in_line(line, job), asio::use_future);
  context.run();
  EXPECT_EQ(refused.get(), std::nullopt);
  EXPECT_EQ(ran, 1);

  first.reset();
  context.restart();
  auto later = asio::co_spawn(context, run_in_line(line, job), asio::use_future);
  context.run();
  EXPECT_EQ(later.get(), std::optional<int>(2));
}

}  // namespace
}  // namespace ostrevo::server
