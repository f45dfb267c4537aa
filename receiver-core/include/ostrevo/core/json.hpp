// Compact JSON of our records, written by Boost.JSON. A record is a struct described with
// BOOST_DESCRIBE_STRUCT; its keys are the member names, in declaration order.
#pragma once

#include "ostrevo/core/utf8.hpp"

#include <boost/describe/members.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/mp11/algorithm.hpp>

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace ostrevo::core {

namespace detail {

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;

template <class T>
inline constexpr bool kIsVector = false;
template <class T>
inline constexpr bool kIsVector<std::vector<T>> = true;

}  // namespace detail

// The JSON value of a record or of one member: text (with each invalid UTF-8 sequence as
// U+FFFD, so the output is always JSON), integers, bool, an enumeration as its to_text, an
// optional (empty: null), a vector (array) or another record (object).
template <class T>
boost::json::value to_json_value(const T& value) {
  if constexpr (std::same_as<T, bool> || std::is_integral_v<T>) {
    return boost::json::value(value);
  } else if constexpr (std::is_enum_v<T>) {
    return boost::json::value(boost::json::string(to_text(value)));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return boost::json::value(boost::json::string(replace_invalid_utf8(value)));
  } else if constexpr (detail::kIsOptional<T>) {
    return value ? to_json_value(*value) : boost::json::value(nullptr);
  } else if constexpr (detail::kIsVector<T>) {
    boost::json::array array;
    array.reserve(value.size());
    for (const auto& element : value) array.push_back(to_json_value(element));
    return boost::json::value(std::move(array));
  } else {
    boost::json::object object;
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>(
        [&](auto member) { object.emplace(member.name, to_json_value(value.*member.pointer)); });
    return boost::json::value(std::move(object));
  }
}

// The compact JSON text of to_json_value.
template <class T>
std::string to_json(const T& value) {
  return boost::json::serialize(to_json_value(value));
}

}  // namespace ostrevo::core
