/*
 * Tests the store's lists of paired devices and recent batches, and their JSON form. SummaryTest
 * seeds devices by a raw INSERT, and batches and items through create_batch and create_item. The
 * tests then compare devices and recent_batches with expected vectors, covering order, the
 * twenty-batch limit, the per-batch counters, and the errors for negative or overflowing sums. A
 * last test checks to_json escaping and key order.
 */
#include "ostrevo/core/json.hpp"
#include "test_support.hpp"

#include <limits>

namespace ostrevo::core::testing {
namespace {

class SummaryTest : public StoreTest {
 protected:
  // created_at decides list order. The key text is built from id, so every device gets distinct
  // key text.
  void add_device(const std::string& id, const std::string& name, std::int64_t created_at) {
    ASSERT_EQ(exec(store_, "INSERT INTO paired_devices VALUES ('" + id + "', '" + name +
                               "', 'ios', 'key-" + id + "', 'ACTIVE', " +
                               std::to_string(created_at) + ", NULL)"),
              "");
  }
  // The remaining item fields are filled from id and fixed text.
  void add_item(const std::string& id, const std::string& batch, std::int64_t size,
                std::int64_t received, ItemState state) {
    ASSERT_TRUE(
        value_of(store_.create_item({id, batch, id, size, "h", "p/" + id, received, state})));
  }
};

TEST_F(SummaryTest, EmptyDatabaseGivesEmptyLists) {
  EXPECT_TRUE(value_of(store_.devices()).empty());
  EXPECT_TRUE(value_of(store_.recent_batches()).empty());
  EXPECT_EQ(to_json(std::vector<DeviceSummary>{}), "[]");
  EXPECT_EQ(to_json(std::vector<BatchSummary>{}), "[]");
}

// Sorted by created_at descending; revoked devices stay in the list.
TEST_F(SummaryTest, DevicesNewestFirstIncludingRevoked) {
  add_device("old", "Old phone", 10);
  add_device("new", "New phone", 20);
  EXPECT_TRUE(value_of(store_.revoke_device("old", 30)));
  const auto devices = value_of(store_.devices());
  EXPECT_EQ(devices,
            (std::vector<DeviceSummary>{{"new", "New phone", "ios", DeviceState::active},
                                        {"old", "Old phone", "ios", DeviceState::revoked}}));
  EXPECT_EQ(to_json(devices),
            R"([{"id":"new","name":"New phone","platform":"ios","state":"ACTIVE"},)"
            R"({"id":"old","name":"Old phone","platform":"ios","state":"REVOKED"}])");
}

TEST_F(SummaryTest, BatchProgressAndDeviceNames) {
  add_device("dev", "Pixel", 1);
  ASSERT_TRUE(value_of(store_.create_batch("b-items", "dev", "s1", "2024/a", 10)));
  ASSERT_TRUE(value_of(store_.create_batch("b-empty", "dev", "s2", "2024/b", 11)));
  ASSERT_TRUE(value_of(store_.create_batch("b-orphan", "ghost", "s3", "2024/c", 12)));
  add_item("i1", "b-items", 100, 100, ItemState::published);
  add_item("i2", "b-items", 200, 50, ItemState::receiving);
  add_item("i3", "b-items", 300, 0, ItemState::pending);
  // Batches are listed newest first. An unknown device shows its id as the name. For b-items the
  // counters are 3 items, 1 published, 100 + 50 + 0 = 150 bytes received and 600 bytes in total.
  EXPECT_EQ(value_of(store_.recent_batches()),
            (std::vector<BatchSummary>{{"b-orphan", "ghost", "2024/c", 0, 0, 0, 0},
                                       {"b-empty", "Pixel", "2024/b", 0, 0, 0, 0},
                                       {"b-items", "Pixel", "2024/a", 3, 1, 150, 600}}));
  EXPECT_TRUE(value_of(store_.revoke_device("dev", 20)));
  EXPECT_EQ(value_of(store_.recent_batches())[2].device_name, "Pixel");
}

// Batches created at 1000 to 1020 give b20 down to b1; the oldest, b0, is dropped.
TEST_F(SummaryTest, OnlyTheTwentyNewestBatches) {
  for (int i = 0; i < 21; ++i) {
    const std::string id = "b" + std::to_string(i);
    ASSERT_TRUE(value_of(store_.create_batch(id, "dev", id, "d", 1000 + i)));
  }
  const auto batches = value_of(store_.recent_batches());
  ASSERT_EQ(batches.size(), 20u);
  EXPECT_EQ(batches.front().id, "b20");
  EXPECT_EQ(batches.back().id, "b1");
}

// A negative counter is reported as a range error. Its index differs according to which column
// holds the negative value.
TEST_F(SummaryTest, NegativeCountersAreOutOfRange) {
  ASSERT_TRUE(value_of(store_.create_batch("b", "dev", "s", "d", 1)));
  add_item("i1", "b", -5, 0, ItemState::pending);
  auto size = store_.recent_batches();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().kind, StoreError::Kind::integer_out_of_range);
  EXPECT_EQ(size.error().text(), "Integer -5 out of range at index 6");

  ASSERT_EQ(exec(store_, "UPDATE batch_items SET source_size = 5, received_bytes = -7"), "");
  EXPECT_EQ(store_.recent_batches().error().text(), "Integer -7 out of range at index 5");
}

// The sum goes past the int64 maximum inside SQLite, so the error is SQLite's own, not the store's
// range check.
TEST_F(SummaryTest, SumBeyondSignedRangeIsSqlitesOverflow) {
  ASSERT_TRUE(value_of(store_.create_batch("b", "dev", "s", "d", 1)));
  add_item("i1", "b", std::numeric_limits<std::int64_t>::max(), 0, ItemState::pending);
  add_item("i2", "b", 1, 0, ItemState::pending);
  auto batches = store_.recent_batches();
  ASSERT_FALSE(batches);
  EXPECT_EQ(batches.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(batches.error().text(), "integer overflow");
}

TEST(SummaryJson, EscapesTextAndKeepsKeyOrder) {
  const BatchSummary batch{"b\"1",
                           "Ana's \\ phone\n",
                           "2024/\x01\xff",
                           1,
                           2,
                           3,
                           std::numeric_limits<std::uint64_t>::max()};
  EXPECT_EQ(to_json(batch),
            R"({"id":"b\"1","device_name":"Ana's \\ phone\n","directory":"2024/\u0001)"
            "\xEF\xBF\xBD"
            R"(","total":1,"published":2,"received_bytes":3,"total_bytes":18446744073709551615})");
  EXPECT_EQ(to_json(DeviceSummary{"id", "名字", "ios\t", DeviceState::active}),
            "{\"id\":\"id\",\"name\":\"名字\",\"platform\":\"ios\\t\",\"state\":\"ACTIVE\"}");
}

}  // namespace
}  // namespace ostrevo::core::testing
