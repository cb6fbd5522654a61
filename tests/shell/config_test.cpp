// The shell's pure pieces of configuration: semantic versions, policies, folders, event names
// and the asset table that the build-time tool lays out.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "ondrel/shell/csp.hpp"
#include "ondrel/shell/events.hpp"
#include "ondrel/shell/folders.hpp"
#include "ondrel/shell/semver.hpp"

namespace ondrel::shell {
namespace test {
const AssetTable& page_assets();  // generated from the GTK test page
}
namespace {

TEST(SemVer, ParsesStrictSemanticVersions) {
  struct Case {
    std::string text;
    std::optional<SemVer> expected;
  };
  const std::vector<Case> cases = {
      {"0.1.0", SemVer{0, 1, 0, "", ""}},
      {"10.20.30", SemVer{10, 20, 30, "", ""}},
      {"1.2.3-alpha.1", SemVer{1, 2, 3, "alpha.1", ""}},
      {"1.2.3-0.a-b+build.05", SemVer{1, 2, 3, "0.a-b", "build.05"}},
      {"1.0.0+20130313144700", SemVer{1, 0, 0, "", "20130313144700"}},
      {"18446744073709551615.0.0", SemVer{18446744073709551615ull, 0, 0, "", ""}},
      {"18446744073709551616.0.0", std::nullopt},
      {"01.1.0", std::nullopt},
      {"1.01.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3-", std::nullopt},
      {"1.2.3-01", std::nullopt},
      {"1.2.3-a..b", std::nullopt},
      {"1.2.3+", std::nullopt},
      {"1.2.3+a_b", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_semver(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      EXPECT_FALSE(parsed) << c.text;
    }
  }
}

TEST(Csp, WritesDirectivesInOrderWithTheShellsSources) {
  Csp policy = {{"default-src", {"'self'"}},
                {"script-src", {"'self'"}},
                {"img-src", {"'self'", "data:"}},
                {"connect-src", {}}};
  std::vector<std::string_view> hashes = {"'sha256-abc='"};
  EXPECT_EQ(csp_header(policy, hashes, {}),
            "default-src 'self'; script-src 'self' 'sha256-abc='; img-src 'self' data:; "
            "connect-src 'none'");
  std::vector<std::string_view> channel = {"ipc:", "http://ipc.localhost"};
  EXPECT_EQ(csp_header(policy, {}, channel),
            "default-src 'self'; script-src 'self'; img-src 'self' data:; "
            "connect-src ipc: http://ipc.localhost");
  Csp development = {{"connect-src", {"'self'", "ws://localhost:5173"}}};
  EXPECT_EQ(csp_header(development, hashes, {}), "connect-src 'self' ws://localhost:5173");
}

TEST(AppFolders, ResolveFromTheXdgBaseFoldersAndTheIdentifier) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    FolderKind kind;
    Env env;
    std::optional<std::string> expected;
  };
  const Env xdg = {{"XDG_DATA_HOME", "/x/data"},
                   {"XDG_CONFIG_HOME", "/x/config"},
                   {"XDG_CACHE_HOME", "/x/cache"},
                   {"HOME", "/home/ana"}};
  const std::vector<Case> cases = {
      {"data from its template", FolderKind::data, xdg, "/x/data/Ondrel"},
      {"data below the home folder",
       FolderKind::data,
       {{"HOME", "/home/ana"}},
       "/home/ana/.local/share/Ondrel"},
      {"relative XDG_DATA_HOME is ignored",
       FolderKind::data,
       {{"XDG_DATA_HOME", "data"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share/Ondrel"},
      {"empty XDG_DATA_HOME is ignored",
       FolderKind::data,
       {{"XDG_DATA_HOME", ""}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share/Ondrel"},
      {"local data falls back to the identifier", FolderKind::local_data, xdg,
       "/x/data/br.example.ondrel"},
      {"config falls back to the identifier", FolderKind::config, xdg,
       "/x/config/br.example.ondrel"},
      {"cache falls back to the identifier", FolderKind::cache, xdg, "/x/cache/br.example.ondrel"},
      {"log below local data", FolderKind::log, xdg, "/x/data/br.example.ondrel/logs"},
  };
  AppFolders folders;
  folders.data = "$DATA/Ondrel";
  for (const auto& c : cases) {
    platform::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto folder = resolve_app_folder(c.kind, folders, "br.example.ondrel", env);
    ASSERT_TRUE(folder) << c.name << ": " << folder.error().message;
    EXPECT_EQ(folder->string(), *c.expected) << c.name;
  }
  AppFolders unknown;
  unknown.data = "$HOME/Ondrel";
  EXPECT_FALSE(resolve_app_folder(FolderKind::data, unknown, "x"));
}

TEST(AppFolders, RuntimeFolderHasNoDefault) {
  auto none = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return std::string("/home/ana");
    return std::nullopt;
  };
  EXPECT_FALSE(platform::base_folder(platform::BaseFolder::runtime, none));
  auto set = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return std::string("/run/user/1000");
    return std::nullopt;
  };
  EXPECT_EQ(platform::base_folder(platform::BaseFolder::runtime, set).value_or(""),
            "/run/user/1000");
}

TEST(EventNames, AllowLettersDigitsAndFourMarks) {
  for (std::string name : {"ondrel://state", "ondrel://event", "a-b_c:d/e", "X9"}) {
    EXPECT_TRUE(valid_event_name(name)) << name;
  }
  for (std::string name : {"", "ondrel state", "a.b", "a\"b", "ação", "a\nb", "a'b"}) {
    EXPECT_FALSE(valid_event_name(name)) << name;
  }
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(AssetTable, FindsEveryFileByItsExactPathAndGivesItsPlainBytes) {
  const AssetTable& table = test::page_assets();
  std::vector<std::string> paths;
  for (const Asset& asset : table.assets()) {
    paths.emplace_back(asset.path);
    EXPECT_EQ(table.find(asset.path), &asset);
    auto plain = decompress(asset);
    ASSERT_TRUE(plain) << asset.path;
    EXPECT_EQ(*plain, read_file(std::filesystem::path(ONDREL_TEST_PAGE_DIR) / asset.path.substr(1)))
        << asset.path;
    EXPECT_LT(asset.compressed.size(), asset.plain_size + 16) << asset.path;
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"/assets/app.js", "/assets/early.js", "/assets/logo.png",
                                      "/assets/style.css", "/index.html"}));
  for (std::string miss : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML",
                           "/assets", "/assets/", "/assets/app.js?x=1", "/../index.html"}) {
    EXPECT_EQ(table.find(miss), nullptr) << miss;
  }
  ASSERT_EQ(table.script_hashes().size(), 1u);
  EXPECT_EQ(table.script_hashes()[0].size(), 53u);
  EXPECT_TRUE(table.script_hashes()[0].starts_with("'sha256-"));
}

TEST(AssetTable, StoredBytesThatDoNotDecompressToTheirSizeAreAnError) {
  const Asset& real = test::page_assets().assets()[0];
  Asset wrong_size = real;
  wrong_size.plain_size = real.plain_size - 1;
  EXPECT_FALSE(decompress(wrong_size));
  wrong_size.plain_size = real.plain_size + 1;
  EXPECT_FALSE(decompress(wrong_size));
  Asset cut = real;
  cut.compressed = real.compressed.first(real.compressed.size() / 2);
  EXPECT_FALSE(decompress(cut));
  EXPECT_EQ(AssetTable().find("/index.html"), nullptr);
}

// The embedding tool looks for a seed that gives each path its own slot of a power-of-two table.
// Paths whose bytes agree in their low bits (a page build whose file names hash that way once
// made the tool give up) must still spread over the slots as the seed changes.
TEST(AssetTable, SeedsSpreadPathsThatAgreeInTheLowBitsOfTheirBytes) {
  const std::vector<std::vector<std::string_view>> sets = {
      {"/a", "/q"},  // 'a' and 'q' differ only in bit 4
      {"/index.html", "/assets/AtkinsonHyperlegible-Bold-CSsrXufn.ttf",
       "/assets/AtkinsonHyperlegible-Regular-ACpYsNQc.ttf", "/assets/Fredoka-SemiBold-BIDw7ui2.ttf",
       "/assets/index-C0Ml-Wxt.css", "/assets/index-C2uVsFTC.js"},
  };
  for (const auto& paths : sets) {
    const std::uint64_t slot_count = 16;
    std::set<std::vector<std::uint64_t>> layouts;
    bool found = false;
    for (std::uint64_t seed = 0; seed < 1000; ++seed) {
      std::vector<std::uint64_t> slots;
      for (auto path : paths) slots.push_back(asset_path_hash(path, seed) % slot_count);
      layouts.insert(slots);
      std::set<std::uint64_t> distinct(slots.begin(), slots.end());
      found = found || distinct.size() == paths.size();
    }
    EXPECT_TRUE(found) << paths[0];
    EXPECT_GT(layouts.size(), 100u) << paths[0];
  }
}

}  // namespace
}  // namespace ondrel::shell
