// The states of items and paired devices. C++ code works with the enumerations; the texts
// exist only in the database and on the wire, where the store and the JSON writer turn one
// into the other.
#pragma once

#include <boost/describe/enum.hpp>
#include <boost/describe/enumerators.hpp>
#include <boost/mp11/algorithm.hpp>

#include <optional>
#include <string_view>

namespace ostrevo::core {

// Where an item is on its way: announced, some bytes committed, every byte committed,
// published under its relative path.
enum class ItemState { pending, receiving, received, published };
BOOST_DESCRIBE_ENUM(ItemState, pending, receiving, received, published)

// Whether a paired device's signed requests are accepted.
enum class DeviceState { active, revoked };
BOOST_DESCRIBE_ENUM(DeviceState, active, revoked)

// "PENDING", "RECEIVING", "RECEIVED", "PUBLISHED".
std::string_view to_text(ItemState state);
// "ACTIVE", "REVOKED".
std::string_view to_text(DeviceState state);

// The state whose text this is, compared byte for byte; nullopt for any other text.
template <class State>
std::optional<State> state_from_text(std::string_view text) {
  std::optional<State> found;
  boost::mp11::mp_for_each<boost::describe::describe_enumerators<State>>([&](auto enumerator) {
    if (to_text(enumerator.value) == text) found = enumerator.value;
  });
  return found;
}

}  // namespace ostrevo::core
