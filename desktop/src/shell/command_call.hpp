// One call from the page: {"command": "<name>", "args": {...}}.
#pragma once

#include <boost/json/object.hpp>
#include <expected>
#include <string>
#include <string_view>

namespace ostrevo::shell {

struct CommandCall {
  std::string command;
  boost::json::object args;  // empty when the page passed none (or null)
};

// The call in the page's message, or the text the page's promise is rejected with.
std::expected<CommandCall, std::string> parse_command_call(std::string_view message_json);

}  // namespace ostrevo::shell
