#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "display.hpp"
#include "driver.hpp"
#include "ondrel/json/writer.hpp"
#include "ondrel/shell/core.hpp"
#include "ondrel/shell/csp.hpp"
#include "ondrel/shell/gtk/gtk_app.hpp"

namespace ondrel::shell::gtk {
// Generated from the test page and the icon files.
namespace test {
const AssetTable& test_assets();
std::span<const EmbeddedFile> test_icons();
}  // namespace test

namespace {

namespace fs = std::filesystem;
using test::Driver;
using test::run_scenario;

// Runs `call`, an expression over `s` (the page's shell object), in the page and gives how it
// settled: {"ok": value} or {"error": reason}.
std::expected<std::string, std::string> settle_in_page(Driver& driver, const std::string& call) {
  return driver.js(
      "const s = window.__ONDREL_SHELL__;"
      "try { return {ok: await " +
      call +
      "}; } catch (e) { return {error: e instanceof Error ? 'Error: ' + e.message : "
      "e}; }");
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The policy the program sends with its page.
Csp production_policy() {
  return {{"default-src", {"'self'"}}, {"script-src", {"'self'"}},       {"style-src", {"'self'"}},
          {"font-src", {"'self'"}},    {"img-src", {"'self'", "data:"}}, {"connect-src", {}}};
}

// The hash source of the injected script, computed here from the script file itself.
std::string bridge_hash_source() {
  std::string script = read_file(ONDREL_BRIDGE_SCRIPT_FILE);
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(script.data()),
                    static_cast<gssize>(script.size()));
  guint8 digest[32];
  gsize size = sizeof digest;
  g_checksum_get_digest(checksum, digest, &size);
  g_checksum_free(checksum);
  gchar* b64 = g_base64_encode(digest, size);
  std::string source = "'sha256-" + std::string(b64) + "'";
  g_free(b64);
  return source;
}

std::shared_ptr<GeneratedContext> make_context(Csp policy = production_policy()) {
  auto context = std::make_shared<GeneratedContext>();
  context->config.product_name = "Ondrel";
  context->config.identifier = "test.ondrel.gtk";
  WindowSpec main;
  main.label = "main";
  main.title = "Ondrel";
  main.width = 520;
  main.height = 640;
  main.center = true;
  main.resizable = false;
  main.maximizable = false;
  main.prevent_overflow = true;
  context->config.windows = {main};
  context->config.security.production = std::move(policy);
  context->config.folders.data = "$DATA/Ondrel";
  for (const auto& file : test::test_icons()) {
    context->default_window_icon.push_back(
        {static_cast<unsigned>(std::stoi(std::string(file.name))), file.bytes});
  }
  context->page_permissions = {{std::string(kListenCommand), "main"},
                               {std::string(kUnlistenCommand), "main"}};
  context->assets = test::test_assets();
  return context;
}

asio::awaitable<void> answer_later(Invoke call, std::string json, bool resolve) {
  if (resolve) {
    call.resolve(std::move(json));
  } else {
    call.reject(std::move(json));
  }
  co_return;
}

asio::awaitable<void> emit_then_answer(AppHandle app, Invoke call, std::string payload) {
  auto emitted = app.emit("ondrel://state", payload);
  call.resolve(emitted ? "true" : "false");
  co_return;
}

// The commands of the test page: each answers from a worker thread, as the application's
// asynchronous commands do.
struct TestCommands {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::atomic<bool> answered_on_worker{false};

  InvokeHandler handler() {
    return [this](const AppHandle& app, const Invoke& call) {
      {
        std::lock_guard lock(mutex);
        calls.push_back(call.name());
      }
      if (call.name() == "echo") {
        auto text = call.string_arg("text");
        if (!text) return call.fail(text.error()), true;
        std::string out = "{\"text\":";
        json::write_string(out, *text);
        out += "}";
        app.runtime().spawn(answer_later(call, out, true));
        return true;
      }
      if (call.name() == "busy") {
        app.runtime().spawn(answer_later(call, "\"busy\"", false));
        return true;
      }
      if (call.name() == "emit") {
        app.runtime().spawn(emit_then_answer(app, call, R"({"version":7,"texto":"olá"})"));
        return true;
      }
      return false;
    };
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return calls;
  }
};

// An HTTP server on 127.0.0.1 that answers every request with one small page and notes each
// request line: the place a script in the program's page tries to lead the window to.
class LoopbackHttp {
 public:
  // A page of another origin; the one at /frame… tells its parent what it sees of the bridge
  // and tries the message handler that every frame of the view has.
  static constexpr const char* kAwayPage =
      "<!doctype html><title>fora</title><p id=\"away\">fora</p>";
  static constexpr const char* kFramePage =
      "<!doctype html><script>"
      "const handler = window.webkit?.messageHandlers?.ondrel;"
      "if (handler) handler.postMessage(JSON.stringify({id: 1, name: 'echo', args: {text: "
      "'frame'}}));"
      "parent.postMessage('shell:' + typeof window.__ONDREL_SHELL__, '*');"
      "</script>";

  LoopbackHttp() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      ADD_FAILURE() << "no loopback HTTP server";
      return;
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // Whether a new request comes within `limit`: a page that may not reach the server is given
  // this long to try.
  bool reached_within(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    std::size_t before = requests_.size();
    return changed_.wait_for(lock, limit, [&] { return requests_.size() > before; });
  }

 private:
  void serve() {
    std::vector<std::thread> connections;
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      if (::poll(&ready, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) connections.emplace_back([this, fd] { answer(fd); });
    }
    for (auto& connection : connections) connection.join();
  }

  // One connection: a request is noted once its head has come. The engine also opens
  // connections ahead of a load and may leave them unused; one quiet for a second is closed.
  void answer(int fd) {
    std::string head;
    char buf[2048];
    auto quiet_until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!stop_ && head.find("\r\n\r\n") == std::string::npos && head.size() < 16384 &&
           std::chrono::steady_clock::now() < quiet_until) {
      pollfd in{fd, POLLIN, 0};
      int polled = ::poll(&in, 1, 50);
      if (polled == 0) continue;
      ssize_t got = polled > 0 ? ::read(fd, buf, sizeof buf) : -1;
      if (got <= 0) break;
      head.append(buf, static_cast<std::size_t>(got));
    }
    if (head.find("\r\n\r\n") != std::string::npos) {
      std::string line = head.substr(0, head.find("\r\n"));
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(line);
      }
      changed_.notify_all();
      std::string body = line.find(" /frame") != std::string::npos ? kFramePage : kAwayPage;
      std::string reply =
          "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nCache-Control: no-store\r\n"
          "Connection: close\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)!::write(fd, reply.data(), reply.size());
    }
    ::close(fd);
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
};

// How long a script in the page is given to reach the loopback server before the test takes it
// that the way is shut (the load, when allowed, starts within milliseconds).
constexpr auto kReachLimit = std::chrono::milliseconds(1500);

class GtkAppTest : public ::testing::Test {
 protected:
  std::unique_ptr<App> build(std::shared_ptr<GeneratedContext> context, AppDefinition definition) {
    auto app = App::build(std::move(context), std::move(definition), Options{2});
    if (!app) {
      ADD_FAILURE() << "build failed: "
                    << (app.error().error ? app.error().error->message : std::string("exit"));
      return nullptr;
    }
    return std::move(*app);
  }
};

TEST_F(GtkAppTest, ServesEveryPageFileWithItsPlainBytesAndThePolicyHeader) {
  // A policy that lets the page's own script fetch from its origin, so that every stored file
  // can be read back through the web view.
  Csp readable = production_policy();
  readable.back().sources = {"'self'"};
  auto context = make_context(readable);
  auto app = build(context, {});
  ASSERT_TRUE(app);
  const std::string expected_policy =
      "default-src 'self'; script-src 'self' " + bridge_hash_source() +
      "; style-src 'self'; font-src 'self'; img-src 'self' data:; connect-src 'self'";

  int code = run_scenario(*app, [&](Driver& driver) {
    for (const Asset& asset : context->assets.assets()) {
      std::string plain = read_file(fs::path(ONDREL_TEST_PAGE_DIR) / asset.path.substr(1));
      auto result =
          driver.js("const path = '" + std::string(asset.path) +
                    "';"
                    "const r = await fetch(path);"
                    "const bytes = new Uint8Array(await r.arrayBuffer());"
                    "let hex = ''; for (const b of bytes) hex += b.toString(16).padStart(2, '0');"
                    "return {status: r.status, type: r.headers.get('content-type'),"
                    "        policy: r.headers.get('content-security-policy'), hex};");
      ASSERT_TRUE(result) << result.error();
      std::string hex;
      for (unsigned char c : plain) {
        char buf[3];
        std::snprintf(buf, sizeof buf, "%02x", c);
        hex += buf;
      }
      EXPECT_NE(result->find("\"status\":200"), std::string::npos) << asset.path << *result;
      EXPECT_NE(result->find("\"hex\":\"" + hex + "\""), std::string::npos) << asset.path;
      EXPECT_NE(result->find("\"policy\":\"" + expected_policy + "\""), std::string::npos)
          << asset.path << ' ' << *result;
      EXPECT_NE(result->find("\"type\":\"" + std::string(asset.mime_type)), std::string::npos)
          << asset.path << ' ' << *result;
    }
    // Paths that are not in the table, also ones that name files on disk, are not found.
    for (std::string path : {"/missing.js", "/assets/", "/../CMakeLists.txt",
                             "/assets/../index.html.bak", "/index.html/", "/INDEX.HTML"}) {
      auto result = driver.js("const r = await fetch('" + path +
                              "'); return [r.status, (await r.text()).length];");
      ASSERT_TRUE(result) << result.error();
      EXPECT_EQ(*result, "[404,0]") << path;
    }
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, ProductionPolicyRunsThePageButBlocksInlineScriptAndConnections) {
  auto app = build(make_context(), {});
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    EXPECT_TRUE(driver.wait_for("window.appRan === true"));
    EXPECT_EQ(driver.js("return window.appText;").value_or(""), "\"ação rápida ✓\"");
    EXPECT_EQ(driver.js("return document.getElementById('status').textContent;").value_or(""),
              "\"pronto — ação rápida ✓\"");
    EXPECT_EQ(driver.js("return getComputedStyle(document.body).backgroundColor;").value_or(""),
              "\"rgb(14, 124, 102)\"");
    EXPECT_TRUE(driver.wait_for("document.getElementById('logo').naturalWidth === 64"));
    EXPECT_EQ(driver.js("return typeof window.inlineRan;").value_or(""), "\"undefined\"");

    auto fetched = driver.js(
        "try { await fetch('http://127.0.0.1:9/'); return 'connected'; }"
        "catch (e) { return 'blocked'; }");
    EXPECT_EQ(fetched.value_or(""), "\"blocked\"");
    auto same_origin = driver.js(
        "try { await fetch('/index.html'); return 'connected'; } catch (e) { return 'blocked'; }");
    EXPECT_EQ(same_origin.value_or(""), "\"blocked\"");
    EXPECT_TRUE(driver.wait_for("window.violations.includes('connect-src')"));
    EXPECT_TRUE(
        driver.wait_for("window.violations.includes('script-src') || "
                        "window.violations.includes('script-src-elem')"));

    // The policy the page runs under is the one its header carried.
    auto policies = driver.js("return [...new Set(window.policies)];");
    EXPECT_EQ(policies.value_or(""), "[\"default-src 'self'; script-src 'self' " +
                                         bridge_hash_source() +
                                         "; style-src 'self'; font-src 'self'; img-src 'self' "
                                         "data:; connect-src 'none'\"]");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, BridgeCarriesCommandsAnswersAndEventsAndRefusesOtherShellCommands) {
  TestCommands commands;
  AppDefinition definition;
  definition.invoke_handler = commands.handler();
  auto app = build(make_context(), std::move(definition));
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    const std::string shell = "const s = window.__ONDREL_SHELL__;";
    auto settle = [&](const std::string& call) { return settle_in_page(driver, call); };
    EXPECT_EQ(settle("s.invoke('echo', {text: 'olá \"mundo\"'})").value_or(""),
              R"({"ok":{"text":"olá \"mundo\""}})");
    EXPECT_EQ(settle("s.invoke('busy')").value_or(""), R"({"error":"busy"})");

    struct Refused {
      std::string call;
      std::string error;
    };
    for (const Refused& r : std::vector<Refused>{
             {"s.invoke('nothing')", "unknown command nothing"},
             {"s.invoke('Echo', {text: 'x'})", "unknown command Echo"},
             {"s.invoke('echo', {text: 5})",
              "invalid argument `text` of command `echo`: expected a string, got a number"},
             {"s.invoke('echo')", "invalid argument `text` of command `echo`: missing"},
             {"s.invoke('plugin:clipboard-manager|write_text', {text: 'x'})",
              "plugin:clipboard-manager|write_text not allowed"},
             {"s.invoke('plugin:event|emit', {event: 'ondrel://state', payload: 1})",
              "plugin:event|emit not allowed"},
             {"s.invoke('plugin:window|close')", "plugin:window|close not allowed"},
         }) {
      EXPECT_EQ(settle(r.call).value_or(""), "{\"error\":\"" + r.error + "\"}") << r.call;
    }
    auto seen = commands.seen();
    for (const auto& name : seen) EXPECT_FALSE(name.starts_with("plugin:")) << name;

    // Events: a listener registered with a callback hears emissions from worker threads.
    auto listen = driver.js(shell +
                            "window.got = [];"
                            "const h = s.callback((e) => window.got.push(e));"
                            "window.listener = await s.invoke('plugin:event|listen',"
                            "  {event: 'ondrel://state', target: {kind: 'Any'}, handler: h});"
                            "return typeof window.listener;");
    EXPECT_EQ(listen.value_or(""), "\"number\"");
    EXPECT_EQ(settle("s.invoke('emit')").value_or(""), R"({"ok":true})");
    EXPECT_TRUE(driver.wait_for("window.got.length === 1"));
    EXPECT_EQ(driver.js("return window.got[0];").value_or(""),
              R"({"event":"ondrel://state","payload":{"version":7,"texto":"olá"}})");

    EXPECT_EQ(settle("s.invoke('plugin:event|unlisten', {event: 'ondrel://state', "
                     "eventId: window.listener})")
                  .value_or(""),
              R"({"ok":null})");
    EXPECT_EQ(settle("s.invoke('emit')").value_or(""), R"({"ok":true})");
    // A later command's answer comes after any delivery of the emission before it.
    EXPECT_EQ(settle("s.invoke('echo', {text: 'fim'})").value_or(""), R"({"ok":{"text":"fim"}})");
    EXPECT_EQ(driver.js("return window.got.length;").value_or(""), "1");
  });
  EXPECT_EQ(code, 0);
}

// The page records each delivery of the state event (by version) and of a second event (by
// number) into window.got as [event, number].
const std::string kRecordDeliveries =
    "const s = window.__ONDREL_SHELL__;"
    "window.got = [];"
    "const record = (e) => window.got.push([e.event, e.payload.version ?? e.payload.seq]);"
    "await s.invoke('plugin:event|listen',"
    "  {event: 'ondrel://state', target: {kind: 'Any'}, handler: s.callback(record)});"
    "await s.invoke('plugin:event|listen',"
    "  {event: 'test://other', target: {kind: 'Any'}, handler: s.callback(record)});"
    "return true;";

std::string state_payload(int version) {
  return R"({"version":)" + std::to_string(version) + "}";
}

// A state snapshot numbered by its version, as the application emits them.
bool emit_state(const AppHandle& handle, int version) {
  return handle
      .emit("ondrel://state", state_payload(version), Coalesce::newest,
            static_cast<std::uint64_t>(version))
      .has_value();
}

// Each version is followed by the one before it, as when a task publishes a snapshot it took
// before another task's newer one: the older never takes the newer one's place.
TEST_F(GtkAppTest, StateEmissionsWhileTheLoopIsBlockedLeaveOneDeliveryWithTheNewest) {
  auto app = build(make_context(), {});
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    ASSERT_EQ(driver.js(kRecordDeliveries).value_or(""), "true");
    AppHandle handle = driver.app().handle();

    // The UI thread waits until every emission has been made.
    std::promise<void> blocked, release;
    std::shared_future<void> released = release.get_future().share();
    handle.dispatch([&blocked, released] {
      blocked.set_value();
      released.wait();
    });
    bool emitted = blocked.get_future().wait_for(test::kWaitLimit) == std::future_status::ready;
    constexpr int kStates = 2000, kOthers = 20;
    for (int version = 1; emitted && version <= kStates; ++version) {
      emitted = emitted && emit_state(handle, version) &&
                (version == 1 || emit_state(handle, version - 1));
      if (version % (kStates / kOthers) == 0) {
        const int seq = version / (kStates / kOthers);
        emitted = emitted && handle.emit("test://other", R"({"seq":)" + std::to_string(seq) + "}");
      }
    }
    release.set_value();
    ASSERT_TRUE(emitted);

    ASSERT_TRUE(driver.wait_for(
        "window.got.filter((d) => d[0] === 'test://other').length === " + std::to_string(kOthers) +
        " && window.got.some((d) => d[1] === " + std::to_string(kStates) + ")"));
    // A round trip through the page, after which nothing more is on its way.
    ASSERT_TRUE(driver.js("return 1;"));
    std::string others = "[";
    for (int seq = 1; seq <= kOthers; ++seq) {
      others += (seq > 1 ? "," : "") + std::to_string(seq);
    }
    others += "]";
    EXPECT_EQ(driver
                  .js("return window.got.filter((d) => d[0] === 'ondrel://state')"
                      ".map((d) => d[1]);")
                  .value_or(""),
              "[" + std::to_string(kStates) + "]");
    EXPECT_EQ(driver
                  .js("return window.got.filter((d) => d[0] === 'test://other')"
                      ".map((d) => d[1]);")
                  .value_or(""),
              others)
        << "the other event: every emission, in order";
  });
  EXPECT_EQ(code, 0);
}

// A script dialog of the page, held open until the test answers it: the page's script waits in
// it, so the page is busy for exactly as long as the test needs.
struct HeldDialog {
  std::promise<void> shown;
  WebKitScriptDialog* dialog = nullptr;
  gulong handler = 0;

  // Holds the view's first script dialog. UI thread.
  void watch(WebKitWebView* view) {
    handler = g_signal_connect(
        view, "script-dialog",
        G_CALLBACK(+[](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
          auto* held = static_cast<HeldDialog*>(data);
          if (held->dialog) return FALSE;
          held->dialog = webkit_script_dialog_ref(dialog);
          held->shown.set_value();
          return TRUE;
        }),
        this);
  }

  // Answers the held dialog, if any, and stops watching. UI thread.
  void finish(WebKitWebView* view) {
    if (handler) g_signal_handler_disconnect(view, handler);
    handler = 0;
    if (!dialog) return;
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    dialog = nullptr;
  }
};

TEST_F(GtkAppTest, StateEmissionsWaitForThePageToRunTheOneBefore) {
  // The page's state listener stays in the first delivery (in an alert the test holds open)
  // until every emission has been made: they are merged into the one delivery that follows. One
  // older than the delivery on its way, or than the one waiting, is dropped.
  auto app = build(make_context(), {});
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    HeldDialog held;
    auto view = [&] { return driver.app().web_view("main"); };
    ASSERT_TRUE(driver.on_ui([&] { held.watch(view()); }));
    struct Answer {
      Driver& driver;
      HeldDialog& held;
      std::function<WebKitWebView*()> view;
      ~Answer() {
        driver.on_ui([&] { held.finish(view()); });
      }
    } answer{driver, held, view};
    ASSERT_EQ(
        driver
            .js("const s = window.__ONDREL_SHELL__;"
                "window.got = [];"
                "const held = (e) => {"
                "  window.got.push(e.payload.version);"
                "  if (window.got.length === 1) alert('hold');"
                "};"
                "await s.invoke('plugin:event|listen',"
                "  {event: 'ondrel://state', target: {kind: 'Any'}, handler: s.callback(held)});"
                "return true;")
            .value_or(""),
        "true");
    AppHandle handle = driver.app().handle();
    constexpr int kFirst = 5;
    ASSERT_TRUE(emit_state(handle, kFirst));
    ASSERT_EQ(held.shown.get_future().wait_for(test::kWaitLimit), std::future_status::ready);
    ASSERT_TRUE(emit_state(handle, kFirst - 2));  // older than the one the page runs
    constexpr int kStates = 500;
    for (int version = kFirst + 1; version <= kStates; ++version) {
      ASSERT_TRUE(emit_state(handle, version));
      ASSERT_TRUE(emit_state(handle, version - 1));
    }
    ASSERT_TRUE(driver.on_ui([&] { held.finish(view()); }));
    ASSERT_TRUE(driver.wait_for("window.got.includes(" + std::to_string(kStates) + ")"));
    ASSERT_TRUE(driver.js("return 1;"));
    EXPECT_EQ(driver.js("return window.got;").value_or(""),
              "[" + std::to_string(kFirst) + "," + std::to_string(kStates) + "]");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, ACallTheStrictReaderRefusesIsRejected) {
  TestCommands commands;
  AppDefinition definition;
  definition.invoke_handler = commands.handler();
  auto app = build(make_context(), std::move(definition));
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    auto settle = [&](const std::string& call) { return settle_in_page(driver, call); };
    const std::string refused = "a call that is not JSON the shell accepts: ";
    for (const std::string& call : {
             // A lone surrogate: JSON.stringify writes it as an escape, which the reader refuses.
             std::string("s.invoke('echo', {text: 'a\\ud800b'})"),
             // Deeper than the reader's limit.
             std::string("s.invoke('echo', {text: 'x', deep: JSON.parse('['.repeat(200) + "
                         "']'.repeat(200))})"),
         }) {
      auto answer = settle(call);
      ASSERT_TRUE(answer) << call;
      EXPECT_TRUE(answer->starts_with(R"({"error":")" + refused)) << call << ": " << *answer;
    }
    EXPECT_TRUE(commands.seen().empty()) << "no command ran";
    // The bridge goes on answering.
    EXPECT_EQ(settle("s.invoke('echo', {text: 'ok'})").value_or(""), R"({"ok":{"text":"ok"}})");
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, PageCannotLeaveItsOwnOriginOpenWindowsOrDownload) {
  LoopbackHttp server;
  // A policy that lets frames of the server in, so that only the view's own rules stand between
  // the page and the server.
  Csp policy = production_policy();
  policy.push_back({"frame-src", {server.origin()}});
  auto app = build(make_context(policy), {});
  ASSERT_TRUE(app);
  struct Downloads {
    std::atomic<int> started{0};
    std::atomic<int> written{0};
  } downloads;
  int code = run_scenario(*app, [&](Driver& driver) {
    ASSERT_TRUE(driver.wait_for("window.appRan === true"));
    EXPECT_EQ(driver.js("window.stay = 'aqui'; return 'set';").value_or(""), "\"set\"");
    struct Attempt {
      std::string what;
      std::string script;
    };
    const std::string away = server.origin() + "/";
    for (const Attempt& attempt : std::vector<Attempt>{
             {"top frame moved", "location.href = '" + away + "moved';"},
             {"top frame replaced", "location.replace('" + away + "replaced');"},
             {"form sent away",
              "const f = document.createElement('form'); f.method = 'get';"
              "f.action = '" +
                  away +
                  "form'; document.body.append(f);"
                  "f.submit();"},
             {"window.open", "window.opened = window.open('" + away + "popup');"},
             {"window.open of the own page", "window.openedOwn = window.open('/index.html');"},
             {"frame of another origin", "const i = document.createElement('iframe'); i.src = '" +
                                             away + "frame'; document.body.append(i);"},
             {"link to a new window",
              "const a = document.createElement('a');"
              "a.href = '" +
                  away +
                  "blank'; a.target = '_blank';"
                  "document.body.append(a); a.click();"},
         }) {
      SCOPED_TRACE(attempt.what);
      ASSERT_TRUE(driver.js(attempt.script + "return 'done';")) << attempt.what;
      EXPECT_FALSE(server.reached_within(kReachLimit)) << server.requests().front();
      // Still the same document of the program's own page.
      EXPECT_EQ(driver.js("return [location.href, window.stay];").value_or(""),
                "[\"ondrel://localhost/index.html\",\"aqui\"]");
    }
    EXPECT_EQ(driver.js("return [window.opened, window.openedOwn];").value_or(""), "[null,null]");
    int toplevels = 0;
    driver.on_ui([&] {
      GList* windows = gtk_window_list_toplevels();
      for (GList* w = windows; w; w = w->next) {
        if (gtk_widget_get_visible(GTK_WIDGET(w->data))) ++toplevels;
      }
      g_list_free(windows);
    });
    EXPECT_EQ(toplevels, 1);
    // Nothing can be dropped on the view (a dropped link or file would be opened there).
    bool drop_target = true;
    driver.on_ui([&] {
      drop_target = gtk_drag_dest_get_target_list(GTK_WIDGET(driver.app().web_view("main")));
    });
    EXPECT_FALSE(drop_target);

    // A link that saves its target as a file starts a download that is cancelled before
    // anything is written.
    driver.on_ui([&] {
      WebKitWebContext* context = webkit_web_view_get_context(driver.app().web_view("main"));
      g_signal_connect(context, "download-started",
                       G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer data) {
                         auto* seen = static_cast<Downloads*>(data);
                         ++seen->started;
                         g_signal_connect(download, "created-destination",
                                          G_CALLBACK(+[](WebKitDownload*, gchar*, gpointer d) {
                                            ++static_cast<Downloads*>(d)->written;
                                          }),
                                          seen);
                       }),
                       &downloads);
    });
    ASSERT_TRUE(
        driver.js("const a = document.createElement('a'); a.href = '/assets/logo.png';"
                  "a.download = 'logo.png'; document.body.append(a); a.click();"
                  "return 'done';"));
    auto deadline = std::chrono::steady_clock::now() + test::kWaitLimit;
    while (downloads.started == 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(downloads.started, 1);
    std::this_thread::sleep_for(kReachLimit);
    EXPECT_EQ(downloads.written, 0);
    EXPECT_EQ(driver.js("return [location.href, window.stay];").value_or(""),
              "[\"ondrel://localhost/index.html\",\"aqui\"]");

    // The program's own pages still load.
    ASSERT_TRUE(driver.js("location.href = '/index.html?again'; return 'done';"));
    EXPECT_TRUE(
        driver.wait_for("location.search === '?again' && window.appRan === true && "
                        "window.stay === undefined"));
    EXPECT_EQ(driver.js("return typeof window.__ONDREL_SHELL__.invoke;").value_or(""),
              "\"function\"");
  });
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(GtkAppTest, OtherOriginsGetNoBridgeAndReachNoCommand) {
  LoopbackHttp server;
  Csp policy = production_policy();
  policy.push_back({"frame-src", {server.origin()}});
  TestCommands commands;
  AppDefinition definition;
  definition.invoke_handler = commands.handler();
  auto app = build(make_context(policy), std::move(definition));
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    ASSERT_EQ(driver.js("return typeof window.__ONDREL_SHELL__;").value_or(""), "\"object\"");
    // Were other origins shown in the view anyway (here the test sets the navigation policy
    // aside), they would have no bridge, and what they send to the message handler, which every
    // frame of the view has, would reach no command.
    driver.on_ui([&] {
      g_signal_handlers_block_matched(
          driver.app().web_view("main"),
          static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
          g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW), 0, nullptr, nullptr, nullptr);
    });
    // A frame of another origin in the program's page.
    ASSERT_TRUE(
        driver.js("window.frameSaw = null;"
                  "addEventListener('message', (e) => { window.frameSaw = e.data; });"
                  "const i = document.createElement('iframe'); i.src = '" +
                  server.origin() + "/frame'; document.body.append(i); return 'done';"));
    EXPECT_TRUE(driver.wait_for("window.frameSaw !== null"));
    EXPECT_EQ(driver.js("return window.frameSaw;").value_or(""), "\"shell:undefined\"");
    EXPECT_EQ(server.requests(), std::vector<std::string>{"GET /frame HTTP/1.1"});
    std::this_thread::sleep_for(kReachLimit);
    EXPECT_TRUE(commands.seen().empty());

    // A page of another origin in the top frame.
    driver.on_ui([&] {
      webkit_web_view_load_uri(driver.app().web_view("main"), (server.origin() + "/top").c_str());
    });
    ASSERT_TRUE(driver.wait_for("document.getElementById('away') !== null"));
    EXPECT_EQ(driver.js("return typeof window.__ONDREL_SHELL__;").value_or(""), "\"undefined\"");
    ASSERT_TRUE(
        driver.js("window.webkit.messageHandlers.ondrel.postMessage("
                  "JSON.stringify({id: 1, name: 'echo', args: {text: 'x'}}));"
                  "return 'sent';"));
    std::this_thread::sleep_for(kReachLimit);
    EXPECT_TRUE(commands.seen().empty());
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, WindowFollowsItsSpecAndCarriesOutRequestsFromAnyThread) {
  auto app = build(make_context(), {});
  ASSERT_TRUE(app);
  int code = run_scenario(*app, [&](Driver& driver) {
    int width = 0, height = 0, x = 0, y = 0, icons = 0;
    bool resizable = true;
    std::string title;
    GdkRectangle area{};
    driver.on_ui([&] {
      GtkWindow* window = driver.app().gtk_window("main");
      gtk_window_get_size(window, &width, &height);
      gtk_window_get_position(window, &x, &y);
      resizable = gtk_window_get_resizable(window);
      title = gtk_window_get_title(window);
      GList* list = gtk_window_get_icon_list(window);
      icons = static_cast<int>(g_list_length(list));
      g_list_free(list);
      gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    });
    EXPECT_EQ(width, 520);
    EXPECT_EQ(height, 640);
    EXPECT_EQ(x, area.x + (area.width - 520) / 2);
    EXPECT_EQ(y, area.y + (area.height - 640) / 2);
    EXPECT_FALSE(resizable);
    EXPECT_EQ(title, "Ondrel");
    EXPECT_EQ(icons, 2);

    // Requests from a thread that is not the UI thread.
    AppHandle handle = driver.app().handle();
    std::thread worker([&] {
      auto window = handle.main_window();
      ASSERT_TRUE(window);
      EXPECT_TRUE(window->request_user_attention(Attention::critical));
      EXPECT_TRUE(window->set_always_on_top(true));
      EXPECT_TRUE(handle.write_clipboard("ID 123 456 789 — senha 654321"));
    });
    worker.join();
    bool urgent = false;
    driver.on_ui([&] { urgent = gtk_window_get_urgency_hint(driver.app().gtk_window("main")); });
    EXPECT_TRUE(urgent);
    std::thread([&] {
      EXPECT_TRUE(handle.main_window()->request_user_attention(Attention::none));
    }).join();
    driver.on_ui([&] { urgent = gtk_window_get_urgency_hint(driver.app().gtk_window("main")); });
    EXPECT_FALSE(urgent);

    // The CLIPBOARD selection, as another X client reads it.
    std::string command =
        "DISPLAY=" + test::display_name() + " timeout 10 xclip -selection clipboard -o 2>&1";
    std::string pasted;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, pipe)) pasted += buf;
      ::pclose(pipe);
    }
    EXPECT_EQ(pasted, "ID 123 456 789 — senha 654321");

    // A picture of the window for people to look at.
    fs::create_directories(ONDREL_ARTIFACTS_DIR);
    std::string shot = "DISPLAY=" + test::display_name() + " import -window root " +
                       std::string(ONDREL_ARTIFACTS_DIR) + "/shell-gtk-window.png";
    EXPECT_EQ(std::system(shot.c_str()), 0);
  });
  EXPECT_EQ(code, 0);
}

TEST_F(GtkAppTest, SetupRunsBeforeReadyAndClosingTheWindowEndsWithTheExitEvent) {
  std::vector<std::string> order;
  std::mutex mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(mutex);
    order.push_back(std::move(what));
  };
  AppDefinition definition;
  definition.setup = [&](const AppHandle& app) -> std::expected<void, std::string> {
    note(app.main_window() ? "setup with window" : "setup without window");
    return {};
  };
  definition.plugins.push_back(
      {"probe",
       [&](const AppHandle& app) -> std::expected<PluginSetup, ShellError> {
         note(app.main_window() ? "plugin with window" : "plugin without window");
         return PluginSetup::go_on;
       },
       [&](const AppHandle&, RunEvent event) {
         note(event == RunEvent::ready ? "plugin ready" : "plugin exit");
       }});
  auto app = build(make_context(), std::move(definition));
  ASSERT_TRUE(app);
  AppHandle handle = app->handle();
  int code = run_scenario(
      *app, [](Driver&) {},
      [&](const AppHandle&, RunEvent event) { note(event == RunEvent::ready ? "ready" : "exit"); });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"plugin without window", "setup with window", "ready",
                                             "plugin ready", "exit", "plugin exit"}));
  // The window has gone, and with it every request to it.
  EXPECT_FALSE(handle.main_window());
}

TEST_F(GtkAppTest, TheWebViewsProfileFolderIsClosedToOtherUsers) {
  // Inside the run's own home, which goes when the run ends: the web engine's helpers may still
  // write below the profile after this test.
  const fs::path profile_home = test::data_home() / "open-profile";
  const fs::path profile = profile_home / "test.ondrel.gtk";
  fs::create_directories(profile);
  fs::permissions(profile, fs::perms(0755));
  // The run's own, which its display environment set.
  const std::string usual = (test::data_home() / "data").string();
  ::setenv("XDG_DATA_HOME", profile_home.c_str(), 1);
  auto app = build(make_context(), AppDefinition{});
  ASSERT_TRUE(app);
  EXPECT_EQ(run_scenario(*app, [](Driver&) {}), 0);
  ::setenv("XDG_DATA_HOME", usual.c_str(), 1);
  EXPECT_EQ(fs::status(profile).permissions(), fs::perms(0700));
}

TEST_F(GtkAppTest, FailedSetupEndsTheProgramWithCode101) {
  AppDefinition definition;
  definition.setup = [](const AppHandle&) -> std::expected<void, std::string> {
    return std::unexpected(std::string("no data folder"));
  };
  auto app = build(make_context(), std::move(definition));
  ASSERT_TRUE(app);
  ::testing::internal::CaptureStderr();
  int code = app->run({});
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(code, 101);
  EXPECT_NE(err.find("Failed to setup app: no data folder\n"), std::string::npos) << err;
}

TEST_F(GtkAppTest, PluginThatEndsTheProcessStopsTheBuildWithCode0) {
  AppDefinition definition;
  definition.plugins.push_back({"single-instance",
                                [](const AppHandle&) -> std::expected<PluginSetup, ShellError> {
                                  return PluginSetup::end_process;
                                },
                                {}});
  auto app = App::build(make_context(), std::move(definition), Options{2});
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().exit_code, 0);
  EXPECT_FALSE(app.error().error);
}

}  // namespace
}  // namespace ondrel::shell::gtk
