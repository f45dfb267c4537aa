/*
 * Tests the verification and revalidation handlers, and verify_file directly, on top of the upload
 * fixture. Verifying checks the partial file's size and SHA-256 against what was declared. On a
 * match, the file is hard-linked at the item's relative path under the batch root, the partial
 * name goes away and the row becomes published. A mismatch, a wrong kind of file or a refused path
 * leaves the row received and its files where they were. Revalidation hashes the published file
 * again without changing the row. The hash_probe hook in ServiceState runs while a file is hashed;
 * tests set it to count calls or to write into the file mid-hash, then clear it.
 */
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace ostrevo::test {
namespace {

constexpr std::string_view kContent = "the bytes of a photo, more or less";
// The body of a successful verify or revalidate of it1.
const std::string kMatch =
    R"({"item_id":"it1","verification":"MATCH","publication":"PUBLISHED","relative_path":"DCIM/2024/a.jpg"})";

class VerifyTest : public HandlerTest {
 protected:
  fs::path target() const { return root_dir() / "DCIM/2024/a.jpg"; }
  // Declares the item and sends `sent` (the declared content unless told otherwise).
  void receive(std::string_view sent = kContent) {
    declare_item(kContent, "DCIM/2024/a.jpg");
    // The range covers all of sent, which must not be empty. Bytes that differ from the declared
    // content but have its length are still taken by the upload, and only verification tells them
    // apart.
    const auto answer =
        upload(kPhoneA, "it1",
               "bytes 0-" + std::to_string(sent.size() - 1) + "/" + std::to_string(sent.size()),
               std::string(sent));
    if (answer.status != 200) throw std::runtime_error("upload failed");
  }
};

TEST_F(VerifyTest, MatchingItemIsPublished) {
  receive();
  const auto answer = verify(kPhoneA, "it1");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(answer.body, kMatch);
  EXPECT_EQ(read_file(target()), kContent);  // parents were created on the way
  // The partial name is gone once the published name holds the file.
  EXPECT_FALSE(fs::exists(partial_file("it1")));
  const auto item = stored_item("it1");
  EXPECT_EQ(item.state, core::ItemState::published);
  EXPECT_EQ(item.received_bytes, static_cast<std::int64_t>(kContent.size()));

  // Again: the same answer, the row unchanged.
  EXPECT_EQ(verify(kPhoneA, "it1").body, kMatch);
  EXPECT_EQ(stored_item("it1"), item);
}

TEST_F(VerifyTest, PublicationIsAHardLinkOfTheReceivedFile) {
  receive();
  struct stat before {};
  ASSERT_EQ(::stat(partial_file("it1").c_str(), &before), 0);
  ASSERT_EQ(verify(kPhoneA, "it1").status, 200u);
  struct stat after {};
  ASSERT_EQ(::stat(target().c_str(), &after), 0);
  // The same inode means the file was linked, not copied. A single remaining link means the
  // partial name was removed.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 1u);
}

TEST_F(VerifyTest, MismatchLeavesEverythingAsItWas) {
  std::string changed(kContent);
  // Flipping the low bit of one byte keeps the size, so only the digest can catch it.
  changed[3] ^= 1;
  receive(changed);
  EXPECT_EQ(verify(kPhoneA, "it1").status, 422u);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::received);
  EXPECT_EQ(read_file(partial_file("it1")), changed);
  EXPECT_FALSE(fs::exists(target()));
}

TEST_F(VerifyTest, PartialFileOfTheWrongSizeIsAMismatch) {
  receive();
  {
    std::ofstream out(partial_file("it1"), std::ios::binary | std::ios::app);
    out << "x";
  }
  // One appended byte makes the size differ from the declared one, which also answers 422.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 422u);
}

TEST_F(VerifyTest, ItemNotFullyReceived) {
  declare_item(kContent, "DCIM/2024/a.jpg");
  // A pending item answers 409, and so does one with only 5 of its bytes received.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 409u);
  ASSERT_EQ(upload(kPhoneA, "it1", "bytes 0-4/" + std::to_string(kContent.size()),
                   std::string(kContent.substr(0, 5)))
                .status,
            200u);
  EXPECT_EQ(verify(kPhoneA, "it1").status, 409u);
}

TEST_F(VerifyTest, UnknownOrForeignItem) {
  receive();
  EXPECT_EQ(verify(kPhoneB, "it1").status, 404u);
  EXPECT_EQ(verify(kPhoneA, "missing").status, 404u);
  EXPECT_EQ(revalidate(kPhoneB, "it1").status, 404u);
}

TEST_F(VerifyTest, FileAlreadyAtTheTarget) {
  struct Case {
    std::string item_id;
    std::string standing;
    unsigned status;
    core::ItemState state_after;
    bool partial_after;
  };
  // A file already at the target is never replaced. With the same bytes, the item counts as
  // published and the partial file is dropped. With other bytes, the answer is 422 and the partial
  // file stays.
  const Case cases[] = {
      {"same", std::string(kContent), 200, core::ItemState::published, false},
      {"other", "something else entirely", 422, core::ItemState::received, true},
  };
  ASSERT_EQ(create_batch(kPhoneA, "b1"), 201u);
  for (const auto& c : cases) {
    const auto relative = "DCIM/" + c.item_id + ".jpg";
    ASSERT_EQ(create_item(kPhoneA, item_request(c.item_id, "b1", kContent, relative)).status, 200u);
    ASSERT_EQ(upload_range(kPhoneA, c.item_id, kContent, 0, kContent.size() - 1).status, 200u);
    fs::create_directories(root_dir() / "DCIM");
    write_file(root_dir() / relative, c.standing);
    struct stat partial {};
    ASSERT_EQ(::stat(partial_file(c.item_id).c_str(), &partial), 0);

    EXPECT_EQ(verify(kPhoneA, c.item_id).status, c.status) << c.item_id;
    struct stat standing {};
    ASSERT_EQ(::stat((root_dir() / relative).c_str(), &standing), 0);
    // In both cases the standing file keeps its own inode, so no link was made over it.
    EXPECT_NE(standing.st_ino, partial.st_ino) << c.item_id << ": nothing is linked";
    EXPECT_EQ(read_file(root_dir() / relative), c.standing) << c.item_id;
    EXPECT_EQ(stored_item(c.item_id).state, c.state_after) << c.item_id;
    EXPECT_EQ(fs::exists(partial_file(c.item_id)), c.partial_after) << c.item_id;
  }
}

TEST_F(VerifyTest, FileWrittenWhileItIsHashedIsNotAnsweredFor) {
  // Several reads long, so that a write can land behind the point the hash has reached: the
  // digest of what was read still matches, the file no longer holds it.
  std::string content(3 * 65536 + 100, '\0');
  // The i * 13 pattern fills 3 * 65536 + 100 bytes, more than three 64 KiB reads, with varying
  // bytes, so a rewritten first page is visible.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 13);
  enum class Written { partial_file, standing_target, published_target };
  struct Case {
    std::string item_id;
    Written written;
  };
  const Case cases[] = {
      {"partial", Written::partial_file},
      {"standing", Written::standing_target},
      {"published", Written::published_target},
  };
  ASSERT_EQ(create_batch(kPhoneA, "b1"), 201u);
  for (const auto& c : cases) {
    const auto relative = "DCIM/" + c.item_id + ".jpg";
    const auto published = root_dir() / relative;
    ASSERT_EQ(create_item(kPhoneA, item_request(c.item_id, "b1", content, relative)).status, 200u);
    ASSERT_EQ(upload_range(kPhoneA, c.item_id, content, 0, content.size() - 1).status, 200u);
    if (c.written == Written::standing_target) {
      fs::create_directories(published.parent_path());
      write_file(published, content);
    }
    if (c.written == Written::published_target) {
      ASSERT_EQ(verify(kPhoneA, c.item_id).status, 200u) << c.item_id;
    }
    const auto written = c.written == Written::partial_file ? partial_file(c.item_id) : published;
    // An old modification time, so that the write moves it even within one tick of the file
    // system's clock.
    const timespec old[2] = {{kNow, 0}, {kNow, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, written.c_str(), old, 0), 0) << c.item_id;
    // The probe acts once. std::exchange flips done on the first call, which overwrites the file's
    // first 4096 bytes in place; later calls return at once.
    state_.hash_probe = [written, done = false]() mutable {
      if (std::exchange(done, true)) return;
      const std::string other(4096, 'x');
      const core::UniqueFd fd(::open(written.c_str(), O_WRONLY | O_CLOEXEC));
      if (!fd || ::pwrite(fd.get(), other.data(), other.size(), 0) != 4096) {
        ADD_FAILURE() << "could not write " << written;
      }
    };

    // The published case revalidates, since its item is already published; the other cases verify.
    const auto answer = c.written == Written::published_target ? revalidate(kPhoneA, c.item_id)
                                                               : verify(kPhoneA, c.item_id);
    // Cleared before the assertions, so later requests hash without the write.
    state_.hash_probe = nullptr;
    EXPECT_EQ(answer.status, 422u) << c.item_id;
    EXPECT_NE(read_file(written), content) << c.item_id << ": the write landed";
    // Revalidation reports the change but leaves a published row published.
    if (c.written == Written::published_target) {
      EXPECT_EQ(stored_item(c.item_id).state, core::ItemState::published) << c.item_id;
      continue;
    }
    EXPECT_EQ(stored_item(c.item_id).state, core::ItemState::received) << c.item_id;
    EXPECT_TRUE(fs::exists(partial_file(c.item_id))) << c.item_id;
    if (c.written == Written::partial_file) {
      EXPECT_FALSE(fs::exists(published)) << c.item_id << ": the new name is removed";
    }
  }

  // Read in several reads but left alone, a file is still published.
  const std::string relative = "DCIM/calm.jpg";
  ASSERT_EQ(create_item(kPhoneA, item_request("calm", "b1", content, relative)).status, 200u);
  ASSERT_EQ(upload_range(kPhoneA, "calm", content, 0, content.size() - 1).status, 200u);
  int reads = 0;
  // Counting probe calls shows that the hash took several reads.
  state_.hash_probe = [&reads] { ++reads; };
  EXPECT_EQ(verify(kPhoneA, "calm").status, 200u);
  EXPECT_GT(reads, 1);
  EXPECT_EQ(read_file(root_dir() / relative), content);
  EXPECT_EQ(stored_item("calm").state, core::ItemState::published);
  EXPECT_EQ(revalidate(kPhoneA, "calm").status, 200u);
}

TEST_F(VerifyTest, InterruptedPublicationIsCompletedByARepeat) {
  receive();
  // A verification that linked the file and then stopped before recording it.
  fs::create_directories(target().parent_path());
  // The target is a second link to the partial file, as a verification stopped right after linking
  // would leave it.
  fs::create_hard_link(partial_file("it1"), target());
  // Verify accepts the existing link, records the publication and removes the partial name.
  EXPECT_EQ(verify(kPhoneA, "it1").body, kMatch);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::published);
  EXPECT_FALSE(fs::exists(partial_file("it1")));
}

TEST_F(VerifyTest, MissingPartialFileWithoutTarget) {
  receive();
  fs::remove(partial_file("it1"));
  // With neither a partial file nor a target, the answer is 404 and the row stays received.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 404u);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::received);
}

TEST_F(VerifyTest, PathChecks) {
  receive();
  fs::create_directory(temp_.path() / "elsewhere");
  // With DCIM a symbolic link to another folder, verify refuses with 400 and creates nothing
  // through it.
  fs::create_directory_symlink(temp_.path() / "elsewhere", root_dir() / "DCIM");
  EXPECT_EQ(verify(kPhoneA, "it1").status, 400u);
  EXPECT_TRUE(fs::is_empty(temp_.path() / "elsewhere"));
  fs::remove(root_dir() / "DCIM");
  write_file(root_dir() / "DCIM", "a file where a directory belongs");
  // A regular file where the DCIM folder belongs answers 500.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 500u);
  EXPECT_EQ(stored_item("it1").state, core::ItemState::received);
}

TEST_F(VerifyTest, OnlyARegularFileIsChecked) {
  // Each stands where a file is read; a pipe comes with a writer, so even an open that waits
  // for one would return, and only the kind of file can tell it apart.
  struct Case {
    const char* name;
    bool at_target;  // else at the partial file
    bool pipe;
  };
  const Case cases[] = {
      {"named pipe at the target", true, true},
      {"folder at the target", true, false},
      {"named pipe as the partial file", false, true},
  };
  receive();
  for (const auto& c : cases) {
    const auto at = c.at_target ? target() : partial_file("it1");
    const auto kept = temp_.path() / "kept";
    // Whatever is at the name is moved aside to kept and put back after the case, so each case
    // starts from the received item.
    if (fs::exists(at)) fs::rename(at, kept);
    fs::create_directories(at.parent_path());
    std::optional<core::UniqueFd> writer;
    if (c.pipe) {
      ASSERT_EQ(::mkfifo(at.c_str(), 0666), 0) << c.name;
      writer.emplace(::open(at.c_str(), O_RDWR | O_CLOEXEC));
      ASSERT_TRUE(*writer) << c.name;
    } else {
      fs::create_directory(at);
    }
    EXPECT_EQ(verify(kPhoneA, "it1").status, 400u) << c.name;
    // The status request gets through, so the refusal released the item's lock.
    EXPECT_EQ(status(kPhoneA, "it1").status, 200u) << c.name;
    EXPECT_EQ(stored_item("it1").state, core::ItemState::received) << c.name;
    writer.reset();
    fs::remove(at);
    if (fs::exists(kept)) fs::rename(kept, at);
  }
  // With the pipe and folder removed and the partial file restored, verification matches.
  EXPECT_EQ(verify(kPhoneA, "it1").body, kMatch);

  // Revalidation reads the published name the same way.
  const auto published = temp_.path() / "published";
  fs::rename(target(), published);
  // The published file is moved aside, and a pipe with a writer takes its name.
  ASSERT_EQ(::mkfifo(target().c_str(), 0666), 0);
  const core::UniqueFd writer(::open(target().c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 400u);
  EXPECT_EQ(status(kPhoneA, "it1").status, 200u);
}

TEST_F(VerifyTest, GoneBatchRoot) {
  receive();
  fs::remove_all(root_dir());
  // Without the receive root, both handlers answer 503 and neither creates it again.
  EXPECT_EQ(verify(kPhoneA, "it1").status, 503u);
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 503u);
  EXPECT_FALSE(fs::exists(root_dir()));
}

TEST_F(VerifyTest, BatchStaysInTheRootItWasBoundTo) {
  declare_item(kContent, "DCIM/2024/a.jpg");
  // The service restarted with another receive directory.
  const auto other = temp_.path() / "other";
  fs::create_directory(other);
  // The batch was declared under the old root. Upload and publication keep using that root, and
  // the new root stays empty.
  state_.receive_root = other;
  ASSERT_EQ(upload_range(kPhoneA, "it1", kContent, 0, kContent.size() - 1).status, 200u);
  EXPECT_EQ(verify(kPhoneA, "it1").body, kMatch);
  EXPECT_EQ(read_file(target()), kContent);
  EXPECT_TRUE(fs::is_empty(other));
}

TEST_F(VerifyTest, Revalidation) {
  receive();
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 409u);  // received, not yet published
  ASSERT_EQ(verify(kPhoneA, "it1").status, 200u);
  const auto published = stored_item("it1");
  EXPECT_EQ(revalidate(kPhoneA, "it1").body, kMatch);

  std::string changed(kContent);
  changed.back() ^= 1;
  write_file(target(), changed);
  // Revalidation compares the published file with the declared digest: one changed byte gives 422,
  // and a missing file gives 404.
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 422u);
  fs::remove(target());
  EXPECT_EQ(revalidate(kPhoneA, "it1").status, 404u);
  // None of these answers touched the row.
  EXPECT_EQ(stored_item("it1"), published);
}

TEST(VerifyFile, SizeAndDigest) {
  TempDir temp;
  // Larger than one 64 KiB read, so the digest spans several reads.
  std::string content(200'000, '\0');
  // The i * 7 pattern gives varying bytes across 200000 of them, more than three 64 KiB reads.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  write_file(temp.path() / "f", content);
  // A directory descriptor that verify_file opens the named file relative to.
  const core::UniqueFd folder(::open(temp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  core::ReceiveItem item;
  item.source_size = static_cast<std::int64_t>(content.size());
  item.source_sha256 = core::sha256_hex(content);
  // A matching size and digest give a value. A size off by one and a digest with its first hex
  // digit changed each give 422, and a missing name gives 404.
  EXPECT_TRUE(api::verify_file(folder.get(), "f", item).has_value());

  auto wrong_size = item;
  wrong_size.source_size += 1;
  EXPECT_EQ(api::verify_file(folder.get(), "f", wrong_size).error(), 422u);
  auto wrong_digest = item;
  // Swapping between a and b makes the first character always differ from what it was.
  wrong_digest.source_sha256[0] = wrong_digest.source_sha256[0] == 'a' ? 'b' : 'a';
  EXPECT_EQ(api::verify_file(folder.get(), "f", wrong_digest).error(), 422u);
  EXPECT_EQ(api::verify_file(folder.get(), "missing", item).error(), 404u);
}

}  // namespace
}  // namespace ostrevo::test
