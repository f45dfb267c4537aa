/*
 * Exercises the upload handler end to end through the fixture. It covers Content-Range parsing,
 * ranges committed in order to the partial file, the answers for ranges, files and folders that do
 * not fit, and per-item locking. Most tests declare batch b1 and item it1 for phone A and send
 * ranges with upload or upload_range. They then check the status code, the JSON body, the stored
 * row's count and state, and the partial file's bytes. The lock test drives the io_context by
 * hand: a guard held on one lock index holds back every handler for items sharing that index,
 * while an item on another index completes within the same drain().
 */
#include "upload_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <sys/stat.h>

#include <string>

namespace ostrevo::test {
namespace {

TEST(ContentRange, Grammar) {
  struct Case {
    std::string value;
    std::optional<api::ContentRange> parsed;
  };
  // An accepted value may carry a + sign and leading zeros on each number, and may reach 2^64 - 1.
  // One more than that, or twenty nines, overflows and is refused. The unit must be lower-case
  // "bytes" followed by exactly one space. The total must be a number, not *, both ends must be
  // present, and nothing may follow the total: not a space, a second /10 or stray bytes.
  const Case cases[] = {
      {"bytes 0-9/10", api::ContentRange{0, 9, 10}},
      {"bytes +0-+9/+10", api::ContentRange{0, 9, 10}},
      {"bytes 00-09/010", api::ContentRange{0, 9, 10}},
      {"bytes 18446744073709551615-18446744073709551615/18446744073709551615",
       api::ContentRange{18446744073709551615u, 18446744073709551615u, 18446744073709551615u}},
      {"bytes 0-9/18446744073709551616", std::nullopt},
      {"bytes 0-9/99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"Bytes 0-9/10", std::nullopt},
      {"bytes  0-9/10", std::nullopt},
      {"bytes\t0-9/10", std::nullopt},
      {"bytes 0 -9/10", std::nullopt},
      {"bytes 0-9/*", std::nullopt},
      {"bytes */10", std::nullopt},
      {"bytes 0-9", std::nullopt},
      {"bytes 09/10", std::nullopt},
      {"bytes -9/10", std::nullopt},
      {"bytes 0-/10", std::nullopt},
      {"bytes 0-9/", std::nullopt},
      {"bytes +-9/10", std::nullopt},
      {"bytes ++0-9/10", std::nullopt},
      {"bytes -0-9/10", std::nullopt},
      {"bytes 0-9/10/10", std::nullopt},
      {"bytes 0-9/10 ", std::nullopt},
      {"bytes 0-9/1\x7f", std::nullopt},
      {"bytes 0-9/1\xc3\xa9", std::nullopt},
      {"bytes", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(api::parse_content_range(c.value), c.parsed) << c.value;
}

class UploadTest : public HandlerTest {
 protected:
  // 1000 bytes, 400 x then 600 y, so a range written at the wrong offset changes what the partial
  // file reads back.
  const std::string content_ = std::string(400, 'x') + std::string(600, 'y');
};

TEST_F(UploadTest, RangesInOrder) {
  declare_item(content_);
  // A range that stops short of the declared size leaves the item RECEIVING. The range that brings
  // the count to 1000 turns it RECEIVED.
  auto answer = upload_range(kPhoneA, "it1", content_, 0, 99);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"item_id":"it1","received_bytes":100,"state":"RECEIVING"})");
  answer = upload_range(kPhoneA, "it1", content_, 100, 999);
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"item_id":"it1","received_bytes":1000,"state":"RECEIVED"})");
  EXPECT_EQ(read_file(partial_file("it1")), content_);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::received);
}

TEST_F(UploadTest, OneByteItemIsReceivedAtOnce) {
  // With a one-byte item, the first range is also the last: bytes 0-0/1 completes it.
  declare_item("z");
  const auto answer = upload(kPhoneA, "it1", "bytes 0-0/1", "z");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, R"({"item_id":"it1","received_bytes":1,"state":"RECEIVED"})");
}

TEST_F(UploadTest, RangesThatDoNotFit) {
  declare_item(content_);
  ASSERT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 200u);
  struct Case {
    const char* name;
    std::optional<std::string> range;
    std::size_t body_size;
  };
  // With 100 bytes committed, a range must start exactly at 100, end before 1000, name the
  // declared total 1000, and arrive with exactly end - start + 1 body bytes. For example, 100-199
  // needs 100 bytes, so both 99 and 101 are refused. Every case answers 416 with an empty body.
  const Case cases[] = {
      {"already committed", "bytes 0-99/1000", 100},
      {"past the committed count", "bytes 101-199/1000", 99},
      {"ends at the size", "bytes 100-1000/1000", 901},
      {"ends past the size", "bytes 100-2000/1000", 1901},
      {"end before start", "bytes 100-99/1000", 0},
      {"wrong total", "bytes 100-199/1001", 100},
      {"body one byte longer", "bytes 100-199/1000", 101},
      {"body one byte shorter", "bytes 100-199/1000", 99},
      {"empty body", "bytes 100-199/1000", 0},
      {"no header", std::nullopt, 100},
      {"malformed header", "bytes 100-199", 100},
      {"upper-case unit", "Bytes 100-199/1000", 100},
  };
  for (const auto& c : cases) {
    const auto answer = upload(kPhoneA, "it1", c.range, std::string(c.body_size, 'q'));
    EXPECT_EQ(answer.status, 416u) << c.name;
    EXPECT_EQ(answer.body, "") << c.name;
  }
  // None of the refused ranges moved the committed count or wrote into the partial file.
  EXPECT_EQ(stored_item("it1").received_bytes, 100);
  EXPECT_EQ(read_file(partial_file("it1")), content_.substr(0, 100));
}

TEST_F(UploadTest, OnlyTheFirstContentRangeHeaderCounts) {
  declare_item(content_);
  auto r = request(kPhoneA);
  r.method = "PUT";
  r.headers.emplace_back("content-range", "bytes 0-9/1000");
  r.headers.emplace_back("content-range", "bytes 0-19/1000");
  r.body = std::make_shared<const std::string>(content_.substr(0, 10));
  // Ten body bytes fit only the first header, bytes 0-9. Had the second header been read, the
  // range would have called for 20 bytes.
  EXPECT_EQ(run(api::upload_item(state_, r, "it1")).status, 200u);
}

TEST_F(UploadTest, ForeignAndUnknownItemsAreNotFoundBeforeTheHeaderIsRead) {
  declare_item(content_);
  // Neither request carries a range, yet both answer 404 rather than 416: the item's owner is
  // checked before the header.
  EXPECT_EQ(upload(kPhoneB, "it1", std::nullopt, "").status, 404u);
  EXPECT_EQ(upload(kPhoneA, "missing", std::nullopt, "").status, 404u);
}

TEST_F(UploadTest, LeftoverBytesAfterTheCommittedCountAreCutOff) {
  declare_item(content_);
  ASSERT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 200u);
  // An interrupted upload wrote bytes that were never committed.
  {
    std::ofstream out(partial_file("it1"), std::ios::binary | std::ios::app);
    out << "junk that must not survive";
  }
  // The next range is written from the committed count, 100, and the file ends up exactly 200
  // bytes long with none of the junk left.
  ASSERT_EQ(upload_range(kPhoneA, "it1", content_, 100, 199).status, 200u);
  EXPECT_EQ(read_file(partial_file("it1")), content_.substr(0, 200));
}

TEST_F(UploadTest, PartialFileShorterThanTheCountIsAConflict) {
  declare_item(content_);
  ASSERT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 200u);
  fs::remove(partial_file("it1"));
  // With the partial file gone, the handler finds fewer bytes on disk than the 100 it has counted
  // and answers 409. A retry answers 409 too, and after both attempts the partial file exists but
  // is empty.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 100, 199).status, 409u);
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 100, 199).status, 409u);
  EXPECT_EQ(stored_item("it1").received_bytes, 100);
  EXPECT_EQ(fs::file_size(partial_file("it1")), 0u);
}

TEST_F(UploadTest, FinishedItemsTakeNoMoreRanges) {
  declare_item(content_);
  ASSERT_EQ(upload_range(kPhoneA, "it1", content_, 0, 999).status, 200u);
  // Once all 1000 bytes are in, even a full repeat of the range is refused with 416, and
  // publishing the item does not change that.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 999).status, 416u);
  ASSERT_EQ(verify(kPhoneA, "it1").status, 200u);
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 999).status, 416u);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::published);
}

TEST_F(UploadTest, GoneBatchRootIsUnavailableAndNotRecreated) {
  declare_item(content_);
  fs::remove_all(root_dir());
  // Without the receive root the answer is 503, and the handler does not create the directory
  // again.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 503u);
  EXPECT_FALSE(fs::exists(root_dir()));
}

TEST_F(UploadTest, SymbolicLinkAtThePartialFolderIsRefused) {
  declare_item(content_);
  fs::create_directory(temp_.path() / "elsewhere");
  fs::create_directory(root_dir() / ".ostrevo");
  fs::create_directory_symlink(temp_.path() / "elsewhere", root_dir() / ".ostrevo/partial");
  // A symbolic link at .ostrevo/partial is refused with 400 before anything goes through it, so
  // the linked folder stays empty and the count stays 0.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 400u);
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
  EXPECT_EQ(stored_item("it1").received_bytes, 0);
}

TEST_F(UploadTest, OnlyARegularFileTakesTheBytes) {
  declare_item(content_);
  const auto partial = partial_file("it1");
  fs::create_directories(partial.parent_path());
  // A named pipe takes the partial file's name.
  ASSERT_EQ(::mkfifo(partial.c_str(), 0666), 0);
  {
    // With a reader at the other end the pipe would open at once and swallow the range.
    const core::UniqueFd reader(::open(partial.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    // The handler refuses the pipe with 400 and writes nothing into it.
    EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 400u);
  }
  EXPECT_EQ(stored_item("it1").received_bytes, 0);
  // The status request gets through, so the refused upload released the item's lock.
  EXPECT_EQ(status(kPhoneA, "it1").status, 200u);

  // Once the name holds nothing, or an ordinary file again, the item takes its ranges.
  fs::remove(partial);
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 200u);
  EXPECT_EQ(read_file(partial), content_.substr(0, 100));
}

TEST_F(UploadTest, WriteFailureLeavesTheCountAlone) {
  declare_item(content_);
  // A directory standing at the partial file's name cannot be opened for writing.
  fs::create_directories(partial_file("it1"));
  // Opening fails, the answer is 500, and the row keeps count 0 and state pending.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 99).status, 500u);
  EXPECT_EQ(stored_item("it1").received_bytes, 0);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::pending);
}

// Two ids whose lock index is the same.
std::pair<std::string, std::string> colliding_ids() {
  const std::string first = "item-0";
  // Tries item-1, item-2 and so on until one maps to the same lock index as item-0. The loop ends
  // only when such an id turns up.
  for (int n = 1;; ++n) {
    auto second = "item-" + std::to_string(n);
    if (api::item_lock_index(second) == api::item_lock_index(first)) return {first, second};
  }
}

TEST_F(UploadTest, RequestsOnItemsSharingALockWaitForEachOther) {
  // held_id is never declared as an item; only its lock is taken. waiting_id shares that lock,
  // while free must not, which the assertion below checks.
  const auto [held_id, waiting_id] = colliding_ids();
  const std::string bytes = "0123456789";
  ASSERT_EQ(create_batch(kPhoneA, "b1"), 201u);
  ASSERT_EQ(create_item(kPhoneA, item_request(waiting_id, "b1", bytes, "w.bin")).status, 200u);
  ASSERT_EQ(create_item(kPhoneA, item_request("free", "b1", bytes, "f.bin")).status, 200u);
  ASSERT_NE(api::item_lock_index("free"), api::item_lock_index(held_id));

  // Every item request, in the order a phone sends them; each must queue behind the holder of
  // the lock and leave no trace until it is released.
  struct Step {
    const char* name;
    server::Request (*make)(const Phone&);
    boost::asio::awaitable<server::Response> (*handler)(const api::ServiceState&, server::Request&,
                                                        std::string);
    unsigned status;
    std::int64_t received_after;
    core::ItemState state_after;
  };
  const auto upload_request = [](const Phone& phone) {
    auto r = request(phone);
    r.headers.emplace_back("content-range", "bytes 0-9/10");
    r.body = std::make_shared<const std::string>("0123456789");
    return r;
  };
  // The steps run in order on the same item, so each starts from the state the one before left.
  // The item is pending, then received after the upload, then published after verify, and
  // revalidate leaves it published.
  const Step steps[] = {
      {"status", &request, &api::item_status, 200, 0, core::ItemState::pending},
      {"upload", upload_request, &api::upload_item, 200, 10, core::ItemState::received},
      {"verify", &request, &api::verify_item, 200, 10, core::ItemState::published},
      {"revalidate", &request, &api::revalidate_item, 200, 10, core::ItemState::published},
  };
  for (const auto& step : steps) {
    const auto before = stored_item(waiting_id);
    // Another request holds the lock of `held_id` until it is told to finish.
    std::optional<api::ItemLockGuard> holder;
    // The guard is moved into holder, so the lock stays held after the coroutine ends, until
    // holder is reset.
    boost::asio::co_spawn(
        io_,
        [&]() -> boost::asio::awaitable<void> {
          holder.emplace(co_await api::ItemLockGuard::acquire(state_.item_lock(held_id)));
        },
        boost::asio::detached);
    // This drain lets the coroutine acquire the lock before either request starts.
    drain();
    ASSERT_TRUE(holder.has_value());

    auto waiting_request = step.make(kPhoneA);
    auto waiting = boost::asio::co_spawn(io_, step.handler(state_, waiting_request, waiting_id),
                                         boost::asio::use_future);
    auto free_request = step.make(kPhoneA);
    auto other = boost::asio::co_spawn(io_, step.handler(state_, free_request, "free"),
                                       boost::asio::use_future);
    // One drain runs both requests as far as they can go: free finishes, while waiting stops at
    // the held lock.
    drain();

    // The item on another lock went through; the one sharing the held lock has not touched
    // its file or its row.
    ASSERT_EQ(other.wait_for(std::chrono::seconds(0)), std::future_status::ready) << step.name;
    EXPECT_EQ(other.get().status, step.status) << step.name;
    EXPECT_NE(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << step.name;
    EXPECT_EQ(stored_item(waiting_id), before) << step.name;
    // The published file exists only if it existed before this step, and the partial file exists
    // only while the item is received. So the waiting request has changed neither.
    EXPECT_EQ(fs::exists(root_dir() / "w.bin"), before.state == core::ItemState::published)
        << step.name;
    EXPECT_EQ(fs::exists(partial_file(waiting_id)), before.state == core::ItemState::received)
        << step.name;

    // Releasing the guard lets the queued request take the lock. The next drain runs it to the end
    // with the step's usual answer.
    holder.reset();
    drain();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::ready) << step.name;
    EXPECT_EQ(waiting.get().status, step.status) << step.name;
    EXPECT_EQ(stored_item(waiting_id).received_bytes, step.received_after) << step.name;
    EXPECT_EQ(stored_item(waiting_id).state, step.state_after) << step.name;
  }
  // After the verify step, the published name holds the ten uploaded bytes.
  EXPECT_EQ(read_file(root_dir() / "w.bin"), bytes);
}

TEST_F(UploadTest, EveryAnswerReleasesTheLock) {
  declare_item(content_);
  // Each of these returns early with the lock taken; a leaked lock would leave the next
  // request on the same item unfinished.
  EXPECT_EQ(upload(kPhoneA, "it1", std::nullopt, "x").status, 416u);
  EXPECT_EQ(upload(kPhoneB, "it1", std::nullopt, "x").status, 404u);
  // verify and revalidate on a pending item both answer 409.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 409u);
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 409u);
  EXPECT_EQ(status(kPhoneA, "it1").status, 200u);
  // A full upload completing last shows that the lock was free after all four early answers.
  EXPECT_EQ(upload_range(kPhoneA, "it1", content_, 0, 999).status, 200u);
}

}  // namespace
}  // namespace ostrevo::test
