#pragma once
// An automation hook for the end-to-end tests and the benchmarks: it lets a test work through the
// page as a person would (click, type, read) by running script in the web view. It never calls
// into the backend; whatever the script does goes through the page and its bridge.
//
// Built only into test builds (CMake option ONDREL_TEST_HOOK); the program users run has none.
// Off even there unless the environment variable ONDREL_TEST_DRIVER is set: it names the path of
// a Unix stream socket that the hook creates (owner-only; the path must not exist yet) and
// removes again when it ends. Only connections from the same user
// are served (SO_PEERCRED); others are closed at once.
//
// Protocol, one request at a time per connection, each a line of at most kMaxRequestBytes:
//   request:  a JSON string holding the body of an async JavaScript function, for example
//             "return document.getElementById('status-text').textContent"
//   answer:   {"ok":true,"value":V}  V the JSON form of the returned value (null for undefined)
//             {"ok":false,"error":"text"}  the script threw, or its promise was rejected
// The script runs in the page's own world on the UI thread, after the first document has been
// committed (requests that come earlier wait for it); a returned promise is awaited.
#include <webkit2/webkit2.h>

#include <cstddef>
#include <memory>

namespace ondrel::shell::gtk {

inline constexpr const char* kTestDriverVariable = "ONDREL_TEST_DRIVER";
// A request line longer than this (without its newline) ends the connection unread.
inline constexpr std::size_t kMaxRequestBytes = std::size_t{4} << 20;
// How much one read takes from a connection.
inline constexpr std::size_t kReadChunkBytes = 64 * 1024;
// Connections served at once; more are closed at once.
inline constexpr std::size_t kMaxClients = 8;

class TestDriver {
 public:
  virtual ~TestDriver() = default;
};

// Starts the hook for `view` when ONDREL_TEST_DRIVER is set; null when it is not set or the socket
// cannot be made (a line on standard error says why). Call on the UI thread; the hook holds only a
// weak reference to the view and must be destroyed on the UI thread as well.
std::unique_ptr<TestDriver> start_test_driver(WebKitWebView* view);

}  // namespace ondrel::shell::gtk
