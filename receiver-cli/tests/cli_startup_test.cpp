// Start-up steps without a network: listen text and receive directory.
#include "app/startup.hpp"
#include "ostrevo/core/errors.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <cerrno>
#include <fstream>

namespace ostrevo::server {
namespace {

namespace fs = std::filesystem;

// Accepted texts are numeric IPv4 or bracketed IPv6 addresses with an explicit decimal port from 0
// to 65535. Rejected texts include host names, a missing, signed or space-led port, a leading zero
// in an octet, three-part IPv4, unbracketed IPv6, bracketed IPv4 and empty brackets.
TEST(ParseListen, AcceptsOnlySocketAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
    unsigned short port = 0;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:43821", "127.0.0.1", 43821},
      {"0.0.0.0:0", "0.0.0.0", 0},
      {"[::1]:8080", "::1", 8080},
      {"[::]:65535", "::", 65535},
      {"", std::nullopt},
      {"localhost:43821", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"127.0.0.1: 80", std::nullopt},
      {"127.0.0.01:80", std::nullopt},
      {"1.2.3:80", std::nullopt},
      {"::1:80", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[]:80", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto endpoint = parse_listen(c.text);
    // ASSERT stops the test on a mismatch, before the address is read from an empty result.
    ASSERT_EQ(endpoint.has_value(), c.address.has_value()) << c.text;
    if (endpoint) {
      EXPECT_EQ(endpoint->address().to_string(), *c.address) << c.text;
      EXPECT_EQ(endpoint->port(), c.port) << c.text;
    }
  }
}

class ReceiveRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep this directory apart from other test processes and other
    // tests. remove_all runs first to clear whatever an earlier interrupted run left.
    base_ = fs::temp_directory_path() /
            ("ostrevo-root-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    state_ = base_ / "state";
    fs::create_directories(state_);
  }
  void TearDown() override { fs::remove_all(base_); }

  void write(const fs::path& path, std::string_view text) {
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path base_;
  fs::path state_;
};

TEST_F(ReceiveRootTest, Sources) {
  fs::create_directories(base_ / "photos");
  fs::create_symlink(base_ / "photos", base_ / "link");
  write(base_ / "plain", "x");
  const auto unavailable = [](const fs::path& p) {
    return "receive directory unavailable: " + p.string();
  };
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::optional<std::string> file;  // receive-root.json content
    std::expected<fs::path, std::string> expected;
  };
  // An environment value takes precedence over the file. A symbolic link resolves to its target. A
  // path that is missing or not a directory is an error naming that path, and the path is not
  // created. A file that is not exactly one JSON string gives the error for the default
  // state/received, and the default is not created either.
  const std::vector<Case> cases = {
      {"env symlink", (base_ / "link").string(), std::nullopt, base_ / "photos"},
      {"env wins over file", (base_ / "photos").string(), "\"/nonexistent\"", base_ / "photos"},
      {"env empty", "", std::nullopt, std::unexpected(unavailable(""))},
      {"env regular file", (base_ / "plain").string(), std::nullopt,
       std::unexpected(unavailable(base_ / "plain"))},
      {"env missing is not created", (base_ / "new").string(), std::nullopt,
       std::unexpected(unavailable(base_ / "new"))},
      {"file string", std::nullopt, " \"" + (base_ / "link").string() + "\"\n", base_ / "photos"},
      {"file null", std::nullopt, "null", std::unexpected(unavailable(state_ / "received"))},
      {"file number", std::nullopt, "7", std::unexpected(unavailable(state_ / "received"))},
      {"file two strings", std::nullopt, "\"a\" \"b\"",
       std::unexpected(unavailable(state_ / "received"))},
      {"file bad json", std::nullopt, "{", std::unexpected(unavailable(state_ / "received"))},
      // The escaped NUL must not shorten the path to the existing directory before it.
      {"file with NUL", std::nullopt, "\"" + (base_ / "photos").string() + "\\u0000x\"",
       std::unexpected(unavailable((base_ / "photos").string() + std::string(1, '\0') + "x"))},
  };
  for (const auto& c : cases) {
    // Each case starts without the file, so cases with no file content see none.
    fs::remove(state_ / "receive-root.json");
    if (c.file) write(state_ / "receive-root.json", *c.file);
    EXPECT_EQ(resolve_receive_root(state_, c.env), c.expected) << c.name;
    // No case, failed or not, may create the default directory or the missing env path.
    EXPECT_FALSE(fs::exists(state_ / "received")) << c.name;
    EXPECT_FALSE(fs::exists(base_ / "new")) << c.name;
  }
}

TEST_F(ReceiveRootTest, DefaultIsCreatedOnlyWhenNothingIsConfigured) {
  const fs::path nested = base_ / "deep" / "state";
  // Neither deep nor deep/state exists yet, so the default is made along with all its missing
  // parents.
  const auto root = resolve_receive_root(nested, std::nullopt);
  ASSERT_TRUE(root) << root.error();
  EXPECT_EQ(*root, nested / "received");
  EXPECT_TRUE(fs::is_directory(nested / "received"));
}

TEST_F(ReceiveRootTest, DefaultBlockedByAFile) {
  // The error is mkdir's own: a file where the directory should be, or a file on the way.
  const auto os_error = [](int error) {
    return core::os_error_text(std::error_code(error, std::system_category()));
  };
  using Root = std::expected<fs::path, std::string>;
  write(state_ / "received", "x");
  // The error is the bare system text with no path: EEXIST when a file already sits at
  // state/received, ENOTDIR when a file stands among the parents.
  EXPECT_EQ(resolve_receive_root(state_, std::nullopt), Root(std::unexpected(os_error(EEXIST))));
  write(base_ / "plain", "x");
  EXPECT_EQ(resolve_receive_root(base_ / "plain" / "state", std::nullopt),
            Root(std::unexpected(os_error(ENOTDIR))));
}

}  // namespace
}  // namespace ostrevo::server
