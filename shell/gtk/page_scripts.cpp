#include "ondrel/shell/gtk/page_scripts.hpp"

#include <span>

#include "ondrel/shell/assets.hpp"
#include "ondrel/shell/gtk/gtk_app.hpp"

namespace ondrel::shell::gtk {

// Generated from bridge.js and live_regions.js.
std::span<const EmbeddedFile> bridge_files();

namespace {
constexpr std::string_view kTokenPlaceholder = "@ONDREL_BRIDGE_TOKEN@";
}  // namespace

std::string page_script_with_token(std::string_view name, std::string_view token) {
  for (const auto& file : bridge_files()) {
    if (file.name != name) continue;
    std::string script(file.text());
    auto at = script.find(kTokenPlaceholder);
    if (at == std::string::npos || token.empty()) return {};
    script.replace(at, kTokenPlaceholder.size(), token);
    return script;
  }
  return {};
}

void add_own_page_script(WebKitUserContentManager* content, const std::string& script) {
  std::string own_pages = std::string(kOrigin) + "/*";
  const char* const allow_list[] = {own_pages.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
}

}  // namespace ondrel::shell::gtk
