// Uses the receiver's fixed port 43821; these tests run serialised with every other user of it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <regex>

#include "ostrevo/core/clock.hpp"
#include "ostrevo/core/crypto.hpp"
#include "page_commands.hpp"
#include "pairing_payload.hpp"
#include "receiver_port.hpp"
#include "receiver_status.hpp"
#include "test_support.hpp"

namespace ostrevo {
namespace {

namespace fs = std::filesystem;
using testing::PortListener;
using testing::ScopedEnv;
using testing::spawn_shell;
using testing::TempDir;
using testing::write_text;

// Each test gets a private state directory published through OSTREVO_STATE_DIR, and it starts only
// when no other program holds the receiver's port.
class ReceiverStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A foreign listener would make the readiness cases see an open port they did not open.
    ASSERT_FALSE(probe_receiver_port()) << "something else listens on 127.0.0.1:43821";
    env_.set("OSTREVO_STATE_DIR", (dir_.path() / "state").string());
  }

  // Counts the rows in pairing_sessions through a read-only connection; -1 means the file, the
  // table or the row could not be read, so it never equals a real count.
  int pairing_sessions() const {
    sqlite3* db = nullptr;
    const std::string path = (dir_.path() / "state" / "managed.sqlite").string();
    int count = -1;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM pairing_sessions", -1, &statement,
                             nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
      }
      // Runs even when prepare failed; finalizing a null statement does nothing.
      sqlite3_finalize(statement);
    }
    // Runs even when the open failed, since sqlite3_open_v2 can still hand back a handle that has
    // to be released.
    sqlite3_close(db);
    return count;
  }

  // Declared before env_, so env_ is destroyed first and the variable is restored before the
  // directory it names is removed.
  TempDir dir_;
  ScopedEnv env_;
};

// Ready only when the child is still running and the port accepts; a child that ended, or never
// started, is not ready even if someone listens.
TEST_F(ReceiverStatusTest, ReadinessFollowsTheChildAndThePort) {
  const std::string stopped(kReceiverStoppedMessage);
  const std::string port(kPortInUseMessage);
  struct Case {
    const char* name;
    std::optional<std::string> child_script;  // none: never started
    bool listener;
    bool ready;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"running, nothing listens yet", "exec sleep 60", false, false, std::nullopt},
      {"running, port accepts", "exec sleep 60", true, true, std::nullopt},
      {"ended by itself", "exit 1", false, false, stopped},
      {"ended, someone else listens", "exit 1", true, false, stopped},
      {"never started", std::nullopt, false, false, port},
  };
  for (const Case& c : cases) {
    std::optional<ChildProcess> child;
    if (c.child_script) child.emplace(spawn_shell(*c.child_script));
    // Scripts that begin with exit end on their own; the test waits for them so the status call
    // sees a child that has already ended.
    const bool will_end = c.child_script && c.child_script->starts_with("exit");
    // A process that was never started carries the port-in-use text as its error; a spawned one
    // carries none.
    ReceiverProcess process(c.child_script ? std::nullopt : std::optional(port), std::move(child));
    if (will_end) {
      ASSERT_TRUE((*process.child.lock())->value().wait().has_value());
    }
    std::optional<PortListener> listener;
    // The listener opens only after the child has started or ended, and it lives until the end of
    // this iteration.
    if (c.listener) listener.emplace();

    auto status = receiver_status(process);
    ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
    EXPECT_EQ(status->ready, c.ready) << c.name;
    EXPECT_EQ(status->error, c.error) << c.name;
    EXPECT_TRUE(status->address.ends_with(":43821")) << status->address;
    EXPECT_TRUE(status->devices.empty());
    EXPECT_TRUE(status->batches.empty());
    // An ended child stays ended.
    if (will_end) {
      EXPECT_EQ(receiver_status(process)->error, c.error) << c.name;
    }
  }
}

// Checks the exact JSON text, field order included, and then the result once the child lock is
// poisoned.
TEST_F(ReceiverStatusTest, JsonFormAndPoisonedLock) {
  ReceiverProcess process(std::string(kPortInUseMessage), std::nullopt);
  const std::string address = local_address() + ":43821";
  EXPECT_EQ(get_receiver_status(process),
            CommandResult("{\"ready\":false,\"error\":\"" + std::string(kPortInUseMessage) +
                          "\",\"address\":\"" + address + "\",\"devices\":[],\"batches\":[]}"));
  try {
    // The guard is released during unwinding, while the exception is in flight; the expectations
    // below show that this leaves both commands answering with the poisoned-lock message.
    auto guard = process.child.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(get_receiver_status(process), std::unexpected(std::string(kPoisonedLockMessage)));
  EXPECT_EQ(create_pairing_payload(process), std::unexpected(std::string(kPoisonedLockMessage)));
}

// Neither a running child with no listener nor a listener with no started child counts as ready.
TEST_F(ReceiverStatusTest, PairingNeedsAReadyReceiver) {
  const CommandResult unavailable = std::unexpected(std::string(kReceiverUnavailable));
  {
    ReceiverProcess running(std::nullopt, spawn_shell("exec sleep 60"));
    EXPECT_EQ(create_pairing_payload(running), unavailable);
  }
  {
    ReceiverProcess never(std::string(kPortInUseMessage), std::nullopt);
    PortListener listener;
    EXPECT_EQ(create_pairing_payload(never), unavailable);
  }
  // Expects 0, not -1: the database and its table must exist, yet neither refusal may have added a
  // session.
  EXPECT_EQ(pairing_sessions(), 0);
}

TEST_F(ReceiverStatusTest, PairingPayloadCarriesAFreshSessionAndTheFingerprint) {
  const std::string pem =
      "-----BEGIN CERTIFICATE-----\r\nAAEC\r\nAwQF\r\n-----END CERTIFICATE-----\r\n";
  ReceiverProcess process(std::nullopt, spawn_shell("exec sleep 60"));
  PortListener listener;
  // Without the certificate file, creation fails with the operating system's not-found text.
  EXPECT_EQ(create_pairing_payload(process),
            std::unexpected(std::string("No such file or directory (os error 2)")));
  write_text(dir_.path() / "state" / "receiver-cert.pem", pem);

  // The two readings bracket both calls, so expiresAt must lie 300 seconds after creation: with
  // before 1000 and after 1001, it is 1300 or 1301.
  const std::int64_t before = *core::unix_time_now();
  auto first = create_pairing_payload(process);
  auto second = create_pairing_payload(process);
  const std::int64_t after = *core::unix_time_now();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();

  const boost::json::object payload = boost::json::parse(*first).as_object();
  std::vector<std::string> keys;
  for (const auto& entry : payload) keys.emplace_back(entry.key());
  // Keys are compared in sequence, so the order of the serialised fields is part of what is
  // checked.
  EXPECT_EQ(keys, (std::vector<std::string>{"version", "service", "protocol", "address", "port",
                                            "pairingId", "oneTimeSecret", "serverCertificateSha256",
                                            "expiresAt"}));
  EXPECT_EQ(payload.at("version"), 1);
  EXPECT_EQ(payload.at("service"), "ostrevo");
  EXPECT_EQ(payload.at("protocol"), "https");
  EXPECT_EQ(std::string(payload.at("address").as_string()), local_address());
  EXPECT_EQ(payload.at("port"), 43821);
  // 64 lowercase hex characters, that is 32 bytes.
  const std::regex hex64("[0-9a-f]{64}");
  EXPECT_TRUE(std::regex_match(std::string(payload.at("pairingId").as_string()), hex64));
  EXPECT_TRUE(std::regex_match(std::string(payload.at("oneTimeSecret").as_string()), hex64));
  EXPECT_EQ(std::string(payload.at("serverCertificateSha256").as_string()),
            *core::certificate_fingerprint("-----B\nAAECAwQF\n"));
  const std::int64_t expires = payload.at("expiresAt").as_int64();
  EXPECT_GE(expires, before + 300);
  EXPECT_LE(expires, after + 300);

  const boost::json::object other = boost::json::parse(*second).as_object();
  // Each call opens a new session with its own id and secret, and both are stored, hence the count
  // of 2.
  EXPECT_NE(other.at("pairingId"), payload.at("pairingId"));
  EXPECT_NE(other.at("oneTimeSecret"), payload.at("oneTimeSecret"));
  EXPECT_EQ(pairing_sessions(), 2);
}

}  // namespace
}  // namespace ostrevo
