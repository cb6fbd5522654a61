#include "single_instance/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "ondrel/platform/instance_lock.hpp"
#include "ondrel/shell/testing/test_shell.hpp"

extern char** environ;

namespace ondrel::app {
namespace {

namespace fs = std::filesystem;
using shell::PluginSetup;
using shell::testing::TestShell;

const std::string kReplacement = "\xEF\xBF\xBD";

}  // namespace

void PrintTo(const SecondInstance& s, std::ostream* out) {
  *out << "cwd \"" << s.cwd << "\" args";
  for (const auto& a : s.args) *out << " \"" << a << "\"";
}

namespace {

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSubsequence) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"pasta/ação ✓ 😀", "pasta/ação ✓ 😀"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
      {"\x80", kReplacement},
      {"\xC0\xAF", kReplacement + kReplacement},  // overlong: two lone bytes
      {"\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
      {"\xED\xA0\x80", kReplacement + kReplacement + kReplacement},  // a surrogate
      {"\xF4\x90\x80\x80", kReplacement + kReplacement + kReplacement + kReplacement},
      {"\xE2\x9C", kReplacement},         // cut short at the end
      {"\xE2\x9Cx", kReplacement + "x"},  // cut short before ASCII
      {"\xF0\x9F\x98", kReplacement},
      {"\xF0\x9F\x98\xE2\x9C\x93", kReplacement + "✓"},
      {"\xFF\xFE", kReplacement + kReplacement},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.in;
}

TEST(Handover, DecodesBothKindsAsTheWindowProcedureDoes) {
  using S = std::string;
  struct Case {
    std::string name;
    std::uint32_t kind;
    std::string payload;
    std::optional<SecondInstance> expected;
  };
  const std::vector<Case> cases = {
      {"1543 folder and arguments", 1543, S("/home/ana\0/usr/bin/ondrel\0a\0b", 29),
       SecondInstance{"/home/ana", {"/usr/bin/ondrel", "a", "b"}}},
      {"1543 two NULs in a row", 1543, S("/tmp\0prog\0\0x", 12),
       SecondInstance{"/tmp", {"prog", "", "x"}}},
      {"1543 trailing NUL gives an empty last argument", 1543, S("/tmp\0prog\0", 10),
       SecondInstance{"/tmp", {"prog", ""}}},
      {"1543 does not split at |", 1543, S("/a|b\0c|d", 8), SecondInstance{"/a|b", {"c|d"}}},
      {"1543 without separator", 1543, "/home/ana", SecondInstance{"/home/ana", {}}},
      {"1543 empty", 1543, "", SecondInstance{"", {}}},
      {"1543 invalid UTF-8", 1543, S("/p\xC3\0\xFFx", 6),
       SecondInstance{"/p" + kReplacement, {kReplacement + "x"}}},
      {"1542 split at |", 1542, "/home/ana|prog|a", SecondInstance{"/home/ana", {"prog", "a"}}},
      {"1542 up to the first NUL", 1542, S("/w|prog|a\0|ignored", 18),
       SecondInstance{"/w", {"prog", "a"}}},
      {"1542 starting with NUL", 1542, S("\0/w|x", 5), SecondInstance{"", {}}},
      {"1542 empty pieces", 1542, "||", SecondInstance{"", {"", ""}}},
      {"1542 without separator", 1542, "/w", SecondInstance{"/w", {}}},
      {"unknown kind 7", 7, S("/w\0x", 4), std::nullopt},
      {"unknown kind 1544", 1544, "/w", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_handover(c.kind, c.payload), c.expected) << c.name;
  }
}

TEST(Handover, EncodesFolderThenEachArgumentAfterANul) {
  std::vector<std::string> args = {"/usr/bin/ondrel", "", "b\xFF"};
  std::string payload = encode_handover("/home/ana", args);
  EXPECT_EQ(payload, std::string("/home/ana\0/usr/bin/ondrel\0\0b", 28) + kReplacement);
  EXPECT_EQ(decode_handover(kHandoverKind, payload),
            (SecondInstance{"/home/ana", {"/usr/bin/ondrel", "", "b" + kReplacement}}));
}

// A temporary runtime folder, a temporary cache folder for the fallback, and what the first
// copy's callback received.
class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp();
    cache_ = make_temp();
    env_ = {{"XDG_RUNTIME_DIR", dir_.string()}, {"XDG_CACHE_HOME", cache_.string()}};
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::remove_all(cache_, ec);
    for (const auto& extra : extra_) fs::remove_all(extra, ec);
  }

  fs::path make_temp() {
    char templ[] = "/tmp/ondrel-si-XXXXXX";
    if (!::mkdtemp(templ)) ADD_FAILURE() << "mkdtemp";
    return templ;
  }
  // A further temporary folder, removed with the others.
  fs::path extra_temp() { return extra_.emplace_back(make_temp()); }

  SingleInstanceOptions options(std::chrono::milliseconds timeout = kHandoverTimeout) {
    SingleInstanceOptions o;
    o.env = [env = env_](std::string_view name) -> std::optional<std::string> {
      auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    };
    o.handover_timeout = timeout;
    return o;
  }

  std::unique_ptr<TestShell> copy(std::chrono::milliseconds timeout = kHandoverTimeout) {
    TestShell::Options o;
    o.definition.plugins.push_back(single_instance(
        [this](const shell::AppHandle& app, const std::vector<std::string>& args,
               const std::string& cwd) {
          {
            std::lock_guard lock(mutex_);
            received_.push_back({cwd, args});
          }
          on_second_instance(app, args, cwd);
        },
        options(timeout)));
    return std::make_unique<TestShell>(std::move(o));
  }

  std::vector<SecondInstance> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  fs::path lock_path() const { return dir_ / "test.ondrel.app-sim"; }
  fs::path socket_path() const { return dir_ / "test.ondrel.app-siw"; }
  // The program's own folder, used when the runtime folder is not private.
  fs::path fallback() const { return cache_ / "test.ondrel.app"; }

  fs::path dir_;
  fs::path cache_;
  std::vector<fs::path> extra_;
  std::map<std::string, std::string> env_;
  std::mutex mutex_;
  std::vector<SecondInstance> received_;
};

unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0xFFFF;
  return info.st_mode & 07777;
}

std::vector<std::string> own_cmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\0', start);
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

TEST_F(SingleInstanceTest, SecondCopyHandsOverAndTheFirstBringsItsWindowForward) {
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  EXPECT_TRUE(fs::exists(socket_path()));
  EXPECT_EQ(fs::status(socket_path()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto second = copy();
  EXPECT_EQ(second->setup_plugins(), PluginSetup::end_process);
  ASSERT_TRUE(first->wait_for([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0], (SecondInstance{fs::current_path().string(), own_cmdline()}));
  EXPECT_TRUE(first->wait_for([&] { return first->window_calls().size() == 3; }));
  EXPECT_EQ(first->window_calls(), (std::vector<std::string>{"unminimize", "show", "set_focus"}));
  EXPECT_TRUE(second->window_calls().empty());
}

TEST_F(SingleInstanceTest, AtExitTheFirstCopyLetsANewStartBecomeTheFirst) {
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  first->exit();
  EXPECT_FALSE(fs::exists(socket_path()));
  EXPECT_TRUE(platform::InstanceLock::acquire(lock_path()));  // free again (and released here)

  auto next = copy();
  ASSERT_EQ(next->setup_plugins(), PluginSetup::go_on);
  EXPECT_TRUE(fs::exists(socket_path()));
  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);
  EXPECT_TRUE(next->wait_for([&] { return received().size() == 1; }));
}

TEST_F(SingleInstanceTest, LockHeldWithoutSocketRunsUnguardedAndTouchesNothingAtExit) {
  auto held = platform::InstanceLock::acquire(lock_path());
  ASSERT_TRUE(held);
  auto unguarded = copy();
  EXPECT_EQ(unguarded->setup_plugins(), PluginSetup::go_on);
  EXPECT_FALSE(fs::exists(socket_path()));
  unguarded->exit();
  EXPECT_TRUE(fs::exists(lock_path()));
  auto again = platform::InstanceLock::acquire(lock_path());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().failure, platform::InstanceLock::Failure::held);
}

TEST_F(SingleInstanceTest, AFirstCopyThatNeverAnswersHoldsTheSecondOnlyUntilTheTimeOut) {
  auto held = platform::InstanceLock::acquire(lock_path());
  ASSERT_TRUE(held);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(copy(std::chrono::milliseconds(300))->setup_plugins(), PluginSetup::end_process);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  ::close(listener);
}

// Connects to the first copy's socket and sends raw bytes; gives the reply bytes.
std::string raw_exchange(const fs::path& path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply;
}

std::string header(std::uint32_t kind, std::uint32_t size) {
  std::string out(8, '\0');
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<char>(kind >> (8 * i));
    out[4 + i] = static_cast<char>(size >> (8 * i));
  }
  return out;
}

TEST_F(SingleInstanceTest, FirstCopyAnswersEveryKindAndIgnoresWhatItCannotUse) {
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  const std::string one = header(1, 0).substr(0, 4);  // the reply: 1, little-endian
  EXPECT_EQ(raw_exchange(socket_path(), header(7, 4) + "abcd"), one);
  EXPECT_EQ(
      raw_exchange(socket_path(), header(1542, 13) + "/w|a|b" + std::string(1, '\0') + "ignore"),
      one);
  // Too long, or cut short: no answer and nothing done.
  EXPECT_EQ(raw_exchange(socket_path(), header(1543, kMaxHandoverBytes + 1)), "");
  EXPECT_EQ(raw_exchange(socket_path(), header(1543, 100) + "short"), "");
  EXPECT_EQ(raw_exchange(socket_path(), "xy"), "");
  ASSERT_TRUE(first->wait_for([&] { return !received().empty(); }));
  EXPECT_EQ(received(), (std::vector<SecondInstance>{{"/w", {"a", "b"}}}));
  // And it still takes a real hand-over afterwards.
  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);
  EXPECT_TRUE(first->wait_for([&] { return received().size() == 2; }));
}

TEST_F(SingleInstanceTest, HandOversFromAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  // Let the other user reach the socket at all, so that only the peer check stands in its way.
  ::chmod(dir_.c_str(), 0755);
  ::chmod(socket_path().c_str(), 0777);
  std::string message = header(1543, 9) + "/intruder";
  std::string path = socket_path().string();
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls here.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(3);
    // The first copy may have closed already: no SIGPIPE for a write to a closed connection.
    (void)::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
    char reply[4];
    ssize_t n = ::read(fd, reply, sizeof reply);
    ::_exit(n <= 0 ? 0 : 4);  // closed (or reset) without an answer
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(
      first->wait_for([&] { return !received().empty(); }, std::chrono::milliseconds(200)));
}

// The second copy as a process of its own, started by the test below from another folder with
// two arguments. It is this test binary again, told by the environment to run only this test.
TEST(SingleInstanceChild, HandsOverAndEnds) {
  const char* dir = std::getenv("ONDREL_TEST_SECOND_COPY");
  if (!dir) GTEST_SKIP() << "runs only as the second copy";
  TestShell::Options o;
  SingleInstanceOptions options;
  std::string runtime = dir;
  options.env = [runtime](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_RUNTIME_DIR") return runtime;
    return std::nullopt;
  };
  o.definition.plugins.push_back(single_instance(on_second_instance, options));
  TestShell shell(std::move(o));
  EXPECT_EQ(shell.setup_plugins(), PluginSetup::end_process);
}

TEST_F(SingleInstanceTest, SecondStartFromAnotherFolderWithTwoArgumentsHandsOverAndExits0) {
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  fs::path other = dir_ / "outra pasta";
  fs::create_directory(other);
  std::string exe = fs::read_symlink("/proc/self/exe").string();

  std::vector<std::string> env_text = {"GTEST_FILTER=SingleInstanceChild.HandsOverAndEnds",
                                       "ONDREL_TEST_SECOND_COPY=" + dir_.string()};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) envp.push_back(*e);
  }
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {exe, "primeiro", "segundo argumento"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, other.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, exe.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(first->wait_for([&] { return received().size() == 1; }));
  EXPECT_EQ(received()[0], (SecondInstance{other.string(), args}));
  EXPECT_TRUE(first->wait_for([&] { return first->window_calls().size() == 3; }));
}

TEST_F(SingleInstanceTest, WithoutARuntimeFolderASecondStartStillHandsOverToTheFirst) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    fs::path folder;  // where the copies meet
  };
  const fs::path home = extra_temp();
  const std::vector<Case> cases = {
      {"cache folder set", {{"XDG_CACHE_HOME", cache_.string()}}, fallback()},
      {"runtime folder not absolute",
       {{"XDG_RUNTIME_DIR", "run/user"}, {"XDG_CACHE_HOME", cache_.string()}},
       fallback()},
      {"only the home folder", {{"HOME", home.string()}}, home / ".cache" / "test.ondrel.app"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    const mode_t old_umask = ::umask(0);  // the folder must not depend on the umask to be private
    auto first = copy();
    ::umask(old_umask);
    ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
    EXPECT_EQ(mode_of(c.folder), 0700u);
    EXPECT_TRUE(fs::is_socket(c.folder / "test.ondrel.app-siw"));
    EXPECT_TRUE(fs::exists(c.folder / "test.ondrel.app-sim"));

    const std::size_t before = received().size();
    EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);
    EXPECT_TRUE(first->wait_for([&] { return received().size() == before + 1; }));
    first->exit();
    EXPECT_FALSE(fs::exists(c.folder / "test.ondrel.app-siw"));
  }
}

TEST_F(SingleInstanceTest, ARuntimeFolderOthersCanReachIsPassedOverForTheProgramsOwn) {
  const fs::path target = extra_temp();  // a private folder, but reached through a link
  const fs::path link = extra_temp() / "runtime";
  fs::create_directory_symlink(target, link);
  struct Case {
    const char* name;
    unsigned mode;  // of the runtime folder
    fs::path runtime;
  };
  const std::vector<Case> cases = {
      {"world-writable like /tmp", 01777, dir_},
      {"group-writable", 0770, dir_},
      {"readable by others", 0755, dir_},
      {"a link to a private folder", 0700, link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    env_["XDG_RUNTIME_DIR"] = c.runtime.string();
    auto first = copy();
    ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
    EXPECT_TRUE(fs::is_empty(dir_));
    EXPECT_TRUE(fs::is_empty(target));
    EXPECT_TRUE(fs::is_socket(fallback() / "test.ondrel.app-siw"));
    const std::size_t before = received().size();
    EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);
    EXPECT_TRUE(first->wait_for([&] { return received().size() == before + 1; }));
    first->exit();
  }
}

TEST_F(SingleInstanceTest, TheProgramsOwnFolderIsTightenedAndNeverFollowedThroughALink) {
  env_.erase("XDG_RUNTIME_DIR");
  fs::create_directory(fallback());
  ASSERT_EQ(::chmod(fallback().c_str(), 0755), 0);
  {
    auto first = copy();
    ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
    EXPECT_EQ(mode_of(fallback()), 0700u);
    EXPECT_TRUE(fs::is_socket(fallback() / "test.ondrel.app-siw"));
    first->exit();
  }

  // A link in its place (someone else's folder, say): nothing is made or used there, and the
  // copy runs alone.
  fs::remove_all(fallback());
  const fs::path elsewhere = extra_temp();
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0700), 0);
  fs::create_directory_symlink(elsewhere, fallback());
  auto alone = copy();
  EXPECT_EQ(alone->setup_plugins(), PluginSetup::go_on);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::go_on);
  alone->exit();
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(SingleInstanceTest, AFolderPathTooLongForASocketAddressStillWorks) {
  fs::path deep = cache_;
  for (int i = 0; i < 4; ++i) deep /= std::string(40, static_cast<char>('a' + i));
  env_ = {{"XDG_CACHE_HOME", deep.string()}};
  ASSERT_GT((deep / "test.ondrel.app" / "test.ondrel.app-siw").string().size(), 108u);
  auto first = copy();
  ASSERT_EQ(first->setup_plugins(), PluginSetup::go_on);
  EXPECT_TRUE(fs::is_socket(deep / "test.ondrel.app" / "test.ondrel.app-siw"));
  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);
  EXPECT_TRUE(first->wait_for([&] { return received().size() == 1; }));
}

// Runs `body` in a child process as the unprivileged user 65534 and gives its exit status; the
// child gets the write end of `ready` (it writes one byte once set up) and the read end of
// `done` (it ends when the parent closes its end). Only async-signal-safe calls in `body`.
template <typename Body>
pid_t as_other_user(int ready[2], int done[2], Body body) {
  pid_t child = ::fork();
  if (child != 0) {
    ::close(ready[1]);
    ::close(done[0]);
    return child;
  }
  ::close(ready[0]);
  ::close(done[1]);
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
  ::_exit(body(ready[1], done[0]));
}

// In the child: accepts on `listener` until `done` closes; 0 when no byte ever arrived, 4 when
// one did; `accepted` tells whether anyone connected.
int watch(int listener, int done, bool& accepted) {
  accepted = false;
  for (;;) {
    pollfd fds[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
    if (::poll(fds, 2, 20000) <= 0) return 6;
    // A connection waiting to be taken comes first, even when the parent has finished already.
    if (!(fds[0].revents & POLLIN)) return fds[1].revents ? 0 : 6;
    int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) continue;
    accepted = true;
    pollfd in{conn, POLLIN, 0};
    char byte;
    int got = ::poll(&in, 1, 5000) > 0 ? static_cast<int>(::read(conn, &byte, 1)) : 0;
    ::close(conn);
    if (got > 0) return 4;
  }
}

TEST_F(SingleInstanceTest, ALockAndSocketThatAnotherUserPlantedInASharedFolderGetNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);  // like /tmp
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const std::string lock = lock_path().string();
  const std::string sock = socket_path().string();
  pid_t child = as_other_user(ready, done, [&](int ready_fd, int done_fd) {
    int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
    if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return 3;
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, sock.c_str(), sock.size());
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
    ::chmod(sock.c_str(), 0777);
    if (::listen(listener, 4) != 0) return 3;
    if (::write(ready_fd, "r", 1) != 1) return 3;
    bool accepted = false;
    int result = watch(listener, done_fd, accepted);
    return result == 0 && accepted ? 5 : result;  // not even a connection
  });
  ASSERT_GT(child, 0);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

  auto first = copy();
  EXPECT_EQ(first->setup_plugins(), PluginSetup::go_on);
  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::end_process);  // to the victim's own first copy
  EXPECT_TRUE(first->wait_for([&] { return received().size() == 1; }));

  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2/3: set-up failed, 4: got bytes, 5: got a connection";
}

TEST_F(SingleInstanceTest, AListenerOfAnotherUserIsNeverHandedOverTo) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  // The lock is held and the socket is in this user's private folder, but another user's
  // process made it listen: only the sender's own check of the listener stands in the way.
  auto held = platform::InstanceLock::acquire(lock_path());
  ASSERT_TRUE(held);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, socket_path().c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t child = as_other_user(ready, done, [&](int ready_fd, int done_fd) {
    if (::listen(listener, 4) != 0) return 3;
    if (::write(ready_fd, "r", 1) != 1) return 3;
    bool accepted = false;
    int result = watch(listener, done_fd, accepted);
    return result == 0 && !accepted ? 7 : result;  // the sender must have tried
  });
  ASSERT_GT(child, 0);
  char byte;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's listener did not start";

  EXPECT_EQ(copy()->setup_plugins(), PluginSetup::go_on);

  ::close(done[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(ready[0]);
  ::close(listener);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2/3: set-up failed, 4: got bytes, 7: no connection";
}

TEST(SingleInstance, BringingForwardWithoutTheWindowDoesNothing) {
  TestShell shell;
  shell.set_window_missing(true);
  on_second_instance(shell.app(), {"prog"}, "/");
  EXPECT_TRUE(shell.window_calls().empty());
}

}  // namespace
}  // namespace ondrel::app
