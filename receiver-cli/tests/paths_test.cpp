/*
 * Checks the two path builders used for uploads. partial_path maps ids such as letters, digits,
 * '-' and '_' of up to 128 bytes to root/.ostrevo/partial/<id>.part. It refuses with 400 ids with
 * a point, slash, space, plus, NUL or other tested bytes, and any symbolic link on the way. A
 * state folder that is a plain file is not an error. safe_relative maps a relative path under the
 * root: bad segments, the .ostrevo segment, some characters and links on the way give 400, and a
 * regular file where a directory is needed gives 500.
 */
#include "api/paths.hpp"
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace ostrevo::test {
namespace {

TEST(PartialPath, ItemIdRule) {
  // The root does not exist, so the id rule is checked without it, and missing folders are not an
  // error.
  const fs::path root = "/nonexistent-root";
  for (const auto& id :
       std::vector<std::string>{"a", "IMG_0001-x", std::string(128, 'Z'), "0-_9"}) {
    const auto path = api::partial_path(root, id);
    ASSERT_TRUE(path.has_value()) << id;
    EXPECT_EQ(*path, root / ".ostrevo" / "partial" / (id + ".part"));
  }
  for (const auto& id : std::vector<std::string>{
           std::string(), std::string(129, 'a'), std::string("a.b"), std::string("a/b"),
           std::string("a b"), std::string("a+b"), std::string("\xc3\xa9"), std::string("a\0b", 3),
           std::string("..")}) {
    const auto path = api::partial_path(root, id);
    ASSERT_FALSE(path.has_value()) << id;
    EXPECT_EQ(path.error(), 400u) << id;
  }
}

TEST(PartialPath, SymbolicLinksOnTheWayAreRefused) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& root, const fs::path& elsewhere);
  };
  const Case cases[] = {
      {"state folder",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directory_symlink(elsewhere, root / ".ostrevo");
       }},
      {"partial folder",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directory(root / ".ostrevo");
         fs::create_directory_symlink(elsewhere, root / ".ostrevo/partial");
       }},
      {"partial file, dangling",
       [](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root / ".ostrevo/partial");
         // Even a dangling link at the file's own place is refused, though it leads nowhere.
         fs::create_symlink(elsewhere / "missing", root / ".ostrevo/partial/x.part");
       }},
  };
  for (const auto& c : cases) {
    TempDir temp;
    fs::create_directory(temp.path() / "root");
    fs::create_directory(temp.path() / "elsewhere");
    c.arrange(temp.path() / "root", temp.path() / "elsewhere");
    const auto path = api::partial_path(temp.path() / "root", "x");
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_EQ(path.error(), 400u) << c.name;
  }
}

TEST(PartialPath, UninspectableStateFolderIsIgnored) {
  TempDir temp;
  // A regular file stands where the state folder goes, so nothing below it can be a link, and the
  // path is still returned.
  write_file(temp.path() / ".ostrevo", "a file, so nothing below it can be inspected");
  EXPECT_TRUE(api::partial_path(temp.path(), "x").has_value());
}

TEST(SafeRelative, SegmentAndCharacterRules) {
  TempDir temp;
  // Only the exact segment .ostrevo is reserved, so a different case or a longer name passes, as
  // do dots inside names and a segment of three dots.
  for (const auto& relative : std::vector<std::string>{
           "DCIM/2024/IMG_0001.JPG", ".Ostrevo/x", ".ostrevo2/y", "a..b/c.", "...",
           "\xe7\x85\xa7\xe7\x89\x87 2024/\xe5\x81\x87\xe6\x9c\x9f \xe5\x9b\xbe.jpg"}) {
    const auto path = api::safe_relative(temp.path(), relative);
    ASSERT_TRUE(path.has_value()) << relative;
    EXPECT_EQ(*path, temp.path() / relative) << relative;
  }
  // Refused are empty and absolute paths, empty segments, a trailing slash, '.' or '..' segments,
  // .ostrevo at any depth, ':', '\\' and NUL.
  for (const auto& relative : std::vector<std::string>{
           std::string(), std::string("/abs"), std::string("a//b"), std::string("a/"),
           std::string("./a"), std::string("a/./b"), std::string("a/../b"), std::string(".."),
           std::string("."), std::string(".ostrevo"), std::string(".ostrevo/partial/x.part"),
           std::string("x/.ostrevo/y"), std::string("a:b"), std::string("a\\b"),
           std::string("a\0b", 3), std::string("/"), std::string("a/..")}) {
    const auto path = api::safe_relative(temp.path(), relative);
    ASSERT_FALSE(path.has_value()) << relative;
    EXPECT_EQ(path.error(), 400u) << relative;
  }
}

TEST(SafeRelative, ExistingOrdinaryEntriesPass) {
  TempDir temp;
  fs::create_directories(temp.path() / "DCIM/2024");
  write_file(temp.path() / "DCIM/2024/IMG_0001.JPG", "x");
  const auto path = api::safe_relative(temp.path(), "DCIM/2024/IMG_0001.JPG");
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, temp.path() / "DCIM/2024/IMG_0001.JPG");
}

TEST(SafeRelative, WhatStandsOnTheWay) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& root);
    unsigned status;
  };
  const Case cases[] = {
      {"link to a directory",
       [](const fs::path& root) {
         // Each link leads outside root, to its parent, or to nothing. Every such link gives 400
         // wherever it stands on the path.
         fs::create_directory_symlink(root.parent_path(), root / "DCIM");
       },
       400},
      {"dangling link",
       [](const fs::path& root) { fs::create_symlink(root / "nowhere", root / "DCIM"); }, 400},
      {"link deeper down",
       [](const fs::path& root) {
         fs::create_directories(root / "DCIM");
         fs::create_directory_symlink(root.parent_path(), root / "DCIM/2024");
       },
       400},
      {"link as the target",
       [](const fs::path& root) {
         fs::create_directories(root / "DCIM/2024");
         fs::create_symlink(root / "elsewhere.jpg", root / "DCIM/2024/IMG.JPG");
       },
       400},
      {"regular file in the way",
       [](const fs::path& root) { write_file(root / "DCIM", "not a directory"); }, 500},
  };
  for (const auto& c : cases) {
    TempDir temp;
    const auto root = temp.path() / "root";
    fs::create_directory(root);
    c.arrange(root);
    // Only the regular file in place of DCIM gives 500; every link case gives 400.
    const auto path = api::safe_relative(root, "DCIM/2024/IMG.JPG");
    ASSERT_FALSE(path.has_value()) << c.name;
    EXPECT_EQ(path.error(), c.status) << c.name;
  }
}

}  // namespace
}  // namespace ostrevo::test
