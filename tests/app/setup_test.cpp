// Start-up: the device name, the server URL, and the whole setup against the test server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "app/diagnostics.hpp"
#include "app_support.hpp"
#include "main/environment.hpp"
#include "main/settings.hpp"
#include "main/setup.hpp"
#include "main/startup_thread.hpp"
#include "ondrel/client/ws_url.hpp"
#include "test_signaling_server.hpp"

namespace ondrel::app {
namespace {

using namespace test_support;

using Env = std::map<std::string, std::string, std::less<>>;

platform::EnvLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto at = env.find(name);
    if (at == env.end()) return std::nullopt;
    return at->second;
  };
}

struct NameCase {
  const char* name;
  Env env;
  std::optional<std::string> hostname_file;
  std::string expected;
};

class ComputerName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ComputerName, IsDerivedFromTheEnvironmentOrTheHostFile) {
  std::vector<std::string> files_read;
  FileReader read = [&](std::string_view path) {
    files_read.emplace_back(path);
    return GetParam().hostname_file;
  };
  EXPECT_EQ(computer_name(lookup(GetParam().env), read), GetParam().expected);
  for (const auto& path : files_read) EXPECT_EQ(path, "/etc/hostname");
}

const std::string k70Letters(70, 'x');

INSTANTIATE_TEST_SUITE_P(
    Cases, ComputerName,
    ::testing::Values(
        NameCase{"trimmed", {{"COMPUTERNAME", "  PC-01\n"}}, std::nullopt, "PC-01"},
        NameCase{"empty_computername_wins",
                 {{"COMPUTERNAME", ""}, {"HOSTNAME", "host"}},
                 "file",
                 "Computador"},
        NameCase{
            "hostname_when_no_computername", {{"HOSTNAME", " estacao-7 "}}, "file", "estacao-7"},
        NameCase{"hostname_file_last", {}, "maquina\n", "maquina"},
        NameCase{"unreadable_file", {}, std::nullopt, "Computador"},
        NameCase{"file_not_utf8", {}, "ma\xFFquina", "Computador"},
        NameCase{"computername_not_utf8_falls_to_hostname",
                 {{"COMPUTERNAME", "PC\xC3"}, {"HOSTNAME", "reserva"}},
                 std::nullopt,
                 "reserva"},
        NameCase{"bell_between_letters", {{"COMPUTERNAME", "A\aB"}}, std::nullopt, "AB"},
        NameCase{"c1_control_dropped",
                 {{"COMPUTERNAME", "A\u0085\u009fB\u00a0C"}},
                 std::nullopt,
                 "AB\u00a0C"},
        NameCase{
            "first_64_letters", {{"COMPUTERNAME", k70Letters}}, std::nullopt, std::string(64, 'x')},
        NameCase{"64_after_dropping_controls",
                 {{"COMPUTERNAME", std::string(10, '\x01') + k70Letters}},
                 std::nullopt,
                 std::string(64, 'x')},
        NameCase{"accents_count_as_one",
                 {{"COMPUTERNAME",
                   [] {
                     std::string s;
                     for (int i = 0; i < 70; ++i) s += "é";
                     return s;
                   }()}},
                 std::nullopt,
                 [] {
                   std::string s;
                   for (int i = 0; i < 64; ++i) s += "é";
                   return s;
                 }()},
        NameCase{"control_then_space_keeps_the_space",
                 {{"COMPUTERNAME", "\x01 PC"}},
                 std::nullopt,
                 " PC"},
        NameCase{"only_controls", {{"COMPUTERNAME", "\x01\x02\x7f"}}, std::nullopt, "Computador"},
        NameCase{"unicode_white_space_trimmed",
                 {{"COMPUTERNAME", "\u2003PC\u3000"}},
                 std::nullopt,
                 "PC"}),
    [](const auto& info) { return std::string(info.param.name); });

struct UrlCase {
  const char* name;
  Env env;
  std::string expected;
};

class ServerUrl : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ServerUrl, ComesFromTheEnvironmentOrTheBuiltInDefault) {
  EXPECT_EQ(resolve_server_url(lookup(GetParam().env)), GetParam().expected);
}

const std::string kDefault = "wss://" ONDREL_DEFAULT_SERVER_HOST "/ws";

INSTANTIATE_TEST_SUITE_P(
    Cases, ServerUrl,
    ::testing::Values(UrlCase{"unset", {}, kDefault},
                      UrlCase{"trimmed",
                              {{"ONDREL_SERVER", "  ws://127.0.0.1:8080/ws\t\n"}},
                              "ws://127.0.0.1:8080/ws"},
                      UrlCase{"used_unchanged",
                              {{"ONDREL_SERVER", "http://qualquer coisa"}},
                              "http://qualquer coisa"},
                      UrlCase{"blank", {{"ONDREL_SERVER", " \t\u00a0\u2028"}}, kDefault},
                      UrlCase{"empty", {{"ONDREL_SERVER", ""}}, kDefault},
                      UrlCase{"not_utf8", {{"ONDREL_SERVER", "wss://h\xFF/ws"}}, kDefault}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DefaultServerUrl, IsWssWithThePathWs) {
  EXPECT_TRUE(default_server_url.starts_with("wss://"));
  EXPECT_TRUE(default_server_url.ends_with("/ws"));
}

TEST(RefusedServerUrl, NamesTheAddressAndTheClientsReasonClipped) {
  for (const std::string url : {"wss://servidor.example/ws", "ws://127.0.0.1:8080/ws",
                                "ws://localhost/ws", "ws://[::1]:9/ws"}) {
    EXPECT_EQ(refused_server_url_text(url), std::nullopt) << url;
  }
  for (const std::string url : {"ws://192.0.2.1/ws", "http://servidor.example/ws",
                                "wss://servidor.example:99999/ws", "servidor.example"}) {
    SCOPED_TRACE(url);
    auto reason = client::parse_ws_url(url);
    ASSERT_FALSE(reason);
    EXPECT_EQ(refused_server_url_text(url),
              std::string(kRefusedServerUrlText) + url + ": " + reason.error());
  }
  EXPECT_EQ(refused_server_url_text("ws://192.0.2.1/ws"),
            "endereço do servidor recusado: ws://192.0.2.1/ws: ws:// sem TLS só vale para este "
            "computador; use wss:// para 192.0.2.1");
  // A long address is cut in both places it appears.
  const std::string host(1000, 'a');
  auto text = refused_server_url_text("ws://" + host + "/ws");
  ASSERT_TRUE(text);
  EXPECT_LT(text->size(), 2 * kDiagnosticTextMaxBytes + 100);
  EXPECT_EQ(*text,
            std::string(kRefusedServerUrlText) + clipped("ws://" + host + "/ws") + ": " +
                clipped("ws:// sem TLS só vale para este computador; use wss:// para " + host));
}

TEST(InspectionVariables, AreAllRemovedWhateverTheirValue) {
  for (std::string_view name : kInspectionVariables) {
    ::setenv(std::string(name).c_str(), "127.0.0.1:9222", 1);
  }
  ::setenv("WEBKIT_INSPECTOR_SERVER", "", 1);  // set but empty counts too
  ::setenv("ONDREL_KEPT_VARIABLE", "kept", 1);
  remove_inspection_variables();
  for (std::string_view name : kInspectionVariables) {
    EXPECT_EQ(std::getenv(std::string(name).c_str()), nullptr) << name;
  }
  EXPECT_STREQ(std::getenv("ONDREL_KEPT_VARIABLE"), "kept");
  ::unsetenv("ONDREL_KEPT_VARIABLE");
  EXPECT_THAT(kInspectionVariables,
              testing::IsSupersetOf({"WEBKIT_INSPECTOR_SERVER", "WEBKIT_INSPECTOR_HTTP_SERVER"}));
}

TEST(StartupThread, RunsWithTheStackAndTheNameItAskedFor) {
  std::size_t seen = 0;
  char name[16] = {};
  auto ran = run_on_thread_with_stack(kContextThreadName, kContextStackBytes, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &seen);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof name);
  });
  ASSERT_TRUE(ran) << ran.error();
  EXPECT_GE(seen, std::size_t{8388608});
  EXPECT_STREQ(name, "ondrel-context");
}

// Setup as the shell runs it: the data folder from $XDG_DATA_HOME, the settings, the first
// password, the client started against ONDREL_SERVER.
TEST(SetupApp, GathersEverythingAndStartsTheClient) {
  auto server = test::TestSignalingServer::start({.max_seconds = std::chrono::seconds(60)});
  ASSERT_TRUE(server) << server.error();
  auto home = test::TempDir::create("ondrel-setup-");
  ASSERT_TRUE(home);
  std::filesystem::path data = home->path() / "Ondrel";
  ASSERT_TRUE(save_settings(data / "settings.json", Settings{"Técnica Ana"}));
  ::setenv("XDG_DATA_HOME", home->path().c_str(), 1);
  ::setenv("ONDREL_SERVER", ("  " + server->url() + " ").c_str(), 1);
  ::setenv("COMPUTERNAME", " Sala\t3 ", 1);

  TestShell::Options options;
  options.definition.setup = setup_app;
  options.definition.invoke_handler = invoke_handler;
  TestShell shell(std::move(options));
  shell.set_run_event_handler(on_run_event);
  ASSERT_TRUE(shell.ready());

  auto state = app_state(shell.app());
  ASSERT_TRUE(state);
  EXPECT_EQ(state->settings_path, data / "settings.json");
  EXPECT_EQ(state->identity_path, data / "identity.key");
  EXPECT_EQ(state->server_url, server->url());
  EXPECT_EQ(state->device_name, "Sala3");  // the tab is a control character
  {
    auto core = state->core.lock();
    EXPECT_EQ(core->state.viewer_name, "Técnica Ana");
    EXPECT_EQ(core->state.device_name, "Sala3");  // the tab is a control character
    EXPECT_EQ(core->state.password.size(), 6u);
    EXPECT_EQ(core->state.password.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_GE(core->state.version, 1u);  // the first start has been done
  }
  EXPECT_TRUE(shell.wait_for([&] {
    auto core = state->core.lock();
    return core->state.connection == ConnectionState::online;
  }));
  EXPECT_EQ(std::filesystem::file_size(data / "identity.key"), 32u);
  // The password generator is the real one.
  Answer fresh = shell.invoke("new_password");
  EXPECT_EQ(fresh.outcome, Answer::Outcome::resolved);
  EXPECT_EQ(fresh.json.size(), 8u);

  auto handle = client_handle(*state);
  shell.exit();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (handle && !handle->commands().closed() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("ONDREL_SERVER");
  ::unsetenv("COMPUTERNAME");
}

}  // namespace
}  // namespace ondrel::app
