/*
 * Tests load_identity, which reads a key file holding a seed and derives an Identity key pair from
 * it, or else creates a key. To create one it writes a random seed to a temporary file named with
 * a hex suffix, flushes it, publishes it by hard link or else by rename, and flushes the folder. A
 * file of the wrong size is renamed aside with a corrompido- suffix and the current seconds. A
 * name that is no regular file, is unreadable, or links into a missing folder gives an error and
 * is left as it was. The tests replace the random generator and intercept file operations through
 * ScopedRandomSource and ScopedFileHook, compare listings before and after, and run some loads in
 * child processes.
 */
#include "ondrel/client/identity.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <thread>

#include "ondrel/client/texts.hpp"
#include "ondrel/platform/clock.hpp"
#include "ondrel/platform/files.hpp"
#include "platform_seams.hpp"
#include "special_files.hpp"
#include "temp_dir.hpp"

namespace ondrel::client {
namespace {

namespace fs = std::filesystem;
using platform::FileOp;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Turns each pair of hex digits into a byte; a lone trailing digit is ignored because i + 1 must
// be in range, so "0a1" gives the single byte 0x0a; std::stoi throws on a non-hex pair.
std::vector<unsigned char> unhex(std::string_view hex) {
  std::vector<unsigned char> bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(
        static_cast<unsigned char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// Eight lowercase zero-padded hex digits, so 0xabc gives "00000abc", as in the temporary names;
// the ninth char holds the terminator.
std::string hex8(std::uint32_t n) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", n);
  return text;
}

// The identity that the bytes of a key file stand for.
Identity::PublicKey public_key_of_file(const fs::path& path) {
  // Expects exactly a seed's worth of bytes; a short file leaves the rest of the seed zero rather
  // than reading past its end.
  const std::string bytes = read_file(path);
  EXPECT_EQ(bytes.size(), kSeedSize);
  std::array<unsigned char, kSeedSize> seed{};
  std::memcpy(seed.data(), bytes.data(), std::min(bytes.size(), seed.size()));
  return Identity::from_seed(seed).public_key();
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  // Only the names directly in the folder, with no recursion.
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

std::string message_for(std::errc code) {
  return std::make_error_code(code).message();
}

std::uint64_t now_seconds() {
  // Truncated to whole seconds, the unit of the set-aside suffix.
  return platform::wall_clock_ms() / 1000;
}

// -- The key pair --------------------------------------------------------------------------

struct Rfc8032Vector {
  // Every field is a hex string turned into bytes with unhex.
  const char* seed;
  const char* public_key;
  const char* message;
  const char* signature;
};

TEST(Identity, DerivesAndSignsAsRfc8032Section7_1) {
  const Rfc8032Vector vectors[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701c"
       "f9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0"
       "f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f76098"
       "4dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.seed);
    const auto seed = unhex(v.seed);
    // The fixed 32-byte extent requires that the seed string held exactly 32 bytes.
    const auto identity = Identity::from_seed(std::span<const unsigned char, 32>(seed.data(), 32));
    const auto public_key = unhex(v.public_key);
    // The derived public key must match the vector byte for byte.
    EXPECT_TRUE(std::equal(public_key.begin(), public_key.end(), identity.public_key().begin()));
    const auto signature = identity.sign(unhex(v.message));
    const auto expected = unhex(v.signature);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), signature.begin()));
    // The same key signs the same way again: nothing it needs was zeroed away.
    EXPECT_EQ(identity.sign(unhex(v.message)), signature);
  }
}

TEST(PathWithSuffix, KeepsTheFolderAndExtendsTheFileName) {
  const std::pair<fs::path, fs::path> cases[] = {
      {"data/Ondrel/identity.key", "data/Ondrel/identity.key.tmp-0000002a"},
      {"identity.key", "identity.key.tmp-0000002a"},
      {"/abs/identity.key", "/abs/identity.key.tmp-0000002a"},
      {"data/", "data/.tmp-0000002a"},
      {"", ".tmp-0000002a"},
  };
  for (const auto& [given, expected] : cases) {
    // The suffix extends the file name instead of adding a path component: "data/" has an empty
    // file name, so the suffix becomes the whole name, and an empty path gives the bare suffix.
    EXPECT_EQ(path_with_suffix(given, ".tmp-0000002a"), expected) << given;
  }
}

// -- Loading and creating -------------------------------------------------------------------

struct KeyFileTest : ::testing::Test {
  TempDir dir;
  // Each test of the fixture has its own folder and key path.
  fs::path key = dir / "identity.key";
};

TEST_F(KeyFileTest, MissingFolderAndFileAreCreatedWithAnOwnerOnlyKey) {
  const fs::path nested = dir / "a" / "b" / "identity.key";
  // With umask 0, any mode the code asks for shows as is, so the 0600 and 0700 checks prove that
  // load_identity sets them itself.
  const mode_t old_umask = ::umask(0);  // the key must not depend on the umask to stay private
  auto identity = load_identity(nested);
  ::umask(old_umask);
  ASSERT_TRUE(identity) << identity.error().full_text();
  EXPECT_EQ(identity->public_key(), public_key_of_file(nested));
  struct stat info {};
  ASSERT_EQ(::stat(nested.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // One link means the temporary name was removed after publishing.
  EXPECT_EQ(info.st_nlink, 1u) << "the temporary name is gone";
  // Each folder that was created is owner-only too.
  for (const fs::path& folder : {dir / "a", dir / "a" / "b"}) {
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u) << folder;
  }
  EXPECT_EQ(names_in(nested.parent_path()), std::set<std::string>{"identity.key"});

  // The second load reads the file the first one wrote and gives the same key.
  auto again = load_identity(nested);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->public_key(), identity->public_key());
}

TEST_F(KeyFileTest, ADamagedFileIsSetAsideUnchangedAndReplaced) {
  // Each size differs from a seed's: empty, one short, one long and far too long.
  for (const std::size_t size : {0u, 31u, 33u, 4096u}) {
    SCOPED_TRACE(size);
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    const std::string damaged(size, '\x5a');
    write_file(path, damaged);
    // Taken before and after the load, these bound the timestamp in the set-aside name.
    const std::uint64_t before = now_seconds();
    auto identity = load_identity(path);
    const std::uint64_t after = now_seconds();
    ASSERT_TRUE(identity) << identity.error().full_text();
    EXPECT_EQ(identity->public_key(), public_key_of_file(path));

    std::vector<std::string> set_aside;
    for (const auto& name : names_in(case_dir.path())) {
      if (name.starts_with("identity.key.corrompido-")) set_aside.push_back(name);
    }
    ASSERT_EQ(set_aside.size(), 1u);
    // 24 is the length of "identity.key.corrompido-"; the rest must be seconds alone, as
    // rebuilding the name proves.
    const std::uint64_t seconds = std::stoull(set_aside[0].substr(24));
    EXPECT_EQ(set_aside[0], "identity.key.corrompido-" + std::to_string(seconds));
    EXPECT_GE(seconds, before);
    EXPECT_LE(seconds, after);
    // The set-aside copy keeps the damaged bytes unchanged.
    EXPECT_EQ(read_file(case_dir / set_aside[0]), damaged);
    // Two names: the new key and the damaged file set aside.
    EXPECT_EQ(names_in(case_dir.path()).size(), 2u);
  }
}

// What lstat says of a name: its type and permission bits, and a link's target.
struct NameState {
  // The full st_mode, file type bits included.
  mode_t mode = 0;
  // Empty unless the name is a symbolic link.
  fs::path link_target;
  friend bool operator==(const NameState&, const NameState&) = default;
};

NameState state_of(const fs::path& path) {
  struct stat info {};
  // lstat describes a link itself, not its target; a missing name gives a zero mode.
  if (::lstat(path.c_str(), &info) != 0) return {};
  NameState state{info.st_mode, {}};
  if (S_ISLNK(info.st_mode)) state.link_target = fs::read_symlink(path);
  return state;
}

// Every name below `folder` as lstat sees it, with a link's target and a regular file's bytes:
// what a load that fails must leave as it was. Links are listed, never followed.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> tree;
  // The recursive iterator does not follow directory links by default, so links are listed but not
  // entered.
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const NameState state = state_of(entry.path());
    std::string line =
        entry.path().lexically_relative(folder).string() + " mode " + std::to_string(state.mode);
    if (S_ISLNK(state.mode)) line += " -> " + state.link_target.string();
    if (S_ISREG(state.mode)) {
      for (const unsigned char byte : read_file(entry.path())) line += " " + std::to_string(byte);
    }
    tree.push_back(std::move(line));
  }
  // Sorting makes two listings comparable whatever order the directory yields.
  std::sort(tree.begin(), tree.end());
  return tree;
}

TEST_F(KeyFileTest, WhatIsNoRegularFileAtOrBehindTheKeysNameIsAReadErrorAndStaysAsItWas) {
  using Made = std::expected<void, std::string>;  // or why this machine cannot have it
  // Holds the writer of the endless FIFO for one case; it is reset after each one.
  std::optional<test::EndlessFifo> endless;
  struct Shape {
    const char* what;
    std::error_code cause;
    // Makes the thing at `where`, inside the case's folder `dir`.
    std::function<Made(const fs::path& where, const fs::path& dir)> make;
  };
  // The error load_identity must give for a FIFO, a device node or a socket.
  const std::error_code not_regular = platform::not_a_regular_file_error();
  const Shape shapes[] = {
      {"a FIFO nobody writes to", not_regular,
       [](const fs::path& where, const fs::path&) -> Made {
         // A FIFO with no writer, on which a plain open for reading would block.
         if (::mkfifo(where.c_str(), 0644) != 0) return std::unexpected("mkfifo");
         return {};
       }},
      {"a FIFO another process keeps full", not_regular,
       [&](const fs::path& where, const fs::path&) -> Made {
         auto fifo = test::EndlessFifo::create(where);
         if (!fifo) return std::unexpected(fifo.error());
         endless.emplace(std::move(*fifo));
         return {};
       }},
      {"an endless device node", not_regular,
       [](const fs::path& where, const fs::path&) { return test::make_zero_device_node(where); }},
      {"a socket", not_regular,
       [](const fs::path& where, const fs::path&) { return test::make_socket_file(where); }},
      {"a folder holding a file", std::make_error_code(std::errc::is_a_directory),
       [](const fs::path& where, const fs::path&) -> Made {
         // A non-empty 0755 folder, so neither removing nor replacing it would go unnoticed.
         fs::create_directory(where);
         fs::permissions(where, fs::perms(0755));
         write_file(where / "kept", "kept");
         return {};
       }},
      {"a dangling link", std::make_error_code(std::errc::no_such_file_or_directory),
       [](const fs::path& where, const fs::path& dir) -> Made {
         // The link's target never exists.
         fs::create_symlink(dir / "gone", where);
         return {};
       }},
      {"a link into a folder not there yet (a disk not mounted)",
       std::make_error_code(std::errc::no_such_file_or_directory),
       [](const fs::path& where, const fs::path& dir) -> Made {
         fs::create_symlink(dir / "disk" / "Ondrel" / "identity.key", where);
         return {};
       }},
      {"a link through a file", std::make_error_code(std::errc::not_a_directory),
       [](const fs::path& where, const fs::path& dir) -> Made {
         // A regular file used as a folder in the link's path gives not-a-directory.
         write_file(dir / "file", std::string(kSeedSize, '\x21'));
         fs::create_symlink(dir / "file" / "identity.key", where);
         return {};
       }},
      {"a link round a loop", std::make_error_code(std::errc::too_many_symbolic_link_levels),
       [](const fs::path& where, const fs::path& dir) -> Made {
         // Two links pointing at each other give too many levels of symbolic links.
         fs::create_symlink(dir / "loop", where);
         fs::create_symlink(where, dir / "loop");
         return {};
       }},
  };
  for (const Shape& shape : shapes) {
    for (const bool behind_a_link : {false, true}) {
      SCOPED_TRACE(std::string(shape.what) + (behind_a_link ? ", behind a link" : ", at the name"));
      TempDir case_dir;
      const fs::path path = case_dir / "identity.key";
      fs::path where = path;
      // The key's name becomes a link to elsewhere/target, where the shape is then made.
      if (behind_a_link) {
        fs::create_directory(case_dir / "elsewhere");
        where = case_dir / "elsewhere" / "target";
        fs::create_symlink(where, path);
      }
      // A shape this machine cannot make is reported and skipped, not failed.
      if (auto made = shape.make(where, case_dir.path()); !made) {
        // Device nodes need a privileged test run, as CI has.
        std::cout << "[ SKIPPED  ] " << shape.what << ": " << made.error() << "\n";
        continue;
      }
      // The whole tree before the load, to prove that a failed load changes nothing.
      const std::vector<std::string> before = tree_of(case_dir.path());

      // The load runs in a child process, so a blocking read cannot hang the test run and its
      // memory growth can be measured.
      const test::ChildRun run = test::run_in_child([&] {
        std::string notices;
        auto identity = load_identity(
            path, [&](std::string_view text) { notices += std::string(text) + "\n"; });
        return (identity ? std::string("loaded\n") : identity.error().full_text() + "\n") + notices;
      });
      ASSERT_TRUE(run.finished) << run.output;
      // The output must be exactly the read error with its cause: not "loaded", and no notices.
      EXPECT_EQ(run.output, std::string(text::kCannotReadIdentity) + path.string() + ": " +
                                shape.cause.message() + "\n");
      // Bounded memory growth shows that an endless source was not read without limit.
      EXPECT_LT(run.peak_growth_kb, test::kBoundedReadPeakKb);
      // No new key, nothing set aside, no mode changed: not the name, nor the link, nor its target.
      EXPECT_EQ(tree_of(case_dir.path()), before);
      endless.reset();
    }
  }
}

TEST_F(KeyFileTest, AKeyBehindALinkIntoAFolderNotThereYetIsReadOnceTheFolderIs) {
  const std::string seed(kSeedSize, '\x66');
  std::array<unsigned char, kSeedSize> seed_bytes{};
  std::memcpy(seed_bytes.data(), seed.data(), kSeedSize);
  const fs::path target = dir / "disk" / "Ondrel" / "identity.key";
  fs::create_symlink(target, key);

  // Through a link into a missing folder the key reads as missing, and loading fails instead of
  // creating one.
  auto early = load_identity(key);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), ClientError(std::string(text::kCannotReadIdentity) + key.string(),
                                       {message_for(std::errc::no_such_file_or_directory)}));
  // Nothing is created, not even the folder the link leads into.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"identity.key"});

  // The disk comes, holding the key of an earlier run.
  fs::create_directories(target.parent_path());
  write_file(target, seed);
  fs::permissions(target, fs::perms(0600));
  auto later = load_identity(key);
  ASSERT_TRUE(later) << later.error().full_text();
  EXPECT_EQ(later->public_key(), Identity::from_seed(seed_bytes).public_key());
  // The link is left as it was, and the key behind it is not rewritten.
  EXPECT_EQ(fs::read_symlink(key), target);
  EXPECT_EQ(read_file(target), seed);
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"disk", "identity.key"}));
}

TEST_F(KeyFileTest, AKeyBehindALinkIsTheKeyAndKeepsItsId) {
  const std::string seed(kSeedSize, '\x44');
  std::array<unsigned char, kSeedSize> seed_bytes{};
  std::memcpy(seed_bytes.data(), seed.data(), kSeedSize);
  const Identity::PublicKey expected = Identity::from_seed(seed_bytes).public_key();
  {
    // The same bytes as a plain key file give that key too.
    TempDir plain_dir;
    // Proves that the seed alone decides the key, whatever the path.
    write_file(plain_dir / "identity.key", seed);
    fs::permissions(plain_dir / "identity.key", fs::perms(0600));
    auto plain = load_identity(plain_dir / "identity.key");
    ASSERT_TRUE(plain) << plain.error().full_text();
    ASSERT_EQ(plain->public_key(), expected);
  }
  struct Case {
    const char* what;
    unsigned mode;             // the key's permission bits before loading
    fs::path link;             // what the link at the key's name holds; relative to its folder
    bool through_second_link;  // `link` leads to a second link, which leads to the key
    bool tightened;            // the key was open to others: re-moded, with the notice
  };
  const Case cases[] = {
      {"an absolute link to an owner-only key", 0600, {}, false, false},
      {"a relative link into another folder", 0600, "../elsewhere/identity.key", false, false},
      {"a link to a link to the key", 0600, {}, true, false},
      {"a link to this user's key open to others", 0644, {}, false, true},
      {"a link to this user's key open to its group", 0660, "../elsewhere/identity.key", false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir case_dir;
    const fs::path data = case_dir / "data";
    const fs::path elsewhere = case_dir / "elsewhere";
    fs::create_directory(data);
    fs::create_directory(elsewhere);
    const fs::path target = elsewhere / "identity.key";
    write_file(target, seed);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    // A relative link text is resolved from the data folder holding the link.
    fs::path link_text = c.link.empty() ? target : c.link;
    if (c.through_second_link) {
      fs::create_symlink(target, elsewhere / "second");
      link_text = elsewhere / "second";
    }
    const fs::path path = data / "identity.key";
    fs::create_symlink(link_text, path);

    // Two loads: the second finds the key already owner-only, so it brings no notice.
    for (int start = 0; start < 2; ++start) {
      std::vector<std::string> notices;
      auto identity =
          load_identity(path, [&](std::string_view text) { notices.emplace_back(text); });
      ASSERT_TRUE(identity) << identity.error().full_text();
      EXPECT_EQ(identity->public_key(), expected) << "start " << start;
      // The notice comes once: the first load leaves the key owner-only.
      std::vector<std::string> expected_notices;
      if (c.tightened && start == 0) {
        expected_notices.push_back(std::string(text::kKeyPermissionsTightened) + path.string());
      }
      EXPECT_EQ(notices, expected_notices) << "start " << start;
    }
    EXPECT_EQ(fs::read_symlink(path), link_text);
    EXPECT_EQ(read_file(target), seed);
    // The target's mode is tightened through the link, and only for the cases open to others.
    EXPECT_EQ(state_of(target).mode, S_IFREG | (c.tightened ? 0600u : c.mode));
    EXPECT_EQ(names_in(data), std::set<std::string>{"identity.key"});
    // The key behind the link is still there under its own name.
    EXPECT_EQ(names_in(elsewhere).count("identity.key"), 1u);
  }
}

TEST_F(KeyFileTest, ALinkToADamagedKeyIsSetAsideAndWhatItLeadsToKept) {
  // Sizes one below and one above a seed make the target damaged.
  for (const std::size_t size : {kSeedSize - 1, kSeedSize + 1}) {
    SCOPED_TRACE(size);
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    const fs::path target = case_dir / "elsewhere.key";
    const std::string damaged(size, '\x44');
    write_file(target, damaged);
    fs::permissions(target, fs::perms(0600));
    fs::create_symlink(target, path);
    std::vector<std::string> notices;
    auto identity = load_identity(path, [&](std::string_view text) { notices.emplace_back(text); });
    ASSERT_TRUE(identity) << identity.error().full_text();
    // Setting aside a damaged key brings no notice.
    EXPECT_TRUE(notices.empty()) << notices.front();
    // The key's name is now a regular owner-only file: the new key replaced the link itself.
    EXPECT_EQ(state_of(path).mode, S_IFREG | 0600);
    EXPECT_EQ(identity->public_key(), public_key_of_file(path));
    // The file the link led to keeps its damaged bytes.
    EXPECT_EQ(read_file(target), damaged);
    std::vector<fs::path> set_aside;
    for (const auto& name : names_in(case_dir.path())) {
      if (name.starts_with("identity.key.corrompido-")) set_aside.push_back(case_dir / name);
    }
    ASSERT_EQ(set_aside.size(), 1u);
    // What was set aside is the link itself, still pointing at the damaged file.
    EXPECT_EQ(fs::read_symlink(set_aside[0]), target);
  }
}

TEST_F(KeyFileTest, AKeyOfAnotherUserIsReadButNotReModed) {
  // Only root can chown a file to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  const std::string seed(kSeedSize, '\x55');
  for (const bool behind_a_link : {false, true}) {
    SCOPED_TRACE(behind_a_link);
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    const fs::path file = behind_a_link ? case_dir / "theirs.key" : path;
    write_file(file, seed);
    ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
    // The key now belongs to another user, so chmod by this process fails.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    if (behind_a_link) fs::create_symlink(file, path);
    std::vector<std::string> notices;
    auto identity = load_identity(path, [&](std::string_view text) { notices.emplace_back(text); });
    ASSERT_TRUE(identity) << identity.error().full_text();
    EXPECT_EQ(identity->public_key(), public_key_of_file(file));
    // The key stays readable by others because its mode could not be changed.
    EXPECT_EQ(state_of(file).mode, S_IFREG | 0644);
    // The notice carries the path and the operation-not-permitted cause, and the load still
    // succeeds.
    EXPECT_EQ(notices, std::vector<std::string>{std::string(text::kCannotTightenKeyPermissions) +
                                                path.string() + ": " +
                                                message_for(std::errc::operation_not_permitted)});
  }
}

TEST_F(KeyFileTest, SettingAsideReplacesAnEarlierFileOfTheSameName) {
  const std::uint64_t now = now_seconds();
  // Earlier files cover the seconds in which the load may run, so whichever second it picks has a
  // file in the way.
  for (std::uint64_t s = now; s <= now + 2; ++s) {
    write_file(dir / ("identity.key.corrompido-" + std::to_string(s)), "earlier");
  }
  write_file(key, "short");
  ASSERT_TRUE(load_identity(key));
  int replaced = 0;
  for (std::uint64_t s = now; s <= now + 2; ++s) {
    // Adds one for each earlier file now holding the damaged "short" bytes.
    replaced += read_file(dir / ("identity.key.corrompido-" + std::to_string(s))) == "short";
  }
  // Exactly one earlier file was replaced, and the others kept their bytes.
  EXPECT_EQ(replaced, 1);
}

// Loads the key as an unprivileged user in a child process and gives its error's full text.
std::string load_as_unprivileged_user(const fs::path& path) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    // The group is dropped before the user, since setgid would no longer be allowed after setuid;
    // exit code 2 marks a failed drop.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(2);
    auto identity = load_identity(path);
    const std::string text = identity ? "loaded" : identity.error().full_text();
    // std::_Exit ends the child without running destructors or atexit handlers of the forked copy.
    if (::write(out[1], text.data(), text.size()) < 0) std::_Exit(3);
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[256];
  // Reads until the child closes its end of the pipe.
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Any exit other than a normal one with code 0 is reported as failure instead of the text.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return text;
}

TEST_F(KeyFileTest, AKeyWithoutReadAccessIsReportedAndLeftAlone) {
  const std::string seed(32, '\x11');
  // 0755: others may list and enter the folders on the way to the key.
  const auto others_may_enter = fs::perms::owner_all | fs::perms::group_read |
                                fs::perms::group_exec | fs::perms::others_read |
                                fs::perms::others_exec;
  struct Case {
    const char* what;
    bool behind_a_link;
    bool folder_closed;  // the key's own folder admits nobody, not even its owner unless root
  };
  const Case cases[] = {
      {"a key that only its owner may read", false, false},
      {"a link to a key that only its owner may read", true, false},
      {"a link into a folder that admits nobody else", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    const fs::path folder = c.behind_a_link ? case_dir / "elsewhere" : case_dir.path();
    const fs::path file = folder / "identity.key";
    if (c.behind_a_link) {
      fs::create_directory(folder);
      fs::create_symlink(file, path);
    }
    write_file(file, seed);
    // Either the key itself is unreadable, or it is readable but its folder admits nobody.
    fs::permissions(file, c.folder_closed ? fs::perms(0644) : fs::perms::none);
    fs::permissions(folder, c.folder_closed ? fs::perms::none : others_may_enter);
    // The case folder must be reachable by the unprivileged child.
    fs::permissions(case_dir.path(), others_may_enter);
    const NameState before = state_of(path);
    const std::string loaded = load_as_unprivileged_user(path);
    // Gives the owner access back before the checks below read the file.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(loaded, std::string(text::kCannotReadIdentity) + path.string() + ": " +
                          message_for(std::errc::permission_denied));
    // The name, or the link at it, is unchanged by the failed load.
    EXPECT_EQ(state_of(path), before);
    EXPECT_EQ(read_file(file), seed);
    EXPECT_EQ(names_in(case_dir.path()).count("identity.key"), 1u);
    EXPECT_EQ(names_in(case_dir.path()).size(), c.behind_a_link ? 2u : 1u);
  }
}

TEST_F(KeyFileTest, ADamagedKeyThatCannotBeSetAsideStaysAndNoKeyIsMade) {
  write_file(key, "damaged");
  const std::uint64_t now = now_seconds();
  // Non-empty folders for four seconds from now, so the rename cannot replace them whichever
  // second the load uses.
  for (std::uint64_t s = now; s <= now + 3; ++s) {
    const fs::path in_the_way = dir / ("identity.key.corrompido-" + std::to_string(s));
    fs::create_directory(in_the_way);
    write_file(in_the_way / "x", "");
  }
  auto identity = load_identity(key);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(),
            std::string(text::kCannotMoveDamagedIdentity) + key.string());
  ASSERT_EQ(identity.error().causes().size(), 1u);
  // The damaged key stays in place, and no new key is made.
  EXPECT_EQ(read_file(key), "damaged");
  // 5 = the damaged key plus the four folders in the way.
  EXPECT_EQ(names_in(dir.path()).size(), 5u) << "no temporary file is left";
}

TEST_F(KeyFileTest, AFolderThatCannotBeCreatedIsReported) {
  // The folder's name is a dangling symbolic link: the key reads as missing, but no folder
  // can be made there.
  const fs::path folder = dir / "data";
  fs::create_symlink(dir / "nowhere" / "data", folder);
  auto identity = load_identity(folder / "identity.key");
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), std::string(text::kCannotCreateFolder) + folder.string());
  EXPECT_EQ(identity.error().causes().size(), 1u);
  // Only the dangling link remains; no folder or key was made.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"data"});
}

// -- The random generator -----------------------------------------------------------------

test::RandomSource failing_for(std::size_t size) {
  // Fails only draws of exactly `size` bytes and fills every other draw with 0x42.
  return [size](std::span<std::byte> out) -> std::expected<void, std::error_code> {
    if (out.size() == size) return std::unexpected(std::make_error_code(std::errc::io_error));
    for (auto& b : out) b = std::byte{0x42};
    return {};
  };
}

TEST_F(KeyFileTest, AFailingGeneratorForTheSeedWritesNothing) {
  // Failing the 32-byte draw fails the seed before any file is made.
  test::ScopedRandomSource failing(failing_for(32));
  auto identity = load_identity(key);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(),
            ClientError(std::string(text::kRandomFailed) + message_for(std::errc::io_error)));
  // Nothing was written, not even a temporary file.
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(KeyFileTest, AFailingGeneratorForTheNameUsesTheProcessId) {
  std::vector<fs::path> created;
  test::ScopedFileHook record([&](FileOp op, const fs::path& path, const fs::path&) {
    // Records every path the code tried to create exclusively.
    if (op == FileOp::create_new) created.push_back(path);
    return std::optional<std::error_code>{};
  });
  // Failing the 4-byte draw used for the temporary name makes the code fall back to the process
  // ID.
  test::ScopedRandomSource failing(failing_for(4));
  auto identity = load_identity(key);
  ASSERT_TRUE(identity) << identity.error().full_text();
  ASSERT_EQ(created.size(), 1u);
  // The fallback name is the process ID as eight hex digits.
  EXPECT_EQ(created[0], dir / ("identity.key.tmp-" + hex8(static_cast<std::uint32_t>(::getpid()))));
  // The seed draw still succeeds and fills the key with 0x42.
  EXPECT_EQ(read_file(key), std::string(32, '\x42'));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"identity.key"});
}

// -- Writing and publishing ---------------------------------------------------------------

// A generator that draws 0x42 for the seed and `name` for the temporary name.
test::RandomSource fixed_random(std::uint32_t name) {
  return [name](std::span<std::byte> out) -> std::expected<void, std::error_code> {
    // A 4-byte draw gets `name` and any other size is filled with 0x42; hex8 of the value gives
    // the suffix, such as 0xabc to "00000abc".
    if (out.size() == sizeof name) {
      std::memcpy(out.data(), &name, sizeof name);
    } else {
      for (auto& b : out) b = std::byte{0x42};
    }
    return {};
  };
}

TEST_F(KeyFileTest, ATemporaryFileThatCannotBeWrittenIsReportedAndRemoved) {
  // Each step of writing the temporary file is failed in turn.
  for (const FileOp failing_op : {FileOp::create_new, FileOp::write, FileOp::sync, FileOp::close}) {
    SCOPED_TRACE(static_cast<int>(failing_op));
    test::ScopedRandomSource random(fixed_random(0xabc));
    test::ScopedFileHook fail([&](FileOp op, const fs::path&, const fs::path&) {
      return op == failing_op ? std::optional(std::make_error_code(std::errc::io_error))
                              : std::nullopt;
    });
    auto identity = load_identity(key);
    ASSERT_FALSE(identity);
    // The error names the temporary file, and the whole folder is empty afterwards, so the
    // temporary file was removed.
    EXPECT_EQ(identity.error(), ClientError(std::string(text::kCannotWrite) +
                                                (dir / "identity.key.tmp-00000abc").string(),
                                            {message_for(std::errc::io_error)}));
    EXPECT_TRUE(names_in(dir.path()).empty());
  }
}

TEST_F(KeyFileTest, ATakenTemporaryNameFailsWithoutTouchingThatFile) {
  test::ScopedRandomSource random(fixed_random(0x1234));
  const fs::path taken = dir / "identity.key.tmp-00001234";
  // The exact temporary name the generator will pick already holds another file.
  write_file(taken, "someone else's");
  auto identity = load_identity(key);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error(), ClientError(std::string(text::kCannotWrite) + taken.string(),
                                          {message_for(std::errc::file_exists)}));
  // Exclusive creation refused the name; the other file is untouched and no key was made.
  EXPECT_EQ(read_file(taken), "someone else's");
  EXPECT_FALSE(fs::exists(key));
}

TEST_F(KeyFileTest, AKeyPublishedMeanwhileByAnotherWriterWins) {
  const std::string theirs(32, '\x07');
  test::ScopedFileHook competitor([&](FileOp op, const fs::path&, const fs::path& link) {
    // The key appears under its final name just before this load links its own, so that link finds
    // the name taken.
    if (op == FileOp::link) write_file(link, theirs);  // published just before our link
    return std::optional<std::error_code>{};
  });
  auto identity = load_identity(key);
  ASSERT_TRUE(identity) << identity.error().full_text();
  // The load keeps the other writer's key and derives its identity from it, and its own temporary
  // file is gone.
  EXPECT_EQ(read_file(key), theirs);
  EXPECT_EQ(identity->public_key(), public_key_of_file(key));
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"identity.key"});
}

TEST_F(KeyFileTest, WithoutHardLinksTheTemporaryFileIsRenamedIntoPlace) {
  // Each of these link errors makes the code fall back to rename.
  for (const std::errc no_link : {std::errc::operation_not_permitted, std::errc::cross_device_link,
                                  std::errc::operation_not_supported}) {
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    test::ScopedRandomSource random(fixed_random(7));
    test::ScopedFileHook no_links([&](FileOp op, const fs::path&, const fs::path&) {
      return op == FileOp::link ? std::optional(std::make_error_code(no_link)) : std::nullopt;
    });
    auto identity = load_identity(path);
    ASSERT_TRUE(identity) << identity.error().full_text();
    EXPECT_EQ(read_file(path), std::string(32, '\x42'));
    EXPECT_EQ(identity->public_key(), public_key_of_file(path));
    EXPECT_EQ(names_in(case_dir.path()), std::set<std::string>{"identity.key"});
  }
}

TEST_F(KeyFileTest, WithoutHardLinksAFailedRenameIsReportedAndTheTemporaryFileRemoved) {
  test::ScopedFileHook no_links([&](FileOp op, const fs::path&, const fs::path& link) {
    if (op != FileOp::link) return std::optional<std::error_code>{};
    // A non-empty folder at the key's name, which a rename cannot replace.
    fs::create_directory(link);  // something that a rename cannot replace
    write_file(link / "x", "");
    return std::optional(std::make_error_code(std::errc::operation_not_permitted));
  });
  auto identity = load_identity(key);
  ASSERT_FALSE(identity);
  EXPECT_EQ(identity.error().message(), std::string(text::kCannotWrite) + key.string());
  EXPECT_EQ(identity.error().causes().size(), 1u);
  // The temporary file was removed after the failed rename.
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"identity.key"});
  EXPECT_TRUE(fs::is_directory(key));
}

TEST_F(KeyFileTest, AKeyOthersCouldReachIsKeptButMadeOwnerOnlyWithOneNotice) {
  const std::string seed(32, '\x33');
  const fs::path damaged = dir / "damaged.key";
  // Every mode granting the group or others any bit is tightened to 0600, with one notice per
  // load.
  for (const unsigned mode : {0644u, 0640u, 0604u, 0660u, 0602u, 0610u, 0777u}) {
    SCOPED_TRACE(mode);
    write_file(key, seed);
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    std::vector<std::string> notices;
    auto identity = load_identity(key, [&](std::string_view text) { notices.emplace_back(text); });
    ASSERT_TRUE(identity) << identity.error().full_text();
    EXPECT_EQ(read_file(key), seed);
    EXPECT_EQ(identity->public_key(), public_key_of_file(key));
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(notices,
              std::vector<std::string>{std::string(text::kKeyPermissionsTightened) + key.string()});
  }
  // Owner-only keys bring no notice and keep their mode.
  for (const unsigned mode : {0600u, 0400u, 0700u}) {
    ASSERT_EQ(::chmod(key.c_str(), mode), 0);
    std::vector<std::string> notices;
    ASSERT_TRUE(load_identity(key, [&](std::string_view text) { notices.emplace_back(text); }));
    EXPECT_TRUE(notices.empty()) << mode;
    struct stat info {};
    ASSERT_EQ(::stat(key.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, mode);
  }
  // A damaged key is set aside owner-only too.
  write_file(damaged, "short");
  ASSERT_EQ(::chmod(damaged.c_str(), 0644), 0);
  // A damaged key is set aside and a new one created under its name.
  ASSERT_TRUE(load_identity(damaged));
  for (const auto& name : names_in(dir.path())) {
    if (!name.starts_with("damaged.key.corrompido-")) continue;
    struct stat info {};
    ASSERT_EQ(::stat((dir / name).c_str(), &info), 0);
    // The set-aside copy is owner-only, whatever mode the damaged file had.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << name;
  }
}

TEST_F(KeyFileTest, TheFolderIsFlushedOnceTheNewKeyIsPublished) {
  for (const bool with_links : {true, false}) {
    SCOPED_TRACE(with_links);
    TempDir case_dir;
    const fs::path path = case_dir / "identity.key";
    std::vector<std::pair<FileOp, fs::path>> ops;
    test::ScopedFileHook record([&](FileOp op, const fs::path& first, const fs::path&) {
      ops.emplace_back(op, first);
      // Failing the link makes this run publish by rename.
      if (op == FileOp::link && !with_links) {
        return std::optional(std::make_error_code(std::errc::operation_not_supported));
      }
      return std::optional<std::error_code>{};
    });
    ASSERT_TRUE(load_identity(path));
    const FileOp publish = with_links ? FileOp::link : FileOp::rename;
    auto published =
        std::find_if(ops.begin(), ops.end(), [&](auto& o) { return o.first == publish; });
    ASSERT_NE(published, ops.end());
    // The search starts at the publishing step, so only a flush after publishing counts.
    auto synced = std::find_if(published, ops.end(),
                               [](auto& o) { return o.first == FileOp::sync_directory; });
    ASSERT_NE(synced, ops.end()) << "no flush of the folder after publishing";
    // The flushed folder is the one holding the key.
    EXPECT_EQ(synced->second, case_dir.path());
  }
  // A folder that cannot be flushed fails the creation: the ID may not survive a power cut.
  test::ScopedFileHook no_flush([&](FileOp op, const fs::path&, const fs::path&) {
    return op == FileOp::sync_directory ? std::optional(std::make_error_code(std::errc::io_error))
                                        : std::nullopt;
  });
  auto identity = load_identity(key);
  ASSERT_FALSE(identity);
  // The error names the key itself, with the folder flush's cause.
  EXPECT_EQ(identity.error(), ClientError(std::string(text::kCannotWrite) + key.string(),
                                          {message_for(std::errc::io_error)}));
}

TEST_F(KeyFileTest, TwoCreatorsRacingBothEndWithTheKeyLinkedFirst) {
  // Both creators find no key, write their own temporary file, and only then link.
  std::barrier both_written(2);
  // The barrier lets neither thread link until both reach the link step.
  test::ScopedFileHook meet_before_linking([&](FileOp op, const fs::path&, const fs::path&) {
    if (op == FileOp::link) both_written.arrive_and_wait();
    return std::optional<std::error_code>{};
  });
  // Twenty rounds, each in a fresh folder that both threads must create.
  for (int round = 0; round < 20; ++round) {
    TempDir case_dir;
    const fs::path path = case_dir / "sub" / "identity.key";
    // Each slot is filled by its own thread.
    std::optional<std::expected<Identity, ClientError>> results[2];
    std::thread a([&] { results[0] = load_identity(path); });
    std::thread b([&] { results[1] = load_identity(path); });
    a.join();
    b.join();
    ASSERT_TRUE(*results[0]) << results[0]->error().full_text();
    ASSERT_TRUE(*results[1]) << results[1]->error().full_text();
    // The first link wins; the other load finds the name taken and must read the winner's key.
    const auto on_disk = public_key_of_file(path);
    EXPECT_EQ((*results[0])->public_key(), on_disk);
    EXPECT_EQ((*results[1])->public_key(), on_disk);
    // Both temporary files are gone and only the key remains.
    EXPECT_EQ(names_in(path.parent_path()), std::set<std::string>{"identity.key"});
  }
}

}  // namespace
}  // namespace ondrel::client
