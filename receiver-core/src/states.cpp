/*
 * Turns state enumerators into their stored text by indexing a table with the enumerator's value.
 * at() throws std::out_of_range for a value past the table.
 */
#include "ostrevo/core/states.hpp"

#include <array>
#include <cstddef>

namespace ostrevo::core {
namespace {

// In the order of the enumerators.
constexpr std::array<std::string_view, 4> kItemStateTexts = {"PENDING", "RECEIVING", "RECEIVED",
                                                             "PUBLISHED"};
// Same order as DeviceState's enumerators.
constexpr std::array<std::string_view, 2> kDeviceStateTexts = {"ACTIVE", "REVOKED"};

}  // namespace

std::string_view to_text(ItemState state) {
  return kItemStateTexts.at(static_cast<std::size_t>(state));
}

std::string_view to_text(DeviceState state) {
  return kDeviceStateTexts.at(static_cast<std::size_t>(state));
}

}  // namespace ostrevo::core
