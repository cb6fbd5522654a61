// The bare reference window of the program figures: GTK 3 and WebKitGTK with nothing of Ondrel's
// own, the same window size, and a page of the same bytes served from memory through the same
// kind of custom URI scheme. What the program costs beyond this window is the program's own.
//
//   reference_window --root DIR [--profile DIR] [--policy default|never|always]
//
// DIR holds the page files (the page's build). Prints "loaded <microseconds since the epoch>" on
// standard output when the page has finished loading, then runs until its window is closed or it
// gets SIGTERM.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>

#include "ondrel/shell/gtk/test_driver.hpp"

namespace {

constexpr int kWidth = 520;
constexpr int kHeight = 640;
constexpr const char* kScheme = "ondrel";
constexpr const char* kPage = "ondrel://localhost/index.html";
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; font-src 'self'; "
    "img-src 'self' data:; connect-src 'none'";

struct File {
  std::string bytes;
  std::string mime;
};

std::map<std::string, File> files;

std::string mime_of(const std::filesystem::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".css", "text/css"},
      {".ttf", "font/ttf"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".json", "application/json"}};
  auto found = types.find(path.extension().string());
  return found == types.end() ? "application/octet-stream" : found->second;
}

bool load_files(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string name = "/" + it->path().lexically_relative(root).generic_string();
    files[name] = File{std::move(bytes), mime_of(it->path())};
  }
  return !error && files.contains("/index.html");
}

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  auto found = files.find(path);
  static const File missing{"", "text/plain"};
  const File& file = found == files.end() ? missing : found->second;
  GBytes* bytes = g_bytes_new_static(file.bytes.data(), file.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.bytes.size()));
  if (found == files.end()) webkit_uri_scheme_response_set_status(response, 404, "Not Found");
  webkit_uri_scheme_response_set_content_type(response, file.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", file.mime.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", kPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::printf("loaded %lld\n", static_cast<long long>(g_get_real_time()));
  std::fflush(stdout);
}

gboolean on_term(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int usage() {
  std::cerr
      << "usage: reference_window --root DIR [--profile DIR] [--policy default|never|always]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string root, profile, policy = "default";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    if (flag == "--root") {
      root = argv[i + 1];
    } else if (flag == "--profile") {
      profile = argv[i + 1];
    } else if (flag == "--policy") {
      policy = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (root.empty() || argc % 2 == 0) return usage();
  if (policy != "default" && policy != "never" && policy != "always") return usage();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::cerr << "reference_window: cannot open the display\n";
    return 1;
  }
  if (!load_files(root)) {
    std::cerr << "reference_window: no index.html in " << root << '\n';
    return 1;
  }
  g_unix_signal_add(SIGTERM, on_term, nullptr);

  if (profile.empty()) profile = std::filesystem::temp_directory_path() / "ondrel-reference";
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", profile.c_str(), "base-cache-directory", profile.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  webkit_web_context_register_uri_scheme(context, kScheme, serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  if (policy != "default") {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(view), policy == "never"
                                                ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
  // The same automation hook as the program's, off unless its variable is set.
  auto driver = ondrel::shell::gtk::start_test_driver(view);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Ondrel (referência)");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(view), kWidth, kHeight);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(view, kPage);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  gtk_main();
  driver.reset();
  g_object_unref(context);
  return 0;
}
