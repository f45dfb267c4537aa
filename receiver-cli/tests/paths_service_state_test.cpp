/*
 * Checks the shared service state. Each item's lock is chosen by the first byte of the SHA-256 of
 * its id, modulo 64, and the locks are shared by copies of the state. A batch root keeps its first
 * binding and answers 503 once that directory is gone. A lock guard releases its lock when the
 * holder throws.
 */
#include "upload_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace ostrevo::test {
namespace {

TEST(ItemLockIndex, FirstDigestByteModulo64) {
  // Known SHA-256 digests: "" starts with e3, "a" with ca, "abc" with ba.
  EXPECT_EQ(api::item_lock_index(""), 0xe3u % 64);
  EXPECT_EQ(api::item_lock_index("a"), 0xcau % 64);
  EXPECT_EQ(api::item_lock_index("abc"), 0xbau % 64);
}

using ServiceStateTest = HandlerTest;

TEST_F(ServiceStateTest, ItemLockIsSharedByCopiesOfTheState) {
  const auto copy = state_;
  EXPECT_EQ(&copy.item_lock("abc"), &state_.item_lock("abc"));
  // "abc" starts with 0xba, which is 186, and 186 mod 64 is 58.
  EXPECT_EQ(&state_.item_lock("abc"), (*state_.item_locks)[58].get());
}

TEST_F(ServiceStateTest, RootForKeepsTheFirstBinding) {
  ASSERT_EQ(create_batch(kPhoneA, "b1"), 201);
  const auto first = state_.root_for("b1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->path(), root_dir());

  // A restart with another receive directory leaves the batch where it was bound.
  const auto other = temp_.path() / "other";
  fs::create_directory(other);
  auto moved = state_;
  // Only the copy sees the new receive directory, and the batch's stored binding still takes
  // precedence over it.
  moved.receive_root = other;
  ASSERT_TRUE(moved.root_for("b1").has_value());
  EXPECT_EQ(moved.root_for("b1")->path(), root_dir());

  // Once that directory is gone the batch is unavailable, and nothing recreates it.
  fs::remove_all(root_dir());
  const auto gone = moved.root_for("b1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), 503u);
  EXPECT_FALSE(fs::exists(root_dir()));
}

TEST_F(ServiceStateTest, RootForBindsAnUnboundBatchToTheCurrentRoot) {
  ASSERT_EQ(store().create_batch("legacy", kPhoneA.id, "src", "Photos", kNow).value(), true);
  const auto root = state_.root_for("legacy");
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(root->path(), root_dir());
}

TEST_F(ServiceStateTest, LockGuardReleasesWhenTheHolderThrows) {
  auto& lock = state_.item_lock("x");
  auto throwing = [&]() -> boost::asio::awaitable<server::Response> {
    const auto guard = co_await api::ItemLockGuard::acquire(lock);
    throw std::runtime_error("broken invariant");
  };
  auto failed = boost::asio::co_spawn(io_, throwing(), boost::asio::use_future);
  drain();
  EXPECT_THROW(failed.get(), std::runtime_error);

  auto taking = [&]() -> boost::asio::awaitable<server::Response> {
    const auto guard = co_await api::ItemLockGuard::acquire(lock);
    co_return server::Response::bare(204);
  };
  // Had the throw left the lock held, this second acquire would never complete.
  EXPECT_EQ(run(taking()).status, 204u);
}

}  // namespace
}  // namespace ostrevo::test
