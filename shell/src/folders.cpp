#include "ondrel/shell/folders.hpp"

#include <optional>

namespace ondrel::shell {
namespace {

std::optional<platform::BaseFolder> base_of_variable(std::string_view variable) {
  if (variable == "$DATA" || variable == "$LOCALDATA") return platform::BaseFolder::data;
  if (variable == "$CONFIG") return platform::BaseFolder::config;
  if (variable == "$CACHE") return platform::BaseFolder::cache;
  return std::nullopt;
}

const std::optional<std::string>& template_of(FolderKind kind, const AppFolders& folders) {
  switch (kind) {
    case FolderKind::config:
      return folders.config;
    case FolderKind::data:
      return folders.data;
    case FolderKind::local_data:
      return folders.local_data;
    case FolderKind::cache:
      return folders.cache;
    case FolderKind::log:
      return folders.log;
  }
  return folders.data;
}

std::string_view fallback_variable(FolderKind kind) {
  switch (kind) {
    case FolderKind::config:
      return "$CONFIG";
    case FolderKind::data:
      return "$DATA";
    case FolderKind::cache:
      return "$CACHE";
    case FolderKind::local_data:
    case FolderKind::log:
      return "$LOCALDATA";
  }
  return "$DATA";
}

std::expected<std::filesystem::path, ShellError> base(std::string_view variable,
                                                      const platform::EnvLookup& env) {
  auto kind = base_of_variable(variable);
  if (!kind) return std::unexpected(ShellError{"unknown folder variable " + std::string(variable)});
  auto folder = platform::base_folder(*kind, env);
  if (!folder) return std::unexpected(ShellError{folder.error()});
  return *folder;
}

}  // namespace

std::expected<std::filesystem::path, ShellError> resolve_app_folder(
    FolderKind kind, const AppFolders& folders, std::string_view identifier,
    const platform::EnvLookup& env) {
  const auto& templ = template_of(kind, folders);
  if (templ) {
    std::string_view text = *templ;
    std::size_t slash = text.find('/');
    std::string_view variable = text.substr(0, slash);
    auto folder = base(variable, env);
    if (!folder) return folder;
    if (slash == std::string_view::npos) return *folder;
    std::filesystem::path rest(text.substr(slash + 1));
    if (rest.is_absolute()) {
      return std::unexpected(ShellError{"folder template " + *templ + " is not relative"});
    }
    return *folder / rest;
  }
  auto folder = base(fallback_variable(kind), env);
  if (!folder) return folder;
  *folder /= std::string(identifier);
  if (kind == FolderKind::log) *folder /= "logs";
  return *folder;
}

}  // namespace ondrel::shell
