#include "ondrel/shell/gtk/test_driver.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"

namespace ondrel::shell::gtk {
namespace {

constexpr int kBacklog = 4;
constexpr const char* kSourceUri = "ondrel-test-driver";

std::string answer_error(std::string_view text) {
  std::string line = R"({"ok":false,"error":)";
  json::write_string(line, text);
  line += "}\n";
  return line;
}

bool same_user(GSocketConnection* connection) {
  GSocket* socket = g_socket_connection_get_socket(connection);
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(g_socket_get_fd(socket), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) {
    return false;
  }
  return size == sizeof peer && peer.uid == getuid();
}

class Hook;

// One client of the hook; its callbacks hold it alive until it ends.
struct Client : std::enable_shared_from_this<Client> {
  Hook* hook = nullptr;  // null once the hook has gone
  GSocketConnection* connection = nullptr;
  GCancellable* cancel = g_cancellable_new();
  std::string received;  // bytes read and not yet taken as requests
  std::array<char, kReadChunkBytes> chunk{};
  std::string pending_answer;

  ~Client() {
    if (connection) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      g_object_unref(connection);
    }
    g_object_unref(cancel);
  }
};

using ClientRef = std::shared_ptr<Client>;

class Hook final : public TestDriver {
 public:
  Hook(WebKitWebView* view, std::string path, GSocketService* service, dev_t device, ino_t inode)
      : path_(std::move(path)), service_(service), device_(device), inode_(inode) {
    g_weak_ref_init(&view_, view);
    // A view that shows a document already is ready for scripts.
    committed_ = webkit_web_view_get_uri(view) != nullptr && !webkit_web_view_is_loading(view);
    load_handler_ = g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(service_, "incoming", G_CALLBACK(on_incoming), this);
    g_socket_service_start(service_);
  }

  ~Hook() override {
    g_socket_service_stop(service_);
    g_socket_listener_close(G_SOCKET_LISTENER(service_));
    g_signal_handlers_disconnect_by_data(service_, this);
    g_object_unref(service_);
    if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_))) {
      g_signal_handler_disconnect(view, load_handler_);
      g_object_unref(view);
    }
    g_weak_ref_clear(&view_);
    for (const auto& client : clients_) {
      client->hook = nullptr;
      g_cancellable_cancel(client->cancel);
    }
    // Remove the socket only when it is still the one made here.
    struct stat now {};
    if (lstat(path_.c_str(), &now) == 0 && now.st_dev == device_ && now.st_ino == inode_) {
      unlink(path_.c_str());
    }
  }

 private:
  static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*,
                              gpointer data) {
    auto* self = static_cast<Hook*>(data);
    if (!same_user(connection) || self->clients_.size() >= kMaxClients) {
      g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
      return TRUE;
    }
    auto client = std::make_shared<Client>();
    client->hook = self;
    client->connection = G_SOCKET_CONNECTION(g_object_ref(connection));
    self->clients_.push_back(client);
    read_next(client);
    return TRUE;
  }

  // Takes the next request line once it is all there; reads more while it is not. A line longer
  // than the bound ends the connection before more of it is read.
  static void read_next(const ClientRef& client) {
    auto end = client->received.find('\n');
    if (end == std::string::npos) {
      if (client->received.size() > kMaxRequestBytes) {
        client->hook->drop(client);
        return;
      }
      GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(client->connection));
      g_input_stream_read_async(in, client->chunk.data(), client->chunk.size(), G_PRIORITY_DEFAULT,
                                client->cancel, on_read, new ClientRef(client));
      return;
    }
    if (end > kMaxRequestBytes) {
      client->hook->drop(client);
      return;
    }
    std::string line = client->received.substr(0, end);
    client->received.erase(0, end + 1);
    auto request = json::parse(line);
    if (!request || !request->if_string()) {
      send_answer(client, answer_error("a request is one JSON string of script"));
      return;
    }
    client->hook->run_or_wait(client, std::move(*request->if_string()));
  }

  static void on_read(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ClientRef> ref(static_cast<ClientRef*>(data));
    const ClientRef& client = *ref;
    gssize size = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
    if (!client->hook) return;
    if (size <= 0) {  // the end of the stream, or an error
      client->hook->drop(client);
      return;
    }
    client->received.append(client->chunk.data(), static_cast<std::size_t>(size));
    read_next(client);
  }

  void run_or_wait(const ClientRef& client, std::string script) {
    if (!committed_) {
      waiting_.push_back({client, std::move(script)});
      return;
    }
    run(client, script);
  }

  void run(const ClientRef& client, const std::string& script) {
    auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
    if (!view) {
      send_answer(client, answer_error("the web view has gone"));
      return;
    }
    webkit_web_view_call_async_javascript_function(
        view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, kSourceUri,
        client->cancel, on_script_done, new ClientRef(client));
    g_object_unref(view);
  }

  static void on_script_done(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ClientRef> ref(static_cast<ClientRef*>(data));
    const ClientRef& client = *ref;
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                            result, &error);
    if (!client->hook) {
      if (error) g_error_free(error);
      if (value) g_object_unref(value);
      return;
    }
    if (!value) {
      send_answer(client, answer_error(error && error->message ? error->message : "failed"));
      if (error) g_error_free(error);
      return;
    }
    gchar* text = jsc_value_to_json(value, 0);
    std::string line = R"({"ok":true,"value":)";
    line += text ? text : "null";
    line += "}\n";
    g_free(text);
    g_object_unref(value);
    send_answer(client, std::move(line));
  }

  static void send_answer(const ClientRef& client, std::string line) {
    client->pending_answer = std::move(line);
    GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(client->connection));
    g_output_stream_write_all_async(out, client->pending_answer.data(),
                                    client->pending_answer.size(), G_PRIORITY_DEFAULT,
                                    client->cancel, on_sent, new ClientRef(client));
  }

  static void on_sent(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<ClientRef> ref(static_cast<ClientRef*>(data));
    const ClientRef& client = *ref;
    bool sent = g_output_stream_write_all_finish(G_OUTPUT_STREAM(source), result, nullptr, nullptr);
    if (!client->hook) return;
    if (!sent) {
      client->hook->drop(client);
      return;
    }
    read_next(client);  // the next request, once this one is answered
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Hook*>(data);
    if (event != WEBKIT_LOAD_COMMITTED || self->committed_) return;
    self->committed_ = true;
    auto waiting = std::move(self->waiting_);
    for (auto& item : waiting) self->run(item.client, item.script);
  }

  void drop(const ClientRef& client) {
    std::erase(clients_, client);
    client->hook = nullptr;
    g_cancellable_cancel(client->cancel);
  }

  struct Waiting {
    ClientRef client;
    std::string script;
  };

  std::string path_;
  GSocketService* service_;
  dev_t device_;
  ino_t inode_;
  GWeakRef view_{};
  gulong load_handler_ = 0;
  bool committed_ = false;
  std::vector<Waiting> waiting_;
  std::vector<ClientRef> clients_;
};

// A listening Unix socket at `path`, readable and writable by its owner only. It is bound under
// a name of its own and linked at `path` (never replacing what is there) only once it listens, so
// that a client that sees the file never finds it refusing connections, and no one else can connect
// before the mode is set.
int listen_at(const std::string& path, std::string& error) {
  const std::string bound = path + ".new";
  sockaddr_un address{};
  if (path.empty() || bound.size() >= sizeof address.sun_path) {
    error = "the socket path is empty or too long";
    return -1;
  }
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bound.data(), bound.size());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::strerror(errno);
    return -1;
  }
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = std::strerror(errno);
    close(fd);
    return -1;
  }
  if (chmod(bound.c_str(), S_IRUSR | S_IWUSR) != 0 || listen(fd, kBacklog) != 0 ||
      link(bound.c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    close(fd);
    unlink(bound.c_str());
    return -1;
  }
  unlink(bound.c_str());
  return fd;
}

}  // namespace

std::unique_ptr<TestDriver> start_test_driver(WebKitWebView* view) {
  const char* variable = std::getenv(kTestDriverVariable);
  if (!variable || !view) return nullptr;
  std::string path(variable);
  std::string error;
  int fd = listen_at(path, error);
  struct stat made {};
  GSocket* socket = nullptr;
  if (fd >= 0) {
    GError* gerror = nullptr;
    socket = g_socket_new_from_fd(fd, &gerror);
    if (!socket) {
      error = gerror ? gerror->message : "no socket";
      if (gerror) g_error_free(gerror);
      close(fd);
    } else if (lstat(path.c_str(), &made) != 0) {
      error = std::strerror(errno);
    }
  }
  GSocketService* service = nullptr;
  if (socket && error.empty()) {
    service = g_socket_service_new();
    GError* gerror = nullptr;
    if (!g_socket_listener_add_socket(G_SOCKET_LISTENER(service), socket, nullptr, &gerror)) {
      error = gerror ? gerror->message : "cannot listen";
      if (gerror) g_error_free(gerror);
      g_object_unref(service);
      service = nullptr;
    }
  }
  if (socket) g_object_unref(socket);
  if (!service) {
    std::cerr << "Ondrel: test driver off, no socket at " << path << ": " << error << '\n';
    return nullptr;
  }
  return std::make_unique<Hook>(view, std::move(path), service, made.st_dev, made.st_ino);
}

}  // namespace ondrel::shell::gtk
