#pragma once
// The scripts the backend injects into the program's own page, compiled in from shell/gtk/*.js.
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

namespace ondrel::shell::gtk {

// The compiled-in script `name` with the window's bridge token written in place of its
// placeholder; empty when there is no such script, or no token.
std::string page_script_with_token(std::string_view name, std::string_view token);

// Adds `script` to `content`, run at document start in the top frame of the program's own
// origin only, so that no other page ever sees it.
void add_own_page_script(WebKitUserContentManager* content, const std::string& script);

}  // namespace ondrel::shell::gtk
