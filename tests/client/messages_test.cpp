#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ondrel/client/messages.hpp"
#include "ondrel/json/reader.hpp"
#include "ondrel/json/writer.hpp"
#include "server_msg_cases.hpp"

namespace {

using namespace ondrel::client;
using namespace ondrel::client::cases;
namespace sm = ondrel::client::server_msg;
namespace cm = ondrel::client::client_msg;

TEST(ServerMessages, AcceptedTextsReadAsExpected) {
  for (const auto& c : all_accepted()) {
    SCOPED_TRACE(c.text);
    auto message = deserialize_server_msg(c.text);
    ASSERT_TRUE(message.has_value()) << message.error();
    EXPECT_EQ(message->index(), c.expected.index());
    EXPECT_TRUE(*message == c.expected);
  }
}

TEST(ServerMessages, RejectedTextsYieldNoMessage) {
  for (const auto& c : all_rejected()) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    auto message = deserialize_server_msg(c.text);
    ASSERT_FALSE(message.has_value());
    EXPECT_FALSE(message.error().empty());
    if (c.id_text == IdText::yes) {
      EXPECT_EQ(message.error(), kInvalidDeviceIdText);
    } else if (c.id_text == IdText::no) {
      EXPECT_NE(message.error(), kInvalidDeviceIdText);
    }
  }
}

TEST(ServerMessages, EnumerationNamesAreTheWireNamesInOrder) {
  const std::pair<ErrorCode, std::string_view> codes[] = {
      {ErrorCode::bad_request, "bad_request"},
      {ErrorCode::unsupported_protocol, "unsupported_protocol"},
      {ErrorCode::unauthorized, "unauthorized"},
      {ErrorCode::target_offline, "target_offline"},
      {ErrorCode::target_busy, "target_busy"},
      {ErrorCode::self_connect, "self_connect"},
      {ErrorCode::session_not_found, "session_not_found"},
      {ErrorCode::rate_limited, "rate_limited"},
      {ErrorCode::internal, "internal"},
  };
  for (const auto& [code, name] : codes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(error_code_name(code), name);
    auto message = deserialize_server_msg(R"({"t":"error","code":")" + std::string(name) + "\"}");
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(*message == ServerMsg(sm::Error{.code = code}));
  }
  const std::pair<HangupReason, std::string_view> reasons[] = {
      {HangupReason::ended, "ended"},
      {HangupReason::declined, "declined"},
      {HangupReason::auth_failed, "auth_failed"},
      {HangupReason::peer_gone, "peer_gone"},
      {HangupReason::timeout, "timeout"},
      {HangupReason::error, "error"},
  };
  for (const auto& [reason, name] : reasons) {
    SCOPED_TRACE(name);
    EXPECT_EQ(hangup_reason_name(reason), name);
    auto message = deserialize_server_msg(R"({"t":"hangup","session_id":"s","reason":{")" +
                                          std::string(name) + "\":null}}");
    ASSERT_TRUE(message.has_value());
    EXPECT_TRUE(*message == ServerMsg(sm::Hangup{.session_id = "s", .reason = reason}));
  }
  const std::pair<Platform, std::string_view> platforms[] = {
      {Platform::windows, "windows"}, {Platform::macos, "macos"}, {Platform::linux, "linux"},
      {Platform::android, "android"}, {Platform::ios, "ios"},
  };
  for (const auto& [platform, name] : platforms) EXPECT_EQ(platform_name(platform), name);
}

TEST(ServerMessages, DeviceIdReaderChecksTheNineDigitRange) {
  struct Case {
    std::string text;
    std::optional<DeviceId> expected;
    bool id_text;
  };
  const Case cases[] = {
      {"100000000", 100000000, false},
      {"999999999", 999999999, false},
      {"99999999", std::nullopt, true},
      {"1000000000", std::nullopt, true},
      {"4294967295", std::nullopt, true},
      {"4294967296", std::nullopt, false},
      {"-1", std::nullopt, false},
      {"123456789.0", std::nullopt, false},
      {"\"123456789\"", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto value = ondrel::json::parse(c.text);
    ASSERT_TRUE(value.has_value());
    auto id = deserialize_device_id(*value);
    if (c.expected) {
      ASSERT_TRUE(id.has_value()) << id.error();
      EXPECT_EQ(*id, *c.expected);
    } else {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(id.error() == kInvalidDeviceIdText, c.id_text);
    }
  }
}

TEST(ClientMessages, AreWrittenByteExact) {
  struct Case {
    ClientMsg message;
    std::string expected;
  };
  const Case cases[] = {
      {cm::Ping{.ts = 0}, R"({"t":"ping","ts":0})"},
      {cm::Ping{.ts = 18446744073709551615u}, R"({"t":"ping","ts":18446744073709551615})"},
      {cm::Ping{.ts = 1700000000123}, R"({"t":"ping","ts":1700000000123})"},
      {cm::Hello{.proto = 1,
                 .app_version = "0.1.0",
                 .platform = Platform::windows,
                 .device_name = "Sala 2",
                 .public_key = "pk==",
                 .signature = "sig="},
       R"({"t":"hello","proto":1,"app_version":"0.1.0","platform":"windows",)"
       R"("device_name":"Sala 2","public_key":"pk==","signature":"sig="})"},
      {cm::Hello{.app_version = "v", .platform = Platform::linux},
       R"({"t":"hello","proto":1,"app_version":"v","platform":"linux","device_name":"",)"
       R"("public_key":"","signature":""})"},
      {cm::Connect{
           .session_id = "0b3c", .target = 123456789, .viewer_name = "Ana \"Bia\"\nJos\xC3\xA9"},
       "{\"t\":\"connect\",\"session_id\":\"0b3c\",\"target\":123456789,"
       "\"viewer_name\":\"Ana \\\"Bia\\\"\\nJos\xC3\xA9\"}"},
      {cm::Connect{.session_id = "s\\/\x01\x7F", .target = 0, .viewer_name = "\t"},
       "{\"t\":\"connect\",\"session_id\":\"s\\\\/\\u0001\x7F\",\"target\":0,"
       "\"viewer_name\":\"\\t\"}"},
      {cm::Hangup{.session_id = "s", .reason = HangupReason::ended},
       R"({"t":"hangup","session_id":"s","reason":"ended"})"},
      {cm::Hangup{.session_id = "s", .reason = HangupReason::timeout},
       R"({"t":"hangup","session_id":"s","reason":"timeout"})"},
      {cm::Signal{.session_id = "s", .data = signal::Offer{.sdp = "v=0\r\n"}},
       R"({"t":"signal","session_id":"s","data":{"kind":"offer","sdp":"v=0\r\n"}})"},
      {cm::Signal{.session_id = "s", .data = signal::Answer{.sdp = "a"}},
       R"({"t":"signal","session_id":"s","data":{"kind":"answer","sdp":"a"}})"},
      {cm::Signal{.session_id = "s",
                  .data = signal::Candidate{.candidate = "c", .sdp_m_line_index = 0}},
       R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
       R"("sdp_m_line_index":0}})"},
      {cm::Signal{
           .session_id = "s",
           .data =
               signal::Candidate{.candidate = "c", .sdp_mid = "audio", .sdp_m_line_index = 65535}},
       R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
       R"("sdp_mid":"audio","sdp_m_line_index":65535}})"},
      {cm::Signal{.session_id = "s", .data = signal::Candidate{.candidate = "c", .sdp_mid = ""}},
       R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
       R"("sdp_mid":""}})"},
      {cm::Signal{.session_id = "s", .data = signal::EndOfCandidates{}},
       R"({"t":"signal","session_id":"s","data":{"kind":"end_of_candidates"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(serialize_client_msg(c.message), c.expected);
  }
}

TEST(ClientMessages, MemberWritersAppendToAnOpenObject) {
  std::string out = "{";
  ondrel::json::ObjectWriter writer(out);
  writer.string("type", "signal");
  serialize_hangup_reason(writer, "reason", HangupReason::auth_failed);
  serialize_signal_data(writer, "data", signal::EndOfCandidates{});
  out += '}';
  EXPECT_EQ(out, R"({"type":"signal","reason":"auth_failed","data":{"kind":"end_of_candidates"}})");
}

TEST(ClientMessages, WrittenSignalDataReadsBackUnchanged) {
  const SignalData values[] = {
      signal::Offer{.sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"},
      signal::Answer{.sdp = ""},
      signal::Candidate{.candidate = "candidate:1 1 udp 1 127.0.0.1 9 typ host"},
      signal::Candidate{.candidate = "c", .sdp_mid = "0", .sdp_m_line_index = 0},
      signal::Candidate{.candidate = "c", .sdp_m_line_index = 65535},
      signal::EndOfCandidates{},
  };
  for (const auto& value : values) {
    std::string text = ondrel::json::write_object(
        [&](ondrel::json::ObjectWriter& w) { serialize_signal_data(w, "data", value); });
    SCOPED_TRACE(text);
    auto tree = ondrel::json::parse(text);
    ASSERT_TRUE(tree.has_value());
    const auto* data = tree->find("data");
    ASSERT_NE(data, nullptr);
    auto read = deserialize_signal_data(*data);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_TRUE(*read == value);
  }
}

}  // namespace
