#pragma once
// Every duration of the signaling session in one value. The defaults are the protocol's figures
// and the program always uses them; tests shrink them so that no test waits real seconds.
#include <chrono>

namespace ondrel::client {

struct Timings {
  // Name resolution, TCP connection, TLS handshake and HTTP upgrade together.
  std::chrono::nanoseconds open = std::chrono::seconds(15);
  // Each wait for a server message during the login.
  std::chrono::nanoseconds login_reply = std::chrono::seconds(10);
  // Writing one message.
  std::chrono::nanoseconds send = std::chrono::seconds(10);
  // Period of the keepalive ping while online.
  std::chrono::nanoseconds keepalive = std::chrono::seconds(25);
  // Longest time without any item from the server that still counts as alive.
  std::chrono::nanoseconds silence = std::chrono::seconds(60);
  // Writing the close message when the session stops.
  std::chrono::nanoseconds close = std::chrono::seconds(2);
  // One unit of the reconnection back-off. The back-off is worked out in units (1 to 30 of them)
  // and reported to the application in units as `retry_in_secs`, so with the default of one second
  // the figures are seconds, and a shrunk unit keeps the reported figures unchanged.
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);
};

}  // namespace ondrel::client
