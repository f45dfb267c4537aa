/*
 * Drives the batch creation and reading handlers through the HandlerTest fixture and checks their
 * status codes, what the store holds afterwards and the JSON answer. Creation is checked on
 * several points: repeats, conflicts with stored batches, foreign devices, malformed directories,
 * and the rule that authentication is checked before anything in the body. Reading returns a batch
 * only to the phone that created it.
 */
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

namespace ostrevo::test {
namespace {

class BatchTest : public HandlerTest {
 protected:
  // Sends the body as the given phone and keeps only the status, since these tests judge creation
  // by its answer and the store.
  unsigned post(const Phone& phone, api::BatchRequest body) {
    auto r = request(phone);
    return run(api::create_batch(state_, r, std::move(body))).status;
  }
  // Reuses the phone's request headers and changes only the method to GET.
  server::Response get(const Phone& phone, std::string batch_id) {
    auto r = request(phone);
    r.method = "GET";
    return run(api::get_batch(state_, r, std::move(batch_id)));
  }
};

TEST_F(BatchTest, CreationAnswers) {
  ASSERT_EQ(post(kPhoneA, {"b1", "src1", kPhoneA.id, "Photos/2024"}), 201u);
  ASSERT_EQ(post(kPhoneB, {"bB", "srcB", kPhoneB.id, "Photos"}), 201u);
  // The link inside the receive root points at the temp directory, so "Linked/x" has a symbolic
  // link along its path.
  fs::create_directory_symlink(temp_.path(), root_dir() / "Linked");

  struct Case {
    const char* name;
    api::BatchRequest body;
    unsigned status;
  };
  // Every case is posted as phone A after b1 and bB exist. An exact repeat answers 201 again, and
  // a changed field of a stored batch or a reused id answers 409. A body naming another device
  // answers 403, and any empty or unsafe field answers 400.
  const Case cases[] = {
      {"exact repeat", {"b1", "src1", kPhoneA.id, "Photos/2024"}, 201},
      {"other source id", {"b1", "src2", kPhoneA.id, "Photos/2024"}, 409},
      {"other directory", {"b1", "src1", kPhoneA.id, "Photos/2025"}, 409},
      {"id of another device", {"bB", "srcB", kPhoneA.id, "Photos"}, 409},
      {"source id used by another batch", {"b2", "src1", kPhoneA.id, "Photos/2024"}, 409},
      {"another device in the body", {"b3", "src3", kPhoneB.id, "Photos"}, 403},
      {"empty device id", {"b3", "src3", "", "Photos"}, 400},
      {"empty batch id", {"", "src3", kPhoneA.id, "Photos"}, 400},
      {"empty source id", {"b3", "", kPhoneA.id, "Photos"}, 400},
      {"empty directory", {"b3", "src3", kPhoneA.id, ""}, 400},
      {"absolute directory", {"b3", "src3", kPhoneA.id, "/etc"}, 400},
      {"parent step", {"b3", "src3", kPhoneA.id, "a/../b"}, 400},
      {"state folder", {"b3", "src3", kPhoneA.id, "x/.ostrevo"}, 400},
      {"symbolic link on the way", {"b3", "src3", kPhoneA.id, "Linked/x"}, 400},
  };
  // The cases share one store and run in order, so a case wrongly accepted could change the
  // answers after it; the name tags which one failed.
  for (const auto& c : cases) EXPECT_EQ(post(kPhoneA, c.body), c.status) << c.name;

  // Refused requests stored nothing and left the first batch as it was.
  EXPECT_EQ(store().batch("b3", kPhoneA.id).value(), std::nullopt);
  EXPECT_EQ(store().batch("b2", kPhoneA.id).value(), std::nullopt);
  const auto b1 = store().batch("b1", kPhoneA.id).value();
  ASSERT_TRUE(b1.has_value());
  EXPECT_EQ(b1->source_batch_id, "src1");
  EXPECT_EQ(b1->relative_directory, "Photos/2024");
}

TEST_F(BatchTest, AuthenticationComesFirst) {
  struct Case {
    const char* name;
    server::Headers headers;
  };
  // Each header set fails to match phone A's identity, either through an unknown id, another
  // phone's key or no key at all.
  const Case cases[] = {
      {"unknown device", {{"x-device-id", "stranger"}, {"x-device-public-key", kPhoneA.key}}},
      {"key differs", {{"x-device-id", kPhoneA.id}, {"x-device-public-key", kPhoneB.key}}},
      {"no key header", {{"x-device-id", kPhoneA.id}}},
  };
  for (const auto& c : cases) {
    server::Request r;
    r.headers = c.headers;
    // Even a body that would be refused with 400 is answered 401.
    EXPECT_EQ(run(api::create_batch(state_, r, {"", "", "", ""})).status, 401u) << c.name;
    EXPECT_EQ(run(api::get_batch(state_, r, "b1")).status, 401u) << c.name;
  }
}

TEST_F(BatchTest, MissingDirectoriesAreAcceptedAndNotCreated) {
  EXPECT_EQ(post(kPhoneA, {"b1", "src1", kPhoneA.id, "New/Deep"}), 201u);
  EXPECT_FALSE(fs::exists(root_dir() / "New"));
}

TEST_F(BatchTest, CreationBindsTheBatchToTheReceiveRoot) {
  ASSERT_EQ(post(kPhoneA, {"b1", "src1", kPhoneA.id, "Photos"}), 201u);
  // A later binding attempt with another directory gets the first one back.
  EXPECT_EQ(store().bind_batch_root("b1", temp_.path() / "other").value(), root_dir().string());
}

TEST_F(BatchTest, ReadingAnswersTheStoredBatchOfTheOwnerOnly) {
  ASSERT_EQ(post(kPhoneA, {"b1", "src1", kPhoneA.id, "Photos/\xe7\x85\xa7\xe7\x89\x87"}), 201u);
  const auto own = get(kPhoneA, "b1");
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(own.body,
            "{\"batch_id\":\"b1\",\"source_batch_id\":\"src1\",\"relative_directory\":\"Photos/"
            "\xe7\x85\xa7\xe7\x89\x87\"}");
  // Another phone gets the same 404 as an id that was never created.
  EXPECT_EQ(get(kPhoneB, "b1").status, 404u);
  EXPECT_EQ(get(kPhoneA, "missing").status, 404u);
}

}  // namespace
}  // namespace ostrevo::test
