// The body budget: room taken and given back across connections, the one body allowed past
// each budget, the shares of peers without a pairing, and readers that wait at the limit and resume
// as room frees. The body pool: its bounds, and freed buffers serving the next bodies without
// changing what the budget counts.
#include "transport/body_budget.hpp"
#include "peer_connection.hpp"
#include "transport/body_buffer.hpp"
#include "transport/body_pool.hpp"
#include "transport/limits.hpp"

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrevo::server {
namespace {

namespace asio = boost::asio;
constexpr std::size_t KiB = 1024;

TEST(BodyBudget, EachBudgetLetsOneBodyPastIt) {
  const auto budget = std::make_shared<BodyBudget>(100, 40);
  const auto a = budget->account();
  const auto b = budget->account();
  auto a1 = a->lease();
  auto a2 = a->lease();
  auto a3 = a->lease();
  EXPECT_TRUE(a1.try_take(30));
  // Past the connection's 40: the first body to find it full grows on regardless...
  EXPECT_TRUE(a2.try_take(20));
  EXPECT_TRUE(a2.try_take(30));
  // ...and no other body of that connection may.
  EXPECT_FALSE(a3.try_take(20));
  EXPECT_TRUE(a3.try_take(10));  // what fits the connection's budget still does
  EXPECT_EQ(a->held(), 90u);

  // The process's 100: the first body past it grows on, the next waits.
  auto b1 = b->lease();
  auto b2 = b->lease();
  EXPECT_TRUE(b1.try_take(20));
  EXPECT_EQ(budget->held(), 110u);
  EXPECT_FALSE(b2.try_take(1));
  EXPECT_FALSE(a1.try_take(1));

  // Bytes that already arrived are counted whatever the room.
  b2.force(5);
  EXPECT_EQ(budget->held(), 115u);

  // The body past the connection's budget ends: its exemption is free for the next.
  a2 = BodyBudget::Lease();
  EXPECT_EQ(a->held(), 40u);
  b1 = BodyBudget::Lease();
  b2.give_back(5);
  EXPECT_EQ(budget->held(), 40u);
  EXPECT_TRUE(a3.try_take(30));
  EXPECT_EQ(a->held(), 70u);
}

TEST(BodyBudget, SpareRoomLeavesRoomForTheBodiesAndNeverPassesABudget) {
  const auto budget = std::make_shared<BodyBudget>(100, 60);
  const auto a = budget->account();
  auto body = a->lease();
  auto spare = a->lease();
  EXPECT_TRUE(body.try_take(30));
  // Room the body will still need is left to it: 30 + 20 + 40 would pass the connection's 60.
  EXPECT_FALSE(spare.try_take_spare(20, 40));
  EXPECT_TRUE(spare.try_take_spare(20, 10));
  // Spare room never takes the one exemption, and a refusal leaves nothing waiting.
  EXPECT_FALSE(spare.try_take_spare(20, 0));
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_TRUE(body.try_take(20));  // the body itself still grows past the connection's budget
  const auto b = budget->account();
  auto other = b->lease();
  EXPECT_TRUE(other.try_take(30));
  EXPECT_FALSE(b->lease().try_take_spare(1, 0));  // the process's 100 is full
  EXPECT_EQ(budget->held(), 100u);
}

TEST(BodyBudget, WakesAccountsThatWaitedOnceRoomFrees) {
  const auto budget = std::make_shared<BodyBudget>(10, 10);
  int emptied = 0;
  budget->on_empty([&] { ++emptied; });
  const auto holder = budget->account();
  const auto waiter = budget->account();
  const auto bystander = budget->account();
  int waiter_woken = 0;
  int bystander_woken = 0;
  waiter->set_wake([&] { ++waiter_woken; });
  bystander->set_wake([&] { ++bystander_woken; });

  auto held = holder->lease();
  ASSERT_TRUE(held.try_take(10));
  auto over = holder->lease();
  ASSERT_TRUE(over.try_take(5));  // the one body past the process's budget
  auto wanting = waiter->lease();
  EXPECT_FALSE(wanting.try_take(1));
  EXPECT_EQ(waiter_woken, 0);

  held.give_back(4);
  EXPECT_EQ(waiter_woken, 1);
  EXPECT_EQ(bystander_woken, 0);  // it never asked
  // Still full (11 of 10): it waits again, and is woken again when more frees.
  EXPECT_FALSE(wanting.try_take(1));
  held = BodyBudget::Lease();
  EXPECT_EQ(waiter_woken, 2);
  EXPECT_TRUE(wanting.try_take(1));
  EXPECT_EQ(emptied, 0);
  over = BodyBudget::Lease();
  wanting = BodyBudget::Lease();
  EXPECT_EQ(emptied, 1);
  EXPECT_EQ(budget->held(), 0u);
}

// A body budget of 1000 whose connections without a paired request share 600, 300 per address,
// on a clock the test moves: a connection that received less than 100 bytes within 2 s stalls,
// and an address whose connection was closed for it closes no other address's for 10 s.
struct SharedBudget {
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{2000};

  // A body of its own connection, from `address`, whose wakes it counts.
  struct Body {
    Body(SharedBudget& shared, const char* address)
        : connection(address), account(shared.budget->account(connection.peer)) {
      account->set_wake([this] { ++woken; });
      lease = account->lease();
    }
    PeerConnection connection;
    std::shared_ptr<BodyBudget::Account> account;
    BodyBudget::Lease lease;
    int woken = 0;
  };

  std::unique_ptr<Body> body(const char* address, std::size_t held) {
    auto made = std::make_unique<Body>(*this, address);
    if (held > 0) {
      EXPECT_TRUE(made->lease.try_take(held));
      made->lease.received(held);
    }
    return made;
  }
  void pass(Clock::duration time) { now += time; }

  Clock::time_point now = Clock::now();
  std::shared_ptr<BodyBudget> budget = std::make_shared<BodyBudget>(
      BodyBudget::Sizes{1000, 1000, 300, 400, 0, 0, kWindow, 100, std::chrono::seconds(10)},
      [this] { return now; });
};

TEST(BodyBudget, TheStalledGiveWayNeverThoseReceivingAtFullSpeed) {
  SharedBudget shared;
  // A big body arriving at full speed, small ones that stopped, and one that just began.
  auto fast = shared.body("10.0.0.1", 300);
  auto older = shared.body("10.0.0.2", 100);
  shared.pass(std::chrono::milliseconds(500));
  auto stalled = shared.body("10.0.0.3", 100);
  for (int i = 0; i < 4; ++i) {
    shared.pass(std::chrono::milliseconds(500));
    fast->lease.received(100);
  }
  const auto young_began = shared.now;
  auto young = shared.body("10.0.0.4", 100);
  // The part is full. A phone's new connection needs 100: the holder that progressed least
  // recently goes, and no other.
  auto phone = shared.body("10.0.0.5", 0);
  EXPECT_TRUE(phone->lease.try_take(100));
  EXPECT_TRUE(older->connection.closed);
  EXPECT_FALSE(fast->connection.closed || stalled->connection.closed || young->connection.closed);
  // Its bytes arrive at full speed; more room closes the next stalled one.
  phone->lease.received(100);
  EXPECT_TRUE(phone->lease.try_take(100));
  EXPECT_TRUE(stalled->connection.closed);
  phone->lease.received(100);
  // The young body has not had its window yet, and the fast one never stalls: the phone waits,
  // to ask again once the young one could have stalled.
  EXPECT_FALSE(phone->lease.try_take(100));
  EXPECT_FALSE(fast->connection.closed || young->connection.closed);
  EXPECT_EQ(phone->lease.retry_at(), young_began + SharedBudget::kWindow);
  // A body whose bytes all arrived is being answered, not stalled, though the young one would
  // be by now.
  young->lease.complete();
  shared.pass(SharedBudget::kWindow / 2);
  fast->lease.received(100);
  EXPECT_FALSE(phone->lease.try_take(100));
  EXPECT_FALSE(young->connection.closed);
  EXPECT_EQ(phone->woken, 0);
  // It lets go: the waiting phone is woken and takes the room.
  young->lease = BodyBudget::Lease();
  EXPECT_EQ(phone->woken, 1);
  EXPECT_TRUE(phone->lease.try_take(100));
  EXPECT_FALSE(fast->connection.closed);
}

TEST(BodyBudget, AStalledConnectionOfTheNewcomersOwnAddressGivesWay) {
  SharedBudget shared;
  // Another connection of the phone's address holds the address's share and stopped sending;
  // so did one of another address, a moment later.
  auto neighbour = shared.body("10.0.0.1", 250);
  auto other = shared.body("10.0.0.2", 50);
  // A first window that no handler reads yet cannot send more: that stall is not its own.
  auto unread = shared.body("10.0.0.1", 0);
  unread->lease.read(false);
  EXPECT_TRUE(unread->lease.try_take(50));
  shared.pass(SharedBudget::kWindow);
  auto phone = shared.body("10.0.0.1", 0);
  // One body of the address may pass its share: that is the phone's, up to the part's room.
  EXPECT_TRUE(phone->lease.try_take(100));
  EXPECT_FALSE(neighbour->connection.closed);
  phone->lease.received(100);
  // Past the share once more: the address's stalled connection gives way, the other's not.
  auto again = shared.body("10.0.0.1", 0);
  EXPECT_TRUE(again->lease.try_take(150));
  EXPECT_TRUE(neighbour->connection.closed);
  EXPECT_FALSE(other->connection.closed || phone->connection.closed || unread->connection.closed);
  // Once read, it is judged from then on.
  unread->lease.read(true);
  shared.pass(SharedBudget::kWindow / 2);
  phone->lease.received(100);
  again->lease.received(150);
  auto later = shared.body("10.0.0.1", 0);
  EXPECT_FALSE(later->lease.try_take(50));
  EXPECT_FALSE(unread->connection.closed);
  shared.pass(SharedBudget::kWindow / 2);
  EXPECT_TRUE(later->lease.try_take(50));
  EXPECT_TRUE(unread->connection.closed);
  EXPECT_FALSE(phone->connection.closed || again->connection.closed);
}

TEST(BodyBudget, AWaitForRoomShieldsABodyThatUsedItsRoomFromItsOwnAddressOnly) {
  SharedBudget shared;
  // One body of the address grows past its share at full speed; two others wait for room in
  // it, one having sent all it holds room for, the other one byte.
  auto used = shared.body("10.0.0.1", 150);
  auto little = shared.body("10.0.0.1", 0);
  EXPECT_TRUE(little->lease.try_take(150));
  little->lease.received(1);
  auto past = shared.body("10.0.0.1", 100);
  EXPECT_FALSE(used->lease.try_take(50));
  EXPECT_FALSE(little->lease.try_take(50));
  shared.pass(SharedBudget::kWindow);
  past->lease.received(100);
  // A newcomer of the address closes the one that holds room it does not use, never the one
  // that waits only because the address's share is full: they would just trade places.
  auto newcomer = shared.body("10.0.0.1", 0);
  EXPECT_TRUE(newcomer->lease.try_take(50));
  EXPECT_TRUE(little->connection.closed);
  EXPECT_FALSE(used->connection.closed || past->connection.closed);
  // For another address's newcomer, a wait that outlasts the window is a stall like any: a part
  // full of waiting bodies would otherwise keep every newcomer out until their deadlines.
  auto filler = shared.body("10.0.0.2", 300);
  auto other = shared.body("10.0.0.3", 0);
  EXPECT_TRUE(other->lease.try_take(100));
  EXPECT_TRUE(used->connection.closed);
  EXPECT_FALSE(past->connection.closed || filler->connection.closed);
}

TEST(BodyBudget, FreedRoomGoesFirstToTheWaiterWhoseAddressHoldsLeast) {
  SharedBudget shared;
  auto a = shared.body("10.0.0.1", 300);
  auto b = shared.body("10.0.0.2", 250);
  auto c = shared.body("10.0.0.3", 50);
  // Both wait, all holders receiving; the address that holds less waits second.
  auto more = shared.body("10.0.0.2", 0);
  EXPECT_FALSE(more->lease.try_take(50));
  auto least = shared.body("10.0.0.4", 0);
  EXPECT_FALSE(least->lease.try_take(50));
  c->lease = BodyBudget::Lease();
  EXPECT_EQ(least->woken, 1);
  EXPECT_EQ(more->woken, 0);
  // Until it asks again, the freed room is its own: a newcomer waits.
  auto newcomer = shared.body("10.0.0.5", 0);
  EXPECT_FALSE(newcomer->lease.try_take(10));
  EXPECT_TRUE(least->lease.try_take(50));
  EXPECT_FALSE(a->connection.closed || b->connection.closed);
}

TEST(BodyBudget, AnAddressThatStalledClosesOnlyItsOwnForAWhile) {
  SharedBudget shared;
  auto first = shared.body("10.0.0.1", 300);
  auto second = shared.body("10.0.0.2", 300);
  shared.pass(SharedBudget::kWindow);
  // A newcomer closes the first address's stalled connection; that address comes straight
  // back, and its newcomer waits rather than close the second's.
  auto closing = shared.body("10.0.0.3", 0);
  EXPECT_TRUE(closing->lease.try_take(300));
  ASSERT_TRUE(first->connection.closed);
  first->lease = BodyBudget::Lease();
  auto back = shared.body("10.0.0.1", 0);
  EXPECT_FALSE(back->lease.try_take(100));
  EXPECT_FALSE(second->connection.closed);
  // Its cooldown over, it may.
  shared.pass(std::chrono::seconds(10));
  EXPECT_TRUE(back->lease.try_take(100));
  EXPECT_TRUE(second->connection.closed);
}

TEST(BodyBudget, AConnectionBackFromAnAddressThatStalledHasLittleGrace) {
  SharedBudget shared;
  auto first = shared.body("10.0.0.1", 300);
  auto second = shared.body("10.0.0.2", 250);
  shared.pass(SharedBudget::kWindow);
  second->lease.received(100);
  auto closing = shared.body("10.0.0.3", 0);
  EXPECT_TRUE(closing->lease.try_take(300));
  ASSERT_TRUE(first->connection.closed);
  closing->lease.received(300);
  // The address comes straight back and sits on what room there is: an eighth of the window
  // later it gives way, where a newcomer of another address would have the whole window.
  auto back = shared.body("10.0.0.1", 50);
  shared.pass(SharedBudget::kWindow / 8);
  second->lease.received(100);
  closing->lease.received(100);
  auto newcomer = shared.body("10.0.0.4", 0);
  EXPECT_TRUE(newcomer->lease.try_take(50));
  EXPECT_TRUE(back->connection.closed);
  EXPECT_FALSE(second->connection.closed || closing->connection.closed);
}

TEST(BodyBudget, KeylessBodiesHaveARoomOfTheirOwn) {
  // 1000 in all, 300 kept for paired connections, 100 of the rest for keyless bodies (50 per
  // address): the signed routes' bodies share 600.
  std::chrono::steady_clock::time_point now{};
  const auto budget = std::make_shared<BodyBudget>(
      BodyBudget::Sizes{1000, 1000, 600, 300, 100, 50, std::chrono::seconds(2), 100,
                        std::chrono::seconds(10)},
      [&] { return now; });
  PeerConnection a("10.0.0.1"), b("10.0.0.2"), c("10.0.0.3"), d("10.0.0.4");
  auto a_body = budget->account(a.peer)->lease(true);
  auto b_body = budget->account(b.peer)->lease(true);
  EXPECT_TRUE(a_body.try_take(50));
  EXPECT_TRUE(b_body.try_take(50));
  // Keyless bodies fill their room and no more; the signed routes' part is untouched.
  auto c_keyless = budget->account(c.peer)->lease(true);
  EXPECT_FALSE(c_keyless.try_take(10));
  auto c_signed = budget->account(c.peer)->lease();
  EXPECT_TRUE(c_signed.try_take(600));
  // Stalled keyless bodies give way to keyless newcomers only, from within their room.
  now += std::chrono::seconds(2);
  c_signed.received(600);
  auto d_keyless = budget->account(d.peer)->lease(true);
  EXPECT_TRUE(d_keyless.try_take(40));
  EXPECT_TRUE(a.closed);
  EXPECT_FALSE(b.closed || c.closed);

  // An HTTP/2 stream's first window arrives before its route is known: when its handler reads it
  // as a keyless body, what it holds moves to the keyless room.
  PeerConnection e("10.0.0.5");
  auto stream = budget->account(e.peer)->lease();
  EXPECT_FALSE(stream.try_take(10));  // the signed part is full
  c_signed.give_back(100);
  EXPECT_TRUE(stream.try_take(100));
  a_body = BodyBudget::Lease();
  stream.keyless(100);
  EXPECT_TRUE(c_signed.try_take(100));
  EXPECT_EQ(budget->held(), 50u + 40u + 600u + 100u);
}

TEST(BodyBudget, PairedConnectionsDrawOnTheReserveAndNeverGiveWay) {
  SharedBudget shared;
  auto unproven = shared.body("10.0.0.1", 600);
  auto phone = shared.body("10.0.0.2", 0);
  phone->connection.peer->mark_paired();
  // Connections that carried a paired request draw on the rest, reserve included, and only
  // their bodies pass the process's budget.
  EXPECT_TRUE(phone->lease.try_take(400));
  auto past = phone->account->lease();
  EXPECT_TRUE(past.try_take(100));
  EXPECT_EQ(shared.budget->held(), 1100u);
  // However long they stop, they are never closed for a connection without one.
  shared.pass(10 * SharedBudget::kWindow);
  auto other = shared.body("10.0.0.3", 0);
  EXPECT_FALSE(other->lease.try_take(1));
  EXPECT_FALSE(phone->connection.closed || unproven->connection.closed);

  // A body taken before its connection proved itself leaves the shares at its next ask.
  past = BodyBudget::Lease();
  phone->lease = BodyBudget::Lease();
  unproven->lease = BodyBudget::Lease();
  auto newcomer = shared.body("10.0.0.4", 500);
  EXPECT_FALSE(other->lease.try_take(400));
  newcomer->connection.peer->mark_paired();
  EXPECT_TRUE(newcomer->lease.try_take(100));
  EXPECT_TRUE(other->lease.try_take(400));
}

// Bytes that vary along the body, so a lost, repeated or reordered piece shows.
std::string pattern(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245u + 12345u;
    c = static_cast<char>(seed >> 24);
  }
  return bytes;
}

// A connection as a reader sees it: its account, whose wake stops every reader's wait.
struct Connection {
  Connection(asio::io_context& context, const std::shared_ptr<BodyBudget>& budget)
      : budget(budget), account(budget->account()) {
    account->set_wake([this, &context] {
      asio::post(context, [this] {
        for (auto* timer : waiting) timer->cancel();
      });
    });
  }
  std::shared_ptr<BodyBudget> budget;
  std::shared_ptr<BodyBudget::Account> account;
  std::vector<asio::steady_timer*> waiting;
  std::size_t peak = 0;  // the most the budget held after any piece arrived
};

// Reads `source` as a connection would: 16 KiB at a time, each only once there is room.
struct Reader {
  std::string source;
  std::size_t received = 0;
  std::size_t waits = 0;
  Body body{};
  std::optional<core::Sha256Digest> sha256{};
};

asio::awaitable<void> read(Connection& connection, Reader& reader) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer room(executor);
  BodyBuffer body(connection.account->lease(), reader.source.size());
  while (body.size() < reader.source.size()) {
    const std::size_t piece = std::min<std::size_t>(16 * KiB, reader.source.size() - body.size());
    while (!body.reserve_to(body.size() + piece)) {
      ++reader.waits;
      connection.waiting.push_back(&room);
      room.expires_at(asio::steady_timer::time_point::max());
      co_await room.async_wait(asio::as_tuple(asio::use_awaitable));
      std::erase(connection.waiting, &room);
    }
    // The buffer never grows past the body's length.
    EXPECT_LE(body.reserved(), reader.source.size());
    body.append(std::string_view(reader.source).substr(body.size(), piece));
    reader.received = body.size();
    connection.peak = std::max(connection.peak, connection.budget->held());
    // Other readers take their turn between pieces, as reads of other sockets would.
    co_await asio::post(executor, asio::use_awaitable);
  }
  auto finished = body.finish();
  reader.body = std::move(finished.bytes);
  reader.sha256 = finished.sha256;
}

// Runs what is ready until nothing is (readers waiting for room stay waiting).
void settle(asio::io_context& context) {
  context.restart();
  for (int i = 0; i < 100000 && context.poll() > 0; ++i) {
  }
}

TEST(BodyBudget, ReadersWaitAtTheLimitAndResumeAsRoomFrees) {
  asio::io_context context;
  const auto budget = std::make_shared<BodyBudget>(256 * KiB, 1024 * KiB);
  Connection first(context, budget);
  Connection second(context, budget);
  Connection third(context, budget);
  // Two bodies whose handlers still hold them: the second is the one past the budget.
  Reader held{pattern(200 * KiB, 1)};
  Reader over{pattern(100 * KiB, 2)};
  Reader waiting{pattern(200 * KiB, 3)};
  asio::co_spawn(context, read(first, held), asio::detached);
  settle(context);
  asio::co_spawn(context, read(second, over), asio::detached);
  settle(context);
  ASSERT_TRUE(held.body);
  ASSERT_TRUE(over.body);
  EXPECT_EQ(over.waits, 0u);

  // The third finds no room and reads nothing.
  asio::co_spawn(context, read(third, waiting), asio::detached);
  settle(context);
  EXPECT_FALSE(waiting.body);
  EXPECT_EQ(waiting.received, 0u);
  EXPECT_EQ(waiting.waits, 1u);

  // One handler lets go: it resumes and reads as far as the room goes.
  held.body.reset();
  settle(context);
  EXPECT_GT(waiting.received, 0u);
  EXPECT_FALSE(waiting.body);
  EXPECT_LE(budget->held(), 256 * KiB + 100 * KiB);

  // The other lets go: it completes, and nothing was lost on the way.
  over.body.reset();
  settle(context);
  ASSERT_TRUE(waiting.body);
  EXPECT_TRUE(*waiting.body == waiting.source) << "the body read after waiting differs";
  // Hashed as it arrived, across the waits.
  EXPECT_EQ(waiting.sha256, core::sha256(waiting.source));
  waiting.body.reset();
  EXPECT_EQ(budget->held(), 0u);
}

TEST(BodyBudget, ManyBodiesOnOneConnectionAllComplete) {
  // More bodies at once than the connection's budget holds, each freed when it completes, as
  // its handler would: the body past the budget always completes, so none is stuck.
  asio::io_context context;
  constexpr std::size_t kBody = 160 * KiB;
  const auto budget = std::make_shared<BodyBudget>(4096 * KiB, 256 * KiB);
  Connection connection(context, budget);
  std::vector<Reader> readers;
  for (std::uint32_t i = 0; i < 12; ++i) readers.push_back({pattern(kBody + i, i)});
  std::size_t complete = 0;
  for (auto& reader : readers)
    asio::co_spawn(context, read(connection, reader), [&](std::exception_ptr) {
      EXPECT_TRUE(*reader.body == reader.source) << "a body read after waiting differs";
      reader.body.reset();
      ++complete;
    });
  settle(context);
  EXPECT_EQ(complete, readers.size());
  EXPECT_GT(readers.back().waits, 0u);
  // The connection's budget plus the one body past it.
  EXPECT_LE(connection.peak, 256 * KiB + kBody + 11);
  EXPECT_EQ(budget->held(), 0u);
}

std::string with_capacity(std::size_t capacity) {
  std::string bytes;
  bytes.reserve(capacity);
  bytes.append("bytes of an earlier body");
  return bytes;
}

TEST(BodyPool, KeepsBuffersWithinItsBoundsAndHandsOutOnlyTheirExactSize) {
  BodyPool pool(448 * KiB, 2);
  pool.give(with_capacity(256 * KiB));
  pool.give(with_capacity(1 * KiB));  // smaller than a body's first step: not worth keeping
  pool.give(with_capacity(128 * KiB));
  pool.give(with_capacity(64 * KiB));  // a third buffer: within the bytes, over the count
  EXPECT_EQ(pool.kept_bytes(), 384 * KiB);

  EXPECT_FALSE(pool.take(512 * KiB));
  EXPECT_FALSE(pool.take(200 * KiB));  // a larger one would hold more than the body asked for
  const auto taken = pool.take(256 * KiB);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->capacity(), 256 * KiB);
  EXPECT_TRUE(taken->empty()) << "a kept buffer still holds an earlier body's bytes";
  EXPECT_EQ(pool.kept_bytes(), 128 * KiB);

  pool.give(with_capacity(512 * KiB));  // over the bytes
  EXPECT_EQ(pool.kept_bytes(), 128 * KiB);

  // Freed only once nothing was taken or given for the time asked.
  EXPECT_TRUE(pool.drop_if_idle(std::chrono::hours(1)));
  EXPECT_EQ(pool.kept_bytes(), 128 * KiB);
  EXPECT_FALSE(pool.drop_if_idle(BodyPool::Clock::duration::zero()));
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

// Reads `source` into a fresh body buffer in 16 KiB pieces, room made before each.
ReceivedBody read_whole(const std::shared_ptr<BodyBudget::Account>& account,
                        const std::string& source) {
  BodyBuffer body(account->lease(), source.size());
  for (std::size_t at = 0; at < source.size(); at += 16 * KiB) {
    const auto piece = std::string_view(source).substr(at, 16 * KiB);
    EXPECT_TRUE(body.reserve_to(at + piece.size()));
    body.append(piece);
  }
  return body.finish();
}

TEST(BodyPool, AFreedBodyBufferServesTheNextBodyOfItsSize) {
  BodyPool& pool = BodyPool::process();
  pool.drop_if_idle(BodyPool::Clock::duration::zero());
  const auto budget = std::make_shared<BodyBudget>(64 * 1024 * KiB, 64 * 1024 * KiB);
  const auto account = budget->account();
  const std::string first_source = pattern(1024 * KiB, 1);
  const std::string second_source = pattern(1024 * KiB, 2);

  auto first = read_whole(account, first_source);
  const char* const first_bytes = first.bytes->data();
  EXPECT_EQ(budget->held(), first_source.size());
  first.bytes.reset();
  EXPECT_EQ(budget->held(), 0u);
  EXPECT_GE(pool.kept_bytes(), first_source.size()) << "the freed buffer was not kept";

  // The same memory, with the second body's bytes only and its own digest; the budget counts
  // what it counted for the first.
  auto second = read_whole(account, second_source);
  EXPECT_EQ(second.bytes->data(), first_bytes);
  EXPECT_TRUE(*second.bytes == second_source) << "the reused buffer holds other bytes";
  EXPECT_EQ(second.sha256, core::sha256(second_source));
  EXPECT_EQ(budget->held(), second_source.size());
  second.bytes.reset();

  pool.drop_if_idle(BodyPool::Clock::duration::zero());
  EXPECT_EQ(pool.kept_bytes(), 0u);
}

}  // namespace
}  // namespace ostrevo::server
