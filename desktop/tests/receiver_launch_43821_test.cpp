// Starts stand-in receivers, which needs port 43821 free; serialised with its other users.
#include "receiver_launch.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "receiver_port.hpp"
#include "test_support.hpp"

namespace ostrevo {
namespace {

namespace fs = std::filesystem;
using testing::PortListener;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Each test needs the receiver port free and runs a shell script that records what it was started
// with.
class ReceiverLaunch : public ::testing::Test {
 protected:
  void SetUp() override {
    // probe_receiver_port is true when something already accepts on the port, so a false result is
    // a precondition for every test here.
    ASSERT_FALSE(probe_receiver_port()) << "something else listens on 127.0.0.1:43821";
    // Records its arguments and the three variables, then writes to both streams.
    script_ = dir_.path() / "stand-in";
    write_text(script_,
               "#!/bin/sh\n"
               "printf '%s\\n' \"$#\" \"$@\" > \"$0.args\"\n"
               "printf '%s\\n' \"$OSTREVO_STATE_DIR\" \"$OSTREVO_RECEIVE_ROOT\" "
               "\"$OSTREVO_LISTEN\" \"$KEPT\" > \"$0.env\"\n"
               "echo to-stdout\necho to-stderr >&2\necho more-stdout\n");
    // The script must be executable by its owner for the launch to run it.
    fs::permissions(script_, fs::perms::owner_all);
    env_.set("OSTREVO_RECEIVER_BIN", script_.string());
    // The inherited listen address and state directory must be replaced in the child, while KEPT
    // shows that other variables pass through unchanged.
    env_.set("OSTREVO_LISTEN", "127.0.0.1:1");
    env_.set("OSTREVO_STATE_DIR", "/inherited/state");
    env_.set("KEPT", "inherited value");
  }

  // start_receiver does not wait for the child, so the test waits for the script to finish before
  // reading the files it wrote.
  static void wait_for(ReceiverProcess& process) {
    auto child = process.child.lock();
    ASSERT_TRUE(child && **child);
    ASSERT_TRUE((**child)->wait().has_value());
  }

  TempDir dir_;
  ScopedEnv env_;
  fs::path script_;
};

TEST_F(ReceiverLaunch, ChildGetsServeTheThreeVariablesAndOneLog) {
  const fs::path state = dir_.path() / "new/state";
  for (int start = 0; start < 2; ++start) {
    // On the second start the log already holds 4096 bytes, which must be replaced rather than
    // appended to or partly overwritten.
    if (start == 1) write_text(state / "receiver.log", std::string(4096, 'x'));
    // A relative root is passed on exactly as given.
    auto process = start_receiver(state, "relative root");
    EXPECT_FALSE(process->startup_error);
    wait_for(*process);
    EXPECT_EQ(read_text(fs::path(script_.string() + ".args")), "1\nserve\n");
    // The state directory, created by start_receiver when missing, and the root both reach the
    // child. The listen address is always set to all interfaces on port 43821, whatever was
    // inherited.
    EXPECT_EQ(read_text(fs::path(script_.string() + ".env")),
              state.string() + "\nrelative root\n0.0.0.0:43821\ninherited value\n");
    // Lines of the two streams stay in the order written; none overwrites another.
    EXPECT_EQ(read_text(state / "receiver.log"), "to-stdout\nto-stderr\nmore-stdout\n")
        << "start " << start;
  }
}

TEST_F(ReceiverLaunch, TakenPortStartsNothingAndTouchesNothing) {
  const fs::path fresh = dir_.path() / "fresh";
  const fs::path used = dir_.path() / "used";
  fs::create_directories(used);
  write_text(used / "receiver.log", "earlier run\n");
  // PortListener holds the port, so start_receiver must stop at its check before creating the
  // state directory, opening the log or starting anything.
  PortListener listener;
  for (const fs::path& state : {fresh, used}) {
    auto process = start_receiver(state, "/r");
    EXPECT_EQ(process->startup_error, std::string(kPortInUseMessage));
    EXPECT_FALSE(**process->child.lock());
  }
  EXPECT_FALSE(fs::exists(fresh));
  EXPECT_EQ(read_text(used / "receiver.log"), "earlier run\n");
  EXPECT_FALSE(fs::exists(script_.string() + ".args"));
}

// When starting the program fails, the log has already been emptied, and the error text adds a
// prefix to the os error.
TEST_F(ReceiverLaunch, StartFailuresBecomeTheStartErrorAfterTheLogIsEmptied) {
  const fs::path state = dir_.path() / "state";
  fs::create_directories(state / "dir-program");
  write_text(state / "not-executable", "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string error;
  };
  // An empty program name and a missing file give error 2, while a file without execute permission
  // and a directory give error 13.
  const Case cases[] = {
      {"", "Cannot start receiver: No such file or directory (os error 2)"},
      {(state / "missing").string(),
       "Cannot start receiver: No such file or directory (os error 2)"},
      {(state / "not-executable").string(),
       "Cannot start receiver: Permission denied (os error 13)"},
      {(state / "dir-program").string(), "Cannot start receiver: Permission denied (os error 13)"},
  };
  for (const Case& c : cases) {
    write_text(state / "receiver.log", "old\n");
    env_.set("OSTREVO_RECEIVER_BIN", c.program);
    auto process = start_receiver(state, "/r");
    EXPECT_EQ(process->startup_error, c.error) << c.program;
    EXPECT_FALSE(**process->child.lock());
    EXPECT_EQ(read_text(state / "receiver.log"), "") << c.program;
  }
  // A directory that cannot travel in the environment whole is refused, not cut short.
  write_text(state / "receiver.log", "old\n");
  env_.set("OSTREVO_RECEIVER_BIN", script_.string());
  // The root carries an embedded NUL, and the length 13 keeps the bytes after it.
  auto cut = start_receiver(state, fs::path(std::string("/r\0/elsewhere", 13)));
  EXPECT_EQ(cut->startup_error,
            std::string("Cannot start receiver: nul byte found in provided data"));
  EXPECT_FALSE(**cut->child.lock());
  EXPECT_EQ(read_text(state / "receiver.log"), "");
  EXPECT_FALSE(fs::exists(script_.string() + ".args"));
  // The state directory cannot be made beneath a regular file.
  auto process = start_receiver(state / "not-executable/below", "/r");
  EXPECT_EQ(process->startup_error, std::string("Not a directory (os error 20)"));
}

// receiver_program prefers the variable, then an ostrevo-receiver beside the running executable,
// found through /proc/self/exe, then the bare name for a search of the executable path.
TEST(ReceiverProgram, VariableThenBesideTheExecutableThenSearchPath) {
  ScopedEnv env;
  env.set("OSTREVO_RECEIVER_BIN", "custom/receiver");
  EXPECT_EQ(receiver_program(), "custom/receiver");
  env.unset("OSTREVO_RECEIVER_BIN");
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path() / "ostrevo-receiver";
  // When such a file already exists, the fallback to the bare name cannot be reached, so the test
  // ends here.
  if (fs::exists(beside)) {
    EXPECT_EQ(receiver_program(), beside.string());
    return;
  }
  EXPECT_EQ(receiver_program(), "ostrevo-receiver");
  // Any kind of file there is chosen, even a directory.
  fs::create_directory(beside);
  EXPECT_EQ(receiver_program(), beside.string());
  fs::remove(beside);
}

}  // namespace
}  // namespace ostrevo
