#pragma once
// The one-time setup when the shell is ready: data folder, settings, device name, first password,
// identity path and server URL go into the one AppState, which is registered with the shell; then
// the signaling client is started for the first time.
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ondrel/platform/folders.hpp"
#include "ondrel/shell/app.hpp"

namespace ondrel::app {

inline constexpr std::string_view kIdentityFileName = "identity.key";
inline constexpr std::string_view kServerUrlVariable = "ONDREL_SERVER";
inline constexpr std::string_view kComputerNameVariable = "COMPUTERNAME";
inline constexpr std::string_view kHostNameVariable = "HOSTNAME";
inline constexpr std::string_view kHostNameFile = "/etc/hostname";
inline constexpr std::string_view kFallbackDeviceName = "Computador";
inline constexpr std::size_t kDeviceNameMaxChars = 64;
// The built-in server: wss, the path "/ws" and a host set at build time.
inline constexpr std::string_view default_server_url = "wss://" ONDREL_DEFAULT_SERVER_HOST "/ws";

// Reads a whole small file; nothing when it cannot be opened or read.
using FileReader = std::function<std::optional<std::string>(std::string_view path)>;
std::optional<std::string> read_whole_file(std::string_view path);

// COMPUTERNAME when set to valid UTF-8 (even empty), else HOSTNAME by the same rule, else the
// file /etc/hostname; trimmed of white space, control characters dropped, at most 64 characters
// kept; "Computador" when nothing is left.
std::string computer_name(const platform::EnvLookup& env = platform::process_env,
                          const FileReader& read_file = read_whole_file);

// ONDREL_SERVER trimmed of white space, used unchanged; the built-in URL when it is unset, not
// valid UTF-8 or blank.
std::string resolve_server_url(const platform::EnvLookup& env = platform::process_env);

// The diagnostic text for a server URL that the client refuses (plain ws:// to another computer,
// a malformed URL): the URL and the client's reason, each clipped; nothing for a usable URL.
inline constexpr std::string_view kRefusedServerUrlText = "endereço do servidor recusado: ";
std::optional<std::string> refused_server_url_text(std::string_view url);

// A new access password; a failing system random generator stops the program (exit code 101).
std::string generate_password_or_stop();

// Runs `task` to completion on the shell's runtime while the calling thread waits.
void block_on_startup(const shell::AppHandle& app, boost::asio::awaitable<void> task);

// The setup routine of the shell. Fails only when the data folder cannot be resolved.
std::expected<void, std::string> setup_app(const shell::AppHandle& app);

}  // namespace ondrel::app
