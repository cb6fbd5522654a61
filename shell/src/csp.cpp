#include "ondrel/shell/csp.hpp"

namespace ondrel::shell {

std::string csp_header(const Csp& policy, std::span<const std::string_view> script_hashes,
                       std::span<const std::string_view> connect_sources) {
  std::string out;
  for (const CspDirective& directive : policy) {
    std::vector<std::string_view> sources;
    if (directive.name == "connect-src") {
      sources.assign(connect_sources.begin(), connect_sources.end());
    }
    for (const auto& source : directive.sources) sources.push_back(source);
    if (directive.name == "script-src") {
      sources.insert(sources.end(), script_hashes.begin(), script_hashes.end());
    }
    if (!out.empty()) out += "; ";
    out += directive.name;
    if (sources.empty()) out += " 'none'";
    for (auto source : sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace ondrel::shell
