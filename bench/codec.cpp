// Reading typical server messages with the strict reader (JSON syntax, UTF-8, depth, and the full
// typed mapping) against only parsing the same texts into a DOM with nlohmann-json, and writing
// client messages. Prints, per message, how many times faster our reader is than the baseline.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "ondrel/client/messages.hpp"

namespace {

using namespace ondrel::client;

struct Sample {
  const char* name;
  const char* text;
};

const Sample kServerTexts[] = {
    {"incoming",
     R"({"t":"incoming","session_id":"6f1c1d2e-8a4b-4f3e-9c7d-2b5a1e0f9d83","from":482915736,)"
     R"("viewer_name":"Jo\u00e3o da Silva","ice_servers":[{"urls":["stun:stun.ondrel.test:3478"]},)"
     R"({"urls":["turn:turn.ondrel.test:3478?transport=udp","turns:turn.ondrel.test:5349"],)"
     R"("username":"1700000000:482915736","credential":"q2N6v0bX8sKc1mTfPz9wYg=="}]})"},
    {"ringing",
     R"({"t":"ringing","session_id":"6f1c1d2e-8a4b-4f3e-9c7d-2b5a1e0f9d83",)"
     R"("device_name":"NOTEBOOK-RECEPCAO","ice_servers":[{"urls":["stun:stun.ondrel.test:3478"]}]})"},
    {"pong", R"({"t":"pong","ts":1700000000123})"},
    {"error",
     R"({"t":"error","code":"target_offline","session_id":"6f1c1d2e-8a4b-4f3e-9c7d-2b5a1e0f9d83",)"
     R"("message":"the target device is not connected"})"},
};

void ReadOurs(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto message = deserialize_server_msg(text);
    if (!message) state.SkipWithError(message.error().c_str());
    benchmark::DoNotOptimize(message);
  }
}

void ReadNlohmann(benchmark::State& state, const char* text) {
  for (auto _ : state) {
    auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (value.is_discarded()) state.SkipWithError("nlohmann-json rejected the text");
    benchmark::DoNotOptimize(value);
  }
}

void Write(benchmark::State& state, const ClientMsg* message) {
  for (auto _ : state) {
    auto text = serialize_client_msg(*message);
    benchmark::DoNotOptimize(text);
  }
}

const ClientMsg kHello = client_msg::Hello{
    .proto = 1,
    .app_version = "0.1.0",
    .platform = Platform::linux,
    .device_name = "NOTEBOOK-RECEPCAO",
    .public_key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=",
    .signature =
        "gROoPNqKBBMCLpDYeQJO/yl7UOzYa8hxFZrEhTDJjbt7z2QAE8A8w8Z0zEHc2XvRWJy2v6pLnbuaI+"
        "Rs0yE1Bw=="};
const ClientMsg kConnect = client_msg::Connect{.session_id = "6f1c1d2e-8a4b-4f3e-9c7d-2b5a1e0f9d83",
                                               .target = 482915736,
                                               .viewer_name = "Jo\xC3\xA3o da Silva"};
const ClientMsg kPing = client_msg::Ping{.ts = 1700000000123};

// Keeps each benchmark's time per iteration (the median when repetitions are asked for) so the
// ratios can be printed at the end.
class RecordingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if ((run.run_type == Run::RT_Iteration && run.iterations > 0) || median) {
        const std::string name = run.run_name.str();
        if (median || !has_median.contains(name))
          ns_per_iteration[name] = run.GetAdjustedRealTime();
        if (median) has_median.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ns_per_iteration;
  std::set<std::string> has_median;
};

}  // namespace

int main(int argc, char** argv) {
  for (const auto& sample : kServerTexts) {
    benchmark::RegisterBenchmark((std::string("read/ours/") + sample.name).c_str(), ReadOurs,
                                 sample.text);
    benchmark::RegisterBenchmark((std::string("read/nlohmann/") + sample.name).c_str(),
                                 ReadNlohmann, sample.text);
  }
  benchmark::RegisterBenchmark("write/hello", Write, &kHello);
  benchmark::RegisterBenchmark("write/connect", Write, &kConnect);
  benchmark::RegisterBenchmark("write/ping", Write, &kPing);

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RecordingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  std::printf("\nReading: nlohmann-json parse time / our full strict read time (goal: >= 2x)\n");
  for (const auto& sample : kServerTexts) {
    const auto ours = reporter.ns_per_iteration.find(std::string("read/ours/") + sample.name);
    const auto base = reporter.ns_per_iteration.find(std::string("read/nlohmann/") + sample.name);
    if (ours == reporter.ns_per_iteration.end() || base == reporter.ns_per_iteration.end()) {
      continue;
    }
    std::printf("  %-10s %.2fx\n", sample.name, base->second / ours->second);
  }
  return 0;
}
