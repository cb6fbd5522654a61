/*
 * Checks two text-output paths byte for byte: `client_event_to_json` for each client event
 * variant, and the diagnostic helpers `diagnostic_line` and `clipped`. The JSON cases run as one
 * parameterized suite, with each row pairing an event with its exact expected text. The diagnostic
 * tests run `clipped` on outside text before `diagnostic_line` escapes it.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/diagnostics.hpp"
#include "app/event_json.hpp"

namespace ondrel::app {
namespace {

namespace ev = client::event;
using client::IceServer;

// The `name` becomes the generated test's suffix, so each row needs a unique identifier-safe name.
struct EventCase {
  const char* name;
  client::ClientEvent event;
  std::string json;
};

class ClientEventJson : public ::testing::TestWithParam<EventCase> {};

TEST_P(ClientEventJson, IsWrittenByteForByte) {
  EXPECT_EQ(client_event_to_json(GetParam().event), GetParam().json);
}

// Covers each optional mix: no `username` or `credential`, both present, and `credential` alone.
const std::vector<IceServer> kIce = {
    {{"stun:a.example:3478"}, std::nullopt, std::nullopt},
    {{"turn:b.example:3478", "turns:b.example:5349"}, "ana", "s\"e/gredo"},
    {{"turn:c.example"}, std::nullopt, "só-credencial"},
};
// Absent optionals are left out of each object rather than written as null. Quotes are escaped,
// while slashes and non-ASCII stay raw, so `s"e/gredo` appears as `s\"e/gredo`.
const char* kIceJson =
    R"([{"urls":["stun:a.example:3478"]},)"
    R"({"urls":["turn:b.example:3478","turns:b.example:5349"],"username":"ana","credential":"s\"e/gredo"},)"
    R"({"urls":["turn:c.example"],"credential":"só-credencial"}])";

// `Error` rows differ from the ICE servers: its empty `session_id` and `message` come out as
// explicit `null` fields.
INSTANTIATE_TEST_SUITE_P(
    EveryVariant, ClientEventJson,
    ::testing::Values(
        EventCase{"connecting", ev::Connecting{}, R"({"type":"connecting"})"},
        EventCase{"online", ev::Online{123456789}, R"({"type":"online","device_id":123456789})"},
        EventCase{"offline", ev::Offline{30}, R"({"type":"offline","retry_in_secs":30})"},
        EventCase{"incoming", ev::Incoming{"s-1", 987654321, "Zé \"do\" Suporte\n", kIce},
                  std::string(R"({"type":"incoming","session_id":"s-1","from":987654321,)") +
                      R"("viewer_name":"Zé \"do\" Suporte\n","ice_servers":)" + kIceJson + "}"},
        EventCase{
            "ringing_without_servers", ev::Ringing{"s-2", "Sala\t3", {}},
            R"({"type":"ringing","session_id":"s-2","device_name":"Sala\t3","ice_servers":[]})"},
        EventCase{
            "ringing_urls_alone", ev::Ringing{"s-2", "PC", {{{"stun:x"}, {}, {}}}},
            R"({"type":"ringing","session_id":"s-2","device_name":"PC","ice_servers":[{"urls":["stun:x"]}]})"},
        EventCase{
            "signal_candidate",
            ev::Signal{"s-3", client::signal::Candidate{"candidate:1 1 udp", "0", 0}},
            R"({"type":"signal","session_id":"s-3","data":{"kind":"candidate","candidate":"candidate:1 1 udp","sdp_mid":"0","sdp_m_line_index":0}})"},
        EventCase{"signal_end", ev::Signal{"s-3", client::signal::EndOfCandidates{}},
                  R"({"type":"signal","session_id":"s-3","data":{"kind":"end_of_candidates"}})"},
        EventCase{"hangup", ev::Hangup{"s-4", client::HangupReason::peer_gone},
                  R"({"type":"hangup","session_id":"s-4","reason":"peer_gone"})"},
        EventCase{"error_bare", ev::Error{client::ErrorCode::rate_limited, {}, {}},
                  R"({"type":"error","code":"rate_limited","session_id":null,"message":null})"},
        EventCase{
            "error_full", ev::Error{client::ErrorCode::target_offline, "s-5", "fora do ar"},
            R"({"type":"error","code":"target_offline","session_id":"s-5","message":"fora do ar"})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The output is the prefix "Ondrel: ", the text, then one newline. Control bytes such as \n, \r
// and 0x7f become lowercase \xNN, while UTF-8 letters pass through unchanged.
TEST(DiagnosticLine, IsOneLineWithItsPrefix) {
  EXPECT_EQ(diagnostic_line("não deu para copiar: sem área"),
            "Ondrel: não deu para copiar: sem área\n");
  // A value from outside cannot break the line or fake a second one.
  EXPECT_EQ(diagnostic_line("sessão a\nOndrel: falsa\r\x7f"),
            "Ondrel: sessão a\\x0aOndrel: falsa\\x0d\\x7f\n");
}

// Text longer than 256 bytes keeps at most 256 bytes, then gets a marker with the dropped count.
// For example, 254 'a' + "€x" is 258 bytes; € spans bytes 255 to 257, so the cut moves back to 254
// and drops 4.
TEST(DiagnosticLine, CutsATextFromOutsideWithAVisibleMarker) {
  static_assert(kDiagnosticTextMaxBytes == 256);
  const std::string a255(255, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"at the bound", a255 + "b", a255 + "b"},
      {"one byte over", a255 + "bc", a255 + "b…(+1 bytes)"},
      {"far over", std::string(100000, 'z'), std::string(256, 'z') + "…(+99744 bytes)"},
      // A sequence that the bound would split is left out whole.
      {"two-byte character across the bound", a255 + "é", a255 + "…(+2 bytes)"},
      {"three-byte character across the bound", std::string(254, 'a') + "€x",
       std::string(254, 'a') + "…(+4 bytes)"},
      {"four-byte character across the bound", std::string(253, 'a') + "\xF0\x9F\x98\x80x",
       std::string(253, 'a') + "…(+5 bytes)"},
      {"character ending at the bound", std::string(254, 'a') + "éx",
       std::string(254, 'a') + "é…(+1 bytes)"},
      // Not UTF-8 at the bound: cut at the bound itself.
      {"continuation bytes only", std::string(300, '\x80'),
       std::string(256, '\x80') + "…(+44 bytes)"},
  };
  // The `what` label is streamed into the failure message, so a failing row can be found inside
  // the single loop.
  for (const auto& c : cases) EXPECT_EQ(clipped(c.text), c.expected) << c.what;
}

TEST(DiagnosticLine, KeepsEscapingInACutText) {
  // The `id` is 302 bytes. `clipped` keeps "s", the raw newline and 254 'x', then reports 46
  // dropped bytes. Escaping happens only afterwards, so the newline counts as one byte toward the
  // bound, not four.
  const std::string id = "s\n" + std::string(300, 'x');
  EXPECT_EQ(diagnostic_line("não deu para encerrar a sessão " + clipped(id) + ": falha"),
            "Ondrel: não deu para encerrar a sessão s\\x0a" + std::string(254, 'x') +
                "…(+46 bytes): falha\n");
}

}  // namespace
}  // namespace ondrel::app
