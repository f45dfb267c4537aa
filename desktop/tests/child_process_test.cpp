/*
 * Tests ChildProcess and ReceiverProcess against real children started through spawn_shell. It
 * covers exit status reporting and its caching after reaping, killing a running child, and the
 * errno carried by failed spawns. It also checks that dropping or stopping a ReceiverProcess ends
 * its child unless the lock around that child was poisoned.
 */
#include "child_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>

#include "receiver_process.hpp"
#include "test_support.hpp"

namespace ostrevo {
namespace {

using testing::spawn_shell;

// Signal 0 sends nothing and only probes. Any result other than ESRCH, such as EPERM, still means
// a process with that pid exists.
bool process_exists(pid_t pid) {
  return ::kill(pid, 0) == 0 || errno != ESRCH;
}

TEST(ChildProcess, ReportsItsEndOnceAndRemembersIt) {
  ChildProcess child = spawn_shell("exit 3");
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 3);
  // Reaped: asking again gives the same answer, and kill never reaches a reused pid.
  EXPECT_EQ(child.try_wait().value(), std::optional<int>(*status));
  EXPECT_FALSE(child.kill());
}

TEST(ChildProcess, RunningChildIsKilledAndReaped) {
  ChildProcess child = spawn_shell("exec sleep 60");
  EXPECT_EQ(child.try_wait().value(), std::nullopt);
  // kill returns false both here and for the reaped child, even though the signal then ends this
  // one, so its result does not say whether a signal was sent.
  EXPECT_FALSE(child.kill());
  auto status = child.wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFSIGNALED(*status));
  EXPECT_EQ(WTERMSIG(*status), SIGKILL);
  // After wait the child has been reaped, so the probe finds no process with that pid.
  EXPECT_FALSE(process_exists(child.pid()));
}

TEST(ChildProcess, StartFailuresCarryTheSystemError) {
  struct Case {
    std::string program;
    int error;
  };
  // Each failure must carry the errno of the start attempt. An empty name, a missing absolute path
  // and a name not on the search path give ENOENT, and a directory gives EACCES.
  const Case cases[] = {
      {"", ENOENT},
      {"/nonexistent/ostrevo-receiver", ENOENT},
      {"no-such-program-ostrevo-test", ENOENT},
      {"/tmp", EACCES},
  };
  for (const Case& c : cases) {
    auto child = ChildProcess::spawn(c.program, {"serve"}, {}, 1, 2);
    ASSERT_FALSE(child.has_value()) << c.program;
    EXPECT_EQ(child.error().value(), c.error) << c.program;
  }
}

TEST(ReceiverProcess, ReleaseStopsTheChild) {
  pid_t pid;
  {
    // The child sits behind a lock whose guard points at an optional child. Leaving this block
    // destroys the ReceiverProcess, which must end the child.
    ReceiverProcess process(std::nullopt, spawn_shell("exec sleep 60"));
    pid = (*process.child.lock())->value().pid();
  }
  EXPECT_FALSE(process_exists(pid));
}

TEST(ReceiverProcess, StopTakesTheChildOutAndToleratesAnEndedOne) {
  ReceiverProcess process(std::nullopt, spawn_shell("exit 0"));
  // stop_receiver empties the optional even when the child has already exited, so the second call
  // finds nothing.
  stop_receiver(process);
  EXPECT_FALSE(**process.child.lock());
  stop_receiver(process);  // nothing left to stop
}

TEST(ReceiverProcess, PoisonedLockLeavesTheChildAlone) {
  ChildProcess survivor = spawn_shell("exec sleep 60");
  const pid_t pid = survivor.pid();
  {
    ReceiverProcess process(std::nullopt, std::move(survivor));
    // Throwing while the guard is held poisons the lock, after which neither stop_receiver nor the
    // destructor touches the child.
    try {
      auto guard = process.child.lock();
      throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    stop_receiver(process);
    EXPECT_TRUE(process_exists(pid));
  }
  // The child outlives the ReceiverProcess, so the test kills and reaps it itself.
  EXPECT_TRUE(process_exists(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace ostrevo
