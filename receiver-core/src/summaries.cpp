/*
 * Lists devices and recent batches for display, each query on its own connection. Result columns
 * are mapped by position onto DeviceSummary and BatchSummary through query_rows.
 */
#include "ostrevo/core/store.hpp"

#include "sqlite.hpp"

namespace ostrevo::core {

std::expected<std::vector<DeviceSummary>, StoreError> ReceiverStore::devices() const {
  return detail::with_connection(*this, [](const Connection& connection) {
    // Newest device first; revoked devices are listed too, since no state filter applies.
    return detail::query_rows<DeviceSummary>(
        connection,
        "SELECT id, device_name, platform, pairing_state FROM paired_devices ORDER BY created_at "
        "DESC");
  });
}

std::expected<std::vector<BatchSummary>, StoreError> ReceiverStore::recent_batches() const {
  return detail::with_connection(*this, [](const Connection& connection) {
    // The LEFT JOINs keep batches with no items or no matching device. SUM over the state
    // comparison counts PUBLISHED items, COALESCE turns empty sums into 0, and only the 20 newest
    // batches are returned.
    return detail::query_rows<BatchSummary>(
        connection,
        "SELECT b.id, COALESCE(d.device_name, b.device_id), b.relative_directory,\n"
        "COUNT(i.id), COALESCE(SUM(i.state = 'PUBLISHED'), 0),\n"
        "COALESCE(SUM(i.received_bytes), 0), COALESCE(SUM(i.source_size), 0)\n"
        "FROM batches b LEFT JOIN paired_devices d ON d.id = b.device_id\n"
        "LEFT JOIN batch_items i ON i.batch_id = b.id\n"
        "GROUP BY b.id ORDER BY b.created_at DESC LIMIT 20");
  });
}

}  // namespace ostrevo::core
