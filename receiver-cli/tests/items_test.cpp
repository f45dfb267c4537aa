/*
 * Exercises item creation and status through the handler fixture: two phones each own a batch, and
 * requests start from one valid item and change a field at a time. The tests pin the field limits
 * and the order of checks, with batch ownership checked before field syntax. A matching repeat is
 * answered with the item's current progress, while any differing field is a 409 conflict. Item ids
 * are unique across devices. Creation neither writes to the receive directory nor needs it to
 * exist.
 */
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace ostrevo::test {
namespace {

// Sixty-four lower-case hex digits, the digest form that is accepted.
const std::string kDigest(64, 'a');

class ItemTest : public HandlerTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(create_batch(kPhoneA, "b1"), 201u);
    ASSERT_EQ(create_batch(kPhoneB, "bB"), 201u);
  }
  // The fields, in order, are item id, batch, source item id, size 10, digest and relative path.
  // Together they form a valid item for phone A's batch b1.
  api::ItemRequest base() const { return {"it1", "b1", "s1", 10, kDigest, "DCIM/a.jpg"}; }
};

TEST_F(ItemTest, FieldChecks) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  struct Case {
    const char* name;
    void (*change)(api::ItemRequest&);
    unsigned status;
  };
  // Size must be from 1 to 2^63-1 and the item id at most 128 bytes. Values on both sides of each
  // limit are listed.
  const Case cases[] = {
      {"size 0", [](api::ItemRequest& r) { r.source_size = 0; }, 400},
      {"size 2^63-1", [](api::ItemRequest& r) { r.source_size = kMax; }, 200},
      {"size 2^63", [](api::ItemRequest& r) { r.source_size = kMax + 1; }, 400},
      {"size 2^64-1",
       [](api::ItemRequest& r) { r.source_size = std::numeric_limits<std::uint64_t>::max(); }, 400},
      {"upper-case digest", [](api::ItemRequest& r) { r.source_sha256 = std::string(64, 'A'); },
       400},
      {"63 digits", [](api::ItemRequest& r) { r.source_sha256 = std::string(63, 'a'); }, 400},
      {"65 digits", [](api::ItemRequest& r) { r.source_sha256 = std::string(65, 'a'); }, 400},
      {"non-hex digit", [](api::ItemRequest& r) { r.source_sha256[10] = 'g'; }, 400},
      {"empty item id", [](api::ItemRequest& r) { r.item_id.clear(); }, 400},
      {"empty batch id", [](api::ItemRequest& r) { r.batch_id.clear(); }, 400},
      {"empty source item id", [](api::ItemRequest& r) { r.source_item_id.clear(); }, 400},
      {"empty path", [](api::ItemRequest& r) { r.relative_path.clear(); }, 400},
      {"item id of 129 bytes", [](api::ItemRequest& r) { r.item_id = std::string(129, 'x'); }, 400},
      {"item id of 128 bytes", [](api::ItemRequest& r) { r.item_id = std::string(128, 'x'); }, 200},
      {"item id with a point", [](api::ItemRequest& r) { r.item_id = "a.b"; }, 400},
      {"path into the state folder",
       [](api::ItemRequest& r) { r.relative_path = ".ostrevo/partial/x.part"; }, 400},
      {"unknown batch", [](api::ItemRequest& r) { r.batch_id = "nope"; }, 403},
      {"batch of another device", [](api::ItemRequest& r) { r.batch_id = "bB"; }, 403},
      {"other batch checked before the id",
       [](api::ItemRequest& r) {
         // Each of these three changes alone would fail with 400, so a 403 shows that the batch is
         // checked first.
         r.batch_id = "bB";
         r.item_id = "bad id";
         r.relative_path = "../x";
       },
       403},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto body = base();
    // Distinct ids and source ids, so that accepted cases do not clash with each other.
    body.source_item_id += std::to_string(n);
    // This is always true here, since base() uses it1. A case that sets its own id replaces the
    // suffixed one, as the 128-byte id does.
    if (body.item_id == "it1") body.item_id += "-" + std::to_string(n);
    ++n;
    c.change(body);
    const auto answer = create_item(kPhoneA, body);
    EXPECT_EQ(answer.status, c.status) << c.name;
    if (c.status != 200) {
      EXPECT_EQ(answer.body, "") << c.name;
      // The store is asked only for ids of 1 to 128 bytes. A refused request must leave no item
      // for phone A.
      if (!body.item_id.empty() && body.item_id.size() <= 128) {
        EXPECT_EQ(store().item_owned_by_device(body.item_id, kPhoneA.id).value(), std::nullopt)
            << c.name;
      }
    }
  }
}

TEST_F(ItemTest, NewItemAndMatchingRepeat) {
  const auto first = create_item(kPhoneA, base());
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(first.body, R"({"item_id":"it1","received_bytes":0,"state":"PENDING"})");
  const auto repeat = create_item(kPhoneA, base());
  EXPECT_EQ(repeat.status, 200u);
  EXPECT_EQ(repeat.body, first.body);
  // Creation writes nothing to disk.
  EXPECT_FALSE(fs::exists(root_dir() / ".ostrevo"));
  EXPECT_FALSE(fs::exists(root_dir() / "DCIM"));
}

TEST_F(ItemTest, RepeatReportsProgress) {
  const std::string content = "0123456789";
  auto body = item_request("it1", "b1", content, "DCIM/a.jpg");
  ASSERT_EQ(create_item(kPhoneA, body).status, 200u);
  // Bytes 0 to 3 inclusive give received_bytes 4, and the range 4 to 9 then brings the total to
  // all 10.
  ASSERT_EQ(upload_range(kPhoneA, "it1", content, 0, 3).status, 200u);
  EXPECT_EQ(create_item(kPhoneA, body).body,
            R"({"item_id":"it1","received_bytes":4,"state":"RECEIVING"})");
  EXPECT_EQ(status(kPhoneA, "it1").body,
            R"({"item_id":"it1","received_bytes":4,"state":"RECEIVING"})");
  ASSERT_EQ(upload_range(kPhoneA, "it1", content, 4, 9).status, 200u);
  ASSERT_EQ(verify(kPhoneA, "it1").status, 200u);
  EXPECT_EQ(create_item(kPhoneA, body).body,
            R"({"item_id":"it1","received_bytes":10,"state":"PUBLISHED"})");
}

TEST_F(ItemTest, ConflictingRepeats) {
  ASSERT_EQ(create_item(kPhoneA, base()).status, 200u);
  struct Case {
    const char* name;
    void (*change)(api::ItemRequest&);
  };
  const Case cases[] = {
      {"batch", [](api::ItemRequest& r) { r.batch_id = "b2"; }},
      {"source item id", [](api::ItemRequest& r) { r.source_item_id = "other"; }},
      {"size", [](api::ItemRequest& r) { r.source_size = 11; }},
      {"digest", [](api::ItemRequest& r) { r.source_sha256 = std::string(64, 'b'); }},
      {"path", [](api::ItemRequest& r) { r.relative_path = "DCIM/b.jpg"; }},
      {"source item id under a new item id", [](api::ItemRequest& r) { r.item_id = "it2"; }},
  };
  // b2 exists and belongs to phone A, so moving the item to it is a conflict rather than a 403.
  ASSERT_EQ(create_batch(kPhoneA, "b2"), 201u);
  for (const auto& c : cases) {
    auto body = base();
    c.change(body);
    EXPECT_EQ(create_item(kPhoneA, body).status, 409u) << c.name;
  }
  EXPECT_EQ(stored_item("it1").relative_path, "DCIM/a.jpg");
  // The last case reused the source item id under a new item id, and it2 must not have been
  // created.
  EXPECT_EQ(store().item_owned_by_device("it2", kPhoneA.id).value(), std::nullopt);

  // The id is taken by phone A's item: phone B gets 409 on creation and 404 on status.
  auto theirs = base();
  theirs.batch_id = "bB";
  EXPECT_EQ(create_item(kPhoneB, theirs).status, 409u);
  EXPECT_EQ(status(kPhoneB, "it1").status, 404u);
}

TEST_F(ItemTest, StatusOfUnknownOrMalformedIds) {
  EXPECT_EQ(status(kPhoneA, "missing").status, 404u);
  // An id that could never be valid is reported as not found rather than as 400.
  EXPECT_EQ(status(kPhoneA, "not/a valid.id").status, 404u);
}

TEST_F(ItemTest, UnboundBatchIsBoundEvenWhenTheItemIsRefused) {
  // The batch is created directly in the store, so it has no root bound yet.
  ASSERT_TRUE(store().create_batch("legacy", kPhoneA.id, "srcL", "Photos", kNow).value());
  auto body = base();
  body.batch_id = "legacy";
  body.item_id = "bad.id";
  EXPECT_EQ(create_item(kPhoneA, body).status, 400u);
  // bind_batch_root returns the root already bound, which is root_dir. This shows that the refused
  // request still bound the batch and that a later binding does not replace it.
  EXPECT_EQ(store().bind_batch_root("legacy", temp_.path() / "other").value(), root_dir().string());
}

TEST_F(ItemTest, RemovedBatchRootStillAcceptsItems) {
  fs::remove_all(root_dir());
  // Creation needs no directory on disk, so a missing root does not make it fail.
  EXPECT_EQ(create_item(kPhoneA, base()).status, 200u);
}

}  // namespace
}  // namespace ostrevo::test
