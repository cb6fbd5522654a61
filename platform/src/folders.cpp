#include "ondrel/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace ondrel::platform {
namespace {

struct Rule {
  std::string_view variable;
  std::string_view below_home;  // empty: no default
};

Rule rule_for(BaseFolder kind) {
  switch (kind) {
    case BaseFolder::data:
      return {"XDG_DATA_HOME", ".local/share"};
    case BaseFolder::config:
      return {"XDG_CONFIG_HOME", ".config"};
    case BaseFolder::cache:
      return {"XDG_CACHE_HOME", ".cache"};
    case BaseFolder::runtime:
      return {"XDG_RUNTIME_DIR", ""};
  }
  return {"", ""};
}

std::optional<std::filesystem::path> absolute_from(const std::optional<std::string>& value) {
  if (!value || value->empty() || (*value)[0] != '/') return std::nullopt;
  return std::filesystem::path(*value);
}

std::optional<std::filesystem::path> home_from_password_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || !found ||
      !found->pw_dir || found->pw_dir[0] != '/') {
    return std::nullopt;
  }
  return std::filesystem::path(found->pw_dir);
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (!value) return std::nullopt;
  return std::string(value);
}

std::expected<std::filesystem::path, std::string> base_folder(BaseFolder kind,
                                                              const EnvLookup& env) {
  Rule rule = rule_for(kind);
  if (auto set = absolute_from(env(rule.variable))) return *set;
  if (rule.below_home.empty()) {
    return std::unexpected(std::string(rule.variable) + " is not set to an absolute path");
  }
  auto home = absolute_from(env("HOME"));
  if (!home) home = home_from_password_database();
  if (!home) return std::unexpected(std::string("the home folder is unknown"));
  return *home / rule.below_home;
}

}  // namespace ondrel::platform
