#pragma once
// Texts of server messages that the reader must accept (with the message they read as) and
// texts that it must reject: the tests run them, and the fuzzer starts from them.
#include <iterator>
#include <string>
#include <vector>

#include "ondrel/client/messages.hpp"

namespace ondrel::client::cases {

namespace sm = ondrel::client::server_msg;

// A pong whose unknown member "x" holds `depth - 1` nested arrays, so the whole text has `depth`
// levels.
inline std::string pong_with_depth(std::size_t depth) {
  return R"({"t":"pong","ts":5,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
         "}";
}

// `count` zeros, joined by commas.
inline std::string zeros(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += i ? ",0" : "0";
  return text;
}
// Messages of exactly `values` JSON values, most of them in an unknown member: a pong in the
// object form, and a ringing in the array form whose one relay server carries the member.
inline std::string pong_with_values(std::size_t values) {
  return R"({"t":"pong","ts":5,"x":[)" + zeros(values - 4) + "]}";
}
inline std::string ringing_with_values(std::size_t values) {
  return R"(["ringing","s","d",[{"urls":[],"x":[)" + zeros(values - 8) + "]}]]";
}

// Session IDs at the length bound and one byte over it.
inline const std::string kLongestSessionId(kMaxSessionIdBytes, 'a');
inline const std::string kTooLongSessionId(kMaxSessionIdBytes + 1, 'a');
// `count` two-byte characters "é", written as escapes and as read: the bound counts the bytes of
// the text read, not those of its JSON form.
inline std::string escaped_e_acute(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\\u00e9";
  return text;
}
inline std::string e_acute(std::size_t count) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += "\xC3\xA9";
  return text;
}
// The messages that carry a session ID, with `id` (already written as JSON string content) in
// it, in the object form and in the array form.
inline std::vector<std::string> messages_with_session_id(const std::string& id) {
  const std::string q = "\"" + id + "\"";
  return {
      R"({"t":"incoming","session_id":)" + q +
          R"(,"from":123456789,"viewer_name":"v",)"
          R"("ice_servers":[]})",
      R"({"t":"ringing","session_id":)" + q + R"(,"device_name":"d","ice_servers":[]})",
      R"({"t":"signal","session_id":)" + q + R"(,"data":{"kind":"end_of_candidates"}})",
      R"({"t":"hangup","session_id":)" + q + R"(,"reason":"ended"})",
      R"({"t":"error","code":"session_not_found","session_id":)" + q + "}",
      R"(["incoming",)" + q + R"(,123456789,"v",[]])",
      R"(["ringing",)" + q + R"(,"d",[]])",
      R"(["signal",)" + q + R"(,["end_of_candidates"]])",
      R"(["hangup",)" + q + R"(,"ended"])",
      R"(["error","session_not_found",)" + q + "]",
  };
}

// The shape of a relay server list: how many servers, how many URLs each, how long each text.
struct IceShape {
  std::size_t servers = 1;
  std::size_t urls = 1;
  std::size_t url_bytes = 1;
  std::size_t username_bytes = 1;
  std::size_t credential_bytes = 1;
};

// A relay server list of that shape, with each server written as an object or as an array, and
// the servers it reads as.
struct IceList {
  std::string text;
  std::vector<IceServer> servers;
};
inline IceList ice_list(const IceShape& shape, bool array_form) {
  IceServer server{.urls = std::vector<std::string>(shape.urls, std::string(shape.url_bytes, 'u')),
                   .username = std::string(shape.username_bytes, 'n'),
                   .credential = std::string(shape.credential_bytes, 'c')};
  std::string urls = "[";
  for (std::size_t i = 0; i < shape.urls; ++i) urls += (i ? ",\"" : "\"") + server.urls[i] + "\"";
  urls += "]";
  const std::string one =
      array_form ? "[" + urls + ",\"" + *server.username + "\",\"" + *server.credential + "\"]"
                 : R"({"urls":)" + urls + R"(,"username":")" + *server.username +
                       R"(","credential":")" + *server.credential + "\"}";
  std::string text = "[";
  for (std::size_t i = 0; i < shape.servers; ++i) text += (i ? "," : "") + one;
  text += "]";
  return {std::move(text), std::vector<IceServer>(shape.servers, server)};
}

// The shapes at every bound of a relay server list at once, and one over each bound in turn.
inline std::vector<IceShape> ice_shapes_at_bounds() {
  return {
      {.servers = kMaxIceServers},
      {.urls = kMaxIceServerUrls},
      {.url_bytes = kMaxIceServerTextBytes},
      {.username_bytes = kMaxIceServerTextBytes},
      {.credential_bytes = kMaxIceServerTextBytes},
      {.servers = kMaxIceServers, .urls = kMaxIceServerUrls},
  };
}
inline std::vector<IceShape> ice_shapes_over_bounds() {
  return {
      {.servers = kMaxIceServers + 1},
      {.urls = kMaxIceServerUrls + 1},
      {.url_bytes = kMaxIceServerTextBytes + 1},
      {.username_bytes = kMaxIceServerTextBytes + 1},
      {.credential_bytes = kMaxIceServerTextBytes + 1},
      {.servers = kMaxIceServers + 1, .urls = 0},
  };
}

// The messages that carry relay servers, with `list` in them, in the object form and in the array
// form; and the messages they read as.
inline std::vector<std::string> messages_with_ice_servers(const std::string& list) {
  return {
      R"({"t":"incoming","session_id":"s","from":123456789,"viewer_name":"v","ice_servers":)" +
          list + "}",
      R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":)" + list + "}",
      R"(["incoming","s",123456789,"v",)" + list + "]",
      R"(["ringing","s","d",)" + list + "]",
  };
}
inline std::vector<ServerMsg> read_with_ice_servers(const std::vector<IceServer>& servers) {
  const ServerMsg incoming = sm::Incoming{
      .session_id = "s", .from = 123456789, .viewer_name = "v", .ice_servers = servers};
  const ServerMsg ringing =
      sm::Ringing{.session_id = "s", .device_name = "d", .ice_servers = servers};
  return {incoming, ringing, incoming, ringing};
}

inline const std::vector<IceServer> kTwoIceServers = {
    {.urls = {"stun:stun.example.org:3478"}},
    {.urls = {"turn:turn.example.org:3478", "turns:turn.example.org:5349"},
     .username = "user",
     .credential = "secret"},
};

struct Accepted {
  std::string text;
  ServerMsg expected;
};

inline const Accepted kAccepted[] = {
    // The type member may stand first, last or between the others.
    {R"({"t":"challenge","nonce":"bm9uY2U=","proto":1})",
     sm::Challenge{.nonce = "bm9uY2U=", .proto = 1}},
    {R"({"nonce":"bm9uY2U=","proto":1,"t":"challenge"})",
     sm::Challenge{.nonce = "bm9uY2U=", .proto = 1}},
    {R"({"proto":65535,"t":"challenge","nonce":""})", sm::Challenge{.nonce = "", .proto = 65535}},
    // Unknown members are ignored, whatever they hold and however often they come.
    {R"({"t":"pong","ts":5,"extra":{"a":[1,{"b":null}],"c":[]}})", sm::Pong{.ts = 5}},
    {R"({"x":1,"t":"pong","x":"two","ts":5,"x":[3],"big":123456789012345678901234567890,)"
     R"("f":-1.5e300,"T":"ping","kind":4})",
     sm::Pong{.ts = 5}},
    {" \t\r\n{ \"t\" : \"pong\" ,\r\n \"ts\" :\t0 } \t\r\n", sm::Pong{.ts = 0}},
    {R"({"t":"pong","ts":18446744073709551615})", sm::Pong{.ts = 18446744073709551615u}},
    // Names and tags written with escape sequences are the same once unescaped.
    {R"({"\u0074":"pong","ts":5})", sm::Pong{.ts = 5}},
    {R"({"t":"p\u006fng","\u0074s":5})", sm::Pong{.ts = 5}},
    // The ID range, both ends included.
    {R"({"t":"welcome","device_id":100000000,"keepalive_secs":25})",
     sm::Welcome{.device_id = 100000000, .keepalive_secs = 25}},
    {R"({"t":"welcome","device_id":999999999,"keepalive_secs":0})",
     sm::Welcome{.device_id = 999999999, .keepalive_secs = 0}},
    // Errors: optional members missing or null mean nothing; a code may be a one-member object.
    {R"({"t":"error","code":"target_offline"})", sm::Error{.code = ErrorCode::target_offline}},
    {R"({"t":"error","code":"rate_limited","session_id":null,"message":null})",
     sm::Error{.code = ErrorCode::rate_limited}},
    {R"({"message":"m","t":"error","session_id":"s1","code":"target_busy"})",
     sm::Error{.code = ErrorCode::target_busy, .session_id = "s1", .message = "m"}},
    {R"({"t":"error","code":{"internal":null}})", sm::Error{.code = ErrorCode::internal}},
    {R"({"t":"error","code":{"internal":{}}})", sm::Error{.code = ErrorCode::internal}},
    {R"({"t":"error","code":{ "self_connect" : { } }})",
     sm::Error{.code = ErrorCode::self_connect}},
    // Hangups.
    {R"({"t":"hangup","session_id":"s","reason":"peer_gone"})",
     sm::Hangup{.session_id = "s", .reason = HangupReason::peer_gone}},
    {R"({"t":"hangup","reason":{"auth_failed":null},"session_id":"s"})",
     sm::Hangup{.session_id = "s", .reason = HangupReason::auth_failed}},
    // Requests with their relay servers.
    {R"({"t":"incoming","session_id":"s","from":123456789,"viewer_name":"Jo\u00e3o \"J\"",)"
     R"("ice_servers":[]})",
     sm::Incoming{.session_id = "s", .from = 123456789, .viewer_name = "Jo\xC3\xA3o \"J\""}},
    {R"({"t":"ringing","session_id":"s","device_name":"PC","ice_servers":[)"
     R"({"urls":["stun:stun.example.org:3478"]},)"
     R"({"credential":"secret","urls":["turn:turn.example.org:3478",)"
     R"("turns:turn.example.org:5349"],"username":"user","other":1}]})",
     sm::Ringing{.session_id = "s", .device_name = "PC", .ice_servers = kTwoIceServers}},
    {R"({"t":"ringing","session_id":"s","device_name":"PC","ice_servers":[)"
     R"({"urls":[],"username":null,"credential":null},[["a"]],[["b"],"u"],[["c"],null,"p"]]})",
     sm::Ringing{.session_id = "s",
                 .device_name = "PC",
                 .ice_servers = {{.urls = {}},
                                 {.urls = {"a"}},
                                 {.urls = {"b"}, .username = "u"},
                                 {.urls = {"c"}, .credential = "p"}}}},
    // Relayed signals.
    {R"({"t":"signal","session_id":"s","data":{"kind":"offer","sdp":"v=0\r\n"}})",
     sm::Signal{.session_id = "s", .data = signal::Offer{.sdp = "v=0\r\n"}}},
    {R"({"t":"signal","session_id":"s","data":{"sdp":"a","kind":"answer"}})",
     sm::Signal{.session_id = "s", .data = signal::Answer{.sdp = "a"}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c"}})",
     sm::Signal{.session_id = "s", .data = signal::Candidate{.candidate = "c"}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
     R"("sdp_mid":"0","sdp_m_line_index":65535}})",
     sm::Signal{
         .session_id = "s",
         .data = signal::Candidate{.candidate = "c", .sdp_mid = "0", .sdp_m_line_index = 65535}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
     R"("sdp_mid":null,"sdp_m_line_index":null}})",
     sm::Signal{.session_id = "s", .data = signal::Candidate{.candidate = "c"}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":2,"candidate":"c","sdp_m_line_index":0}})",
     sm::Signal{.session_id = "s",
                .data = signal::Candidate{.candidate = "c", .sdp_m_line_index = 0}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":0,"sdp":"o"}})",
     sm::Signal{.session_id = "s", .data = signal::Offer{.sdp = "o"}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":"end_of_candidates","sdp":1,"sdp":2}})",
     sm::Signal{.session_id = "s", .data = signal::EndOfCandidates{}}},
    {R"({"t":"signal","session_id":"s","data":{"kind":3}})",
     sm::Signal{.session_id = "s", .data = signal::EndOfCandidates{}}},
    // Array forms, of the message and of the nested values, with optional members left off.
    {R"(["pong",5])", sm::Pong{.ts = 5}},
    {R"(["error","internal"])", sm::Error{.code = ErrorCode::internal}},
    {R"(["error",{"unauthorized":{}},null,"m"])",
     sm::Error{.code = ErrorCode::unauthorized, .message = "m"}},
    {R"(["welcome",123456789,25])", sm::Welcome{.device_id = 123456789, .keepalive_secs = 25}},
    {R"(["challenge","n",1])", sm::Challenge{.nonce = "n", .proto = 1}},
    {R"(["incoming","s",123456789,"Ana",[[["stun:a"]]]])",
     sm::Incoming{.session_id = "s",
                  .from = 123456789,
                  .viewer_name = "Ana",
                  .ice_servers = {{.urls = {"stun:a"}}}}},
    {R"(["hangup","s","declined"])",
     sm::Hangup{.session_id = "s", .reason = HangupReason::declined}},
    {R"(["signal","s",["offer","o"]])",
     sm::Signal{.session_id = "s", .data = signal::Offer{.sdp = "o"}}},
    {R"(["signal","s",["candidate","c"]])",
     sm::Signal{.session_id = "s", .data = signal::Candidate{.candidate = "c"}}},
    {R"(["signal","s",[2,"c","m",7]])",
     sm::Signal{
         .session_id = "s",
         .data = signal::Candidate{.candidate = "c", .sdp_mid = "m", .sdp_m_line_index = 7}}},
    {R"(["signal","s",["end_of_candidates"]])",
     sm::Signal{.session_id = "s", .data = signal::EndOfCandidates{}}},
    // The deepest nesting that reads, and the most values.
    {pong_with_depth(127), sm::Pong{.ts = 5}},
    {pong_with_values(kMaxServerMessageValues), sm::Pong{.ts = 5}},
    {ringing_with_values(kMaxServerMessageValues),
     sm::Ringing{.session_id = "s", .device_name = "d", .ice_servers = {IceServer{}}}},
    // Session IDs as long as the bound allows, in every message that carries one.
    {messages_with_session_id(kLongestSessionId)[0],
     sm::Incoming{.session_id = kLongestSessionId, .from = 123456789, .viewer_name = "v"}},
    {messages_with_session_id(kLongestSessionId)[1],
     sm::Ringing{.session_id = kLongestSessionId, .device_name = "d"}},
    {messages_with_session_id(kLongestSessionId)[2],
     sm::Signal{.session_id = kLongestSessionId, .data = signal::EndOfCandidates{}}},
    {messages_with_session_id(kLongestSessionId)[3],
     sm::Hangup{.session_id = kLongestSessionId, .reason = HangupReason::ended}},
    {messages_with_session_id(kLongestSessionId)[4],
     sm::Error{.code = ErrorCode::session_not_found, .session_id = kLongestSessionId}},
    {messages_with_session_id(escaped_e_acute(kMaxSessionIdBytes / 2))[8],
     sm::Hangup{.session_id = e_acute(kMaxSessionIdBytes / 2), .reason = HangupReason::ended}},
};

// Relay server lists at the reader's bounds, in every message that carries one, in both forms
// of the message and of each server.
inline std::vector<Accepted> ice_servers_at_bounds() {
  std::vector<Accepted> cases;
  for (const IceShape& shape : ice_shapes_at_bounds()) {
    for (bool array_form : {false, true}) {
      const IceList list = ice_list(shape, array_form);
      const auto texts = messages_with_ice_servers(list.text);
      const auto expected = read_with_ice_servers(list.servers);
      for (std::size_t i = 0; i < texts.size(); ++i) cases.push_back({texts[i], expected[i]});
    }
  }
  return cases;
}
inline const std::vector<Accepted> kIceServersAtBounds = ice_servers_at_bounds();

// Every accepted text.
inline std::vector<Accepted> all_accepted() {
  std::vector<Accepted> cases(std::begin(kAccepted), std::end(kAccepted));
  cases.insert(cases.end(), kIceServersAtBounds.begin(), kIceServersAtBounds.end());
  return cases;
}

// Whether the failure text must be the device ID text, must not be, or does not matter.
enum class IdText { any, yes, no };

struct Rejected {
  std::string text;
  IdText id_text = IdText::any;
};

inline const Rejected kRejected[] = {
    // The type member.
    {R"({"ts":5})"},
    {R"({})"},
    {R"({"t":"pong","t":"pong","ts":5})"},
    {R"({"t":"pong","ts":5,"\u0074":"pong"})"},
    {R"({"t":5,"ts":5})"},
    {R"({"t":null,"ts":5})"},
    {R"({"t":["pong"],"ts":5})"},
    {R"({"t":{"pong":null},"ts":5})"},
    {R"({"t":"Pong","ts":5})"},
    {R"({"t":"PONG","ts":5})"},
    {R"({"t":"pong ","ts":5})"},
    {R"({"t":"ping","ts":5})"},
    {R"({"t":"","ts":5})"},
    // Not an object or an array.
    {R"("pong")"},
    {"5"},
    {"null"},
    {"true"},
    {"[]"},
    {""},
    {" "},
    // Anything but whitespace after the value; broken JSON anywhere.
    {R"({"t":"pong","ts":5}x)"},
    {R"({"t":"pong","ts":5},)"},
    {R"({"t":"pong","ts":5}{})"},
    {"{\"t\":\"pong\",\"ts\":5}\f"},
    {std::string(R"({"t":"pong","ts":5})") + '\0'},
    {R"({"t":"pong","ts":5,})"},
    {R"({"t":"pong","ts":5)"},
    {R"({'t':'pong','ts':5})"},
    {"{\"t\":\"pong\",\"ts\":5,\"x\":\"\xC0\x80\"}"},
    {"{\"t\":\"pong\",\"ts\":5,\"x\":\"\xED\xA0\x80\"}"},
    {R"({"t":"pong","ts":5,"x":"\udc00"})"},
    {pong_with_depth(128)},
    {pong_with_values(kMaxServerMessageValues + 1)},
    {ringing_with_values(kMaxServerMessageValues + 1)},
    // Unsigned numbers.
    {R"({"t":"pong"})"},
    {R"({"t":"pong","ts":-0})"},
    {R"({"t":"pong","ts":-5})"},
    {R"({"t":"pong","ts":5.0})"},
    {R"({"t":"pong","ts":5e0})"},
    {R"({"t":"pong","ts":0.5e1})"},
    {R"({"t":"pong","ts":18446744073709551616})"},
    {R"({"t":"pong","ts":"5"})"},
    {R"({"t":"pong","ts":null})"},
    {R"({"t":"pong","ts":true})"},
    {R"({"t":"pong","ts":[5]})"},
    {R"({"t":"pong","ts":5,"ts":5})"},
    {R"({"t":"challenge","nonce":"n","proto":65536})"},
    {R"({"t":"challenge","nonce":"n","proto":-1})"},
    {R"({"t":"challenge","nonce":5,"proto":1})"},
    {R"({"t":"challenge","nonce":null,"proto":1})"},
    {R"({"t":"challenge","proto":1})"},
    // Device IDs: a 32-bit number outside nine digits fails with the ID text, anything else
    // without it.
    {R"({"t":"welcome","device_id":99999999,"keepalive_secs":25})", IdText::yes},
    {R"({"t":"welcome","device_id":1000000000,"keepalive_secs":25})", IdText::yes},
    {R"({"t":"welcome","device_id":0,"keepalive_secs":25})", IdText::yes},
    {R"({"t":"welcome","device_id":4294967295,"keepalive_secs":25})", IdText::yes},
    {R"({"t":"incoming","session_id":"s","from":12345,"viewer_name":"v","ice_servers":[]})",
     IdText::yes},
    {R"(["welcome",99999999,25])", IdText::yes},
    {R"({"t":"welcome","device_id":4294967296,"keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":-123456789,"keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":123456789.0,"keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":1.23456789e8,"keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":"123456789","keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":null,"keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":123456789})", IdText::no},
    {R"({"t":"welcome","keepalive_secs":25})", IdText::no},
    {R"({"t":"welcome","device_id":123456789,"device_id":123456789,"keepalive_secs":25})",
     IdText::no},
    // Error codes and hangup reasons.
    {R"({"t":"error"})"},
    {R"({"t":"error","message":"m"})"},
    {R"({"t":"error","code":"teapot"})"},
    {R"({"t":"error","code":"Internal"})"},
    {R"({"t":"error","code":8})"},
    {R"({"t":"error","code":null})"},
    {R"({"t":"error","code":["internal"]})"},
    {R"({"t":"error","code":{}})"},
    {R"({"t":"error","code":{"internal":null,"rate_limited":null}})"},
    {R"({"t":"error","code":{"internal":null,"internal":null}})"},
    {R"({"t":"error","code":{"internal":1}})"},
    {R"({"t":"error","code":{"internal":"x"}})"},
    {R"({"t":"error","code":{"internal":[]}})"},
    {R"({"t":"error","code":{"internal":{"a":1}}})"},
    {R"({"t":"error","code":{"teapot":null}})"},
    {R"({"t":"error","code":"internal","code":"internal"})"},
    {R"({"t":"error","code":"internal","session_id":5})"},
    {R"({"t":"error","code":"internal","message":false})"},
    {R"({"t":"error","code":"internal","message":"a","message":"b"})"},
    {R"({"t":"hangup","session_id":"s","reason":"Peer_gone"})"},
    {R"({"t":"hangup","session_id":"s","reason":"PEER_GONE"})"},
    {R"({"t":"hangup","session_id":"s","reason":{"ended":null,"declined":null}})"},
    {R"({"t":"hangup","session_id":"s","reason":3})"},
    {R"({"t":"hangup","session_id":"s"})"},
    {R"({"t":"hangup","reason":"ended"})"},
    // Relay server lists.
    {R"({"t":"incoming","session_id":"s","from":123456789,"viewer_name":"v"})"},
    {R"({"t":"incoming","session_id":"s","from":123456789,"viewer_name":"v","ice_servers":null})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d"})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":null})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":{"urls":["a"]}})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":"stun:a"})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"urls":"stun:a"}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"username":"u"}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"urls":[1]}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"urls":null}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"urls":[],"urls":[]}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d",)"
     R"("ice_servers":[{"urls":[],"username":"a","username":"b"}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[{"urls":[],"username":1}]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[[]]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[[["a"],"u","p","x"]]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":["stun:a"]})"},
    {R"({"t":"ringing","session_id":"s","device_name":"d","ice_servers":[null]})"},
    // Signal data.
    {R"({"t":"signal","session_id":"s"})"},
    {R"({"t":"signal","session_id":"s","data":null})"},
    {R"({"t":"signal","session_id":"s","data":"offer"})"},
    {R"({"t":"signal","session_id":"s","data":{}})"},
    {R"({"t":"signal","session_id":"s","data":[]})"},
    {R"({"t":"signal","session_id":"s","data":{"sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"offer","kind":"offer","sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"Offer","sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"pranswer","sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":4}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":-0,"sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":0.0,"sdp":"x"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":2e0,"candidate":"c"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"2","candidate":"c"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":null}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"offer"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"offer","sdp":null}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"answer","sdp":"a","sdp":"b"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
     R"("sdp_m_line_index":65536}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
     R"("sdp_m_line_index":-1}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c",)"
     R"("sdp_m_line_index":"0"}})"},
    {R"({"t":"signal","session_id":"s","data":{"kind":"candidate","candidate":"c","sdp_mid":0}})"},
    {R"(["signal","s",["end_of_candidates",1]])"},
    {R"(["signal","s",["end_of_candidates",null]])"},
    {R"(["signal","s",["offer"]])"},
    {R"(["signal","s",["offer","x","y"]])"},
    {R"(["signal","s",["candidate","c","m",1,"x"]])"},
    // Array forms of the message.
    {R"(["pong"])"},
    {R"(["pong",5,6])"},
    {R"(["Pong",5])"},
    {R"([5,5])"},
    {R"([null])"},
    {R"([["pong"],5])"},
    {R"(["welcome",123456789])"},
    {R"(["error"])"},
    {R"(["error","internal",null,null,null])"},
    {R"(["hangup","s","ended","x"])"},
};

// Every message that carries a session ID, each with an ID one byte over the bound: in plain
// letters, and as two-byte characters written as escapes (a short message text).
inline std::vector<Rejected> too_long_session_ids() {
  std::vector<Rejected> cases;
  for (const std::string& id : {kTooLongSessionId, escaped_e_acute(kMaxSessionIdBytes / 2) + "a"}) {
    for (auto& text : messages_with_session_id(id)) cases.push_back({std::move(text), IdText::no});
  }
  return cases;
}
inline const std::vector<Rejected> kTooLongSessionIds = too_long_session_ids();

// Relay server lists one over each of the reader's bounds, as for ice_servers_at_bounds.
inline std::vector<Rejected> ice_servers_over_bounds() {
  std::vector<Rejected> cases;
  for (const IceShape& shape : ice_shapes_over_bounds()) {
    for (bool array_form : {false, true}) {
      for (auto& text : messages_with_ice_servers(ice_list(shape, array_form).text)) {
        cases.push_back({std::move(text), IdText::no});
      }
    }
  }
  return cases;
}
inline const std::vector<Rejected> kIceServersOverBounds = ice_servers_over_bounds();

// Every rejected text.
inline std::vector<Rejected> all_rejected() {
  std::vector<Rejected> cases(std::begin(kRejected), std::end(kRejected));
  cases.insert(cases.end(), kTooLongSessionIds.begin(), kTooLongSessionIds.end());
  cases.insert(cases.end(), kIceServersOverBounds.begin(), kIceServersOverBounds.end());
  return cases;
}

}  // namespace ondrel::client::cases
