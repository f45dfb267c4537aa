// The bounds that hold whatever a peer sends: request heads held at once, connections per
// address and in all, what a peer address is, the lines of blocking jobs and of the store lane,
// and turns on a loop.
#include "peer_connection.hpp"
#include "runtime/address_key.hpp"
#include "runtime/blocking.hpp"
#include "runtime/store_lane.hpp"
#include "transport/connection_slots.hpp"
#include "transport/head_budget.hpp"
#include "transport/limits.hpp"
#include "transport/loop_turn.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;

TEST(LoopTurn, OnlyUnprovenConnectionsSharingTheirLoopAreBounded) {
  asio::io_context loop;
  const auto peer = std::make_shared<Peer>(asio::ip::make_address("192.0.2.1"));
  const auto spend = [](LoopTurn& turn) {
    for (std::size_t i = 0; i < kUnprovenTurnRequests; ++i) turn.started_request();
  };
  {
    // Alone on its loop: nobody waits for it.
    LoopTurn alone(loop.get_executor(), peer);
    spend(alone);
    EXPECT_FALSE(alone.spent());
    EXPECT_FALSE(alone.waits());
    EXPECT_EQ(alone.bytes_for(1 << 20), std::size_t{1} << 20);
  }
  LoopTurn unproven(loop.get_executor(), peer);
  const auto phone_peer = std::make_shared<Peer>(asio::ip::make_address("192.0.2.2"));
  LoopTurn phone(loop.get_executor(), phone_peer);
  EXPECT_TRUE(unproven.waits());
  EXPECT_EQ(unproven.bytes_for(1 << 20), kUnprovenTurnBytes);
  unproven.took_bytes(kUnprovenTurnBytes - 1);
  EXPECT_FALSE(unproven.spent());
  EXPECT_EQ(unproven.bytes_for(1 << 20), 1u);
  unproven.restart();
  spend(unproven);
  EXPECT_TRUE(unproven.spent());
  unproven.restart();
  EXPECT_FALSE(unproven.spent());

  // A connection that carried a paired device's request takes whole reads from then on.
  phone_peer->mark_paired();
  spend(phone);
  phone.took_bytes(1 << 20);
  EXPECT_FALSE(phone.spent());
  EXPECT_FALSE(phone.waits());
  EXPECT_EQ(phone.bytes_for(1 << 20), std::size_t{1} << 20);
}

TEST(LoopTurn, TheLoopsOtherWorkWaitsBehindAtMostOneUnprovenTurnAtEachStep) {
  asio::io_context loop;
  std::string order;
  std::vector<std::unique_ptr<LoopTurn>> turns;
  for (int i = 0; i < 3; ++i) {
    turns.push_back(std::make_unique<LoopTurn>(
        loop.get_executor(), std::make_shared<Peer>(asio::ip::make_address("192.0.2.1"))));
    asio::co_spawn(
        loop,
        [&order, &turn = *turns.back()]() -> asio::awaitable<void> {
          for (int n = 0; n < 4; ++n) {
            co_await turn.yield();
            order += 'u';
          }
        },
        asio::detached);
  }
  // A phone's request, passing through the loop's queue step after step (its read, the results
  // of its store steps, its answer), each step posted behind whatever the loop holds then.
  std::function<void(int)> step = [&](int left) {
    order += 'p';
    if (left > 1) asio::post(loop, [&step, left] { step(left - 1); });
  };
  asio::post(loop, [&step] { step(8); });
  loop.run();

  // Every turn came, and none but one ran between two steps of the phone.
  EXPECT_EQ(std::ranges::count(order, 'u'), 12) << order;
  std::size_t between = 0, most = 0;
  for (std::size_t i = order.find('p'); i < order.rfind('p'); ++i) {
    between = order[i] == 'p' ? 0 : between + 1;
    most = std::max(most, between);
  }
  EXPECT_LE(most, 1u) << order;

  // Turns still waiting when their loop goes are dropped with it, and what they hold is freed.
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  {
    asio::io_context gone;
    LoopTurn first(gone.get_executor(), nullptr), second(gone.get_executor(), nullptr);
    asio::co_spawn(
        gone,
        [&first, held = std::move(held)]() -> asio::awaitable<void> {
          co_await first.yield();
          co_await first.yield();
        },
        asio::detached);
    gone.run_one();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

TEST(HeadBudget, HeadsTakeRoomWithinTheConnectionsAndTheProcesssShare) {
  const auto budget = std::make_shared<HeadBudget>(HeadBudget::Sizes{100, 60, 1000, 0});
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
  // A lease follows what it holds: it shrinks, and grows only within the budgets.
  EXPECT_TRUE(b.hold(5));
  EXPECT_EQ(budget->held(), 45u);
  EXPECT_FALSE(b.hold(61));
  EXPECT_EQ(b.held(), 5u);
}

TEST(HeadBudget, HeadsTakeTheirAddressShareInStepsAndKeepAtMostOne) {
  // 10 KiB per address, taken in steps of 4 KiB: the steps never carry heads past the share.
  constexpr std::size_t kKiB = 1024;
  const auto budget = std::make_shared<HeadBudget>(
      HeadBudget::Sizes{1024 * kKiB, 1024 * kKiB, 10 * kKiB, 0, 4 * kKiB});
  PeerConnection one("10.0.0.1"), two("10.0.0.1"), other("10.0.0.2");
  const auto first = budget->account(one.peer);
  std::vector<HeadBudget::Lease> heads;
  for (int i = 0; i < 3; ++i) {
    heads.push_back(first->lease());
    EXPECT_TRUE(heads.back().try_take(3 * kKiB));
  }
  // 9 KiB held and 12 KiB would be a whole step more: what is missing still fits, no more.
  auto second = budget->account(two.peer)->lease();
  EXPECT_TRUE(second.try_take(kKiB));
  EXPECT_FALSE(second.try_take(1));
  // The first connection's heads end: it keeps one step of room, the rest goes back to its
  // address, where the other connection finds it.
  heads.clear();
  EXPECT_TRUE(second.try_take(5 * kKiB));
  EXPECT_FALSE(second.try_take(kKiB));
  // Another address has its own share throughout.
  auto elsewhere = budget->account(other.peer)->lease();
  EXPECT_TRUE(elsewhere.try_take(10 * kKiB));
  EXPECT_FALSE(one.closed || two.closed || other.closed);
}

TEST(HeadBudget, PeersWithoutAPairingShareTheirAddressesAndTheBusiestYields) {
  // 100 in all, 40 of it kept for paired connections; 30 per address for the others.
  const auto budget = std::make_shared<HeadBudget>(HeadBudget::Sizes{100, 40, 30, 40});
  PeerConnection a1("10.0.0.1"), a2("10.0.0.1"), a3("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3");
  auto a1_head = budget->account(a1.peer)->lease();
  auto a2_head = budget->account(a2.peer)->lease();
  auto a3_head = budget->account(a3.peer)->lease();
  EXPECT_TRUE(a1_head.try_take(20));
  // Another connection from the same address: within its own share, past the address's.
  EXPECT_FALSE(a2_head.try_take(11));
  EXPECT_TRUE(a2_head.try_take(5));
  EXPECT_TRUE(a3_head.try_take(5));
  // The newest connection of the busiest address then carries a paired request.
  a3.peer->mark_paired();
  auto b_head = budget->account(b.peer)->lease();
  auto c_head = budget->account(c.peer)->lease();
  EXPECT_TRUE(b_head.try_take(20));
  EXPECT_TRUE(c_head.try_take(10));
  EXPECT_EQ(budget->held(), 60u);  // the part that peers without a pairing share is full

  // A phone's new connection from an address that holds nothing finds room: the busiest
  // address yields, but its paired connection's room only leaves the count, and nothing closes.
  PeerConnection phone("10.0.0.4");
  auto phone_head = budget->account(phone.peer)->lease();
  EXPECT_TRUE(phone_head.try_take(5));
  EXPECT_FALSE(a3.closed);
  EXPECT_FALSE(a2.closed);
  // Next, the busiest address's newest head that is not a paired connection's goes.
  PeerConnection d("10.0.0.5");
  auto d_head = budget->account(d.peer)->lease();
  EXPECT_TRUE(d_head.try_take(5));
  EXPECT_TRUE(a2.closed);
  EXPECT_FALSE(a1.closed);
  // A connection that gave way takes nothing more.
  EXPECT_FALSE(a2_head.try_take(1));
  // An address never makes one that holds as much or less yield: the heads wait their turn.
  EXPECT_FALSE(b_head.try_take(1));
  EXPECT_FALSE(c_head.try_take(10));
  EXPECT_FALSE(a1.closed || b.closed || c.closed);

  // The reserve stays for connections that carried a paired request, however many others come.
  a2_head = HeadBudget::Lease();
  EXPECT_EQ(budget->held(), 65u);
  PeerConnection paired("10.0.0.6");
  paired.peer->mark_paired();
  auto paired_head = budget->account(paired.peer)->lease();
  EXPECT_TRUE(paired_head.try_take(35));
  EXPECT_FALSE(paired_head.try_take(1));
  EXPECT_FALSE(a1.closed || b.closed || c.closed || phone.closed || d.closed);
}

// Every count kept per peer address takes an IPv6 peer by its /64 and an IPv4-mapped address as
// the IPv4 address.
TEST(AddressKey, OneHostIsOneAddress) {
  struct Case {
    const char* address;
    const char* key;
  };
  for (const auto& [address, key] : std::vector<Case>{
           {"10.0.0.1", "10.0.0.1"},
           {"::ffff:10.0.0.1", "10.0.0.1"},
           {"2001:db8:1:2::1", "2001:db8:1:2::"},
           {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::"},
           {"2001:db8:1:3::1", "2001:db8:1:3::"},
           {"::1", "::"},
       }) {
    SCOPED_TRACE(address);
    EXPECT_EQ(address_key(asio::ip::make_address(address)), asio::ip::make_address(key));
  }
  // The connection slots count them so: one connection per address here.
  const auto slots = std::make_shared<ConnectionSlots>(10, 1);
  const auto take = [&](const char* address) {
    return slots->take(asio::ip::make_address(address));
  };
  const auto v4 = take("10.0.0.1");
  const auto v6 = take("2001:db8:1:2::1");
  ASSERT_TRUE(v4 && v6);
  EXPECT_FALSE(take("::ffff:10.0.0.1"));
  EXPECT_FALSE(take("2001:db8:1:2::2"));
  EXPECT_TRUE(take("2001:db8:1:3::1"));
  EXPECT_EQ(slots->open_from(asio::ip::make_address("2001:db8:1:2:1::")), 1u);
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
  // The address's share is taken.
  EXPECT_FALSE(slots->take(one));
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

TEST(ConnectionSlots, AFullProcessEvictsTheOldestConnectionWithoutAPairedRequest) {
  const auto slots = std::make_shared<ConnectionSlots>(3, 3);
  std::vector<int> closed;
  std::vector<std::optional<ConnectionSlots::Slot>> open;
  const auto take = [&](const char* address) {
    auto slot = slots->take(asio::ip::make_address(address));
    if (slot) {
      const int n = static_cast<int>(open.size());
      slot->peer()->on_evict([&closed, n] { closed.push_back(n); });
    }
    open.push_back(std::move(slot));
  };
  take("10.0.0.1");  // 0: the phone's, once it is paired
  take("10.0.0.2");  // 1
  take("10.0.0.3");  // 2
  open[0]->peer()->mark_paired();
  // The phone's connection is the oldest, but it carried a paired request: the next goes.
  take("10.0.0.4");  // 3
  EXPECT_EQ(closed, std::vector<int>{1});
  EXPECT_EQ(slots->open(), 3u);
  EXPECT_EQ(slots->open_from(asio::ip::make_address("10.0.0.2")), 0u);
  take("10.0.0.4");  // 4
  EXPECT_EQ(closed, (std::vector<int>{1, 2}));
  // The evicted connection's own end gives nothing back twice.
  open[1].reset();
  open[2].reset();
  EXPECT_EQ(slots->open(), 3u);
  // With every connection paired, a newcomer is refused and nothing is closed.
  open[3]->peer()->mark_paired();
  open[4]->peer()->mark_paired();
  take("10.0.0.5");
  EXPECT_FALSE(open.back());
  EXPECT_EQ(closed.size(), 2u);
  // A connection evicted before it said how to close is closed as soon as it says.
  const auto late = std::make_shared<ConnectionSlots>(1, 1);
  auto slot = late->take(asio::ip::make_address("10.0.0.6"));
  ASSERT_TRUE(late->take(asio::ip::make_address("10.0.0.7")));
  bool late_closed = false;
  slot->peer()->on_evict([&late_closed] { late_closed = true; });
  EXPECT_TRUE(late_closed);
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

// A lane whose jobs run only when the test turns its loop; the tasks that await them live on
// another loop.
class StoreLaneTest : public ::testing::Test {
 protected:
  // Queues a job that records its name when it runs; its task records the name in `refused`
  // when the job was turned away.
  void queue(const std::string& name, std::optional<asio::ip::address> keyless) {
    auto job = [this, name] {
      ran.push_back(name);
      return 0;
    };
    asio::co_spawn(
        tasks,
        [this, name, keyless, job]() -> asio::awaitable<void> {
          const auto result = co_await run_on_lane(*lane, keyless, job);
          if (!result) refused.push_back(name);
        },
        asio::detached);
    tasks.restart();
    tasks.poll();
  }
  // Queues one of the receiver's own reads, recording where it went as queue() does.
  void queue_own(const std::string& name) {
    class Read : public QueuedJob {
     public:
      Read(StoreLaneTest& test, std::string name) : test_(test), name_(std::move(name)) {}
      void run() override { test_.ran.push_back(name_); }
      void drop() override { test_.refused.push_back(name_); }

     private:
      StoreLaneTest& test_;
      std::string name_;
    };
    lane->push_own(std::make_unique<Read>(*this, name));
  }
  void finish() {
    lane_loop.restart();
    lane_loop.run();
    tasks.restart();
    tasks.poll();
  }
  static asio::ip::address at(const char* address) { return asio::ip::make_address(address); }

  asio::io_context tasks;
  asio::io_context lane_loop;
  std::shared_ptr<StoreLane> lane = std::make_shared<StoreLane>(lane_loop.get_executor(), 2, 4);
  std::vector<std::string> ran;
  std::vector<std::string> refused;
};

TEST_F(StoreLaneTest, PairedJobsGoFirstAndKeylessAddressesTakeTurns) {
  queue("a1", at("10.0.0.1"));
  queue("a2", at("10.0.0.1"));
  queue("a3", at("10.0.0.1"));
  queue("b1", at("10.0.0.2"));
  queue("p1", std::nullopt);
  queue("p2", std::nullopt);
  // The paired line is full: the third paired job is turned away at once.
  queue("p3", std::nullopt);
  EXPECT_EQ(refused, std::vector<std::string>{"p3"});
  finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"p1", "p2", "a1", "b1", "a2", "a3"}));
}

TEST_F(StoreLaneTest, APairedJobWaitsBehindAtMostTheRunningKeylessJob) {
  queue("a1", at("10.0.0.1"));
  queue("a2", at("10.0.0.1"));
  // The lane takes its first job.
  lane_loop.run_one();
  queue("p1", std::nullopt);
  finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "p1", "a2"}));
}

TEST_F(StoreLaneTest, AFullKeylessLineMakesTheBusiestAddressYieldOnlyToASmallerShare) {
  for (const char* name : {"a1", "a2", "a3"}) queue(name, at("10.0.0.1"));
  queue("b1", at("10.0.0.2"));
  // Full: a newcomer from a quiet address takes the busiest address's newest place.
  queue("c1", at("10.0.0.3"));
  EXPECT_EQ(refused, (std::vector<std::string>{"a3"}));
  // Shares that would come out equal stay as they are: the newcomer is turned away.
  queue("b2", at("10.0.0.2"));
  queue("c2", at("10.0.0.3"));
  EXPECT_EQ(refused, (std::vector<std::string>{"a3", "b2", "c2"}));
  queue("d1", at("10.0.0.4"));
  EXPECT_EQ(refused, (std::vector<std::string>{"a3", "b2", "c2", "a2"}));
  // One place each: the job just placed is not pushed out by the next address that comes.
  queue("e1", at("10.0.0.5"));
  EXPECT_EQ(refused, (std::vector<std::string>{"a3", "b2", "c2", "a2", "e1"}));
  EXPECT_EQ(lane->keyless_waiting(), 4u);
  finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b1", "c1", "d1"}));
}

TEST_F(StoreLaneTest, OwnReadsAreNeverTurnedAwayAndTakeTurnsWithKeylessJobs) {
  for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"})
    queue(std::string("k") + address[7], at(address));
  queue_own("r1");
  queue_own("r2");
  queue("p1", std::nullopt);
  // Nothing yields for them, and they do not take the keyless line's places.
  EXPECT_TRUE(refused.empty());
  EXPECT_EQ(lane->own_waiting(), 2u);
  EXPECT_EQ(lane->keyless_waiting(), 4u);
  finish();
  EXPECT_EQ(ran, (std::vector<std::string>{"p1", "r1", "k1", "r2", "k2", "k3", "k4"}));
}

}  // namespace
}  // namespace ostrevo::server
