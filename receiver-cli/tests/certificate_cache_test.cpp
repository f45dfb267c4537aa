/*
 * Checks the receiver's certificate endpoint, which answers with a SHA-256 fingerprint of the PEM
 * file in the state directory and rereads that file only after a watch sees it change. Expected
 * bodies are computed separately with OpenSSL from made-up DER bytes. Each test counts file reads
 * through the cache's reads() counter to tell a cached answer from a fresh one. The cases cover
 * in-place and rename changes, a missing file, symbolic links, concurrent requests sharing one
 * read, a background drain racing requests for watch events, a moved state directory, and a read
 * that misses its deadline.
 */
#include "router_support.hpp"

#include <openssl/evp.h>
#include <boost/asio/executor_work_guard.hpp>

#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

namespace ostrevo::router_test {
namespace {

// A certificate file around `der`, and the body the receiver must answer for it, computed with
// OpenSSL alone.
struct Certificate {
  std::string pem;
  std::string body;
};

Certificate certificate(std::string_view der) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(der.data());
  // Base64 turns each group of 3 bytes, rounded up, into 4 characters, plus one byte for the NUL
  // that EVP_EncodeBlock writes. The 29 bytes of kFirst's text give 4*10+1 = 41, and the resize to
  // the returned length of 40 drops the NUL.
  std::string encoded(4 * ((der.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
      reinterpret_cast<unsigned char*>(encoded.data()), bytes, static_cast<int>(der.size()))));
  std::string pem = "-----BEGIN CERTIFICATE-----\n";
  // PEM bodies are cut into lines of 64 characters, and the last line holds whatever is left over.
  for (std::size_t i = 0; i < encoded.size(); i += 64) pem += encoded.substr(i, 64) + "\n";
  pem += "-----END CERTIFICATE-----\n";
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(bytes, der.size(), digest, &size, EVP_sha256(), nullptr);
  // A 32-byte digest encodes to 44 base64 characters ending in one '=' of padding, plus the NUL,
  // hence 45. Only the 44 characters go into the body.
  unsigned char fingerprint[45];
  EVP_EncodeBlock(fingerprint, digest, 32);
  return {pem, R"({"sha256":"SHA256:)" + std::string(reinterpret_cast<char*>(fingerprint), 44) +
                   R"("})"};
}

const Certificate kFirst = certificate("first certificate's DER bytes");
const Certificate kSecond = certificate("second certificate's DER bytes, longer than the first");

class CertificateCacheTest : public ServiceTest {
 protected:
  fs::path file() const { return state_dir() / "receiver-cert.pem"; }
  // Counts file reads made by the shared cache. Tests compare the change across a step, not the
  // absolute value.
  std::uint64_t reads() const { return state_.certificate->reads(); }
  server::Response get() {
    auto request = make_request("GET", "/v1/receiver/certificate");
    return send(request);
  }
};

TEST_F(CertificateCacheTest, TheFileIsReadAgainOnlyAfterItChanged) {
  write_file(file(), kFirst.pem);
  ASSERT_EQ(get().body, kFirst.body);
  const fs::path elsewhere = temp_.path() / "elsewhere.pem";
  struct Case {
    std::string label;
    std::function<void()> change;
    std::optional<Certificate> now;  // none: 500
    std::uint64_t reads;             // of the file, over three requests
  };
  // Cases run in order and each one builds on the file left by the one before. Reads are counted
  // over three requests after each change, so 0 means the cached answer served all three and 3
  // means nothing was cached.
  const std::vector<Case> cases = {
      {"nothing changed", [] {}, kFirst, 0},
      {"the database and another file changed",
       [&] {
         // pair() changes the database, not the watched certificate file, so the cache must keep
         // its answer.
         pair("phone-1");
         write_file(state_dir() / "notes.txt", "not a certificate");
       },
       kFirst, 0},
      {"rewritten", [&] { write_file(file(), kSecond.pem); }, kSecond, 1},
      {"permissions changed", [&] { fs::permissions(file(), fs::perms::owner_read); }, kSecond, 1},
      {"replaced by a rename",
       [&] {
         write_file(state_dir() / "new.pem", kFirst.pem);
         fs::rename(state_dir() / "new.pem", file());
       },
       kFirst, 1},
      {"moved away", [&] { fs::rename(file(), state_dir() / "old.pem"); }, std::nullopt, 1},
      {"written again", [&] { write_file(file(), kSecond.pem); }, kSecond, 1},
      {"deleted", [&] { fs::remove(file()); }, std::nullopt, 1},
      // The watch sees the link, not what it leads to: every request reads.
      {"a symbolic link",
       [&] {
         write_file(elsewhere, kFirst.pem);
         fs::create_symlink(elsewhere, file());
       },
       kFirst, 3},
      {"the link's target rewritten", [&] { write_file(elsewhere, kSecond.pem); }, kSecond, 3},
      {"the link replaced by a file",
       [&] {
         fs::remove(file());
         write_file(file(), kFirst.pem);
       },
       kFirst, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    c.change();
    const auto before = reads();
    for (int i = 0; i < 3; ++i) {
      const auto response = get();
      // A missing file gives 500 with an empty body. The one-read counts for 'moved away' and
      // 'deleted' show that this failure is also kept until the next change.
      EXPECT_EQ(response.status, c.now ? 200u : 500u);
      EXPECT_EQ(response.body, c.now ? c.now->body : "");
    }
    EXPECT_EQ(reads() - before, c.reads);
  }
}

TEST_F(CertificateCacheTest, RequestsThatCameTogetherShareOneRead) {
  write_file(file(), kFirst.pem);
  const auto before = reads();
  std::vector<std::future<server::Response>> answers;
  for (int i = 0; i < 8; ++i) {
    // All eight answers are created and spawned before io_ runs, so every one of them is waiting
    // when the read is due.
    auto request = state_.certificate->answer();
    answers.push_back(boost::asio::co_spawn(io_, std::move(request), boost::asio::use_future));
  }
  io_.run();
  for (auto& answer : answers) EXPECT_EQ(answer.get().body, kFirst.body);
  EXPECT_EQ(reads() - before, 1u);
  // No waiter may stay queued once the shared read has answered them all.
  EXPECT_EQ(state_.certificate->waiting(), 0u);
}

TEST_F(CertificateCacheTest, EventsTakenInTheBackgroundStillRenewTheAnswer) {
  // The drain runs on a thread of its own and races the requests for the events.
  boost::asio::io_context drain_loop;
  // Without the work guard, drain_loop.run() would return as soon as nothing was queued, ending
  // the thread before the drain gets any events.
  auto busy = boost::asio::make_work_guard(drain_loop);
  state_.certificate->drain_in_background(drain_loop.get_executor());
  std::thread drain([&] { drain_loop.run(); });
  const auto before = reads();
  for (int i = 0; i < 50; ++i) {
    const auto& now = i % 2 == 0 ? kFirst : kSecond;
    write_file(file(), now.pem);
    EXPECT_EQ(get().body, now.body) << "after rewrite " << i;
  }
  // There must be exactly one read per rewrite: an event taken by the drain must still mark the
  // answer stale, and no rewrite may cause two reads.
  EXPECT_EQ(reads() - before, 50u);
  drain_loop.stop();
  drain.join();
}

TEST_F(CertificateCacheTest, AMovedStateDirectoryIsReadOnEveryRequest) {
  write_file(file(), kFirst.pem);
  ASSERT_EQ(get().body, kFirst.body);
  // The watch follows the directory to its new name; the certificate is looked for by path.
  fs::rename(state_dir(), temp_.path() / "state-old");
  fs::create_directory(state_dir());
  write_file(file(), kSecond.pem);
  const auto before = reads();
  EXPECT_EQ(get().body, kSecond.body);
  write_file(file(), kFirst.pem);
  EXPECT_EQ(get().body, kFirst.body);
  // Two requests, two reads: changes at the old path are not seen, so neither answer is cached.
  EXPECT_EQ(reads() - before, 2u);
}

TEST_F(CertificateCacheTest, AReadThatDoesNotComeInTimeIs503AndLeavesNothing) {
  // Reads that do not run, as when the blocking pool is stuck on a stalled disk.
  ::setenv("OSTREVO_TEST_TIMER_SCALE", "0.01", 1);
  boost::asio::io_context stuck;
  // A separate cache whose job line runs on stuck, a context that is not run until later, so its
  // read cannot start.
  const auto cache = std::make_shared<api::CertificateCache>(
      state_dir(), server::JobLine(stuck.get_executor(), 4));
  write_file(file(), kFirst.pem);
  auto waited = boost::asio::co_spawn(io_, cache->answer(), boost::asio::use_future);
  io_.run();
  // io_.run() returns here only because the answer stopped waiting and answered 503.
  EXPECT_EQ(waited.get().status, 503u);
  EXPECT_EQ(cache->waiting(), 0u);
  // The read that came late still serves the next request.
  stuck.run();
  auto next = boost::asio::co_spawn(io_, cache->answer(), boost::asio::use_future);
  // io_ is stopped once run() has returned, so it must be restarted before it can run again.
  io_.restart();
  io_.run();
  EXPECT_EQ(next.get().body, kFirst.body);
  EXPECT_EQ(cache->reads(), 2u);
}

}  // namespace
}  // namespace ostrevo::router_test
