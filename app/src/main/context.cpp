#include "main/context.hpp"

#include <charconv>

#include "ondrel/shell/core.hpp"

namespace ondrel::app {

// The PNG images of the icon set, named by their size in pixels (generated at build time).
std::span<const shell::EmbeddedFile> icon_files();

namespace {

constexpr std::string_view kDescription = "Ondrel: acesso remoto da Brannox (app desktop)";
constexpr std::string_view kPackageName = "ondrel-app";
constexpr std::string_view kAuthor = "Equipe Ondrel <ondrel@brannox.com.br>";
constexpr int kWindowWidth = 520;
constexpr int kWindowHeight = 640;
constexpr std::string_view kDistDir = "../ui/dist";
constexpr std::string_view kDevServerSocket = "ws://localhost:5173";

shell::Csp production_policy() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}},
      // The shell's bridge channel is the only way out; it adds its own sources, if any.
      {"connect-src", {}},
  };
}

shell::Csp development_policy() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:"}},
      {"connect-src", {"'self'", std::string(kDevServerSocket)}},
  };
}

shell::WindowSpec main_window_spec() {
  shell::WindowSpec spec;
  spec.label = std::string(shell::kMainWindowLabel);
  spec.page = "index.html";
  spec.title = std::string(kProductName);
  spec.width = kWindowWidth;
  spec.height = kWindowHeight;
  spec.center = true;
  spec.resizable = false;
  spec.maximizable = false;
  spec.prevent_overflow = true;
  return spec;
}

}  // namespace

BuiltinConfig builtin_config() {
  BuiltinConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersion);
  config.identifier = std::string(kIdentifier);
  config.windows = {main_window_spec()};
  config.security = {production_policy(), development_policy()};
  config.folders.data = std::string(kDataFolderTemplate);
  config.packaging_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                            "icons/icon.icns", "icons/icon.ico"};
  config.development = {std::string(kDevServerUrl), std::string(kDistDir)};
  return config;
}

std::expected<ProductInfo, std::string> product_info() {
  auto version = shell::parse_semver(kVersion);
  if (!version)
    return std::unexpected("the version " + std::string(kVersion) + ": " + version.error());
  return ProductInfo{std::string(kProductName),
                     *version,
                     std::string(kDescription),
                     std::string(kPackageName),
                     {std::string(kAuthor)}};
}

PagePermissions page_permissions() {
  std::string window(shell::kMainWindowLabel);
  return {{std::string(shell::kListenCommand), window},
          {std::string(shell::kUnlistenCommand), window}};
}

std::vector<shell::IconImage> default_window_icon() {
  std::vector<shell::IconImage> icon;
  for (const auto& file : icon_files()) {
    unsigned size = 0;
    auto [end, ec] = std::from_chars(file.name.data(), file.name.data() + file.name.size(), size);
    if (ec != std::errc() || end != file.name.data() + file.name.size() || size == 0) continue;
    icon.push_back({size, file.bytes});
  }
  return icon;
}

std::expected<GeneratedContext, std::string> create_context(const AssetTable& assets) {
  GeneratedContext context;
  context.config = builtin_config();
  context.default_window_icon = default_window_icon();
  auto info = product_info();
  if (!info) return std::unexpected(info.error());
  context.product_info = std::move(*info);
  context.page_permissions = page_permissions();
  context.assets = assets;
  return context;
}

}  // namespace ondrel::app
