#pragma once
// Everything the shell needs to build the application, fixed at build time: the configuration,
// the window, the content security policy, the folders, the icons, the product information, the
// page permissions and the page files. Read-only once made; safe to read from any thread.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ondrel/shell/assets.hpp"
#include "ondrel/shell/semver.hpp"

namespace ondrel::shell {

// The label of the one window that the page lives in.
inline constexpr std::string_view kMainWindowLabel = "main";

// One window and its web view. Sizes are logical pixels. The defaults are the shell's.
struct WindowSpec {
  std::string label;
  std::string page = "index.html";  // relative to the application's own origin
  std::string title;
  int width = 800;
  int height = 600;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  // Shrinks and moves the window at creation so that it lies within the monitor's work area.
  bool prevent_overflow = false;
  bool visible = true;
  bool focus = true;
  bool decorations = true;
  bool always_on_top = false;
};

// A content security policy directive: its name and its sources (none written as 'none').
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
  friend bool operator==(const CspDirective&, const CspDirective&) = default;
};
using Csp = std::vector<CspDirective>;

// The policies sent with the page. The connect-src sources listed here come on top of the
// shell's own bridge channel; the shell also adds the hashes of the scripts it injects to
// script-src.
struct SecurityPolicy {
  Csp production;
  Csp development;  // only a development build uses it
};

// Path templates of the per-user folders: a base variable ("$DATA", "$LOCALDATA", "$CONFIG",
// "$CACHE") and a relative path below it. An unset kind falls back to a folder named after the
// identifier.
struct AppFolders {
  std::optional<std::string> config;
  std::optional<std::string> data;
  std::optional<std::string> local_data;
  std::optional<std::string> cache;
  std::optional<std::string> log;
};

struct DevelopmentSettings {
  std::string dev_url;   // the development server a development build loads the page from
  std::string dist_dir;  // where a release build takes the page files from, at build time
};

struct BuiltinConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // reverse-domain name
  std::vector<WindowSpec> windows;
  SecurityPolicy security;
  AppFolders folders;
  std::vector<std::string> packaging_icons;  // source-tree files for packaging only
  DevelopmentSettings development;
};

struct ProductInfo {
  std::string name;
  SemVer version;
  std::string description;
  std::string package_name;
  std::vector<std::string> authors;
};

// One call into the shell that the page may make: the command, the label of the window it may
// come from (matched exactly) and the origin (the application's own page only).
struct PagePermission {
  std::string command;
  std::string window;
  friend bool operator==(const PagePermission&, const PagePermission&) = default;
};
using PagePermissions = std::vector<PagePermission>;

// One image of the window icon: a PNG file of `size` × `size` pixels.
struct IconImage {
  unsigned size = 0;
  std::span<const unsigned char> png;
};

struct GeneratedContext {
  BuiltinConfig config;
  // The window icon at several sizes, for the window manager to choose from; empty for none.
  std::vector<IconImage> default_window_icon;
  ProductInfo product_info;
  PagePermissions page_permissions;
  AssetTable assets;
};

}  // namespace ondrel::shell
