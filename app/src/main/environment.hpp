#pragma once
// The environment the web view starts with: nothing in it may open a channel into the page.
#include <array>
#include <string_view>

namespace ondrel::app {

// Variables that make the web engine listen for its remote inspector (over its own protocol and
// over HTTP). Whoever reaches that port reads the page (the ID and the password) and drives it,
// and automation sessions come through the same server.
inline constexpr std::array<std::string_view, 2> kInspectionVariables = {
    "WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"};

// Removes every variable of kInspectionVariables from this process's environment, so that
// neither the web engine nor the processes it starts see them. Call it first in main, while no
// other thread runs.
void remove_inspection_variables();

}  // namespace ondrel::app
