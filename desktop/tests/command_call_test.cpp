/*
 * Feeds raw page messages to parse_command_call. Each result is compared either as the command
 * name with its serialised argument object, or as the error text.
 */
#include "shell/command_call.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace ostrevo::shell {
namespace {

TEST(CommandCall, ReadsTheNameAndArgumentObject) {
  struct Case {
    std::string message;
    std::expected<std::pair<std::string, std::string>, std::string> call;  // name, args JSON
  };
  // Anything that is not an object with a string command yields this one error, including empty or
  // broken JSON and a bare string.
  const std::string no_name = "a command call needs a \"command\" name";
  // A missing or null args becomes an empty object. Any other args that is not an object is
  // rejected with the command's name in the message.
  const Case cases[] = {
      {R"({"command":"set_receive_root","args":{"path":"/x"}})",
       std::pair{"set_receive_root", R"({"path":"/x"})"}},
      {R"({"command":"get_receive_root"})", std::pair{"get_receive_root", "{}"}},
      {R"({"command":"get_receive_root","args":null})", std::pair{"get_receive_root", "{}"}},
      {R"({"command":"x","args":[1]})",
       std::unexpected(std::string("the arguments of command x must be an object"))},
      {R"({"command":5})", std::unexpected(no_name)},
      {R"({"args":{}})", std::unexpected(no_name)},
      {R"("get_receive_root")", std::unexpected(no_name)},
      {"", std::unexpected(no_name)},
      {"{", std::unexpected(no_name)},
  };
  for (const Case& c : cases) {
    auto call = parse_command_call(c.message);
    ASSERT_EQ(call.has_value(), c.call.has_value()) << c.message;
    if (!call) {
      EXPECT_EQ(call.error(), c.call.error()) << c.message;
      continue;
    }
    EXPECT_EQ(call->command, c.call->first);
    // Arguments are compared after serialisation, so key order and spacing follow boost::json's
    // compact output.
    EXPECT_EQ(boost::json::serialize(call->args), c.call->second);
  }
}

}  // namespace
}  // namespace ostrevo::shell
