#pragma once
// Writing a content security policy into the text of its response header.
#include <span>
#include <string>
#include <string_view>

#include "ondrel/shell/context.hpp"

namespace ondrel::shell {

// "name source source; name source" in the given order. `script_hashes` are added to
// script-src and `connect_sources` (the shell's bridge channel) to the front of connect-src; a
// directive left without sources is written with 'none'.
std::string csp_header(const Csp& policy, std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> connect_sources);

}  // namespace ondrel::shell
