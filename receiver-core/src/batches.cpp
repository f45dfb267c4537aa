/*
 * Store operations for receive batches and their items, each run as one SQL statement or a short
 * transaction through detail::with_connection. A batch belongs to a device, an item belongs to a
 * batch, and a batch is tied to one receive root. The ownership lookups check the device through
 * these links rather than trusting ids alone. Inserts use INSERT OR IGNORE, so a retried request
 * with the same id leaves the first row as it was, and item progress moves only by compare-and-set
 * on received_bytes.
 */
#include "ostrevo/core/store.hpp"
#include "ostrevo/core/utf8.hpp"

#include "sqlite.hpp"

namespace ostrevo::core {

std::expected<bool, StoreError> ReceiverStore::create_batch(std::string_view id,
                                                            std::string_view device_id,
                                                            std::string_view source_batch_id,
                                                            std::string_view relative_directory,
                                                            std::int64_t created_at) const {
  // INSERT OR IGNORE leaves a row that conflicts with an existing one untouched, so repeating a
  // call with the same values changes nothing.
  return detail::with_connection(*this, [&](const Connection& connection) {
    return detail::execute_changes_one(
        connection,
        "INSERT OR IGNORE INTO batches(id, device_id, source_batch_id, "
        "relative_directory, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
        {id, device_id, source_batch_id, relative_directory, created_at});
  });
}

std::expected<std::optional<BatchRecord>, StoreError> ReceiverStore::batch(
    std::string_view batch_id, std::string_view device_id) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // Matching on both id and device_id means a batch id belonging to another device yields an
    // empty optional, the same as an unknown id.
    return detail::query_row<BatchRecord>(
        connection,
        "SELECT id, device_id, source_batch_id, relative_directory FROM batches WHERE id = ?1 AND "
        "device_id = ?2",
        {batch_id, device_id});
  });
}

std::expected<bool, StoreError> ReceiverStore::batch_owned_by_device(
    std::string_view batch_id, std::string_view device_id) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // COUNT(*) always yields one row, so the result is true only for exactly one match; an empty
    // optional would compare unequal to 1 and also give false.
    return transform(
        detail::query_row<std::int64_t>(
            connection, "SELECT COUNT(*) FROM batches WHERE id = ?1 AND device_id = ?2",
            {batch_id, device_id}),
        [](std::optional<std::int64_t> count) { return count == 1; });
  });
}

std::expected<std::string, StoreError> ReceiverStore::bind_batch_root(
    std::string_view batch_id, const std::filesystem::path& receive_root) const {
  using Bound = std::expected<std::string, StoreError>;
  // The insert and the read-back share one transaction, so the result is the root actually stored:
  // when the insert is ignored because of a conflict, the caller gets the root already bound
  // rather than its own argument.
  return detail::with_connection(*this, [&](const Connection& connection) -> Bound {
    auto transaction = detail::Transaction::begin(connection);
    if (!transaction) return std::unexpected(std::move(transaction).error());

    // Stored as path_text, so a root that is not UTF-8 is kept with U+FFFD in place of its bad
    // bytes.
    const std::string root = path_text(receive_root);
    auto inserted = detail::execute(
        connection, "INSERT OR IGNORE INTO batch_roots(batch_id, receive_root) VALUES (?1, ?2)",
        {batch_id, std::string_view(root)});
    if (!inserted) return std::unexpected(std::move(inserted).error());

    auto bound = detail::query_row<std::string>(
        connection, "SELECT receive_root FROM batch_roots WHERE batch_id = ?1", {batch_id});
    if (!bound) return std::unexpected(std::move(bound).error());
    // A missing row after the insert is reported as no_row, not as an empty success, and nothing
    // is committed on this path.
    if (!*bound) {
      StoreError error;
      error.kind = StoreError::Kind::no_row;
      return std::unexpected(std::move(error));
    }
    // The root is returned only when the commit succeeds; a failed commit passes its error on.
    return transform(transaction->commit(), [&] { return **std::move(bound); });
  });
}

std::expected<void, StoreError> ReceiverStore::bind_legacy_roots(
    const std::filesystem::path& receive_root) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // One statement pairs every batch with this root; a batch whose row conflicts with an existing
    // binding keeps what it had.
    const std::string root = path_text(receive_root);
    return detail::execute(
        connection,
        "INSERT OR IGNORE INTO batch_roots(batch_id, receive_root) SELECT id, ?1 FROM batches",
        {std::string_view(root)});
  });
}

std::expected<bool, StoreError> ReceiverStore::create_item(const ReceiveItem& item) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // The state is stored in its to_text form, and a duplicate item id is ignored as in
    // create_batch.
    return detail::execute_changes_one(
        connection,
        "INSERT OR IGNORE INTO batch_items(id, batch_id, source_item_id, source_size, "
        "source_sha256, relative_path, received_bytes, state)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        {std::string_view(item.id), std::string_view(item.batch_id),
         std::string_view(item.source_item_id), item.source_size,
         std::string_view(item.source_sha256), std::string_view(item.relative_path),
         item.received_bytes, to_text(item.state)});
  });
}

std::expected<std::optional<ReceiveItem>, StoreError> ReceiverStore::item_owned_by_device(
    std::string_view item_id, std::string_view device_id) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // The join on batches makes an item whose batch belongs to another device look absent.
    return detail::query_row<ReceiveItem>(
        connection,
        "SELECT i.id, i.batch_id, i.source_item_id, i.source_size, i.source_sha256,\n"
        "i.relative_path, i.received_bytes, i.state\n"
        "FROM batch_items i JOIN batches b ON b.id = i.batch_id\n"
        "WHERE i.id = ?1 AND b.device_id = ?2",
        {item_id, device_id});
  });
}

std::expected<bool, StoreError> ReceiverStore::advance_item(std::string_view item_id,
                                                            std::int64_t expected_received_bytes,
                                                            std::int64_t new_received_bytes,
                                                            ItemState new_state) const {
  return detail::with_connection(*this, [&](const Connection& connection) {
    // Compare-and-set: the row changes only while received_bytes still equals
    // expected_received_bytes. If two writers both expect 4096 and move to 8192, the first matches
    // and the second finds 8192 stored and changes no row.
    return detail::execute_changes_one(
        connection,
        "UPDATE batch_items SET received_bytes = ?1, state = ?2 WHERE id "
        "= ?3 AND received_bytes = ?4",
        {new_received_bytes, to_text(new_state), item_id, expected_received_bytes});
  });
}

}  // namespace ostrevo::core
