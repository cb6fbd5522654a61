#pragma once
// The application's compiled-in configuration and the context the shell is built from: product
// name, version and identifier, the one window, the content security policy, the per-user
// folders, the icons, the product information, the page permissions and the page files. Nothing
// of it is read from a file or from the environment at run time.
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "ondrel/shell/context.hpp"

namespace ondrel::app {

using shell::AssetTable;
using shell::BuiltinConfig;
using shell::GeneratedContext;
using shell::PagePermissions;
using shell::ProductInfo;

inline constexpr std::string_view kProductName = "Ondrel";
inline constexpr std::string_view kVersion = ONDREL_VERSION;
// Reverse-domain name (a build setting): names the single-instance objects and the web view's
// profile folder.
inline constexpr std::string_view kIdentifier = ONDREL_IDENTIFIER;
inline constexpr std::string_view kDataFolderTemplate = "$DATA/Ondrel";
inline constexpr std::string_view kDevServerUrl = "http://localhost:5173";

BuiltinConfig builtin_config();
// The version text parsed as a semantic version; an error only if the constant were malformed.
std::expected<ProductInfo, std::string> product_info();
PagePermissions page_permissions();
// The window icon from the compiled-in PNG set.
std::vector<shell::IconImage> default_window_icon();

// The page files compiled in at build time (from ui/dist, or the placeholder page when the page
// was not built).
const AssetTable& embedded_assets();

// Assembles the context, once, at start-up; fails only if the product information cannot be
// made.
std::expected<GeneratedContext, std::string> create_context(const AssetTable& assets);

}  // namespace ondrel::app
