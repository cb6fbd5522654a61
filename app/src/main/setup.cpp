#include "main/setup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "app/app_state.hpp"
#include "app/controller.hpp"
#include "app/diagnostics.hpp"
#include "main/settings.hpp"
#include "ondrel/client/password.hpp"
#include "ondrel/client/unicode.hpp"
#include "ondrel/client/ws_url.hpp"

namespace ondrel::app {
namespace {

// The exit code of a program that cannot go on.
constexpr int kFatalExitCode = 101;

bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = client::utf8_char_length(text);
    // A lone byte counts as a character only when it is ASCII; any other is a broken sequence.
    if (length == 1 && static_cast<unsigned char>(text[0]) >= 0x80) return false;
    text.remove_prefix(length);
  }
  return true;
}

// The variable's value when it is set to valid UTF-8.
std::optional<std::string> unicode_variable(const platform::EnvLookup& env, std::string_view name) {
  auto value = env(name);
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// C0 controls and DEL are one byte each; C1 controls (U+0080 to U+009F) are C2 80 to C2 9F.
bool is_control_char(std::string_view ch) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(ch[i]); };
  if (ch.size() == 1) return byte(0) < 0x20 || byte(0) == 0x7f;
  return ch.size() == 2 && byte(0) == 0xc2 && byte(1) >= 0x80 && byte(1) <= 0x9f;
}

boost::asio::awaitable<void> first_start(shell::AppHandle app) {
  start_client(app);
  co_return;
}

}  // namespace

std::optional<std::string> read_whole_file(std::string_view path) {
  int fd = -1;
  do {
    fd = ::open(std::string(path).c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      ::close(fd);
      if (n < 0) return std::nullopt;
      return text;
    }
  }
}

std::string computer_name(const platform::EnvLookup& env, const FileReader& read_file) {
  std::string raw;
  if (auto name = unicode_variable(env, kComputerNameVariable)) {
    raw = std::move(*name);
  } else if (auto host = unicode_variable(env, kHostNameVariable)) {
    raw = std::move(*host);
  } else if (auto file = read_file(kHostNameFile); file && is_valid_utf8(*file)) {
    raw = std::move(*file);
  }
  std::string_view rest = client::trim_unicode_white_space(raw);
  std::string name;
  std::size_t kept = 0;
  while (!rest.empty() && kept < kDeviceNameMaxChars) {
    std::string_view ch = rest.substr(0, client::utf8_char_length(rest));
    rest.remove_prefix(ch.size());
    if (is_control_char(ch)) continue;
    name += ch;
    ++kept;
  }
  return name.empty() ? std::string(kFallbackDeviceName) : name;
}

std::string resolve_server_url(const platform::EnvLookup& env) {
  auto value = unicode_variable(env, kServerUrlVariable);
  if (!value) return std::string(default_server_url);
  std::string_view url = client::trim_unicode_white_space(*value);
  return url.empty() ? std::string(default_server_url) : std::string(url);
}

std::optional<std::string> refused_server_url_text(std::string_view url) {
  auto parsed = client::parse_ws_url(url);
  if (parsed) return std::nullopt;
  return std::string(kRefusedServerUrlText) + clipped(url) + ": " + clipped(parsed.error());
}

std::string generate_password_or_stop() {
  auto password = client::generate_password();
  if (!password) {
    diagnostic(clipped(password.error().full_text()));
    std::_Exit(kFatalExitCode);
  }
  return std::move(*password);
}

void block_on_startup(const shell::AppHandle& app, boost::asio::awaitable<void> task) {
  app.runtime().block_on(std::move(task));
}

std::expected<void, std::string> setup_app(const shell::AppHandle& app) {
  auto folder = app.data_folder();
  if (!folder) return std::unexpected(folder.error().message);

  AppStateInit init;
  init.settings_path = *folder / kSettingsFileName;
  std::optional<std::string> viewer_name = load_settings(init.settings_path);
  init.device_name = computer_name();
  std::string password = generate_password_or_stop();
  init.identity_path = *folder / kIdentityFileName;
  init.server_url = resolve_server_url();
  // The client refuses such an address at every attempt; say so once, where it can be read.
  if (auto refused = refused_server_url_text(init.server_url)) diagnostic(*refused);

  CoreState core = initial_core_state(init.device_name, std::move(password),
                                      generate_password_or_stop, std::move(viewer_name));
  app.manage(std::make_shared<AppState>(std::move(init), std::move(core)));
  block_on_startup(app, first_start(app));
  return {};
}

}  // namespace ondrel::app
