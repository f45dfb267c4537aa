/*
 * Exercises the page commands that read and change the receive directory and revoke paired
 * devices, using a temporary state directory named through OSTREVO_STATE_DIR. get_receive_root
 * reads the shared ReceiverConfig. set_receive_root creates and canonicalises the directory,
 * writes receive-root.json and then updates the config. run_page_command dispatches by exact name
 * and checks argument types before calling them. A failure must leave the stored file and the
 * config as they were, except where the order of writing and locking decides otherwise.
 */
#include "page_commands.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "receive_root.hpp"
#include "test_support.hpp"

namespace ostrevo {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Expected answers are JSON string literals, so quotes, backslashes and non-ASCII text are escaped
// the same way as in the commands' output.
std::string json_text(const std::string& text) {
  return boost::json::serialize(boost::json::string(text));
}

class PageCommands : public ::testing::Test {
 protected:
  // The state directory must exist, and the commands must see it, before any test body runs.
  void SetUp() override {
    fs::create_directories(state());
    env_.set("OSTREVO_STATE_DIR", state().string());
  }
  fs::path state() const { return dir_.path() / "state"; }
  fs::path stored_file() const { return state() / "receive-root.json"; }

  TempDir dir_;
  ScopedEnv env_;
  // The starting root is neither absolute nor normalised, so it can be told apart from any value
  // set_receive_root stores.
  ReceiverConfig config_{"start/../value"};
  // Built with a text and no child; it is only handed to run_page_command.
  ReceiverProcess process_{std::string("not started"), std::nullopt};
};

TEST_F(PageCommands, GetReceiveRootReturnsTheStartValueAsText) {
  EXPECT_EQ(get_receive_root(config_), CommandResult(json_text("start/../value")));
  // Each invalid sequence becomes one U+FFFD, as the store writes the same bytes.
  const std::string r = "\xef\xbf\xbd";
  struct Case {
    std::string bytes;
    std::string text;
  };
  // For \xc0\x80, 0xC0 is no lead byte and 0x80 alone is a stray continuation, so each becomes its
  // own U+FFFD. For \xed\xa0\x80, the byte after 0xED must be at most 0x9F, so 0xED stops at
  // length 1 and the two bytes after it are stray.
  const Case cases[] = {
      {"/bad\xff/x", "/bad" + r + "/x"},
      {"/cut\xe2\x82/x", "/cut" + r + "/x"},     // a sequence that breaks off
      {"/cut\xf0\x9f\x93", "/cut" + r},          // ... at the end
      {"/over\xc0\x80", "/over" + r + r},        // overlong: two stray bytes
      {"/sur\xed\xa0\x80", "/sur" + r + r + r},  // surrogate: no valid prefix
      {"/\xe7\x85\xa7\x80\xe7\x89\x87", "/\xe7\x85\xa7" + r + "\xe7\x89\x87"},
  };
  for (const Case& c : cases) {
    // Building the path from raw bytes gives a root whose native form is not UTF-8.
    ReceiverConfig odd{fs::path(c.bytes)};
    EXPECT_EQ(get_receive_root(odd), CommandResult(json_text(c.text))) << c.bytes;
  }
}

TEST_F(PageCommands, SetReceiveRootStoresTheCanonicalDirectory) {
  const fs::path base = dir_.path() / "roots";
  fs::create_directories(base / "a");
  fs::create_directories(base / "target");
  fs::create_symlink(base / "target", base / "link");
  struct Case {
    std::string requested;
    fs::path canonical;
  };
  // The same target twice and a symlink that resolves onto it must both store the resolved
  // directory.
  const Case cases[] = {
      {(base / "plain").string(), base / "plain"},      {(base / "a/../b/").string(), base / "b"},
      {(base / "deep/er/").string(), base / "deep/er"}, {(base / "link").string(), base / "target"},
      {(base / "target").string(), base / "target"},  // the same directory twice
  };
  // Expectations are rebuilt on the canonical base, so a temporary directory reached through a
  // symlink still compares equal. fs::relative maps each expected path onto that base.
  const fs::path real_base = fs::canonical(base);
  for (const Case& c : cases) {
    const std::string expected = (real_base / fs::relative(c.canonical, base)).string();
    EXPECT_EQ(set_receive_root(config_, c.requested), CommandResult(json_text(expected)))
        << c.requested;
    // Each successful set rewrites the stored file and the config alike.
    EXPECT_EQ(read_text(stored_file()), json_text(expected));
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(get_receive_root(config_), CommandResult(json_text(expected)));
    // The temporary file beside the store must not remain after the write.
    EXPECT_FALSE(fs::exists(state() / "receive-root.json.new"));
  }
}

TEST_F(PageCommands, SetReceiveRootFailuresChangeNothing) {
  write_text(stored_file(), "\"/old\"");
  write_text(dir_.path() / "file", "x");
  struct Case {
    std::string requested;
    std::string error;
  };
  // Messages use the os error wording. An existing regular file gives 17, and a path beneath a
  // regular file gives 20.
  const Case cases[] = {
      {"relative/dir", "Receive directory must be absolute"},
      {"", "Receive directory must be absolute"},
      {(dir_.path() / "file").string(), "File exists (os error 17)"},
      {(dir_.path() / "file/below").string(), "Not a directory (os error 20)"},
      // A NUL would cut the path short; nothing may be created at the shorter path.
      {(dir_.path() / "cut").string() + std::string("\0/rest", 6),
       "file name contained an unexpected NUL byte"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(set_receive_root(config_, c.requested), std::unexpected(c.error)) << c.requested;
    // The earlier stored text and the starting config both survive every failure.
    EXPECT_EQ(read_text(stored_file()), "\"/old\"");
    EXPECT_EQ(get_receive_root(config_), CommandResult(json_text("start/../value")));
  }
  // The NUL case created nothing at the part of the path before the NUL.
  EXPECT_FALSE(fs::exists(dir_.path() / "cut"));
}

// The wanted directory is made before writing into the missing state directory fails, so a failed
// call can still leave that directory behind while the config stays unchanged.
TEST_F(PageCommands, SetReceiveRootWithoutStateDirectoryFailsAfterMakingTheDirectory) {
  env_.set("OSTREVO_STATE_DIR", (dir_.path() / "missing-state").string());
  const fs::path wanted = dir_.path() / "made";
  EXPECT_EQ(set_receive_root(config_, wanted.string()),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  EXPECT_TRUE(fs::is_directory(wanted));
  EXPECT_EQ(get_receive_root(config_), CommandResult(json_text("start/../value")));
}

TEST_F(PageCommands, PoisonedReceiveRootLockIsReported) {
  const fs::path wanted = dir_.path() / "chosen";
  try {
    // Throwing while the guard is held poisons the lock for every later caller.
    auto guard = config_.receive_root.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Both commands then fail with the same fixed message.
  const CommandResult unavailable = std::unexpected(std::string(kReceiveRootUnavailable));
  EXPECT_EQ(get_receive_root(config_), unavailable);
  // The file is written before the lock is taken, so it holds the new choice.
  EXPECT_EQ(set_receive_root(config_, wanted.string()), unavailable);
  EXPECT_EQ(read_text(stored_file()), json_text(fs::canonical(wanted).string()));
}

TEST_F(PageCommands, DispatchMatchesNamesExactlyAndChecksArguments) {
  struct Case {
    std::string name;
    std::string args;
    std::optional<CommandResult> result;
  };
  const std::string set_prefix = "invalid args `path` for command `set_receive_root`: ";
  const std::string revoke_prefix = "invalid args `deviceId` for command `revoke_paired_device`: ";
  // Names must match exactly, in case and with no trailing space. An unknown name gives nullopt
  // rather than an error, and extra argument keys are ignored. revoke_paired_device reads the key
  // deviceId, so device_id counts as missing.
  const Case cases[] = {
      {"get_receive_root", "{}", CommandResult(json_text("start/../value"))},
      {"get_receive_root", R"({"extra":1})", CommandResult(json_text("start/../value"))},
      {"Get_receive_root", "{}", std::nullopt},
      {"get_receive_root ", "{}", std::nullopt},
      {"unknown", "{}", std::nullopt},
      {"set_receive_root", R"({"path":5})",
       std::unexpected(set_prefix + "invalid type: number, expected a string")},
      {"set_receive_root", "{}",
       std::unexpected(set_prefix + "command set_receive_root missing required key path")},
      {"set_receive_root", R"({"path":"rel"})",
       std::unexpected(std::string("Receive directory must be absolute"))},
      {"revoke_paired_device", R"({"device_id":"x"})",
       std::unexpected(revoke_prefix +
                       "command revoke_paired_device missing required key deviceId")},
      {"revoke_paired_device", R"({"deviceId":null})",
       std::unexpected(revoke_prefix + "invalid type: null, expected a string")},
  };
  for (const Case& c : cases) {
    // Each argument text is parsed as an object before dispatch.
    const boost::json::object args = boost::json::parse(c.args).as_object();
    EXPECT_EQ(run_page_command(c.name, args, config_, process_), c.result)
        << c.name << " " << c.args;
  }
  // No case reaches the store, because every set_receive_root call here fails on its arguments or
  // on the relative path.
  EXPECT_FALSE(fs::exists(stored_file()));
}

TEST_F(PageCommands, RevokingAnUnknownDeviceGivesNull) {
  // Revoking an id that was never paired still succeeds with null, and managed.sqlite exists in
  // the state directory afterwards.
  EXPECT_EQ(revoke_paired_device("no-such-device"), CommandResult("null"));
  EXPECT_TRUE(fs::exists(state() / "managed.sqlite"));
}

}  // namespace
}  // namespace ostrevo
