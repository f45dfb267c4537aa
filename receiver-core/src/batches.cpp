#include "ostrevo/core/store.hpp"

#include "sqlite.hpp"

namespace ostrevo::core {

std::expected<bool, StoreError> ReceiverStore::create_batch(std::string_view id,
                                                            std::string_view device_id,
                                                            std::string_view source_batch_id,
                                                            std::string_view relative_directory,
                                                            std::int64_t created_at) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto changed = detail::execute(*connection,
                                 "INSERT OR IGNORE INTO batches(id, device_id, source_batch_id, "
                                 "relative_directory, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 {id, device_id, source_batch_id, relative_directory, created_at});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<std::optional<BatchRecord>, StoreError> ReceiverStore::batch(
    std::string_view batch_id, std::string_view device_id) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection,
      "SELECT id, device_id, source_batch_id, relative_directory FROM batches WHERE id = ?1 AND "
      "device_id = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind({batch_id, device_id}); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<BatchRecord>();

  BatchRecord record;
  std::string* fields[] = {&record.id, &record.device_id, &record.source_batch_id,
                           &record.relative_directory};
  for (int column = 0; column < 4; ++column) {
    auto value = statement->text(column);
    if (!value) return std::unexpected(value.error());
    *fields[column] = *std::move(value);
  }
  return std::optional<BatchRecord>(std::move(record));
}

std::expected<bool, StoreError> ReceiverStore::batch_owned_by_device(
    std::string_view batch_id, std::string_view device_id) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection, "SELECT COUNT(*) FROM batches WHERE id = ?1 AND device_id = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind({batch_id, device_id}); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto count = statement->int64(0);
  if (!count) return std::unexpected(count.error());
  return *count == 1;
}

std::expected<std::string, StoreError> ReceiverStore::bind_batch_root(
    std::string_view batch_id, const std::filesystem::path& receive_root) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto transaction = detail::Transaction::begin(*connection);
  if (!transaction) return std::unexpected(transaction.error());

  const std::string root = detail::path_text(receive_root);
  auto inserted = detail::execute(
      *connection, "INSERT OR IGNORE INTO batch_roots(batch_id, receive_root) VALUES (?1, ?2)",
      {batch_id, std::string_view(root)});
  if (!inserted) return std::unexpected(inserted.error());

  std::string bound_root;
  {
    auto statement = detail::Statement::prepare(
        *connection, "SELECT receive_root FROM batch_roots WHERE batch_id = ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind({batch_id}); !bound) return std::unexpected(bound.error());
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      StoreError error;
      error.kind = StoreError::Kind::no_row;
      return std::unexpected(std::move(error));
    }
    auto value = statement->text(0);
    if (!value) return std::unexpected(value.error());
    bound_root = *std::move(value);
  }

  if (auto committed = transaction->commit(); !committed) {
    return std::unexpected(committed.error());
  }
  return bound_root;
}

std::expected<void, StoreError> ReceiverStore::bind_legacy_roots(
    const std::filesystem::path& receive_root) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  const std::string root = detail::path_text(receive_root);
  auto inserted = detail::execute(
      *connection,
      "INSERT OR IGNORE INTO batch_roots(batch_id, receive_root) SELECT id, ?1 FROM batches",
      {std::string_view(root)});
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

std::expected<bool, StoreError> ReceiverStore::create_item(const ReceiveItem& item) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto changed = detail::execute(
      *connection,
      "INSERT OR IGNORE INTO batch_items(id, batch_id, source_item_id, source_size, "
      "source_sha256, relative_path, received_bytes, state)\n"
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      {std::string_view(item.id), std::string_view(item.batch_id),
       std::string_view(item.source_item_id), item.source_size,
       std::string_view(item.source_sha256), std::string_view(item.relative_path),
       item.received_bytes, std::string_view(item.state)});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

std::expected<std::optional<ReceiveItem>, StoreError> ReceiverStore::item_owned_by_device(
    std::string_view item_id, std::string_view device_id) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection,
      "SELECT i.id, i.batch_id, i.source_item_id, i.source_size, i.source_sha256,\n"
      "i.relative_path, i.received_bytes, i.state\n"
      "FROM batch_items i JOIN batches b ON b.id = i.batch_id\n"
      "WHERE i.id = ?1 AND b.device_id = ?2");
  if (!statement) return std::unexpected(statement.error());
  if (auto bound = statement->bind({item_id, device_id}); !bound) {
    return std::unexpected(bound.error());
  }
  auto row = statement->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<ReceiveItem>();

  ReceiveItem item;
  using Field = std::variant<std::string*, std::int64_t*>;
  const Field fields[] = {&item.id,
                          &item.batch_id,
                          &item.source_item_id,
                          &item.source_size,
                          &item.source_sha256,
                          &item.relative_path,
                          &item.received_bytes,
                          &item.state};
  for (int column = 0; column < 8; ++column) {
    if (auto* text = std::get_if<std::string*>(&fields[column])) {
      auto value = statement->text(column);
      if (!value) return std::unexpected(value.error());
      **text = *std::move(value);
    } else {
      auto value = statement->int64(column);
      if (!value) return std::unexpected(value.error());
      *std::get<std::int64_t*>(fields[column]) = *value;
    }
  }
  return std::optional<ReceiveItem>(std::move(item));
}

std::expected<bool, StoreError> ReceiverStore::advance_item(std::string_view item_id,
                                                            std::int64_t expected_received_bytes,
                                                            std::int64_t new_received_bytes,
                                                            std::string_view new_state) const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto changed = detail::execute(*connection,
                                 "UPDATE batch_items SET received_bytes = ?1, state = ?2 WHERE id "
                                 "= ?3 AND received_bytes = ?4",
                                 {new_received_bytes, new_state, item_id, expected_received_bytes});
  if (!changed) return std::unexpected(changed.error());
  return *changed == 1;
}

}  // namespace ostrevo::core
