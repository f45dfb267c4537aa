// The helpers both programs share: UTF-8 text from raw bytes, folders and whole files, the
// receive-directory setting, JSON writing and the state texts.
#include "ostrevo/core/clock.hpp"
#include "ostrevo/core/errors.hpp"
#include "ostrevo/core/files.hpp"
#include "ostrevo/core/json.hpp"
#include "ostrevo/core/receive_root_setting.hpp"
#include "ostrevo/core/states.hpp"
#include "ostrevo/core/utf8.hpp"
#include "test_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <limits>

namespace ostrevo::core::testing {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes; a file that cannot be opened gives an empty string.
std::string text_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Utf8, EachInvalidSequenceBecomesOneReplacement) {
  // An input counts as valid exactly when its expected output equals it. A bad lead or stray byte
  // yields one replacement per byte, while a character that is merely cut short yields a single
  // replacement.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain /path", "plain /path"},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate is not text
      {"\xF0\x9F\x93\xB7", "\xF0\x9F\x93\xB7"},
      {"\xC3", "\xEF\xBF\xBD"},
      // A character cut short is one fault, whatever the number of bytes it kept.
      {"\xE2\x82"
       "x",
       "\xEF\xBF\xBD"
       "x"},
      {"\xF0\x9F\x93/", "\xEF\xBF\xBD/"},
      {"\xF0\x9F\x93\xF0\x9F\x93\xB7", "\xEF\xBF\xBD\xF0\x9F\x93\xB7"},
      {"\xE0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last character
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(replace_invalid_utf8(in), out) << in;
    EXPECT_EQ(is_valid_utf8(in), in == out) << in;
    // All three functions must agree on the same table; path_text receives the bytes wrapped in a
    // filesystem path.
    EXPECT_EQ(path_text(fs::path(in)), out) << in;
  }
}

TEST(MakeDirectories, CreatesParentsAndReportsMkdirsOwnError) {
  TempDir dir;
  EXPECT_TRUE(make_directories(dir.path() / "a/b/c"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a/b/c"));
  EXPECT_TRUE(make_directories(dir.path() / "a/b/c"));  // already there
  fs::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  // A symlinked directory in the middle of the path is followed, and an empty path counts as
  // success.
  EXPECT_TRUE(make_directories(dir.path() / "link/b/d"));
  EXPECT_TRUE(make_directories(""));

  std::ofstream(dir.path() / "file") << "x";
  // A file at the target gives EEXIST, and a file partway along the path gives ENOTDIR.
  // os_error_text formats the error as the message followed by the number.
  EXPECT_EQ(make_directories(dir.path() / "file").error(),
            std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(make_directories(dir.path() / "file/below/more").error(),
            std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(os_error_text(make_directories(dir.path() / "file").error()),
            "File exists (os error 17)");
}

TEST(WholeFiles, WriteReadAndTheirErrors) {
  TempDir dir;
  const fs::path path = dir.path() / "f";
  // 40000 bytes plus a NUL and 0xff show that writing is binary-safe and handles more than a small
  // buffer.
  const std::string bytes = std::string(40000, 'x') + std::string("\0\xff", 2);
  ASSERT_TRUE(write_file(path, bytes));
  EXPECT_EQ(read_file(path).value(), bytes);
  ASSERT_TRUE(write_file(path, "short"));  // replace truncates
  EXPECT_EQ(read_file(path).value(), "short");

  // An exclusive create of an existing file fails with EEXIST and leaves the old content in place.
  EXPECT_EQ(write_file(path, "new", FileCreation::exclusive).error(),
            std::error_code(EEXIST, std::system_category()));
  EXPECT_EQ(read_file(path).value(), "short");
  // An exclusive create never writes through a dangling link.
  fs::create_symlink(dir.path() / "target", dir.path() / "dangling");
  EXPECT_FALSE(write_file(dir.path() / "dangling", "x", FileCreation::exclusive));
  EXPECT_FALSE(fs::exists(dir.path() / "target"));

  ASSERT_TRUE(write_file(dir.path() / "key", "k", FileCreation::exclusive, 0600));
  struct stat info {};
  ASSERT_EQ(::stat((dir.path() / "key").c_str(), &info), 0);
  // Mode 0600 leaves no group or other permission bits.
  EXPECT_EQ(info.st_mode & 0077, 0u);

  EXPECT_EQ(read_file(dir.path() / "missing").error(),
            std::error_code(ENOENT, std::system_category()));
  EXPECT_EQ(read_file(dir.path()).error(), std::error_code(EISDIR, std::system_category()));
}

TEST(UniqueFd, ClosesOnceAndHandsOver) {
  TempDir dir;
  UniqueFd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  const int raw = fd.get();
  UniqueFd moved(std::move(fd));
  // A moved-from UniqueFd is empty. close empties the holder, and a second close on the empty
  // holder reports EBADF.
  EXPECT_FALSE(fd);
  EXPECT_EQ(moved.get(), raw);
  EXPECT_TRUE(moved.close());
  EXPECT_FALSE(moved);
  // fcntl failing on the raw number shows the descriptor really was closed.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);  // closed, not leaked
  EXPECT_EQ(moved.close().error(), std::error_code(EBADF, std::system_category()));
}

TEST(Clock, SecondsSinceTheEpoch) {
  const auto now = unix_time_now();
  ASSERT_TRUE(now);
  // 2023-01-01: a clock that reads earlier than this is not plausible on a build machine.
  EXPECT_GT(*now, 1672531200);
}

TEST(ReceiveRootSetting, AcceptsExactlyOneUtf8JsonString) {
  struct Case {
    std::string text;
    std::optional<std::string> root;
  };
  const Case cases[] = {
      {R"("/home/a/Inbox")", "/home/a/Inbox"},
      {" \n\t\"/x\"\r\n ", "/x"},
      {R"("/a\"b\\c\n\u00e9\/")", "/a\"b\\c\n\xc3\xa9/"},
      {R"("")", ""},
      {R"("/p\u0000x")", std::string("/p\0x", 4)},
      {R"("/x" "/y")", std::nullopt},
      {R"("/x"garbage)", std::nullopt},
      {"42", std::nullopt},
      {"null", std::nullopt},
      {R"(["/x"])", std::nullopt},
      {"", std::nullopt},
      {"\"/bad\xff\"", std::nullopt},
      {"\"/sur\xed\xa0\x80\"", std::nullopt},
      {R"("\ud800")", std::nullopt},
      {"\"/x\" \xff", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_receive_root_setting(c.text), c.root) << c.text;
  }
}

TEST(ReceiveRootSetting, WritesCompactJsonWithMinimalEscapes) {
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
    const auto json = format_receive_root_setting(c.path);
    ASSERT_TRUE(json.has_value()) << c.path;
    EXPECT_EQ(*json, c.json);
    EXPECT_EQ(parse_receive_root_setting(*json), c.path) << "round trip of " << c.json;
  }
  EXPECT_EQ(format_receive_root_setting("/bad\xff"), std::nullopt);
}

// A second store replaces the first. No receive-root.json.new is left behind, and a missing
// directory reports ENOENT.
TEST(ReceiveRootSetting, StoredWholeThroughARename) {
  TempDir dir;
  ASSERT_TRUE(store_receive_root_setting(dir.path(), "\"/one\""));
  ASSERT_TRUE(store_receive_root_setting(dir.path(), "\"/two\""));
  EXPECT_EQ(text_of(dir.path() / "receive-root.json"), "\"/two\"");
  EXPECT_FALSE(fs::exists(dir.path() / "receive-root.json.new"));
  EXPECT_EQ(store_receive_root_setting(dir.path() / "missing", "\"/x\"").error(),
            std::error_code(ENOENT, std::system_category()));
}

class ChooseReceiveRoot : public ::testing::Test {
 protected:
  fs::path state() const { return dir_.path() / "state"; }
  // Writes raw setting text, valid or not, where choose_receive_root looks for it.
  void store(std::string_view text) {
    fs::create_directories(state());
    std::ofstream(state() / "receive-root.json", std::ios::binary) << text;
  }
  TempDir dir_;
};

// The variable's value is used verbatim, even when empty or relative. The stored setting is
// ignored, and the default directory is neither made nor reported.
TEST_F(ChooseReceiveRoot, TheVariableWinsAsGivenAndCreatesNothing) {
  store("\"/stored\"");
  for (const std::string value : {"", "relative/../dir", "/does/not/exist"}) {
    const auto choice = choose_receive_root(state(), value);
    EXPECT_EQ(choice.path.native(), value);
    EXPECT_FALSE(choice.default_not_created);
  }
  EXPECT_FALSE(fs::exists(state() / "received"));
}

TEST_F(ChooseReceiveRoot, TheStoredSettingIsTakenWithoutChecks) {
  store(R"("/stored/\u00e9\tx")");
  // The stored path is returned without checking that it exists.
  EXPECT_EQ(choose_receive_root(state(), std::nullopt).path, "/stored/\xc3\xa9\tx");
  EXPECT_FALSE(fs::exists(state() / "received"));
}

// An unusable setting falls back to state/received without creating it.
TEST_F(ChooseReceiveRoot, AnUnusableSettingFallsBackWithoutCreating) {
  for (const std::string text : {"\"/x\" trailing", "7", "null", "\"\xfe\"", ""}) {
    store(text);
    const auto choice = choose_receive_root(state(), std::nullopt);
    EXPECT_EQ(choice.path, state() / "received") << text;
    EXPECT_FALSE(fs::exists(state() / "received")) << text;
  }
}

// Only with no setting file at all is the default directory created.
TEST_F(ChooseReceiveRoot, TheDefaultIsCreatedOnlyWithoutASetting) {
  const auto choice = choose_receive_root(state(), std::nullopt);
  EXPECT_EQ(choice.path, state() / "received");
  EXPECT_FALSE(choice.default_not_created);
  EXPECT_TRUE(fs::is_directory(state() / "received"));
}

// A file in the way of the default is reported as EEXIST through default_not_created.
TEST_F(ChooseReceiveRoot, TheDefaultsCreationErrorIsKept) {
  fs::create_directories(state());
  std::ofstream(state() / "received") << "x";
  EXPECT_EQ(choose_receive_root(state(), std::nullopt).default_not_created,
            std::error_code(EEXIST, std::system_category()));
}

struct Inner {
  std::string text;
  bool flag = false;
};
// The description lists the members that to_json walks, in the order it writes them.
BOOST_DESCRIBE_STRUCT(Inner, (), (text, flag))

struct Outer {
  std::int64_t low = 0;
  std::uint64_t high = 0;
  std::uint16_t port = 0;
  std::optional<std::string> absent;
  std::optional<std::string> present;
  ItemState item = ItemState::pending;
  DeviceState device = DeviceState::active;
  std::vector<Inner> inner;
};
BOOST_DESCRIBE_STRUCT(Outer, (), (low, high, port, absent, present, item, device, inner))

TEST(Json, WritesDescribedRecordsCompactlyInDeclarationOrder) {
  // Extreme integers are written in full and an empty optional as null. A byte that is not UTF-8
  // becomes U+FFFD while 0x7f is left raw, enums are written as their state texts, and vectors of
  // records become arrays.
  const Outer outer{std::numeric_limits<std::int64_t>::min(),
                    std::numeric_limits<std::uint64_t>::max(),
                    43821,
                    std::nullopt,
                    "p\xff/\x7f",
                    ItemState::received,
                    DeviceState::revoked,
                    {{"a\"\\\b\f\n\r\t\x01", true}, {"名字", false}}};
  EXPECT_EQ(to_json(outer),
            R"({"low":-9223372036854775808,"high":18446744073709551615,"port":43821,)"
            R"("absent":null,"present":"p)"
            "\xEF\xBF\xBD/\x7f"
            R"(","item":"RECEIVED","device":"REVOKED","inner":[{"text":"a\"\\\b\f\n\r\t\u0001",)"
            R"("flag":true},{"text":"名字","flag":false}]})");
  // An empty vector is written as "[]", and a string_view as a quoted string.
  EXPECT_EQ(to_json(std::vector<Inner>{}), "[]");
  EXPECT_EQ(to_json(std::string_view("x")), R"("x")");
}

TEST(States, TextsRoundTripAndNothingElseParses) {
  for (const ItemState state :
       {ItemState::pending, ItemState::receiving, ItemState::received, ItemState::published}) {
    EXPECT_EQ(state_from_text<ItemState>(to_text(state)), state);
  }
  for (const DeviceState state : {DeviceState::active, DeviceState::revoked}) {
    EXPECT_EQ(state_from_text<DeviceState>(to_text(state)), state);
  }
  EXPECT_EQ(to_text(ItemState::pending), "PENDING");
  EXPECT_EQ(to_text(ItemState::receiving), "RECEIVING");
  EXPECT_EQ(to_text(ItemState::received), "RECEIVED");
  EXPECT_EQ(to_text(ItemState::published), "PUBLISHED");
  EXPECT_EQ(to_text(DeviceState::active), "ACTIVE");
  EXPECT_EQ(to_text(DeviceState::revoked), "REVOKED");
  // Parsing is exact and case-sensitive: lower case, trailing space, or another enum's text all
  // give nullopt.
  for (const std::string_view text : {"", "pending", "PUBLISHED ", "ACTIVE"}) {
    EXPECT_EQ(state_from_text<ItemState>(text), std::nullopt) << text;
  }
  EXPECT_EQ(state_from_text<DeviceState>("PENDING"), std::nullopt);
}

}  // namespace
}  // namespace ostrevo::core::testing
