#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "ondrel/platform/files.hpp"
#include "ondrel/platform/private_folder.hpp"
#include "special_files.hpp"

namespace ondrel::platform {
namespace {

namespace fs = std::filesystem;

class PrivateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ondrel-private-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static unsigned mode_of(const fs::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
    return info.st_mode & 07777;
  }
  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  fs::path root_;
};

TEST_F(PrivateFiles, NewFoldersAreOwnerOnlyWhateverTheUmask) {
  const mode_t old_umask = ::umask(0);
  auto made = platform::create_directories(root_ / "a" / "b" / "c");
  auto own = platform::create_own_folder(root_ / "d" / "e");
  ::umask(old_umask);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(own) << own.error().message();
  for (const fs::path& folder :
       {root_ / "a", root_ / "a" / "b", root_ / "a" / "b" / "c", root_ / "d", root_ / "d" / "e"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_TRUE(platform::create_directories(root_ / "a" / "b" / "c")) << "existing is no error";
  EXPECT_TRUE(platform::create_own_folder(root_ / "d" / "e")) << "existing is no error";
}

TEST_F(PrivateFiles, AnOwnFolderIsTightenedButNotItsParentsNorALinkedFolder) {
  const fs::path parent = root_ / "share";
  const fs::path own = parent / "Ondrel";
  fs::create_directories(own);
  fs::permissions(parent, fs::perms(0755));
  fs::permissions(own, fs::perms(0775));
  // Any folder that exists already is left as it is; the program's own is tightened.
  ASSERT_TRUE(platform::create_directories(own));
  EXPECT_EQ(mode_of(own), 0775u);
  ASSERT_TRUE(platform::create_own_folder(own));
  EXPECT_EQ(mode_of(own), 0700u);
  EXPECT_EQ(mode_of(parent), 0755u);

  // A link in place of the folder is the user's own arrangement: used, but not changed.
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  fs::permissions(elsewhere, fs::perms(0755));
  const fs::path linked = parent / "Linked";
  fs::create_directory_symlink(elsewhere, linked);
  ASSERT_TRUE(platform::create_own_folder(linked));
  EXPECT_EQ(mode_of(elsewhere), 0755u);

  // A file where the folder belongs is an error.
  write(parent / "file", "x");
  for (const fs::path& path : {parent / "file", parent / "file" / "below"}) {
    EXPECT_FALSE(platform::create_directories(path)) << path;
    EXPECT_FALSE(platform::create_own_folder(path)) << path;
  }
}

TEST_F(PrivateFiles, CreateNewRefusesALinkAndLeavesItsTargetAlone) {
  const fs::path victim = root_ / "victim";
  write(victim, "keep");
  fs::create_symlink(victim, root_ / "link");
  fs::create_symlink(root_ / "missing", root_ / "dangling");
  for (const char* name : {"link", "dangling"}) {
    auto file = create_new_file(root_ / name, 0600);
    ASSERT_FALSE(file) << name;
    EXPECT_EQ(file.error(), std::errc::file_exists) << name;
  }
  EXPECT_EQ(read(victim), "keep");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
}

TEST_F(PrivateFiles, PermissionsOfAnOpenFileCanBeReadAndNarrowed) {
  write(root_ / "key", "k");
  ASSERT_EQ(::chmod((root_ / "key").c_str(), 0644), 0);
  auto opened = open_regular_file(root_ / "key");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status.permissions, 0644u);
  EXPECT_EQ(opened->file.permissions(), 0644u);
  ASSERT_TRUE(opened->file.set_permissions(0600));
  EXPECT_EQ(mode_of(root_ / "key"), 0600u);
}

TEST_F(PrivateFiles, ARegularFileIsOpenedThroughLinksAndNothingElseIs) {
  write(root_ / "file", "content");
  fs::create_directory(root_ / "folder");
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  ASSERT_TRUE(test::make_socket_file(root_ / "socket"));
  const std::pair<const char*, fs::path> links[] = {
      {"to-file", root_ / "file"},
      {"relative", "file"},
      {"to-link", root_ / "to-file"},
      {"to-folder", root_ / "folder"},
      {"to-fifo", root_ / "fifo"},
      {"to-socket", root_ / "socket"},
      {"dangling", root_ / "gone"},
      {"into-missing-folder", root_ / "gone" / "below"},
      {"into-file", root_ / "file" / "below"},
      {"loop-a", root_ / "loop-b"},
      {"loop-b", root_ / "loop-a"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, root_ / name);

  const std::error_code not_regular = not_a_regular_file_error();
  const auto system = [](int code) { return std::error_code(code, std::system_category()); };
  enum class Outcome {
    opens,
    not_a_file,     // something stands there that leads to no regular file
    nothing_there,  // no file and no link at the name, or its folder missing
    failed          // any other reason
  };
  struct Case {
    const char* name;
    Outcome outcome;
    std::error_code error;  // the reason when it does not open
  };
  const Case cases[] = {
      {"file", Outcome::opens, {}},
      {"to-file", Outcome::opens, {}},
      {"relative", Outcome::opens, {}},
      {"to-link", Outcome::opens, {}},
      {"folder", Outcome::not_a_file, system(EISDIR)},
      {"fifo", Outcome::not_a_file, not_regular},
      {"socket", Outcome::not_a_file, not_regular},
      {"to-folder", Outcome::not_a_file, system(EISDIR)},
      {"to-fifo", Outcome::not_a_file, not_regular},
      {"to-socket", Outcome::not_a_file, not_regular},
      {"dangling", Outcome::not_a_file, system(ENOENT)},
      {"into-missing-folder", Outcome::not_a_file, system(ENOENT)},
      {"into-file", Outcome::not_a_file, system(ENOTDIR)},
      {"loop-a", Outcome::not_a_file, system(ELOOP)},
      {"missing", Outcome::nothing_there, system(ENOENT)},
      {"gone/below", Outcome::nothing_there, system(ENOENT)},
      {"file/below", Outcome::failed, system(ENOTDIR)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = open_regular_file(root_ / c.name);
    ASSERT_EQ(opened.has_value(), c.outcome == Outcome::opens);
    if (opened) {
      EXPECT_TRUE(opened->status.regular);
      EXPECT_TRUE(opened->status.owned_by_user);
      std::string bytes(16, '\0');
      auto size = opened->file.read_up_to(std::as_writable_bytes(std::span(bytes)));
      ASSERT_TRUE(size);
      EXPECT_EQ(bytes.substr(0, *size), "content");
      continue;
    }
    EXPECT_EQ(opened.error().not_a_file, c.outcome == Outcome::not_a_file);
    EXPECT_EQ(opened.error().nothing_there(), c.outcome == Outcome::nothing_there);
    EXPECT_EQ(opened.error().error, c.error) << opened.error().error.message();
  }
  // Refused or read, each name is as it was.
  EXPECT_EQ(read(root_ / "file"), "content");
  EXPECT_EQ(mode_of(root_ / "fifo"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "gone")));
}

TEST_F(PrivateFiles, APrivateFolderIsARealOwnerOnlyFolderOfThisUser) {
  struct Case {
    const char* name;
    unsigned mode;
    std::errc expected;  // std::errc{} for success
  };
  const Case cases[] = {
      {"owner only", 0700, std::errc{}},
      {"owner read and search only", 0500, std::errc{}},
      {"group may read", 0750, std::errc::permission_denied},
      {"others may search", 0701, std::errc::permission_denied},
      {"group may write", 0770, std::errc::permission_denied},
      {"sticky and world-writable", 01777, std::errc::permission_denied},
  };
  for (const auto& c : cases) {
    const fs::path folder = root_ / c.name;
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    auto opened = PrivateFolder::open(folder);
    if (c.expected == std::errc{}) {
      EXPECT_TRUE(opened) << c.name << ": " << opened.error().message();
    } else {
      ASSERT_FALSE(opened) << c.name;
      EXPECT_EQ(opened.error(), c.expected) << c.name;
    }
    ::chmod(folder.c_str(), 0700);
  }

  const fs::path good = root_ / "good";
  fs::create_directory(good);
  fs::permissions(good, fs::perms(0700));
  fs::create_directory_symlink(good, root_ / "link");
  auto through_link = PrivateFolder::open(root_ / "link");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);

  write(root_ / "file", "x");
  auto file = PrivateFolder::open(root_ / "file");
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error(), std::errc::not_a_directory);
  EXPECT_FALSE(PrivateFolder::open(root_ / "missing"));
}

TEST_F(PrivateFiles, AFolderOfAnotherUserIsNotPrivate) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  const fs::path theirs = root_ / "theirs";
  fs::create_directory(theirs);
  fs::permissions(theirs, fs::perms(0700));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  auto opened = PrivateFolder::open(theirs);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), std::errc::permission_denied);
}

TEST_F(PrivateFiles, EntriesAreReachedThroughTheOpenFolderWithAShortPath) {
  // Far longer than a socket address can hold.
  fs::path deep = root_;
  for (int i = 0; i < 6; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  ASSERT_TRUE(platform::create_own_folder(deep));
  auto folder = PrivateFolder::open(deep);
  ASSERT_TRUE(folder) << folder.error().message();
  const std::string entry = folder->entry("br.com.example.app-siw");
  EXPECT_LT(entry.size(), 60u);
  write(entry, "through the folder");
  EXPECT_EQ(read(deep / "br.com.example.app-siw"), "through the folder");

  // Moved away after the check, the folder is still the one reached; a new folder in its old
  // place is not.
  const fs::path moved = root_ / "moved";
  fs::rename(deep, moved);
  fs::create_directories(deep);
  write(folder->entry("second"), "2");
  EXPECT_TRUE(fs::exists(moved / "second"));
  EXPECT_FALSE(fs::exists(deep / "second"));
}

}  // namespace
}  // namespace ondrel::platform
