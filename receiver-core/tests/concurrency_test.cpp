/*
 * Checks that the store holds up under concurrent use: writers in two processes and several
 * threads each run compare-and-set advances on one item, threads race to consume one pairing
 * session, and a writer waits out a lock held by another connection. Each writer thread keeps its
 * own tally of successes and unexpected errors; the totals are summed per process, and the child
 * sends its total to the parent through a pipe. The busy timeout and journal mode the connection
 * settings test reads are what let blocked writers wait instead of failing.
 */
#include "test_support.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace ostrevo::core::testing {
namespace {

// Three threads in each of two processes, each needing 40 successful advances, give 240 advances
// in all.
constexpr int kThreads = 3;
constexpr int kSuccessesPerThread = 40;

// Sent across the pipe as raw bytes, so it holds only plain integers.
struct Tally {
  long successes = 0;
  long unexpected_errors = 0;
};

// Moves the item's byte count forward by one, kSuccessesPerThread times, each time through a
// fresh store call; a lost compare-and-set is retried with a fresh read. SQLite's busy error
// after its timeout is the only failure a writer may see.
Tally hammer(const ReceiverStore& store) {
  Tally tally;
  // The loop ends at the first unexpected error, so a broken store fails the test instead of
  // spinning.
  while (tally.successes < kSuccessesPerThread && tally.unexpected_errors == 0) {
    auto item = store.item_owned_by_device("item", "dev");
    // A missing item is unexpected; only a locked database is retried.
    if (!item || !*item) {
      if (!item && item.error().text() == "database is locked") continue;
      ++tally.unexpected_errors;
      break;
    }
    const std::int64_t seen = (*item)->received_bytes;
    // The expected count is the value just read; if another writer got in first this returns
    // false, and the loop reads the item again.
    auto advanced = store.advance_item("item", seen, seen + 1, ItemState::receiving);
    if (!advanced) {
      if (advanced.error().text() != "database is locked") ++tally.unexpected_errors;
      continue;
    }
    if (*advanced) ++tally.successes;
  }
  return tally;
}

Tally hammer_with_threads(const ReceiverStore& store) {
  std::vector<Tally> tallies(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // Each thread writes only its own slot in tallies, so the threads share nothing but the store.
    threads.emplace_back([&store, &tally = tallies[i]] { tally = hammer(store); });
  }
  for (auto& thread : threads) thread.join();
  Tally total;
  for (const Tally& tally : tallies) {
    total.successes += tally.successes;
    total.unexpected_errors += tally.unexpected_errors;
  }
  return total;
}

TEST_F(StoreTest, ConcurrentWritersInTwoProcessesLoseNoUpdate) {
  ASSERT_TRUE(value_of(store_.create_batch("batch", "dev", "s", "d", 1)));
  ASSERT_TRUE(
      value_of(store_.create_item({"item", "batch", "s", 1000, "h", "p", 0, ItemState::pending})));

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  // After the fork both processes run the same writer threads against the same database file.
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    ::close(report[0]);
    const Tally tally = hammer_with_threads(store_);
    // _exit ends the child at once, without returning into the test framework or running
    // destructors, and its status reports whether the whole tally reached the pipe.
    const ssize_t written = ::write(report[1], &tally, sizeof tally);
    ::_exit(written == sizeof tally ? 0 : 1);
  }
  ::close(report[1]);
  const Tally parent = hammer_with_threads(store_);
  Tally from_child;
  const ssize_t got = ::read(report[0], &from_child, sizeof from_child);
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof from_child));

  EXPECT_EQ(parent.unexpected_errors, 0);
  EXPECT_EQ(from_child.unexpected_errors, 0);
  // 2 × 3 × 40 = 240 successful advances, and since each one adds exactly one byte, a final count
  // of 240 shows that no update was lost.
  EXPECT_EQ(parent.successes + from_child.successes, 2 * kThreads * kSuccessesPerThread);
  const auto item = value_of(store_.item_owned_by_device("item", "dev"));
  ASSERT_TRUE(item);
  EXPECT_EQ(item->received_bytes, 2 * kThreads * kSuccessesPerThread);
}

// Four threads present the same invitation at once; exactly one pairs, the other three get an
// empty result rather than an error, and only one device row is stored.
TEST_F(StoreTest, ConcurrentPairingsConsumeASessionOnce) {
  const auto invitation = value_of(store_.create_pairing(1000));
  std::atomic<int> paired = 0;
  std::atomic<int> errors = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "dev-" + std::to_string(i);
      auto result = store_.pair_device(invitation.pairing_id, invitation.one_time_secret,
                                       {id, "Phone", "ios", "key-" + id}, 1001);
      if (!result) {
        ++errors;
      } else if (*result) {
        ++paired;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(errors, 0);
  EXPECT_EQ(paired, 1);
  EXPECT_EQ(query(store_, "SELECT count(*) FROM paired_devices"), (std::vector<Row>{{"1"}}));
}

TEST_F(StoreTest, ConnectionSettings) {
  // The busy wait is 5000 ms; foreign keys are on and the journal mode is delete.
  EXPECT_EQ(query(store_, "PRAGMA busy_timeout"), (std::vector<Row>{{"5000"}}));
  EXPECT_EQ(query(store_, "PRAGMA foreign_keys"), (std::vector<Row>{{"1"}}));
  EXPECT_EQ(query(store_, "PRAGMA journal_mode"), (std::vector<Row>{{"delete"}}));
}

TEST_F(StoreTest, WriteWaitsForALockHeldBriefly) {
  ASSERT_TRUE(value_of(store_.create_batch("batch", "dev", "s", "d", 1)));
  // A second connection takes the exclusive lock, so the store's own write must wait for it.
  auto holder = value_of(store_.connection());
  ASSERT_EQ(sqlite3_exec(holder.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // Starts as false, so a writer that never ran cannot pass as a success.
  std::expected<bool, StoreError> created = false;
  std::thread writer([&] { created = store_.create_batch("other", "dev", "s2", "d", 2); });
  // The writer blocks on the lock until the busy wait lets it through; without a busy
  // timeout it would fail at once, whenever it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(sqlite3_exec(holder.get(), "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  writer.join();
  ASSERT_TRUE(created) << created.error().text();
  EXPECT_TRUE(*created);
}

}  // namespace
}  // namespace ostrevo::core::testing
