/*
 * Turns the page's message text into a command name and an argument object, and rejects any
 * message that is not that shape.
 */
#include "shell/command_call.hpp"

#include <boost/json.hpp>

namespace ostrevo::shell {

std::expected<CommandCall, std::string> parse_command_call(std::string_view message_json) {
  boost::json::error_code error;
  const boost::json::value parsed = boost::json::parse(message_json, error);
  const boost::json::object* call = (!error && parsed.is_object()) ? &parsed.get_object() : nullptr;
  const boost::json::value* command = call ? call->if_contains("command") : nullptr;
  // Malformed JSON, a message that is not an object, and a missing or non-string "command" all
  // give the same rejection text.
  if (command == nullptr || !command->is_string()) {
    return std::unexpected(std::string("a command call needs a \"command\" name"));
  }
  CommandCall result{std::string(command->get_string()), {}};
  const boost::json::value* args = call->if_contains("args");
  if (args == nullptr || args->is_null()) return result;
  // For example, {"command":"x","args":[1]} is rejected with "the arguments of command x must be
  // an object".
  if (!args->is_object()) {
    return std::unexpected("the arguments of command " + result.command + " must be an object");
  }
  result.args = args->get_object();
  return result;
}

}  // namespace ostrevo::shell
