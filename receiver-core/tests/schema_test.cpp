/*
 * Tests for opening the store and for its schema. A fresh database must hold exactly eight tables,
 * created in a fixed order, plus SQLite's automatic key indexes. The tests also cover one schema
 * version row, the display name row that keeps its creation time, and foreign keys being enforced.
 * They check how the state directory is created or refused, and how find_state_directory chooses
 * it from OSTREVO_STATE_DIR, XDG_STATE_HOME and HOME.
 */
#include "test_support.hpp"

#include <fstream>

namespace ostrevo::core::testing {
namespace {

// Brings CREATE statements into one canonical form so that layout does not matter: whitespace runs
// become one space, and spaces before ')' or ',', after '(' and at either end are dropped. For
// example, "t (\n  a TEXT ,\n b )" becomes "t (a TEXT, b)".
std::string squeeze(const std::string& sql) {
  std::string out;
  for (char c : sql) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      if (!out.empty() && out.back() == ' ' && (c == ')' || c == ',')) out.pop_back();
      out.push_back(c);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string tidy;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ' && i > 0 && out[i - 1] == '(') continue;
    tidy.push_back(out[i]);
  }
  return tidy;
}

TEST_F(StoreTest, FreshDatabaseHasExactlyTheEightTablesInOrder) {
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"receiver_profile",
       "CREATE TABLE receiver_profile (id INTEGER PRIMARY KEY CHECK (id = 1), display_name TEXT "
       "NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL)"},
      {"schema_meta", "CREATE TABLE schema_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL)"},
      {"pairing_sessions",
       "CREATE TABLE pairing_sessions (id TEXT PRIMARY KEY, secret_hash BLOB NOT NULL, expires_at "
       "INTEGER NOT NULL, consumed_at INTEGER)"},
      {"paired_devices",
       "CREATE TABLE paired_devices (id TEXT PRIMARY KEY, device_name TEXT NOT NULL, platform TEXT "
       "NOT NULL, device_public_key TEXT NOT NULL UNIQUE, pairing_state TEXT NOT NULL, created_at "
       "INTEGER NOT NULL, revoked_at INTEGER)"},
      {"batches",
       "CREATE TABLE batches (id TEXT PRIMARY KEY, device_id TEXT NOT NULL, source_batch_id TEXT "
       "NOT NULL, relative_directory TEXT NOT NULL, created_at INTEGER NOT NULL, "
       "UNIQUE(device_id, source_batch_id))"},
      {"batch_items",
       "CREATE TABLE batch_items (id TEXT PRIMARY KEY, batch_id TEXT NOT NULL REFERENCES "
       "batches(id), source_item_id TEXT NOT NULL, source_size INTEGER NOT NULL, source_sha256 "
       "TEXT NOT NULL, relative_path TEXT NOT NULL, received_bytes INTEGER NOT NULL DEFAULT 0, "
       "state TEXT NOT NULL DEFAULT 'PENDING', UNIQUE(batch_id, source_item_id))"},
      {"used_nonces",
       "CREATE TABLE used_nonces (device_id TEXT NOT NULL, nonce TEXT NOT NULL, used_at INTEGER "
       "NOT NULL, PRIMARY KEY(device_id, nonce))"},
      {"batch_roots",
       "CREATE TABLE batch_roots (batch_id TEXT PRIMARY KEY REFERENCES batches(id), receive_root "
       "TEXT NOT NULL)"},
  };
  // Rowid order follows creation order, which is what makes the table order checkable.
  const auto rows = query(store_, "SELECT type, name, sql FROM sqlite_master ORDER BY rowid");
  std::vector<std::pair<std::string, std::string>> tables;
  for (const Row& row : rows) {
    // The only other objects allowed are SQLite's own indexes for the key constraints.
    if (*row[0] == "index") {
      EXPECT_TRUE(row[1]->starts_with("sqlite_autoindex_")) << *row[1];
      EXPECT_FALSE(row[2].has_value());
      continue;
    }
    EXPECT_EQ(*row[0], "table");
    tables.emplace_back(*row[1], squeeze(*row[2]));
  }
  EXPECT_EQ(tables, expected);
}

TEST_F(StoreTest, OpeningAgainKeepsOneVersionRowAndTheData) {
  value_of(store_.set_display_name("kept", 1));
  // Opening the same directory again reuses its managed.sqlite, keeps a single schema_version row
  // of "1", and keeps the stored name.
  auto again = value_of(ReceiverStore::open(dir_.path() / "state"));
  EXPECT_EQ(again.database_path(), dir_.path() / "state" / "managed.sqlite");
  EXPECT_EQ(query(again, "SELECT key, value FROM schema_meta"),
            (std::vector<Row>{{"schema_version", "1"}}));
  EXPECT_EQ(value_of(again.display_name()), "kept");
}

TEST_F(StoreTest, DisplayNameKeepsCreationTime) {
  EXPECT_EQ(value_of(store_.display_name()), std::nullopt);
  value_of(store_.set_display_name("A", 10));
  value_of(store_.set_display_name("B", 20));
  EXPECT_EQ(value_of(store_.display_name()), "B");
  // There is one profile row with id 1: the second set changes the name and updated_at, while
  // created_at keeps 10.
  EXPECT_EQ(query(store_, "SELECT id, display_name, created_at, updated_at FROM receiver_profile"),
            (std::vector<Row>{{"1", "B", "10", "20"}}));
}

TEST_F(StoreTest, DisplayNameStoredAsNonTextIsAWrongValueType) {
  // A BLOB name fails the read with the column and storage class, instead of being converted to
  // text.
  ASSERT_EQ(exec(store_, "INSERT INTO receiver_profile VALUES (1, x'00', 1, 1)"), "");
  auto name = store_.display_name();
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().kind, StoreError::Kind::wrong_value_type);
  EXPECT_EQ(name.error().column, 0);
  EXPECT_EQ(name.error().storage_class, SQLITE_BLOB);
}

TEST_F(StoreTest, ForeignKeysHoldOnEveryConnection) {
  // A missing batch is rejected even by INSERT OR IGNORE, so the conflict clause does not turn the
  // foreign key failure into a silent skip.
  for (const char* sql : {
           "INSERT INTO batch_items(id, batch_id, source_item_id, source_size, source_sha256, "
           "relative_path) VALUES ('i', 'nope', 's', 1, 'h', 'p')",
           "INSERT OR IGNORE INTO batch_items(id, batch_id, source_item_id, source_size, "
           "source_sha256, relative_path) VALUES ('i', 'nope', 's', 1, 'h', 'p')",
           "INSERT INTO batch_roots VALUES ('nope', '/r')",
           "INSERT OR IGNORE INTO batch_roots VALUES ('nope', '/r')",
       }) {
    EXPECT_EQ(exec(store_, sql), "FOREIGN KEY constraint failed") << sql;
  }
  EXPECT_TRUE(query(store_, "SELECT * FROM batch_items").empty());
  EXPECT_TRUE(query(store_, "SELECT * FROM batch_roots").empty());
}

// When the parent path is a regular file, opening fails with ENOTDIR, its text carries the OS
// error number, and nothing is created.
TEST(StoreOpen, ParentIsARegularFile) {
  TempDir dir;
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  auto store = ReceiverStore::open(file / "state");
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::state_directory_not_created);
  EXPECT_EQ(store.error().os_error, std::error_code(ENOTDIR, std::system_category()));
  EXPECT_EQ(store.error().text(), "Not a directory (os error 20)");
  EXPECT_FALSE(std::filesystem::exists(file / "state"));
}

TEST(StoreOpen, PathNamingAFileFails) {
  TempDir dir;
  const auto file = dir.path() / "file";
  std::ofstream(file) << "x";
  // A state path that names an existing file fails with the "file exists" error.
  auto store = ReceiverStore::open(file);
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::state_directory_not_created);
  EXPECT_EQ(store.error().text(), "File exists (os error 17)");
}

// Missing parents are created; reopening through a symlinked directory reaches the same database,
// which already holds its one version row.
TEST(StoreOpen, CreatesMissingParentsAndFollowsSymlinks) {
  TempDir dir;
  auto nested = value_of(ReceiverStore::open(dir.path() / "a" / "b" / "c"));
  EXPECT_TRUE(std::filesystem::is_regular_file(nested.database_path()));
  std::filesystem::create_directory_symlink(dir.path() / "a", dir.path() / "link");
  auto linked = value_of(ReceiverStore::open(dir.path() / "link" / "b" / "c"));
  EXPECT_EQ(query(linked, "SELECT count(*) FROM schema_meta"), (std::vector<Row>{{"1"}}));
}

TEST(StoreOpen, NotADatabaseIsASqliteError) {
  TempDir dir;
  // 4096 bytes of 'x' in the database file make the open fail as SQLITE_NOTADB rather than being
  // replaced.
  std::ofstream(dir.path() / "managed.sqlite") << std::string(4096, 'x');
  auto store = ReceiverStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::sqlite);
  EXPECT_EQ(store.error().code, SQLITE_NOTADB);
  EXPECT_EQ(store.error().text(), "file is not a database");
}

TEST(StoreOpen, EmptyStateDirectoryIsTheWorkingDirectory) {
  TempDir dir;
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  // An empty path means the working directory, so the database path stays relative. The old
  // directory is restored before any assertion, so a failure cannot leave later tests in the
  // temporary directory.
  auto store = ReceiverStore::open("");
  std::filesystem::current_path(old);
  ASSERT_TRUE(store) << store.error().text();
  EXPECT_EQ(store->database_path(), "managed.sqlite");
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "managed.sqlite"));
}

// A nullopt variable is absent from the environment, and a nullopt expectation means no directory
// can be found.
struct StateDirCase {
  const char* name;
  std::optional<std::string> state_dir;
  std::optional<std::string> xdg;
  std::optional<std::string> home;
  std::optional<std::string> expected;
};

TEST(StateDirectory, RuleTable) {
  // OSTREVO_STATE_DIR wins exactly as given, even when empty or relative; otherwise "ostrevo" is
  // appended to XDG_STATE_HOME; otherwise ".local/state/ostrevo" is appended to HOME. A trailing
  // slash is not doubled, an empty base leaves a relative path, and bytes that are not UTF-8 pass
  // through unchanged.
  const StateDirCase cases[] = {
      {"explicit", "/s/dir", "/x", "/h", "/s/dir"},
      {"explicit relative", "rel/dir", std::nullopt, "/h", "rel/dir"},
      {"explicit empty", "", "/x", "/h", ""},
      {"xdg", std::nullopt, "/x", "/h", "/x/ostrevo"},
      {"xdg trailing slash", std::nullopt, "/x/", "/h", "/x/ostrevo"},
      {"xdg empty", std::nullopt, "", "/h", "ostrevo"},
      {"home", std::nullopt, std::nullopt, "/home/u", "/home/u/.local/state/ostrevo"},
      {"home trailing slash", std::nullopt, std::nullopt, "/home/u/",
       "/home/u/.local/state/ostrevo"},
      {"home empty", std::nullopt, std::nullopt, "", ".local/state/ostrevo"},
      {"home not utf-8", std::nullopt, std::nullopt, "/h\xff", "/h\xff/.local/state/ostrevo"},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnv state("OSTREVO_STATE_DIR", c.state_dir);
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    const auto found = find_state_directory();
    if (c.expected) {
      ASSERT_TRUE(found.has_value()) << c.name;
      EXPECT_EQ(found->native(), *c.expected) << c.name;
    } else {
      EXPECT_FALSE(found.has_value()) << c.name;
    }
  }
}

}  // namespace
}  // namespace ostrevo::core::testing
