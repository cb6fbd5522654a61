#include "ondrel/shell/gtk/gtk_app.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"
#include "ondrel/platform/files.hpp"
#include "ondrel/platform/random.hpp"
#include "ondrel/shell/core.hpp"
#include "ondrel/shell/csp.hpp"
#include "ondrel/shell/gtk/live_region_speaker.hpp"
#include "ondrel/shell/gtk/page_scripts.hpp"
#ifdef ONDREL_SHELL_TEST_HOOK
#include "ondrel/shell/gtk/test_driver.hpp"
#endif

namespace ondrel::shell::gtk {

namespace {

// The bridge is a script message handler, which no connect-src governs: the page needs no
// source to reach the backend.
constexpr std::span<const std::string_view> kBridgeConnectSources{};
constexpr const char* kMessageHandler = "ondrel";
constexpr int kSetupFailedExitCode = 101;
// The web view draws without GPU compositing: measured beside the engine's default on a machine
// without a GPU, this starts faster, keeps about 50 MB less in the web process and costs a
// third of the CPU time while the page's small animations run. The variable lets a measurement
// run the engine's own default ("default"); nothing else reads it.
constexpr WebKitHardwareAccelerationPolicy kAccelerationPolicy =
    WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
constexpr const char* kAccelerationVariable = "ONDREL_HARDWARE_ACCELERATION";
// The size of a window's bridge token.
constexpr std::size_t kBridgeTokenBytes = 16;
// Call ids and callback numbers travel as JavaScript numbers.
constexpr std::uint64_t kMaxSafeInteger = (1ull << 53) - 1;

void apply_acceleration_policy(WebKitWebView* view) {
  const char* chosen = std::getenv(kAccelerationVariable);
  if (chosen && std::string_view(chosen) == "default") return;
  webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view),
                                                   kAccelerationPolicy);
}

// Whether `uri` is a document of the program's own origin. WebKit hands URIs over normalized
// (lower-case scheme and host), so the prefix is exact: the authority is "localhost" alone, with
// no user, port or longer host name.
bool is_own_page(std::string_view uri) {
  return uri.size() > kOrigin.size() && uri.starts_with(kOrigin) && uri[kOrigin.size()] == '/';
}

// The view shows the program's own page and nothing else: a load of any other address is refused
// in every frame, and so are new windows (window.open, target=_blank) and responses the view
// cannot show, which WebKit would otherwise save as downloads.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  bool allowed = false;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    allowed = uri && is_own_page(uri);
  } else if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    allowed = webkit_response_policy_decision_is_mime_type_supported(
        WEBKIT_RESPONSE_POLICY_DECISION(decision));
  }
  if (allowed) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// Whatever starts a download (a link with a download attribute, the context menu) is cancelled.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  webkit_download_cancel(download);
}

// The call id of a text the bridge script wrote (JSON.stringify of {id, name, args, token} always
// begins `{"id":` and the id's digits), for answering a call whose text fails the strict parse,
// such as one whose arguments hold a lone surrogate or nest too deeply.
std::optional<std::uint64_t> leading_call_id(std::string_view text) {
  constexpr std::string_view kStart = R"({"id":)";
  constexpr std::size_t kMaxDigits = 16;  // kMaxSafeInteger has 16
  if (!text.starts_with(kStart)) return std::nullopt;
  text.remove_prefix(kStart.size());
  std::uint64_t id = 0;
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    if (++digits > kMaxDigits) return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(text[digits - 1] - '0');
  }
  if (digits == 0 || digits == text.size() || text[digits] != ',') return std::nullopt;
  if (digits > 1 && text[0] == '0') return std::nullopt;
  return id;
}

// Whether an unparsable text still ends as the bridge script writes its calls, with this
// window's token: only then is it the bridge's call and worth an answer.
bool ends_with_token(std::string_view text, std::string_view token) {
  if (token.empty()) return false;
  std::string tail = R"(,"token":")";
  tail += token;
  tail += "\"}";
  return text.ends_with(tail);
}

// A fresh token for a window's bridge, in hex; empty when the system generator fails.
std::string new_bridge_token() {
  std::array<std::byte, kBridgeTokenBytes> bytes{};
  if (!platform::fill_random(bytes)) return {};
  std::string hex;
  constexpr std::string_view kDigits = "0123456789abcdef";
  for (std::byte b : bytes) {
    hex += kDigits[std::to_integer<unsigned>(b) >> 4];
    hex += kDigits[std::to_integer<unsigned>(b) & 0xf];
  }
  return hex;
}

// Runs functions on the UI thread: at once when called there, else from an idle source of the
// default main context. Closed when the backend goes; what is queued then does nothing.
class UiQueue {
 public:
  UiQueue() : ui_thread_(std::this_thread::get_id()) {}

  bool on_ui_thread() const { return std::this_thread::get_id() == ui_thread_; }
  bool open() const { return open_; }
  void close() { open_ = false; }

  static void post(const std::shared_ptr<UiQueue>& queue, std::function<void()> fn) {
    if (queue->on_ui_thread()) {
      if (queue->open_) fn();
      return;
    }
    struct Item {
      std::shared_ptr<UiQueue> queue;
      std::function<void()> fn;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* item = static_cast<Item*>(data);
          if (item->queue->open_) item->fn();
          return G_SOURCE_REMOVE;
        },
        new Item{queue, std::move(fn)}, [](gpointer data) { delete static_cast<Item*>(data); });
  }

 private:
  std::thread::id ui_thread_;
  std::atomic<bool> open_{true};
};

}  // namespace

struct App::Impl final : Backend {
  // A listener of a coalesced event: the event's name and the page's callback number.
  using ListenerKey = std::pair<std::string, std::uint64_t>;

  // The coalesced deliveries to one listener: the newest script not yet handed to the page, and
  // whether a delivery is on its way (queued for the UI thread, or evaluated in the page and not
  // finished). A new one goes out only once the page has run the one before, so neither the main
  // loop nor the web process queues more than one per listener, however slow the page is.
  struct NewestSlot {
    std::optional<std::string> script;
    std::uint64_t generation = 0;  // the page the script was made for
    std::uint64_t order = 0;       // the number of the snapshot waiting or on its way
    bool busy = false;
  };

  struct WindowEntry {
    Impl* impl = nullptr;
    WindowSpec spec;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::atomic<bool> alive{false};
    std::atomic<std::uint64_t> page_generation{0};
    std::shared_ptr<WindowOps> ops;
    std::string bridge_token;  // set with the view; calls that do not carry it are dropped
    std::mutex newest_mutex;   // guards `newest` only; nothing is called while it is held
    std::map<ListenerKey, NewestSlot> newest;
    std::unique_ptr<live_regions::Speaker> speaker;  // with the view
  };

  // What the end of a coalesced delivery's evaluation needs to send the next one.
  struct NewestDone {
    std::shared_ptr<UiQueue> queue;
    WindowEntry* entry;
    ListenerKey key;
  };

  class Ops final : public WindowOps {
   public:
    Ops(WindowEntry* entry, std::shared_ptr<UiQueue> queue)
        : entry_(entry), label_(entry->spec.label), queue_(std::move(queue)) {}
    const std::string& label() const override { return label_; }
    std::expected<void, ShellError> unminimize() override {
      return run([](GtkWindow* w) { gtk_window_deiconify(w); });
    }
    std::expected<void, ShellError> show() override {
      return run([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
    }
    std::expected<void, ShellError> set_always_on_top(bool on) override {
      return run([on](GtkWindow* w) { gtk_window_set_keep_above(w, on); });
    }
    std::expected<void, ShellError> set_focus() override {
      return run([](GtkWindow* w) { gtk_window_present(w); });
    }
    std::expected<void, ShellError> request_user_attention(Attention kind) override {
      return run(
          [kind](GtkWindow* w) { gtk_window_set_urgency_hint(w, kind == Attention::critical); });
    }

   private:
    template <class Op>
    std::expected<void, ShellError> run(Op op) {
      if (!entry_->alive) return std::unexpected(ShellError{"the window " + label_ + " has gone"});
      WindowEntry* entry = entry_;
      UiQueue::post(queue_, [entry, op] {
        if (entry->alive) op(GTK_WINDOW(entry->window));
      });
      return {};
    }
    WindowEntry* entry_;  // lives as long as the backend; `alive` tells whether its window does
    std::string label_;
    std::shared_ptr<UiQueue> queue_;
  };

  std::shared_ptr<const GeneratedContext> context;
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<AppCore> core;
  std::shared_ptr<UiQueue> queue = std::make_shared<UiQueue>();
  std::vector<std::unique_ptr<WindowEntry>> windows;
  std::filesystem::path profile_folder;
  std::string csp;
  WebKitWebContext* web_context = nullptr;
#ifdef ONDREL_SHELL_TEST_HOOK
  std::unique_ptr<TestDriver> test_driver;  // test builds, and only with its variable set
#endif
  int exit_code = 0;
  bool exiting = false;

  ~Impl() override {
#ifdef ONDREL_SHELL_DEV_SERVER
    if (dev_session) g_object_unref(dev_session);
#endif
    if (web_context) g_object_unref(web_context);
  }

  // --- Backend ---

  std::optional<Window> window(std::string_view label) override {
    for (const auto& entry : windows) {
      if (entry->spec.label == label && entry->alive) return Window(entry->ops);
    }
    return std::nullopt;
  }

  std::expected<void, ShellError> write_clipboard(std::string text) override {
    if (!queue->on_ui_thread()) {
      UiQueue::post(queue, [this, text = std::move(text)] { (void)set_clipboard(text); });
      return {};
    }
    return set_clipboard(text);
  }

  std::expected<void, ShellError> set_clipboard(const std::string& text) {
    GdkDisplay* display = gdk_display_get_default();
    GtkClipboard* clipboard =
        display ? gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD) : nullptr;
    if (!clipboard) return std::unexpected(ShellError{"no clipboard on this display"});
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    return {};
  }

  void deliver(const std::string& window_label, std::uint64_t handler, const std::string& event,
               const std::string& payload_json, Coalesce coalesce, std::uint64_t order) override {
    WindowEntry* entry = find(window_label);
    if (!entry) return;
    std::string script = "window.__ONDREL_SHELL__._deliver(";
    json::write_integer(script, handler);
    script += ',';
    json::write_string(script, event);
    script += ',';
    script += payload_json;
    script += ')';
    std::uint64_t generation = entry->page_generation;
    if (coalesce == Coalesce::newest) {
      ListenerKey key{event, handler};
      bool start = false;
      {
        std::lock_guard lock(entry->newest_mutex);
        NewestSlot& slot = entry->newest[key];
        // Emissions from several threads arrive here in any order: an older snapshot must not
        // take the place of a newer one, or the page would be left showing it.
        if (slot.busy && order < slot.order) return;
        slot.script = std::move(script);
        slot.generation = generation;
        slot.order = order;
        start = !std::exchange(slot.busy, true);
      }
      if (start) {
        UiQueue::post(queue, [q = queue, entry, key] { send_newest(q, *entry, key); });
      }
      return;
    }
    UiQueue::post(queue, [entry, generation, script = std::move(script)] {
      evaluate(*entry, generation, script);
    });
  }

  // Hands the listener's waiting script to the page; with none waiting, the listener is idle
  // again. UI thread.
  static void send_newest(const std::shared_ptr<UiQueue>& queue, WindowEntry& entry,
                          const ListenerKey& key) {
    for (;;) {
      std::string script;
      std::uint64_t generation = 0;
      {
        std::lock_guard lock(entry.newest_mutex);
        auto it = entry.newest.find(key);
        if (it == entry.newest.end()) return;
        if (!it->second.script) {
          entry.newest.erase(it);
          return;
        }
        script = std::move(*it->second.script);
        it->second.script.reset();
        generation = it->second.generation;
      }
      if (!entry.alive || entry.page_generation != generation) continue;  // for a page now gone
      webkit_web_view_evaluate_javascript(
          entry.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          on_newest_done, new NewestDone{queue, &entry, key});
      return;
    }
  }

  // The page has run a coalesced delivery (or the web process has gone): send the next one.
  static void on_newest_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<NewestDone> done(static_cast<NewestDone*>(data));
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value) g_object_unref(value);
    if (error) g_error_free(error);
    if (!done->queue->open()) return;  // the backend, and with it the entry, is going
    send_newest(done->queue, *done->entry, done->key);
  }

  bool on_ui_thread() const override {
    return queue->on_ui_thread();
  }
  void post(std::function<void()> fn) override {
    UiQueue::post(queue, std::move(fn));
  }

  // --- the page ---

  WindowEntry* find(std::string_view label) {
    for (const auto& entry : windows) {
      if (entry->spec.label == label) return entry.get();
    }
    return nullptr;
  }

  static void evaluate(WindowEntry& entry, std::uint64_t generation, const std::string& script) {
    if (!entry.alive || entry.page_generation != generation) return;
    webkit_web_view_evaluate_javascript(entry.view, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // WebKitGTK names no sending frame for a script message, and every frame of the view has the
  // message handler: a message counts as the page's when it carries the window's bridge token
  // (which only the bridge script, injected into the own origin's top frame, knows) and the view
  // shows the program's own page.
  static bool own_origin(WebKitWebView* view) {
    const char* uri = webkit_web_view_get_uri(view);
    return uri && is_own_page(uri);
  }

  // A message of the bridge script: {"id": number, "name": string, "args": value}.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result,
                                gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) return;
    gchar* raw = jsc_value_to_string(value);
    std::string text(raw ? raw : "");
    g_free(raw);
    entry->impl->handle_message(*entry, text);
  }

  void handle_message(WindowEntry& entry, const std::string& text) {
    auto message = json::parse(text);
    std::optional<std::uint64_t> id;
    if (message) {
      if (!message->is_object()) return;
      const json::Value* token = message->find("token");
      if (entry.bridge_token.empty() || !token || !token->if_string() ||
          *token->if_string() != entry.bridge_token) {
        return;  // not from the bridge: no answer
      }
      const json::Value* id_value = message->find("id");
      id = id_value ? id_value->as_u64() : std::nullopt;
    } else if (ends_with_token(text, entry.bridge_token)) {
      id = leading_call_id(text);  // answered below with the refusal
    }
    if (!id || *id > kMaxSafeInteger) return;  // nothing to answer to

    WindowEntry* target = &entry;
    std::uint64_t generation = entry.page_generation;
    std::shared_ptr<UiQueue> q = queue;
    std::uint64_t call_id = *id;
    Responder responder([q, target, generation, call_id](bool resolved, std::string json) {
      std::string script = "window.__ONDREL_SHELL__._answer(";
      json::write_integer(script, call_id);
      script += resolved ? ",true," : ",false,";
      script += json;
      script += ')';
      UiQueue::post(q, [target, generation, script = std::move(script)] {
        evaluate(*target, generation, script);
      });
    });

    if (!message) {
      responder.fail({"a call that is not JSON the shell accepts: " + message.error()});
      return;
    }
    const json::Value* name = message->find("name");
    if (!name || !name->if_string()) {
      responder.fail({"a call without a command name"});
      return;
    }
    const json::Value* args = message->find("args");
    core->handle_page_call({entry.spec.label, own_origin(entry.view), *name->if_string(),
                            args ? *args : json::Value(json::Object{}), std::move(responder)});
  }

  // --- serving the page ---

  static void finish(WebKitURISchemeRequest* request, int status, const char* reason,
                     std::string_view mime, std::string body, const std::string& csp) {
    GBytes* bytes = g_bytes_new(body.data(), body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, std::string(mime).c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", std::string(mime).c_str());
    soup_message_headers_append(headers, "Content-Security-Policy", csp.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->serve(request);
  }

  void serve(WebKitURISchemeRequest* request) {
#ifdef ONDREL_SHELL_DEV_SERVER
    serve_from_dev_server(request);
    return;
#endif
    GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr);
    std::string host = uri && g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    std::string path = uri ? g_uri_get_path(uri) : "";
    if (uri) g_uri_unref(uri);
    const Asset* asset = host == "localhost" ? context->assets.find(path) : nullptr;
    if (asset) {
      if (auto plain = decompress(*asset)) {
        finish(request, 200, "OK", asset->mime_type, std::move(*plain), csp);
        return;
      }
    }
    finish(request, 404, "Not Found", "text/plain", "", csp);
  }

#ifdef ONDREL_SHELL_DEV_SERVER
  // A development build takes the page from the development server instead of the compiled-in
  // files, under the development policy, at the same origin (so that the bridge works alike).
  SoupSession* dev_session = nullptr;

  struct DevRequest {
    std::shared_ptr<UiQueue> queue;
    std::string csp;
    WebKitURISchemeRequest* request;
    SoupMessage* message;
  };

  void serve_from_dev_server(WebKitURISchemeRequest* request) {
    std::string uri = webkit_uri_scheme_request_get_uri(request);
    std::string prefix = std::string(kOrigin) + "/";
    SoupMessage* message =
        uri.starts_with(prefix)
            ? soup_message_new(
                  "GET",
                  (context->config.development.dev_url + uri.substr(prefix.size() - 1)).c_str())
            : nullptr;
    if (!message) {
      finish(request, 404, "Not Found", "text/plain", "", csp);
      return;
    }
    if (!dev_session) dev_session = soup_session_new();
    g_object_ref(request);
    soup_session_send_and_read_async(dev_session, message, G_PRIORITY_DEFAULT, nullptr,
                                     on_dev_response, new DevRequest{queue, csp, request, message});
  }

  static void on_dev_response(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<DevRequest> dev(static_cast<DevRequest*>(data));
    GError* error = nullptr;
    GBytes* body = soup_session_send_and_read_finish(SOUP_SESSION(source), result, &error);
    if (!body) {
      finish(dev->request, 502, "Bad Gateway", "text/plain",
             error ? error->message : "no answer from the development server", dev->csp);
      if (error) g_error_free(error);
    } else {
      gsize size = 0;
      const char* bytes = static_cast<const char*>(g_bytes_get_data(body, &size));
      const char* type = soup_message_headers_get_content_type(
          soup_message_get_response_headers(dev->message), nullptr);
      finish(dev->request, static_cast<int>(soup_message_get_status(dev->message)),
             soup_message_get_reason_phrase(dev->message), type ? type : "application/octet-stream",
             std::string(bytes ? bytes : "", size), dev->csp);
      g_bytes_unref(body);
    }
    g_object_unref(dev->message);
    g_object_unref(dev->request);
  }
#endif

  // --- windows ---

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    // A new document: the old page's listeners and calls are gone with it.
    ++entry->page_generation;
    entry->impl->core->events().forget_window(entry->spec.label);
  }

  static void on_realize(GtkWidget* widget, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    int functions = GDK_FUNC_ALL;  // with GDK_FUNC_ALL the other bits are the ones taken away
    if (!entry->spec.resizable) functions |= GDK_FUNC_RESIZE;
    if (!entry->spec.maximizable) functions |= GDK_FUNC_MAXIMIZE;
    if (!entry->spec.minimizable) functions |= GDK_FUNC_MINIMIZE;
    if (!entry->spec.closable) functions |= GDK_FUNC_CLOSE;
    gdk_window_set_functions(gtk_widget_get_window(widget), static_cast<GdkWMFunction>(functions));
  }

  static void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<WindowEntry*>(data);
    entry->alive = false;
    entry->window = nullptr;
    entry->view = nullptr;
    Impl* impl = entry->impl;
    impl->core->events().forget_window(entry->spec.label);
    for (const auto& other : impl->windows) {
      if (other->alive) return;
    }
    impl->end_loop();
  }

  void end_loop() {
    if (exiting) return;
    exiting = true;
    core->run_event(RunEvent::exit);
    gtk_main_quit();
  }

  GList* icon_list() const {
    GList* list = nullptr;
    for (const auto& image : context->default_window_icon) {
      GInputStream* stream =
          g_memory_input_stream_new_from_data(image.png.data(), image.png.size(), nullptr);
      GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
      g_object_unref(stream);
      if (pixbuf) list = g_list_append(list, pixbuf);
    }
    return list;
  }

  // Size and place a new window: centred on the primary monitor's work area and, when asked,
  // shrunk and moved into it.
  static void place(GtkWindow* window, const WindowSpec& spec, int& width, int& height) {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    if (spec.prevent_overflow) {
      width = std::min(width, area.width);
      height = std::min(height, area.height);
    }
    if (spec.center) {
      gtk_window_move(window, area.x + std::max(0, (area.width - width) / 2),
                      area.y + std::max(0, (area.height - height) / 2));
    }
  }

  void create_window(WindowEntry& entry) {
    const WindowSpec& spec = entry.spec;
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    entry.bridge_token = new_bridge_token();
    if (entry.bridge_token.empty()) {
      std::cerr << "Ondrel: no random token for the page bridge; the page cannot call commands\n";
    }
    std::string script = page_script_with_token("bridge.js", entry.bridge_token);
    add_own_page_script(content, script);
    g_signal_connect(content, "script-message-received::ondrel", G_CALLBACK(on_script_message),
                     &entry);
    webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
    entry.speaker = std::make_unique<live_regions::Speaker>(content, entry.bridge_token);

    entry.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                              "user-content-manager", content, nullptr));
    g_object_unref(content);
    apply_acceleration_policy(entry.view);
    g_signal_connect(entry.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    // Nothing dropped on the view (links, files) is taken: it is no drop target.
    gtk_drag_dest_unset(GTK_WIDGET(entry.view));
    g_signal_connect(entry.view, "load-changed", G_CALLBACK(on_load_changed), &entry);
#ifdef ONDREL_SHELL_TEST_HOOK
    if (!test_driver) test_driver = start_test_driver(entry.view);
#endif

    entry.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(entry.window);
    gtk_window_set_title(window, spec.title.c_str());
    gtk_window_set_decorated(window, spec.decorations);
    gtk_window_set_deletable(window, spec.closable);
    gtk_window_set_keep_above(window, spec.always_on_top);
    gtk_window_set_focus_on_map(window, spec.focus);
    if (GList* icons = icon_list()) {
      gtk_window_set_icon_list(window, icons);
      g_list_free_full(icons, g_object_unref);
    }
    int width = spec.width, height = spec.height;
    place(window, spec, width, height);
    gtk_window_set_resizable(window, spec.resizable);
    if (spec.resizable) {
      gtk_window_set_default_size(window, width, height);
    } else {
      // A window that cannot be resized takes the size its content asks for.
      gtk_widget_set_size_request(GTK_WIDGET(entry.view), width, height);
    }
    gtk_container_add(GTK_CONTAINER(window), entry.speaker->wrap(GTK_WIDGET(entry.view)));
    g_signal_connect(entry.window, "realize", G_CALLBACK(on_realize), &entry);
    g_signal_connect(entry.window, "destroy", G_CALLBACK(on_destroy), &entry);
    entry.alive = true;

    std::string url = std::string(kOrigin) + "/" + spec.page;
    webkit_web_view_load_uri(entry.view, url.c_str());
    if (spec.visible) {
      gtk_widget_show_all(entry.window);
      if (spec.focus) gtk_window_present(window);
    }
  }

  bool make_web_context() {
    // The profile holds the page's storage: owner-only, made here before the web view uses it.
    if (auto made = platform::create_own_folder(profile_folder); !made) {
      std::cerr << "Ondrel: no folder for the web view at " << profile_folder.string() << ": "
                << made.error().message() << '\n';
    }
    std::string profile = profile_folder.string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr);
    web_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(),
                                           on_scheme_request, this, nullptr);
    g_signal_connect(web_context, "download-started", G_CALLBACK(on_download_started), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
    // Same-origin requests of the page (module scripts, fonts) in CORS mode work as over HTTP.
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kScheme).c_str());
    return true;
  }
};

App::App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<App>, BuildStop> App::build(
    std::shared_ptr<const GeneratedContext> context, AppDefinition definition, Options options) {
  // The identifier names the program to the desktop: it becomes the window's class (WM_CLASS)
  // and its application ID on Wayland, both equal to the desktop entry's name, so that a dock
  // groups the window under the installed entry.
  const std::string& identifier = context->config.identifier;
  if (!identifier.empty()) g_set_prgname(identifier.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(BuildStop{1, ShellError{"cannot open the display"}});
  }
  if (!identifier.empty()) gdk_set_program_class(identifier.c_str());
  auto impl = std::make_shared<Impl>();
  impl->context = std::move(context);
  impl->runtime = std::make_shared<Runtime>(options.workers);
  impl->core = std::make_shared<AppCore>(impl->context, impl->runtime, std::move(definition),
                                         static_cast<Backend*>(impl.get()));
#ifdef ONDREL_SHELL_DEV_SERVER
  const Csp& policy = impl->context->config.security.development;
#else
  const Csp& policy = impl->context->config.security.production;
#endif
  impl->csp = csp_header(policy, impl->context->assets.script_hashes(), kBridgeConnectSources);
  std::unique_ptr<App> app(new App(impl));

  auto profile = resolve_app_folder(FolderKind::local_data, impl->context->config.folders,
                                    impl->context->config.identifier);
  if (!profile) {
    return std::unexpected(
        BuildStop{1, ShellError{"no folder for the web view: " + profile.error().message}});
  }
  impl->profile_folder = *profile;
  // The windows' entries exist from the build on (their widgets come with `run`), so that tasks
  // may look a window up at any time.
  for (const auto& spec : impl->context->config.windows) {
    auto entry = std::make_unique<Impl::WindowEntry>();
    entry->impl = impl.get();
    entry->spec = spec;
    entry->ops = std::make_shared<Impl::Ops>(entry.get(), impl->queue);
    impl->windows.push_back(std::move(entry));
  }

  auto plugins = impl->core->setup_plugins();
  if (!plugins) return std::unexpected(BuildStop{1, plugins.error()});
  if (*plugins == PluginSetup::end_process) return std::unexpected(BuildStop{0, std::nullopt});
  return app;
}

App::~App() {
#ifdef ONDREL_SHELL_TEST_HOOK
  impl_->test_driver.reset();
#endif
  impl_->queue->close();
  impl_->exiting = true;  // no exit event from the windows destroyed here
  // Tasks may hold the application handle: end them while the backend is still there.
  impl_->runtime->shutdown();
  impl_->core->detach_backend();
  for (auto& entry : impl_->windows) {
    if (entry->alive) gtk_widget_destroy(entry->window);
  }
  // Let the web processes and the sources of the destroyed widgets finish.
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

AppHandle App::handle() const {
  return impl_->core->handle();
}

int App::run(RunEventHandler on_run_event) {
  Impl& impl = *impl_;
  impl.core->set_run_event_handler(std::move(on_run_event));
  impl.make_web_context();
  for (auto& entry : impl.windows) impl.create_window(*entry);
  if (impl.windows.empty()) {
    impl.exiting = true;
    impl.core->run_event(RunEvent::exit);
    return impl.exit_code;
  }
  // Setup and the ready event run from the loop, so that the page's calls (which come through
  // the loop as well) wait for them.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        if (auto setup = impl->core->run_setup(); !setup) {
          std::cerr << "Failed to setup app: " << setup.error() << '\n';
          impl->exit_code = kSetupFailedExitCode;
          impl->exiting = true;
          gtk_main_quit();
          return G_SOURCE_REMOVE;
        }
        impl->core->run_event(RunEvent::ready);
        return G_SOURCE_REMOVE;
      },
      &impl, nullptr);
  // An interrupt from the terminal and the termination request of a log-out end the program the
  // way closing its window does: exit event, then the loop ends.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<Impl*>(data)->end_loop();
    return G_SOURCE_CONTINUE;
  };
  const guint interrupt = g_unix_signal_add(SIGINT, on_signal, &impl);
  const guint terminate = g_unix_signal_add(SIGTERM, on_signal, &impl);
  gtk_main();
  g_source_remove(interrupt);
  g_source_remove(terminate);
  return impl.exit_code;
}

WebKitWebView* App::web_view(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry && entry->alive ? entry->view : nullptr;
}

GtkWindow* App::gtk_window(std::string_view label) const {
  auto* entry = impl_->find(label);
  return entry && entry->alive ? GTK_WINDOW(entry->window) : nullptr;
}

}  // namespace ondrel::shell::gtk
