#include "main/settings.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "special_files.hpp"

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder of its own for each test, removed afterwards.
class SettingsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "ondrel-settings-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    path_ = root_ / "Ondrel" / "settings.json";
    fs::create_directories(path_.parent_path());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static void write(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
  fs::path temp_path() const { return path_.parent_path() / "settings.json.tmp"; }

  fs::path root_;
  fs::path path_;
};

TEST_F(SettingsFile, LoadReadsOnlyStrictRecordsWithAValidName) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<std::string> name;
  };
  const std::string forty_one(41, 'a');
  const Case cases[] = {
      {"empty", "", std::nullopt},
      {"whitespace only", " \t\r\n ", std::nullopt},
      {"the form the program writes", "{\n  \"viewer_name\": \"Suporte 1\"\n}", "Suporte 1"},
      {"byte-order mark", "\xEF\xBB\xBF{\"viewer_name\":\"Ana\"}", std::nullopt},
      {"null name", R"({"viewer_name":null})", std::nullopt},
      {"empty object", "{}", std::nullopt},
      {"name cleaned on reading", R"({"viewer_name":"  Suporte   1 "})", "Suporte 1"},
      {"name of 41 characters after cleaning", "{\"viewer_name\":\" " + forty_one + " \"}",
       std::nullopt},
      {"name that cleans to nothing", R"({"viewer_name":" \t\u200b "})", std::nullopt},
      {"name as a number", R"({"viewer_name":5})", std::nullopt},
      {"name as an object", R"({"viewer_name":{"a":"b"}})", std::nullopt},
      {"name twice", R"({"viewer_name":"Ana","viewer_name":"Bia"})", std::nullopt},
      {"null, then a name", R"({"viewer_name":null,"viewer_name":"Bia"})", std::nullopt},
      {"name given once with an escaped key", R"({"viewer\u005fname":"Ana"})", "Ana"},
      {"escaped key repeating the name", R"({"viewer_name":"Ana","viewer\u005fname":"Bia"})",
       std::nullopt},
      {"other keys with nested values around the name",
       R"({"theme":{"a":[1,2,{"b":null}]},"viewer_name":"Ana","x":[[]],"y":true})", "Ana"},
      {"other keys repeated", R"({"x":1,"x":2,"viewer_name":"Ana"})", "Ana"},
      {"other key with a malformed value", R"({"viewer_name":"Ana","x":[1,]})", std::nullopt},
      {"other key with a leading-zero number", R"({"viewer_name":"Ana","x":01})", std::nullopt},
      {"key of another case", R"({"Viewer_Name":"Ana"})", std::nullopt},
      {"array of one name", R"(["Ana"])", "Ana"},
      {"array of one null", R"([null])", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"array of two names", R"(["Ana","Bia"])", std::nullopt},
      {"array of one number", "[5]", std::nullopt},
      {"top-level string", R"("Ana")", std::nullopt},
      {"top-level number", "5", std::nullopt},
      {"top-level true", "true", std::nullopt},
      {"top-level false", "false", std::nullopt},
      {"top-level null", "null", std::nullopt},
      {"whitespace after the object", "\r\n{\"viewer_name\":\"Ana\"}\n\t \r\n", "Ana"},
      {"something after the object", R"({"viewer_name":"Ana"}x)", std::nullopt},
      {"a second object after the first", R"({"viewer_name":"Ana"}{})", std::nullopt},
      {"line comment", "// nome\n{\"viewer_name\":\"Ana\"}", std::nullopt},
      {"block comment", "{\"viewer_name\":/* nome */\"Ana\"}", std::nullopt},
      {"trailing comma", R"({"viewer_name":"Ana",})", std::nullopt},
      {"single quotes", "{'viewer_name':'Ana'}", std::nullopt},
      {"form feed is no JSON whitespace", "\f{\"viewer_name\":\"Ana\"}", std::nullopt},
      {"name not valid UTF-8", "{\"viewer_name\":\"An\xE1\"}", std::nullopt},
      {"other key not valid UTF-8", "{\"\xC0\xAF\":1,\"viewer_name\":\"Ana\"}", std::nullopt},
      {"accents and escapes", R"({"viewer_name":"Jo\u00e3o \"JP\""})", "João \"JP\""},
  };
  for (const auto& c : cases) {
    write(path_, c.bytes);
    EXPECT_EQ(load_settings(path_), c.name) << c.what;
    EXPECT_EQ(read(path_), c.bytes) << c.what << ": the file is never rewritten";
  }
}

// What lstat says of a name: its type and permission bits, its size, and a link's target.
struct NameState {
  mode_t mode = 0;
  off_t size = 0;
  fs::path link_target;
  friend bool operator==(const NameState&, const NameState&) = default;
};

NameState state_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  NameState state{info.st_mode, S_ISREG(info.st_mode) ? info.st_size : 0, {}};
  if (S_ISLNK(info.st_mode)) state.link_target = fs::read_symlink(path);
  return state;
}

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

// A record with a valid name, padded with white space to `size` bytes.
std::string padded_record(std::size_t size) {
  std::string text = R"({"viewer_name":"Ana"})";
  text.resize(size, ' ');
  return text;
}

// Loads the settings in a child process whose standard error goes to a file in `folder`: gives
// the name or "no name", a line end, then whatever the load wrote there.
test::ChildRun load_in_child(const fs::path& path, const fs::path& folder) {
  const fs::path errors = folder / "stderr.txt";
  return test::run_in_child([&] {
    const int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) return std::string("no stderr file");
    ::close(fd);
    auto name = load_settings(path);
    std::fflush(stderr);
    std::cerr.flush();
    std::ifstream in(errors, std::ios::binary);
    const std::string written{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    return (name ? "name " + *name : std::string("no name")) + "\n" + written;
  });
}

TEST_F(SettingsFile, WhatIsNoSmallRegularFileGivesNoNameAtOnceSilentlyAndStaysAsItWas) {
  const std::string record = R"({"viewer_name":"Ana"})";
  std::optional<test::EndlessFifo> endless;
  using Made = std::expected<fs::path, std::string>;  // what a link points at, or why not here
  auto plain = [](auto made) -> Made {
    if (!made) return std::unexpected(made.error());
    return fs::path();
  };
  struct Case {
    const char* what;
    std::function<Made(const fs::path& path)> make;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) -> Made { return fs::path(); }},
      {"a FIFO nobody writes to",
       [](const fs::path& path) -> Made {
         if (::mkfifo(path.c_str(), 0644) != 0) return std::unexpected("mkfifo");
         return fs::path();
       }},
      {"a FIFO another process keeps full",
       [&](const fs::path& path) -> Made {
         auto fifo = test::EndlessFifo::create(path);
         if (!fifo) return std::unexpected(fifo.error());
         endless.emplace(std::move(*fifo));
         return fs::path();
       }},
      {"an endless device node",
       [&](const fs::path& path) { return plain(test::make_zero_device_node(path)); }},
      {"a socket", [&](const fs::path& path) { return plain(test::make_socket_file(path)); }},
      {"a folder",
       [](const fs::path& path) -> Made {
         fs::create_directory(path);
         write(path / "kept", "kept");
         return fs::path();
       }},
      {"a link to a FIFO elsewhere",
       [](const fs::path& path) -> Made {
         const fs::path target = path.parent_path().parent_path() / "fifo";
         if (::mkfifo(target.c_str(), 0644) != 0) return std::unexpected("mkfifo");
         fs::create_symlink(target, path);
         return target;
       }},
      {"a link to a record over the bound elsewhere",
       [](const fs::path& path) -> Made {
         const fs::path target = path.parent_path().parent_path() / "elsewhere.json";
         write(target, padded_record(kSettingsMaxBytes + 1));
         fs::create_symlink(target, path);
         return target;
       }},
      {"a link to an endless device node elsewhere",
       [](const fs::path& path) -> Made {
         const fs::path target = path.parent_path().parent_path() / "zero";
         if (auto made = test::make_zero_device_node(target); !made) {
           return std::unexpected(made.error());
         }
         fs::create_symlink(target, path);
         return target;
       }},
      {"a dangling link",
       [](const fs::path& path) -> Made {
         fs::create_symlink(path.parent_path() / "gone", path);
         return fs::path();
       }},
      {"a link round a loop",
       [](const fs::path& path) -> Made {
         fs::create_symlink(path, path);
         return fs::path();
       }},
      {"a record one byte over the bound",
       [](const fs::path& path) -> Made {
         write(path, padded_record(kSettingsMaxBytes + 1));
         return fs::path();
       }},
      {"a sparse file of 1 GiB",
       [&](const fs::path& path) -> Made {
         write(path, record);
         fs::resize_file(path, std::uintmax_t{1} << 30);
         return fs::path();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path_.parent_path());
    fs::create_directories(path_.parent_path());
    for (const char* name : {"elsewhere.json", "zero", "fifo"}) fs::remove_all(root_ / name);
    auto target = c.make(path_);
    if (!target) {
      // Device nodes need a privileged test run, as CI has.
      std::cout << "[ SKIPPED  ] " << c.what << ": " << target.error() << "\n";
      continue;
    }
    const NameState before = state_of(path_);
    const NameState target_before = target->empty() ? NameState{} : state_of(*target);

    const test::ChildRun run = load_in_child(path_, root_);
    ASSERT_TRUE(run.finished) << run.output;
    EXPECT_EQ(run.output, "no name\n") << "no name, and nothing on stderr";
    EXPECT_LT(run.peak_growth_kb, test::kBoundedReadPeakKb);
    EXPECT_EQ(state_of(path_), before);
    if (!target->empty()) {
      EXPECT_EQ(state_of(*target), target_before);
    }
    if (!target->empty() && fs::is_regular_file(*target)) {
      EXPECT_EQ(read(*target), padded_record(kSettingsMaxBytes + 1));
    }
    if (fs::is_directory(fs::symlink_status(path_))) {
      EXPECT_EQ(read(path_ / "kept"), "kept");
    }
    endless.reset();
  }
}

TEST_F(SettingsFile, ARecordWithOtherKeysOfSomeKilobytesIsReadSilently) {
  // What another tool could keep beside the name: a list of recent computers and a few options.
  std::string record = "{\n  \"theme\": \"escuro\",\n  \"recent\": [";
  for (int i = 0; record.size() < 5000; ++i) {
    record += (i ? ",\n    " : "\n    ") + std::string(R"({"id": "1234567)") +
              std::to_string(10 + i % 90) + R"(", "name": "Computador da recepção", "seen": )" +
              std::to_string(1700000000 + i) + "}";
  }
  record += "\n  ],\n  \"viewer_name\": \"Suporte 1\",\n  \"window\": {\"width\": 480}\n}";
  ASSERT_GT(record.size(), 5000u);
  write(path_, record);
  const test::ChildRun run = load_in_child(path_, root_);
  ASSERT_TRUE(run.finished) << run.output;
  EXPECT_EQ(run.output, "name Suporte 1\n");
}

TEST_F(SettingsFile, ARecordBehindALinkGivesItsName) {
  const fs::path elsewhere = root_ / "elsewhere";
  fs::create_directory(elsewhere);
  const std::string record = "{\n  \"viewer_name\": \"Suporte 1\"\n}";
  write(elsewhere / "settings.json", record);
  fs::create_symlink(elsewhere / "settings.json", elsewhere / "second");
  const fs::path links[] = {elsewhere / "settings.json", "../elsewhere/settings.json",
                            elsewhere / "second"};
  for (const fs::path& link : links) {
    SCOPED_TRACE(link);
    fs::remove(path_);
    fs::create_symlink(link, path_);
    EXPECT_EQ(load_settings(path_), "Suporte 1");
    EXPECT_EQ(fs::read_symlink(path_), link);
    EXPECT_EQ(read(elsewhere / "settings.json"), record);
  }
}

TEST_F(SettingsFile, SavingOverALinkReplacesTheLinkAndLeavesItsTarget) {
  const fs::path target = root_ / "elsewhere.json";
  const std::string old_record = R"({"viewer_name":"Velho"})";
  write(target, old_record);
  fs::create_symlink(target, path_);
  ASSERT_TRUE(save_settings(path_, Settings{"Novo"}));
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(load_settings(path_), "Novo");
  EXPECT_EQ(read(target), old_record);
}

TEST_F(SettingsFile, ARecordOfExactlyTheBoundIsRead) {
  write(path_, padded_record(kSettingsMaxBytes));
  EXPECT_EQ(load_settings(path_), "Ana");
}

TEST_F(SettingsFile, SaveWritesTheExactFormAndLeavesNoTemporaryFile) {
  ASSERT_TRUE(save_settings(path_, Settings{"Suporte 1"}));
  EXPECT_EQ(read(path_), "{\n  \"viewer_name\": \"Suporte 1\"\n}");
  EXPECT_EQ(fs::file_size(path_), 32u);
  EXPECT_FALSE(fs::exists(temp_path()));

  ASSERT_TRUE(save_settings(path_, Settings{"Ana \"A\\B\" ç\t"}));
  EXPECT_EQ(read(path_), "{\n  \"viewer_name\": \"Ana \\\"A\\\\B\\\" ç\\t\"\n}");

  ASSERT_TRUE(save_settings(path_, Settings{}));
  EXPECT_EQ(read(path_), "{}");
}

TEST_F(SettingsFile, SavedNamesReadBackUnchanged) {
  for (std::string name : {"Suporte 1", "Jo\"ão", "a\\b/c", "\U0001F600 técnico"}) {
    ASSERT_TRUE(save_settings(path_, Settings{name}));
    EXPECT_EQ(load_settings(path_), name);
  }
}

TEST_F(SettingsFile, SaveCreatesMissingFolders) {
  fs::remove_all(root_);
  ASSERT_TRUE(save_settings(path_, Settings{"Ana"}));
  EXPECT_EQ(load_settings(path_), "Ana");
}

TEST_F(SettingsFile, SaveReplacesTheOldFileAndReusesALeftoverTemporaryFile) {
  write(path_, "{\"viewer_name\":\"Velho\"}");
  write(temp_path(), std::string(1000, 'x'));  // left by an earlier failed save
  ASSERT_TRUE(save_settings(path_, Settings{"Novo"}));
  EXPECT_EQ(load_settings(path_), "Novo");
  EXPECT_EQ(fs::file_size(path_), 27u);
  EXPECT_FALSE(fs::exists(temp_path()));
}

TEST_F(SettingsFile, TheFileAndTheFoldersMadeForItAreTheUsersAlone) {
  fs::remove_all(root_ / "Ondrel");
  const fs::path nested = root_ / "Ondrel" / "a" / "settings.json";
  const mode_t old_umask = ::umask(0);  // privacy must not depend on the umask
  auto saved = save_settings(nested, Settings{"Ana"});
  ::umask(old_umask);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(mode_of(nested), 0600u);
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);
  EXPECT_EQ(mode_of(root_ / "Ondrel"), 0700u);
}

TEST_F(SettingsFile, AnOpenDataFolderIsClosedToOthersButItsParentIsLeftAlone) {
  fs::permissions(root_, fs::perms(0755));
  fs::permissions(path_.parent_path(), fs::perms(0775));
  write(path_, "{\"viewer_name\":\"Velho\"}");
  fs::permissions(path_, fs::perms(0644));
  ASSERT_TRUE(save_settings(path_, Settings{"Novo"}));
  EXPECT_EQ(mode_of(path_.parent_path()), 0700u);
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_EQ(mode_of(root_), 0755u);
}

TEST_F(SettingsFile, ALinkLeftAtTheTemporaryNameIsReplacedNotWrittenThrough) {
  const fs::path victim = root_ / "victim";
  write(victim, "keep me");
  fs::create_symlink(victim, temp_path());
  ASSERT_TRUE(save_settings(path_, Settings{"Ana"}));
  EXPECT_EQ(read(victim), "keep me");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(read(path_), "{\n  \"viewer_name\": \"Ana\"\n}");
  EXPECT_EQ(mode_of(path_), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(temp_path())));

  // A dangling link is no different: nothing is created at its target.
  const fs::path nowhere = root_ / "nowhere";
  fs::create_symlink(nowhere, temp_path());
  ASSERT_TRUE(save_settings(path_, Settings{"Bia"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
  EXPECT_EQ(load_settings(path_), "Bia");
}

TEST_F(SettingsFile, FailedRenameReportsItsErrorAndLeavesWhatIsInTheWay) {
  // A non-empty folder where the settings file belongs: the rename over it fails.
  fs::create_directory(path_);
  write(path_ / "keep", "old");
  auto saved = save_settings(path_, Settings{"Ana"});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error() == std::errc::is_a_directory ||
              saved.error() == std::errc::directory_not_empty)
      << saved.error().message();
  EXPECT_EQ(read(path_ / "keep"), "old");
  // Nothing is undone: the temporary file holds the new record until the next save.
  EXPECT_EQ(read(temp_path()), "{\n  \"viewer_name\": \"Ana\"\n}");
}

TEST_F(SettingsFile, FailedTemporaryFileLeavesTheOldSettingsUnchanged) {
  write(path_, "{\"viewer_name\":\"Velho\"}");
  fs::create_directory(temp_path());
  auto saved = save_settings(path_, Settings{"Novo"});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), std::errc::is_a_directory) << saved.error().message();
  EXPECT_EQ(read(path_), "{\"viewer_name\":\"Velho\"}");
}

TEST_F(SettingsFile, FailedFolderCreationIsReported) {
  fs::remove_all(path_.parent_path());
  write(path_.parent_path(), "a file where the folder belongs");
  auto saved = save_settings(path_, Settings{"Ana"});
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().message().empty());
  EXPECT_EQ(read(path_.parent_path()), "a file where the folder belongs");
}

}  // namespace
}  // namespace ondrel::app
