#include "main/context.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "ondrel/shell/csp.hpp"
#include "ondrel/shell/folders.hpp"

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(Context, HoldsTheProgramsConfiguration) {
  auto context = create_context(embedded_assets());
  ASSERT_TRUE(context) << context.error();
  const BuiltinConfig& config = context->config;
  EXPECT_EQ(config.product_name, "Ondrel");
  EXPECT_EQ(config.version, "0.1.0");
  EXPECT_EQ(config.identifier, kIdentifier);
  ASSERT_EQ(config.windows.size(), 1u);
  const shell::WindowSpec& window = config.windows[0];
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.page, "index.html");
  EXPECT_EQ(window.title, "Ondrel");
  EXPECT_EQ(window.width, 520);
  EXPECT_EQ(window.height, 640);
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.resizable);
  EXPECT_FALSE(window.maximizable);
  EXPECT_TRUE(window.minimizable);
  EXPECT_TRUE(window.closable);
  EXPECT_TRUE(window.prevent_overflow);
  EXPECT_TRUE(window.visible);
  EXPECT_FALSE(window.always_on_top);
  EXPECT_EQ(config.folders.data, "$DATA/Ondrel");
  EXPECT_FALSE(config.folders.local_data || config.folders.config || config.folders.cache ||
               config.folders.log);

  EXPECT_EQ(context->product_info.name, "Ondrel");
  EXPECT_EQ(context->product_info.version, (shell::SemVer{0, 1, 0, "", ""}));
  EXPECT_EQ(context->product_info.description, "Ondrel: acesso remoto da Brannox (app desktop)");
  EXPECT_EQ(context->product_info.package_name, "ondrel-app");
  EXPECT_EQ(context->product_info.authors.size(), 1u);

  EXPECT_EQ(context->page_permissions,
            (PagePermissions{{"plugin:event|listen", "main"}, {"plugin:event|unlisten", "main"}}));
}

TEST(Context, PoliciesAreTheProductionAndTheDevelopmentOnes) {
  BuiltinConfig config = builtin_config();
  std::vector<std::string_view> hash = {"'sha256-AAAA'"};
  EXPECT_EQ(shell::csp_header(config.security.production, hash, {}),
            "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self'; "
            "font-src 'self'; img-src 'self' data:; connect-src 'none'");
  EXPECT_EQ(shell::csp_header(config.security.development, hash, {}),
            "default-src 'self'; script-src 'self' 'sha256-AAAA'; style-src 'self' "
            "'unsafe-inline'; font-src 'self'; img-src 'self' data:; connect-src 'self' "
            "ws://localhost:5173");
  EXPECT_EQ(config.development.dev_url, "http://localhost:5173");
}

TEST(Context, DataFolderIsTheDataHomeWithOndrelWhateverTheIdentifier) {
  auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return std::string("/home/ana/.dados");
    return std::nullopt;
  };
  BuiltinConfig config = builtin_config();
  for (std::string identifier : {config.identifier, std::string("com.example.other")}) {
    EXPECT_EQ(shell::resolve_app_folder(shell::FolderKind::data, config.folders, identifier, env)
                  .value_or("")
                  .string(),
              "/home/ana/.dados/Ondrel");
    EXPECT_EQ(
        shell::resolve_app_folder(shell::FolderKind::local_data, config.folders, identifier, env)
            .value_or("")
            .string(),
        "/home/ana/.dados/" + identifier);
  }
}

TEST(Context, PageFilesAreEveryFileOfThePageBuildWithTheirPlainBytes) {
  const AssetTable& table = embedded_assets();
  std::set<std::string> on_disk, in_table;
  for (const auto& entry : fs::recursive_directory_iterator(ONDREL_PAGE_ROOT)) {
    if (entry.is_regular_file()) {
      on_disk.insert("/" + fs::relative(entry.path(), ONDREL_PAGE_ROOT).generic_string());
    }
  }
  for (const auto& asset : table.assets()) {
    in_table.emplace(asset.path);
    EXPECT_EQ(table.find(asset.path), &asset);
    auto plain = shell::decompress(asset);
    ASSERT_TRUE(plain) << asset.path;
    EXPECT_EQ(*plain, read_file(fs::path(ONDREL_PAGE_ROOT) / asset.path.substr(1))) << asset.path;
  }
  EXPECT_EQ(in_table, on_disk);
  EXPECT_TRUE(in_table.contains("/index.html"));
  ASSERT_EQ(table.script_hashes().size(), 1u);
  EXPECT_EQ(table.script_hashes()[0].size(), 53u);
}

TEST(Context, WindowIconIsThePngSetOfNineSizes) {
  std::vector<unsigned> sizes;
  for (const auto& image : default_window_icon()) {
    sizes.push_back(image.size);
    // PNG signature, then the IHDR chunk with width and height (big-endian).
    ASSERT_GT(image.png.size(), 24u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(image.png.data()), 8),
              std::string("\x89PNG\r\n\x1a\n", 8));
    auto be32 = [&](std::size_t at) {
      return (unsigned(image.png[at]) << 24) | (unsigned(image.png[at + 1]) << 16) |
             (unsigned(image.png[at + 2]) << 8) | unsigned(image.png[at + 3]);
    };
    EXPECT_EQ(be32(16), image.size);
    EXPECT_EQ(be32(20), image.size);
  }
  EXPECT_EQ(sizes, (std::vector<unsigned>{16, 20, 24, 32, 40, 48, 64, 128, 256}));
}

}  // namespace
}  // namespace ondrel::app
