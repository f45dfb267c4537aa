#include "ostrevo/core/store.hpp"

#include "json_text.hpp"
#include "sqlite.hpp"
#include "utf8.hpp"

namespace ostrevo::core {

namespace detail {

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::string valid = utf8_lossy(text);
  out.push_back('"');
  for (char c : valid) {
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out.append("\\u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0f]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

}  // namespace detail

namespace {

void append_json(std::string& out, const DeviceSummary& device) {
  out.append("{\"id\":");
  detail::append_json_string(out, device.id);
  out.append(",\"name\":");
  detail::append_json_string(out, device.name);
  out.append(",\"platform\":");
  detail::append_json_string(out, device.platform);
  out.append(",\"state\":");
  detail::append_json_string(out, device.state);
  out.push_back('}');
}

void append_json(std::string& out, const BatchSummary& batch) {
  out.append("{\"id\":");
  detail::append_json_string(out, batch.id);
  out.append(",\"device_name\":");
  detail::append_json_string(out, batch.device_name);
  out.append(",\"directory\":");
  detail::append_json_string(out, batch.directory);
  out.append(",\"total\":" + std::to_string(batch.total));
  out.append(",\"published\":" + std::to_string(batch.published));
  out.append(",\"received_bytes\":" + std::to_string(batch.received_bytes));
  out.append(",\"total_bytes\":" + std::to_string(batch.total_bytes));
  out.push_back('}');
}

template <typename T>
std::string json_array(const std::vector<T>& values) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json(out, values[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace

std::string to_json(const DeviceSummary& device) {
  std::string out;
  append_json(out, device);
  return out;
}

std::string to_json(const BatchSummary& batch) {
  std::string out;
  append_json(out, batch);
  return out;
}

std::string to_json(const std::vector<DeviceSummary>& devices) {
  return json_array(devices);
}

std::string to_json(const std::vector<BatchSummary>& batches) {
  return json_array(batches);
}

std::expected<std::vector<DeviceSummary>, StoreError> ReceiverStore::devices() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection,
      "SELECT id, device_name, platform, pairing_state FROM paired_devices ORDER BY created_at "
      "DESC");
  if (!statement) return std::unexpected(statement.error());

  std::vector<DeviceSummary> devices;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    DeviceSummary device;
    std::string* fields[] = {&device.id, &device.name, &device.platform, &device.state};
    for (int column = 0; column < 4; ++column) {
      auto value = statement->text(column);
      if (!value) return std::unexpected(value.error());
      *fields[column] = *std::move(value);
    }
    devices.push_back(std::move(device));
  }
  return devices;
}

std::expected<std::vector<BatchSummary>, StoreError> ReceiverStore::recent_batches() const {
  auto connection = this->connection();
  if (!connection) return std::unexpected(connection.error());
  auto statement = detail::Statement::prepare(
      *connection,
      "SELECT b.id, COALESCE(d.device_name, b.device_id), b.relative_directory,\n"
      "COUNT(i.id), COALESCE(SUM(i.state = 'PUBLISHED'), 0),\n"
      "COALESCE(SUM(i.received_bytes), 0), COALESCE(SUM(i.source_size), 0)\n"
      "FROM batches b LEFT JOIN paired_devices d ON d.id = b.device_id\n"
      "LEFT JOIN batch_items i ON i.batch_id = b.id\n"
      "GROUP BY b.id ORDER BY b.created_at DESC LIMIT 20");
  if (!statement) return std::unexpected(statement.error());

  std::vector<BatchSummary> batches;
  for (;;) {
    auto row = statement->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    BatchSummary batch;
    std::string* texts[] = {&batch.id, &batch.device_name, &batch.directory};
    for (int column = 0; column < 3; ++column) {
      auto value = statement->text(column);
      if (!value) return std::unexpected(value.error());
      *texts[column] = *std::move(value);
    }
    std::uint64_t* counters[] = {&batch.total, &batch.published, &batch.received_bytes,
                                 &batch.total_bytes};
    for (int column = 3; column < 7; ++column) {
      auto value = statement->uint64(column);
      if (!value) return std::unexpected(value.error());
      *counters[column - 3] = *value;
    }
    batches.push_back(std::move(batch));
  }
  return batches;
}

}  // namespace ostrevo::core
