/*
 * Tests for batches, their items and the receive roots bound to them, all run against the store
 * that StoreTest opens. A batch is unique by id and by its device and source batch pair. An item
 * needs an existing batch and is unique by id and by its batch and source item pair. Item progress
 * moves only through a compare-and-set on the received byte count. A root binding is kept from the
 * first call and stored as UTF-8 with replacement characters.
 */
#include "test_support.hpp"

namespace ostrevo::core::testing {
namespace {

// Builds a pending item with nothing received yet, a fixed hash and a relative path of "DCIM/"
// plus the source id, so tests only vary the ids and, when it matters, the size.
ReceiveItem item(std::string id, std::string batch_id, std::string source_id,
                 std::int64_t size = 10) {
  return {std::move(id),
          std::move(batch_id),
          std::move(source_id),
          size,
          "ab12",
          "DCIM/" + source_id,
          0,
          ItemState::pending};
}

class BatchTest : public StoreTest {
 protected:
  // Every test in this fixture starts with batch b1, owned by dev-a, made from source batch src-1,
  // stored with directory "2024/trip" at time 100.
  void SetUp() override {
    ASSERT_TRUE(value_of(store_.create_batch("b1", "dev-a", "src-1", "2024/trip", 100)));
  }
};

TEST_F(BatchTest, CreateBatchRefusesEitherClash) {
  struct Case {
    const char* id;
    const char* device;
    const char* source;
    bool created;
  };
  // A clash on either the id or the device and source batch pair returns false rather than an
  // error; only b3 is new on both counts, so it alone is created.
  const Case cases[] = {
      {"b1", "dev-a", "src-1", false},  // the same call again
      {"b1", "dev-b", "src-9", false},  // same id
      {"b2", "dev-a", "src-1", false},  // same device and source batch
      {"b3", "dev-b", "src-1", true},   // same source batch, other device
  };
  for (const Case& c : cases) {
    EXPECT_EQ(value_of(store_.create_batch(c.id, c.device, c.source, "other", 200)), c.created)
        << c.id;
  }
  // The refused calls leave b1's directory and creation time as they were, and b3 keeps its own
  // values.
  EXPECT_EQ(query(store_,
                  "SELECT id, device_id, source_batch_id, relative_directory, created_at "
                  "FROM batches ORDER BY id"),
            (std::vector<Row>{{"b1", "dev-a", "src-1", "2024/trip", "100"},
                              {"b3", "dev-b", "src-1", "other", "200"}}));
}

// Both lookups match on the batch id and the owning device together, so another device's id, or an
// unknown id, reads as absent rather than as an error.
TEST_F(BatchTest, LookupsSeeOnlyTheOwnersBatches) {
  EXPECT_EQ(value_of(store_.batch("b1", "dev-a")),
            (BatchRecord{"b1", "dev-a", "src-1", "2024/trip"}));
  EXPECT_EQ(value_of(store_.batch("b1", "dev-b")), std::nullopt);
  EXPECT_EQ(value_of(store_.batch("nope", "dev-a")), std::nullopt);
  EXPECT_TRUE(value_of(store_.batch_owned_by_device("b1", "dev-a")));
  EXPECT_FALSE(value_of(store_.batch_owned_by_device("b1", "dev-b")));
  EXPECT_FALSE(value_of(store_.batch_owned_by_device("nope", "dev-a")));
}

TEST_F(BatchTest, ItemsBelongToExistingBatchesOnce) {
  const ReceiveItem first = item("i1", "b1", "s1");
  EXPECT_TRUE(value_of(store_.create_item(first)));
  EXPECT_FALSE(value_of(store_.create_item(first)));
  // A repeated source item within the same batch is refused even under a new id, and a repeated id
  // is refused even with a new source item.
  EXPECT_FALSE(value_of(store_.create_item(item("i2", "b1", "s1"))));
  EXPECT_FALSE(value_of(store_.create_item(item("i1", "b1", "s2"))));

  // Unlike a duplicate, an item whose batch does not exist fails with SQLite's foreign key error
  // instead of returning false.
  auto orphan = store_.create_item(item("i3", "missing", "s3"));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().code, SQLITE_CONSTRAINT_FOREIGNKEY);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");

  // The item's owner is found through its batch's device, so dev-b sees nothing, and the refused
  // orphan i3 was never stored.
  EXPECT_EQ(value_of(store_.item_owned_by_device("i1", "dev-a")), first);
  EXPECT_EQ(value_of(store_.item_owned_by_device("i1", "dev-b")), std::nullopt);
  EXPECT_EQ(value_of(store_.item_owned_by_device("i3", "dev-a")), std::nullopt);
}

// The raw insert bypasses the store and puts text into the integer size column; reading it back
// reports column 3 (the zero-based position of 'ten') and the TEXT storage class instead of
// converting the value.
TEST_F(BatchTest, ItemWithAnIntegerStoredAsTextIsAWrongValueType) {
  ASSERT_EQ(exec(store_,
                 "INSERT INTO batch_items VALUES ('i1', 'b1', 's1', 'ten', 'h', 'p', 0, "
                 "'PENDING')"),
            "");
  auto found = store_.item_owned_by_device("i1", "dev-a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, StoreError::Kind::wrong_value_type);
  EXPECT_EQ(found.error().column, 3);
  EXPECT_EQ(found.error().storage_class, SQLITE_TEXT);
}

// advance_item(id, expected bytes, new bytes, state) writes only while the stored received_bytes
// equals the expected value; a stale expectation or an unknown id returns false, not an error.
TEST_F(BatchTest, AdvanceIsACompareAndSet) {
  ASSERT_TRUE(value_of(store_.create_item(item("i1", "b1", "s1", 100))));
  EXPECT_TRUE(value_of(store_.advance_item("i1", 0, 100, ItemState::received)));
  // The count is already 100, so an expected value of 0 no longer matches and nothing changes.
  EXPECT_FALSE(value_of(store_.advance_item("i1", 0, 100, ItemState::received)));
  EXPECT_FALSE(value_of(store_.advance_item("i1", 0, 50, ItemState::receiving)));
  EXPECT_FALSE(value_of(store_.advance_item("unknown", 0, 50, ItemState::receiving)));
  const auto stored = value_of(store_.item_owned_by_device("i1", "dev-a"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->received_bytes, 100);
  EXPECT_EQ(stored->state, ItemState::received);
  EXPECT_EQ(query(store_, "SELECT state FROM batch_items"), (std::vector<Row>{{"RECEIVED"}}));
  // With the expected count now 100 the write succeeds again, moving the state on while the byte
  // count stays the same.
  EXPECT_TRUE(value_of(store_.advance_item("i1", 100, 100, ItemState::published)));
  EXPECT_EQ(value_of(store_.item_owned_by_device("i1", "dev-a"))->state, ItemState::published);
}

TEST_F(BatchTest, StatesAreStoredAsTheirTexts) {
  for (const ItemState state :
       {ItemState::pending, ItemState::receiving, ItemState::received, ItemState::published}) {
    // Using the state's text in both ids keeps each item distinct within b1, so all four inserts
    // are new.
    auto stored = item("i-" + std::string(to_text(state)), "b1", std::string(to_text(state)));
    stored.state = state;
    ASSERT_TRUE(value_of(store_.create_item(stored)));
    EXPECT_EQ(value_of(store_.item_owned_by_device(stored.id, "dev-a")), stored);
    EXPECT_EQ(query(store_, "SELECT state FROM batch_items WHERE id = '" + stored.id + "'"),
              (std::vector<Row>{{std::string(to_text(state))}}));
  }
  // The compare-and-set stores the new state as its text too.
  EXPECT_TRUE(value_of(store_.advance_item("i-PENDING", 0, 10, ItemState::received)));
  EXPECT_EQ(query(store_, "SELECT state FROM batch_items WHERE id = 'i-PENDING'"),
            (std::vector<Row>{{std::string("RECEIVED")}}));
}

// A state text the store does not know fails the read with unknown_state and names the zero-based
// column 7 where it was found.
TEST_F(BatchTest, UnknownStoredStateIsAnError) {
  ASSERT_TRUE(value_of(store_.create_item(item("i1", "b1", "s1"))));
  ASSERT_EQ(exec(store_, "UPDATE batch_items SET state = 'DONE'"), "");
  auto found = store_.item_owned_by_device("i1", "dev-a");
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().kind, StoreError::Kind::unknown_state);
  EXPECT_EQ(found.error().text(), "Unknown state `DONE` at index 7");
}

// The call returns the root actually stored, so a later binding reports the first root instead of
// replacing it.
TEST_F(BatchTest, FirstRootBindingWins) {
  EXPECT_EQ(value_of(store_.bind_batch_root("b1", "/srv/A")), "/srv/A");
  EXPECT_EQ(value_of(store_.bind_batch_root("b1", "/srv/B")), "/srv/A");

  auto orphan = store_.bind_batch_root("missing", "/srv/A");
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().text(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(query(store_, "SELECT batch_id, receive_root FROM batch_roots"),
            (std::vector<Row>{{"b1", "/srv/A"}}));
}

// Each case gets its own batch, because a batch keeps only its first root.
TEST_F(BatchTest, RootsThatAreNotUtf8AreStoredWithReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"/m\xff/x", "/m\xEF\xBF\xBD/x"},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
      {"/t\xE2\x82", "/t\xEF\xBF\xBD"},                              // truncated sequence: one
      {"/s\xED\xA0\x80", "/s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: one per byte
      {"/o\xC0\xAF", "/o\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"/f\xF0\x9F\x93\xB7", "/f\xF0\x9F\x93\xB7"},
  };
  int index = 0;
  for (const auto& [raw, stored] : cases) {
    const std::string batch_id = "u" + std::to_string(index++);
    ASSERT_TRUE(value_of(store_.create_batch(batch_id, "dev-a", batch_id, "d", 1)));
    EXPECT_EQ(value_of(store_.bind_batch_root(batch_id, std::filesystem::path(raw))), stored);
    EXPECT_EQ(
        query(store_, "SELECT receive_root FROM batch_roots WHERE batch_id = '" + batch_id + "'"),
        (std::vector<Row>{{stored}}));
  }
}

// A legacy binding gives the root to every batch that has none; at first only b1 exists, so only
// b1 is bound.
TEST_F(BatchTest, LegacyRootsFillOnlyUnboundBatches) {
  value_of(store_.bind_legacy_roots("/srv/B"));  // binds b1
  ASSERT_TRUE(value_of(store_.create_batch("b2", "dev-a", "src-2", "d", 101)));
  ASSERT_TRUE(value_of(store_.create_batch("b3", "dev-a", "src-3", "d", 102)));
  EXPECT_EQ(value_of(store_.bind_batch_root("b2", "/srv/A")), "/srv/A");
  // Now only b3 lacks a root, so only it is filled, and the byte that is not UTF-8 becomes a
  // replacement character.
  value_of(store_.bind_legacy_roots("/srv/C\xff"));
  EXPECT_EQ(query(store_, "SELECT batch_id, receive_root FROM batch_roots ORDER BY batch_id"),
            (std::vector<Row>{{"b1", "/srv/B"}, {"b2", "/srv/A"}, {"b3", "/srv/C\xEF\xBF\xBD"}}));
}

// With no batches there is nothing to fill: the call succeeds and stores no row.
TEST(LegacyRoots, NoBatchesChangesNothing) {
  TempDir dir;
  auto store = value_of(ReceiverStore::open(dir.path()));
  value_of(store.bind_legacy_roots("/srv/A"));
  EXPECT_TRUE(query(store, "SELECT * FROM batch_roots").empty());
}

}  // namespace
}  // namespace ostrevo::core::testing
