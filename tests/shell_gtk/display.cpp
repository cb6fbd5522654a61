#include "display.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ondrel::shell::gtk::test {
namespace {

std::string g_display;
std::filesystem::path g_data_home;

// Starts Xvfb (as nobody when `as_nobody`) on a display number it picks itself (-displayfd), so
// that tests running at the same time never collide. The number, or empty when it did not start.
std::string start_xvfb(bool as_nobody, pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::string fd_text = std::to_string(fds[1]);
  std::vector<std::string> args = {"Xvfb",         "-displayfd", fd_text, "-screen", "0",
                                   "1280x1024x24", "-nolisten",  "tcp",   "-noreset"};
  if (as_nobody) {
    args.insert(args.begin(),
                {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string number;
  char c;
  while (spawned == 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  if (spawned != 0) {
    pid = -1;
  } else if (number.empty()) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    pid = -1;
  }
  return number;
}

class XvfbEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    // As root the X server writes its compiled keymaps into the system's /var/lib/xkb; as
    // anyone else into the temporary folder. So a run as root starts it as nobody, unless this
    // machine does not let it become nobody (a container that maps no such user).
    std::string number;
    if (::geteuid() == 0) number = start_xvfb(true, pid_);
    if (number.empty()) number = start_xvfb(false, pid_);
    ASSERT_FALSE(number.empty()) << "Xvfb did not report its display (Debian package xvfb)";
    g_display = ":" + number;
    ::setenv("DISPLAY", g_display.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
    // Xvfb offers no DRI3, and the web view's DMA-BUF renderer then paints nothing.
    ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);

    char templ[] = "/tmp/ondrel-gtk-test-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    g_data_home = templ;
    // GTK, the web engine and Mesa write their settings and caches below the home and the XDG
    // folders (the settings' shared file below the runtime folder): all of them are this run's.
    ::setenv("HOME", g_data_home.c_str(), 1);
    for (const auto& [variable, folder] :
         {std::pair{"XDG_DATA_HOME", "data"}, std::pair{"XDG_CACHE_HOME", "cache"},
          std::pair{"XDG_CONFIG_HOME", "config"}, std::pair{"XDG_STATE_HOME", "state"},
          std::pair{"XDG_RUNTIME_DIR", "runtime"}}) {
      std::filesystem::create_directory(g_data_home / folder);
      std::filesystem::permissions(g_data_home / folder, std::filesystem::perms::owner_all);
      ::setenv(variable, (g_data_home / folder).c_str(), 1);
    }
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    if (!g_data_home.empty()) std::filesystem::remove_all(g_data_home, ec);
  }

 private:
  pid_t pid_ = -1;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);

}  // namespace

const std::string& display_name() {
  return g_display;
}
const std::filesystem::path& data_home() {
  return g_data_home;
}

}  // namespace ondrel::shell::gtk::test

// GTK, GLib, D-Bus and the web view keep process-wide allocations that they never free; the leak
// checker of the sanitizer build is told to leave allocations made inside them alone.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\n"
         "leak:libglib-2.0.so\n"
         "leak:libgobject-2.0.so\n"
         "leak:libgio-2.0.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libfontconfig.so\n"
         "leak:libpango\n"
         "leak:libcairo.so\n"
         "leak:libatk\n"
         "leak:libatspi.so\n"
         "leak:libgdk_pixbuf-2.0.so\n"
         "leak:libsoup-3.0.so\n";
}
