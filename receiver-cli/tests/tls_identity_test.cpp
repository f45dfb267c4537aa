// Making and loading the TLS identity.
#include "app/tls_identity.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace ostrevo::server {
namespace {

namespace fs = std::filesystem;

class TlsIdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ostrevo-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  static void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  fs::path dir_;
};

TEST_F(TlsIdentityTest, MadeOnceThenReused) {
  ASSERT_TRUE(ensure_identity(dir_));
  struct stat key_info {};
  ASSERT_EQ(::stat((dir_ / kKeyFile).c_str(), &key_info), 0);
  EXPECT_EQ(key_info.st_mode & 0077, 0u);
  const std::string key = read(dir_ / kKeyFile);
  const std::string certificate = read(dir_ / kCertificateFile);
  EXPECT_TRUE(key.starts_with("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_TRUE(certificate.starts_with("-----BEGIN CERTIFICATE-----\n"));

  ASSERT_TRUE(ensure_identity(dir_));
  EXPECT_EQ(read(dir_ / kKeyFile), key);
  EXPECT_EQ(read(dir_ / kCertificateFile), certificate);

  auto context = load_tls_context(dir_ / kCertificateFile, dir_ / kKeyFile);
  ASSERT_TRUE(context) << context.error();
  SSL_CTX* native = context->native_handle();
  EXPECT_EQ(SSL_CTX_get_min_proto_version(native), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(native), TLS1_3_VERSION);
  EXPECT_EQ(SSL_CTX_get_verify_mode(native), SSL_VERIFY_NONE);
}

TEST_F(TlsIdentityTest, DanglingKeyLinkIsNeverWrittenThrough) {
  // A dangling link counts as missing, so the identity is made; the exclusive creation of
  // the key then fails instead of writing through the link, and no certificate is written.
  fs::create_symlink(dir_ / "elsewhere", dir_ / kKeyFile);
  const auto made = ensure_identity(dir_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), "File exists (os error 17)");
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));
  EXPECT_FALSE(fs::exists(dir_ / kCertificateFile));
}

TEST_F(TlsIdentityTest, LoadFailures) {
  const auto identity = generate_identity();
  ASSERT_TRUE(identity) << identity.error();
  const auto other = generate_identity();
  ASSERT_TRUE(other) << other.error();
  const std::string unsupported = "private key format not supported";
  struct Case {
    std::string name;
    std::string certificate;
    std::string key;
    std::optional<std::string> error;  // nullopt: loads
  };
  const std::vector<Case> cases = {
      {"matching", identity->certificate_pem, identity->key_pem, std::nullopt},
      {"key block among other blocks", identity->certificate_pem,
       "junk\n" + identity->certificate_pem + identity->key_pem, std::nullopt},
      {"malformed key block skipped", identity->certificate_pem,
       "-----BEGIN PRIVATE KEY-----\n@@@@\n-----END PRIVATE KEY-----\n" + identity->key_pem,
       std::nullopt},
      {"two keys", identity->certificate_pem, identity->key_pem + other->key_pem, unsupported},
      {"no key", identity->certificate_pem, identity->certificate_pem, unsupported},
      {"empty key file", identity->certificate_pem, "", unsupported},
      {"unterminated key", identity->certificate_pem,
       identity->key_pem.substr(0, identity->key_pem.size() - 27), unsupported},
      {"key of another certificate", other->certificate_pem, identity->key_pem,
       "key values mismatch"},
  };
  for (const auto& c : cases) {
    write(dir_ / "cert.pem", c.certificate);
    write(dir_ / "key.pem", c.key);
    const auto context = load_tls_context(dir_ / "cert.pem", dir_ / "key.pem");
    if (c.error) {
      ASSERT_FALSE(context) << c.name;
      EXPECT_EQ(context.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(context) << c.name << ": " << context.error();
    }
  }
}

TEST_F(TlsIdentityTest, MalformedCertificateBlockFails) {
  const auto identity = generate_identity();
  ASSERT_TRUE(identity);
  write(dir_ / "cert.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
  write(dir_ / "key.pem", identity->key_pem);
  EXPECT_FALSE(load_tls_context(dir_ / "cert.pem", dir_ / "key.pem"));
}

TEST_F(TlsIdentityTest, UnreadableFileNamesThePath) {
  const auto context = load_tls_context(dir_ / "missing.pem", dir_ / "key.pem");
  ASSERT_FALSE(context);
  EXPECT_EQ(context.error(), "failed to read from file `" + (dir_ / "missing.pem").string() +
                                 "`: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrevo::server
