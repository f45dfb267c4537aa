/*
 * Tests the program-stopping helpers and resolve_receive_root. That function takes the receive
 * directory from OSTREVO_RECEIVE_ROOT, then from the stored receive-root.json in the state
 * directory, and otherwise falls back to a received folder there.
 */
#include "receive_root.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ostrevo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// With no state variables and no HOME, the state directory cannot be found. The process then exits
// with code 101 after writing the message alone as a line on stderr.
TEST(ProgramStop, WithoutHomeTheDesktopStopsWith101) {
  ScopedEnv env;
  env.unset("OSTREVO_STATE_DIR");
  env.unset("XDG_STATE_HOME");
  env.unset("HOME");
  EXPECT_EXIT(state_directory_or_stop(), ::testing::ExitedWithCode(101), "^HOME is required\n$");
  EXPECT_EXIT(stop_program("the operating system's random source failed"),
              ::testing::ExitedWithCode(101), "^the operating system's random source failed\n$");
}

class ResolveReceiveRoot : public ::testing::Test {
 protected:
  // Each test starts with the variable unset, so the stored file and the default are reached.
  void SetUp() override { env_.unset("OSTREVO_RECEIVE_ROOT"); }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ResolveReceiveRoot, TakesTheVariableVerbatimAndCreatesNothing) {
  // Any value set here wins as it stands, even an empty, relative or missing path, and nothing is
  // created.
  for (const std::string value : {"", "relative/../dir", "/does/not/exist"}) {
    env_.set("OSTREVO_RECEIVE_ROOT", value);
    EXPECT_EQ(resolve_receive_root(state()).native(), value);
    EXPECT_FALSE(std::filesystem::exists(state())) << value;
  }
}

TEST_F(ResolveReceiveRoot, DefaultIsCreatedOnlyWithoutTheFile) {
  // Without the variable or the file, the default folder is returned and created.
  EXPECT_EQ(resolve_receive_root(state()), state() / "received");
  EXPECT_TRUE(std::filesystem::is_directory(state() / "received"));
}

TEST_F(ResolveReceiveRoot, ReadsTheStoredChoice) {
  std::filesystem::create_directories(state());
  write_text(state() / "receive-root.json", R"("/stored/\u00e9\tx")");
  EXPECT_EQ(resolve_receive_root(state()), "/stored/\xc3\xa9\tx");
  EXPECT_FALSE(std::filesystem::exists(state() / "received"));
}

TEST_F(ResolveReceiveRoot, UnusableFileFallsBackWithoutCreating) {
  std::filesystem::create_directories(state());
  // Trailing text, a number, null and a string that is not UTF-8 all make the file unusable. The
  // fallback path is then returned but not created.
  for (const std::string text : {"\"/x\" trailing", "7", "null", "\"\xfe\""}) {
    write_text(state() / "receive-root.json", text);
    EXPECT_EQ(resolve_receive_root(state()), state() / "received") << text;
    EXPECT_FALSE(std::filesystem::exists(state() / "received")) << text;
  }
}

}  // namespace
}  // namespace ostrevo
