/*
 * Tests how the receive root keeps every access beneath it. ReceiveRoot::open gives a handle on a
 * directory, Folder::open walks a relative path under that root and can create the folders, and
 * open_regular opens a single name under a folder descriptor. The Beneath fixture builds a fresh
 * root beside an outside folder and an outside file. Every case ends by checking that those two
 * are unchanged, so any escape through a link shows up. Results are compared by device and inode
 * rather than by path, so a test can tell which object a descriptor really holds after names are
 * swapped.
 */
#include "api/receive_root.hpp"
#include "upload_fixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace ostrevo::test {
namespace {

// A receive root and, beside it, a folder and a file that nothing may ever touch.
class Beneath : public ::testing::Test {
 protected:
  // Builds the three siblings under a fresh temporary directory. The outside folder starts empty
  // and the outside file holds kOutside, which is exactly what expect_outside_untouched checks
  // for.
  Beneath() {
    fs::create_directory(root_dir());
    fs::create_directory(outside_dir());
    write_file(outside_file(), kOutside);
  }

  fs::path root_dir() const { return temp_.path() / "root"; }
  fs::path outside_dir() const { return temp_.path() / "outside"; }
  fs::path outside_file() const { return temp_.path() / "outside.bin"; }

  // Opens the root again on each call, so a case sees the directory as it was just arranged. A
  // failure throws, because no test here can go on without a root.
  api::ReceiveRoot open_root() const {
    auto root = api::ReceiveRoot::open(root_dir());
    if (!root) throw std::runtime_error("root: " + root.error().message());
    return std::move(*root);
  }

  // Both checks stream the case name, so a failure inside a loop says which case touched the
  // outside.
  void expect_outside_untouched(const std::string& name) const {
    EXPECT_TRUE(fs::is_empty(outside_dir())) << name;
    EXPECT_EQ(read_file(outside_file()), kOutside) << name;
  }

  static constexpr std::string_view kOutside = "bytes that live outside the receive root";
  TempDir temp_;
};

// Identity of a file object apart from any name: an equal dev and ino mean the same object, even
// after a rename.
struct Inode {
  dev_t dev;
  ino_t ino;
  bool operator==(const Inode&) const = default;
};

// fstat reports what the descriptor holds now, whatever name it was opened through.
Inode inode_of_fd(int fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) throw std::runtime_error("fstat");
  return {info.st_dev, info.st_ino};
}

// lstat rather than stat, so a link at the path reports its own inode, not its target's.
Inode inode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) throw std::runtime_error("lstat " + path.string());
  return {info.st_dev, info.st_ino};
}

// A Unix socket bound at `path` (a name that no open can use), closed with the object.
class BoundSocket {
 public:
  explicit BoundSocket(const fs::path& path)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto text = path.string();
    // Refuses a failed socket call, and a path that leaves no room in sun_path for the terminating
    // null that the memcpy below copies as size()+1 bytes.
    if (!fd_ || text.size() >= sizeof address.sun_path) throw std::runtime_error("socket");
    std::memcpy(address.sun_path, text.c_str(), text.size() + 1);
    if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("bind");
    }
  }

 private:
  core::UniqueFd fd_;
};

TEST_F(Beneath, FolderWalkMeetsWhatStandsOnTheWay) {
  // An empty failure means the walk must succeed; otherwise it names the Unreachable kind the walk
  // must report.
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& root, const fs::path& outside);
    bool create;
    std::optional<api::Unreachable> failure;
  };
  const Case cases[] = {
      {"nothing yet, made", [](const fs::path&, const fs::path&) {}, true, std::nullopt},
      {"nothing yet, not made", [](const fs::path&, const fs::path&) {}, false,
       api::Unreachable::missing},
      {"ordinary folders",
       [](const fs::path& root, const fs::path&) { fs::create_directories(root / "DCIM/sub"); },
       false, std::nullopt},
      {"link at the first folder",
       [](const fs::path& root, const fs::path& outside) {
         // A link in place of the first component must be refused, even though it points at a real
         // directory.
         fs::create_directory_symlink(outside, root / "DCIM");
       },
       true, api::Unreachable::refused},
      {"link at the last folder",
       [](const fs::path& root, const fs::path& outside) {
         fs::create_directory(root / "DCIM");
         fs::create_directory_symlink(outside, root / "DCIM/sub");
       },
       true, api::Unreachable::refused},
      {"dangling link, which a make would follow",
       [](const fs::path& root, const fs::path& outside) {
         // The link's target does not exist yet. Creating through the link would make a folder
         // outside, which expect_outside_untouched would catch.
         fs::create_symlink(outside / "made", root / "DCIM");
       },
       true, api::Unreachable::refused},
      {"regular file in the way",
       [](const fs::path& root, const fs::path&) { write_file(root / "DCIM", "x"); }, true,
       api::Unreachable::failed},
      {"named pipe in the way",
       [](const fs::path& root, const fs::path&) {
         // A pipe at a component, like a regular file, is expected to fail as failed rather than
         // refused.
         ASSERT_EQ(::mkfifo((root / "DCIM").c_str(), 0666), 0);
       },
       true, api::Unreachable::failed},
  };
  for (const auto& c : cases) {
    // remove_all deletes links without following them, so clearing the previous case never reaches
    // into the outside folder.
    fs::remove_all(root_dir());
    fs::create_directory(root_dir());
    c.arrange(root_dir(), outside_dir());
    const auto root = open_root();
    const auto folder = api::Folder::open(root, "DCIM/sub", c.create);
    if (c.failure) {
      ASSERT_FALSE(folder.has_value()) << c.name;
      EXPECT_EQ(folder.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(folder.has_value()) << c.name;
      // Matching inodes prove the descriptor holds the directory at that very path, not just some
      // directory.
      EXPECT_EQ(inode_of_fd(folder->fd()), inode_of(root_dir() / "DCIM/sub")) << c.name;
      EXPECT_TRUE(folder->sync().has_value()) << c.name;
    }
    expect_outside_untouched(c.name);
  }
}

TEST_F(Beneath, EmptyPathIsTheRootItself) {
  const auto root = open_root();
  // An empty relative path gives back the root's own descriptor number rather than a new
  // descriptor.
  const auto folder = api::Folder::open(root, "", false);
  ASSERT_TRUE(folder.has_value());
  EXPECT_EQ(folder->fd(), root.fd());
  EXPECT_TRUE(folder->sync().has_value());
}

// Shows that a walk returns held descriptors. After DCIM is renamed and a link takes its name, a
// create under the held folder lands in the moved directory, while a fresh walk meets the link and
// is refused.
TEST_F(Beneath, WalkedFoldersStayHeldWhenTheirNamesAreSwappedForLinks) {
  fs::create_directories(root_dir() / "DCIM/sub");
  const auto root = open_root();
  const auto folder = api::Folder::open(root, "DCIM/sub", false);
  ASSERT_TRUE(folder.has_value());
  // What another program does after the walk: the folder moves aside, a link takes its name.
  fs::rename(root_dir() / "DCIM", root_dir() / "aside");
  fs::create_directory_symlink(outside_dir(), root_dir() / "DCIM");

  // The name resolves relative to the held folder descriptor, not by path, which is why the file
  // appears under aside.
  const auto fd = api::open_regular(folder->fd(), "new.jpg", O_WRONLY | O_CREAT, 0666);
  ASSERT_TRUE(fd.has_value());
  EXPECT_TRUE(fs::exists(root_dir() / "aside/sub/new.jpg"));
  expect_outside_untouched("after the swap");
  EXPECT_EQ(api::Folder::open(root, "DCIM/sub", true).error(), api::Unreachable::refused);
}

// sync succeeds while the folder is anywhere beneath the root, even under a new name, and fails
// once it has been moved outside.
TEST_F(Beneath, SyncReachesTheRootFromWhereTheFolderIsNow) {
  fs::create_directories(root_dir() / "DCIM/sub");
  const auto root = open_root();
  const auto folder = api::Folder::open(root, "DCIM/sub", false);
  ASSERT_TRUE(folder.has_value());
  fs::rename(root_dir() / "DCIM", root_dir() / "moved");
  EXPECT_TRUE(folder->sync().has_value());
  // Out of the root, no folder above it leads there from the root any more.
  fs::rename(root_dir() / "moved", outside_dir() / "moved");
  EXPECT_FALSE(folder->sync().has_value());
}

TEST_F(Beneath, OpenRegularMeetsWhatStandsAtTheName) {
  struct Case {
    const char* name;
    void (*arrange)(const fs::path& at, const fs::path& outside_file);
    int flags;
    std::optional<api::Unreachable> failure;
  };
  const Case cases[] = {
      {"regular file", [](const fs::path& at, const fs::path&) { write_file(at, "abc"); },
       O_WRONLY | O_APPEND | O_CREAT, std::nullopt},
      {"nothing, created", [](const fs::path&, const fs::path&) {}, O_WRONLY | O_CREAT,
       std::nullopt},
      {"nothing, not created", [](const fs::path&, const fs::path&) {}, O_RDONLY,
       api::Unreachable::missing},
      {"link to a file outside",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       O_WRONLY | O_APPEND | O_CREAT, api::Unreachable::refused},
      {"link to a file outside, read",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       O_RDONLY, api::Unreachable::refused},
      {"dangling link, which a create would follow",
       [](const fs::path& at, const fs::path& outside) {
         // outside.parent_path() is the temporary directory, so this link points at a name inside
         // the outside folder that does not exist yet.
         fs::create_symlink(outside.parent_path() / "outside/created", at);
       },
       O_WRONLY | O_CREAT, api::Unreachable::refused},
      {"folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, O_RDONLY,
       api::Unreachable::refused},
  };
  for (const auto& c : cases) {
    // Every case uses the same name directly under the root and removes whatever the previous case
    // left there.
    const auto at = root_dir() / "entry";
    fs::remove_all(at);
    c.arrange(at, outside_file());
    const auto root = open_root();
    const auto fd = api::open_regular(root.fd(), "entry", c.flags, 0666);
    if (c.failure) {
      ASSERT_FALSE(fd.has_value()) << c.name;
      EXPECT_EQ(fd.error(), *c.failure) << c.name;
    } else {
      ASSERT_TRUE(fd.has_value()) << c.name;
      EXPECT_EQ(inode_of_fd(fd->get()), inode_of(at)) << c.name;
      // F_GETFL returns the descriptor's status flags; O_NONBLOCK must be clear on any descriptor
      // that is returned.
      const int status_flags = ::fcntl(fd->get(), F_GETFL);
      ASSERT_GE(status_flags, 0) << c.name;
      EXPECT_EQ(status_flags & O_NONBLOCK, 0) << c.name << ": reads and writes block as usual";
    }
    expect_outside_untouched(c.name);
  }
}

TEST_F(Beneath, OpenRegularRefusesPipesWithAPeerAndSockets) {
  const auto root = open_root();
  // With a peer present even a blocking open would return, so this is about the kind of file;
  // that a pipe without a peer answers at once is shown by the black-box tests.
  const auto pipe = root_dir() / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  {
    // A nonblocking read-only open of a FIFO returns at once. Holding it gives the pipe a reader
    // for the write-only attempt below.
    const core::UniqueFd reader(::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(api::open_regular(root.fd(), "pipe", O_WRONLY).error(), api::Unreachable::refused);
  }
  {
    // On Linux, O_RDWR on a FIFO opens without waiting and counts as a writer for the read-only
    // attempt below.
    const core::UniqueFd writer(::open(pipe.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    EXPECT_EQ(api::open_regular(root.fd(), "pipe", O_RDONLY).error(), api::Unreachable::refused);
  }
  // The bound socket leaves a socket file at the name. Both a create and a plain read must be
  // refused there.
  const BoundSocket socket(root_dir() / "socket");
  EXPECT_EQ(api::open_regular(root.fd(), "socket", O_WRONLY | O_CREAT, 0666).error(),
            api::Unreachable::refused);
  EXPECT_EQ(api::open_regular(root.fd(), "socket", O_RDONLY).error(), api::Unreachable::refused);
}

// The root path itself may be a symlink and is followed; a missing path or a regular file fails.
TEST(ReceiveRootOpen, FollowsTheRootsOwnPathOnly) {
  TempDir temp;
  fs::create_directory(temp.path() / "real");
  fs::create_directory_symlink(temp.path() / "real", temp.path() / "linked");
  write_file(temp.path() / "file", "x");
  EXPECT_TRUE(api::ReceiveRoot::open(temp.path() / "linked").has_value());
  EXPECT_FALSE(api::ReceiveRoot::open(temp.path() / "missing").has_value());
  EXPECT_FALSE(api::ReceiveRoot::open(temp.path() / "file").has_value());
}

}  // namespace
}  // namespace ostrevo::test
