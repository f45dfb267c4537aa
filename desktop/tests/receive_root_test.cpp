#include "receive_root.hpp"

#include <gtest/gtest.h>

#include "test_support.hpp"

namespace ostrevo {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

TEST(ReceiveRootFile, AcceptsExactlyOneUtf8JsonString) {
  struct Case {
    std::string text;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {R"("/home/a/Inbox")", "/home/a/Inbox"},
      {" \n\t\"/x\"\r\n ", "/x"},
      {R"("/a\"b\\c\n\u00e9\/")", "/a\"b\\c\n\xc3\xa9/"},
      {R"("")", ""},
      {R"("/x" "/y")", std::nullopt},
      {R"("/x"garbage)", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {"", std::nullopt},
      {"\"/bad\xff\"", std::nullopt},
      {"\"/x\" \xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_receive_root_file(c.text), c.root) << c.text;
  }
}

TEST(ReceiveRootFile, WritesCompactJsonWithMinimalEscapes) {
  struct Case {
    std::string path;
    std::string json;
  };
  const Case cases[] = {
      {"/home/a/Inbox", R"("/home/a/Inbox")"},
      {"/a\"b\\c", R"("/a\"b\\c")"},
      {"/t\n\t\r\b\f", R"("/t\n\t\r\b\f")"},
      {std::string("/c\x01\x1f", 4), R"("/c\u0001\u001f")"},
      {"/照片/é", "\"/照片/é\""},
  };
  for (const Case& c : cases) {
    auto json = receive_root_json(c.path);
    ASSERT_TRUE(json.has_value()) << c.path;
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(parse_receive_root_file(*json), c.path) << "round trip of " << c.json;
  }
  EXPECT_EQ(receive_root_json("/home/a/Inbox")->size(), 15u);
  EXPECT_EQ(receive_root_json("/bad\xff").error(), "path contains invalid UTF-8 characters");
}

class ResolveReceiveRoot : public ::testing::Test {
 protected:
  void SetUp() override { env_.unset("OSTREVO_RECEIVE_ROOT"); }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(ResolveReceiveRoot, TakesTheVariableVerbatimAndCreatesNothing) {
  for (const std::string value : {"", "relative/../dir", "/does/not/exist"}) {
    env_.set("OSTREVO_RECEIVE_ROOT", value);
    EXPECT_EQ(resolve_receive_root(state()).native(), value);
    EXPECT_FALSE(std::filesystem::exists(state())) << value;
  }
}

TEST_F(ResolveReceiveRoot, DefaultIsCreatedOnlyWithoutTheFile) {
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
  for (const std::string text : {"\"/x\" trailing", "7", "null", "\"\xfe\""}) {
    write_text(state() / "receive-root.json", text);
    EXPECT_EQ(resolve_receive_root(state()), state() / "received") << text;
    EXPECT_FALSE(std::filesystem::exists(state() / "received")) << text;
  }
}

}  // namespace
}  // namespace ostrevo
