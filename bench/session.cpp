// The session task against the test signaling server on loopback: how long one TLS configuration
// takes to build (the first in the process parses the compiled-in roots; later ones reuse them),
// how long a login takes over wss (from spawn_session to Online, a new TLS configuration and
// handshake each time), and how many relayed events per second reach an application that drains
// them (the server floods incoming/hangup pairs). Prints medians, p99 latency and events per
// second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "ondrel/client/session.hpp"
#include "ondrel/client/tls_config.hpp"
#include "test_signaling_server.hpp"

namespace {

using namespace ondrel::client;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

Identity fresh_identity() {
  std::array<unsigned char, kSeedSize> seed{};
  std::random_device random;
  for (auto& byte : seed) byte = static_cast<unsigned char>(random());
  return Identity::from_seed(seed);
}

SessionOptions options_for(const ondrel::test::TestSignalingServer& server) {
  SessionOptions options;
  options.timings.backoff_unit = 1ms;
  if (!server.ca_pem().empty()) options.extra_trust_anchors.push_back(server.ca_pem());
  return options;
}

// Runs `task` to its end on a context of its own (run() returns only once no other thread holds
// work on the context, so it is safe to destroy afterwards).
template <typename T>
std::optional<T> run_here(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> result;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr error, T value) {
    if (!error) result.emplace(std::move(value));
  });
  io.run();
  return result;
}

// Receives until an event of type E (true) or the channel closes (false).
template <typename E>
asio::awaitable<bool> until(const EventReceiver& events) {
  for (;;) {
    auto event = co_await events.receive();
    if (!event) co_return false;
    if (std::holds_alternative<E>(*event)) co_return true;
  }
}

asio::awaitable<int> drain(const EventReceiver& events, int count) {
  int received = 0;
  while (received < count) {
    auto event = co_await events.receive();
    if (!event) break;
    if (std::holds_alternative<event::Incoming>(*event) ||
        std::holds_alternative<event::Hangup>(*event)) {
      ++received;
    }
  }
  co_return received;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[index];
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Registered first, so that its first build is the first of the process.
void BM_TlsConfigBuild(benchmark::State& state) {
  static bool built_before = false;
  if (!built_before) {
    built_before = true;
    const auto start = Clock::now();
    const bool ok = build_tls_config({}).has_value();
    const double first_ms = elapsed_ms(start);
    if (!ok) {
      state.SkipWithError("no TLS configuration");
      return;
    }
    state.counters["first_ms"] = first_ms;
    std::printf("TLS configuration, first in the process (parses %zu roots): %.2f ms\n",
                builtin_root_certificates().size(), first_ms);
  }
  // Any PEM authority serves as the extra anchor a test gives.
  const std::vector<std::string> extra{std::string(builtin_root_certificates().front())};
  std::vector<double> plain_ms;
  std::vector<double> extra_ms;
  for (auto _ : state) {
    auto start = Clock::now();
    auto plain = build_tls_config({});
    plain_ms.push_back(elapsed_ms(start));
    start = Clock::now();
    auto with_extra = build_tls_config(extra);
    extra_ms.push_back(elapsed_ms(start));
    if (!plain || !with_extra) {
      state.SkipWithError("no TLS configuration");
      return;
    }
  }
  state.counters["later_ms"] = percentile(plain_ms, 0.5);
  state.counters["later_extra_ms"] = percentile(extra_ms, 0.5);
  std::printf("TLS configuration, later: median %.3f ms, with one extra anchor %.3f ms\n",
              percentile(plain_ms, 0.5), percentile(extra_ms, 0.5));
}
BENCHMARK(BM_TlsConfigBuild)->Iterations(200)->Unit(benchmark::kMillisecond);

void BM_LoginLatencyWss(benchmark::State& state) {
  auto server = ondrel::test::TestSignalingServer::start({.tls = ondrel::test::Tls::valid});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  const ClientConfig config{server->url("localhost"), "0.1.0", "Bancada", Platform::linux};
  std::vector<double> samples_ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto session = spawn_session(config, fresh_identity(), options_for(*server));
    const bool online = run_here(until<event::Online>(session.events)).value_or(false);
    const auto elapsed = Clock::now() - start;
    if (!online) {
      state.SkipWithError("the session did not come online");
      return;
    }
    samples_ms.push_back(std::chrono::duration<double, std::milli>(elapsed).count());
    session.handle.shutdown();
    run_here(until<event::Online>(session.events));  // until the channel closes
  }
  state.counters["median_ms"] = percentile(samples_ms, 0.5);
  state.counters["p99_ms"] = percentile(samples_ms, 0.99);
  std::printf("login over wss: median %.2f ms, p99 %.2f ms (%zu logins)\n",
              percentile(samples_ms, 0.5), percentile(samples_ms, 0.99), samples_ms.size());
}
BENCHMARK(BM_LoginLatencyWss)->Iterations(100)->Unit(benchmark::kMillisecond);

void BM_RelayRate(benchmark::State& state) {
  const int pairs = static_cast<int>(state.range(0));
  auto server = ondrel::test::TestSignalingServer::start({.tls = ondrel::test::Tls::valid});
  if (!server) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  auto session = spawn_session({server->url(), "0.1.0", "Bancada", Platform::linux},
                               fresh_identity(), options_for(*server));
  DeviceId id = 0;
  {
    auto online = run_here([&]() -> asio::awaitable<DeviceId> {
      for (;;) {
        auto event = co_await session.events.receive();
        if (!event) co_return 0;
        if (auto* e = std::get_if<event::Online>(&*event)) co_return e->device_id;
      }
    }());
    id = online.value_or(0);
  }
  if (id == 0) {
    state.SkipWithError("the session did not come online");
    return;
  }
  double total_events = 0;
  double total_seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    // The control command returns once the server has written the whole flood.
    std::thread flood([&] {
      (void)server->command("flood " + std::to_string(id) + " " + std::to_string(pairs), 120s);
    });
    const int received = run_here(drain(session.events, 2 * pairs)).value_or(0);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    flood.join();
    if (received != 2 * pairs) {
      state.SkipWithError("events were lost");
      return;
    }
    state.SetIterationTime(seconds);
    total_events += received;
    total_seconds += seconds;
  }
  state.counters["events_per_s"] = total_events / total_seconds;
  std::printf("relay: %.0f events/s (%d incoming/hangup pairs per round)\n",
              total_events / total_seconds, pairs);
  session.handle.shutdown();
}
BENCHMARK(BM_RelayRate)->Arg(5000)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
