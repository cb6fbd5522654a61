#include "driver.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace ondrel::shell::gtk::test {

// Runs `fn` on the UI thread through the handle's dispatch and waits up to kWaitLimit for a
// promise set after it. The dispatched function holds its own copy of `fn` and a shared promise,
// so if it runs only after the wait has timed out and returned, it still has a live promise to
// set.
bool Driver::on_ui(const std::function<void()>& fn) {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  app_.handle().dispatch([fn, done] {
    fn();
    done->set_value();
  });
  return finished.wait_for(kWaitLimit) == std::future_status::ready;
}

namespace {

struct JsCall {
  std::promise<std::expected<std::string, std::string>> result;
};

// Takes back ownership of the JsCall handed over as raw user data, so each of the paths below
// frees it.
void js_done(GObject* source, GAsyncResult* res, gpointer data) {
  std::unique_ptr<JsCall> call(static_cast<JsCall*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
  if (!value) {
    // A null value can come without an error; the text "no result" covers that case.
    call->result.set_value(std::unexpected(error ? error->message : "no result"));
    if (error) g_error_free(error);
    return;
  }
  // The script gives the JSON text itself (JSON.stringify keeps the members' order).
  if (jsc_value_is_string(value)) {
    gchar* json = jsc_value_to_string(value);
    call->result.set_value(std::string(json));
    g_free(json);
  } else {
    // Because of the wrapping in js, this is the case of a body whose value is undefined. For
    // example, "return;" gives JSON.stringify(undefined), which is undefined rather than a string.
    call->result.set_value(std::string("undefined"));
  }
  g_object_unref(value);
}

}  // namespace

std::expected<std::string, std::string> Driver::js(const std::string& body,
                                                   std::chrono::milliseconds limit) {
  // Heap-allocated because it must outlive this call. It is freed by js_done once the script has
  // started, or on the UI thread below when there is no view. The future is taken first, so it
  // stays usable after the JsCall itself is gone.
  auto* call = new JsCall;
  auto result = call->result.get_future();
  bool posted = on_ui([this, call, body] {
    WebKitWebView* view = app_.web_view("main");
    if (!view) {
      call->result.set_value(std::unexpected("no web view"));
      delete call;
      return;
    }
    // The body is awaited inside an async arrow function and its value is stringified. For
    // example, "return 1 + 1;" yields the string "2", and a thrown error surfaces as the call's
    // error.
    std::string wrapped = "return JSON.stringify(await (async () => {" + body + "})());";
    webkit_web_view_call_async_javascript_function(view, wrapped.c_str(), -1, nullptr, nullptr,
                                                   nullptr, nullptr, js_done, call);
  });
  // An answer that comes after the limit goes to the call's own promise, which the callback owns.
  if (!posted || result.wait_for(limit) != std::future_status::ready) {
    return std::unexpected("the script did not finish in time");
  }
  return result.get();
}

// Polls once per answer limit with a 50 ms pause, so a single lost answer costs at most
// kPollAnswerLimit of the 20-second deadline.
bool Driver::wait_for(const std::string& condition) {
  auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
  std::string last = "no answer";
  while (std::chrono::steady_clock::now() < deadline) {
    // Boolean() makes the answer exactly "true" or "false"; anything else means the script failed,
    // and that answer is kept for the failure message.
    auto value = js("return Boolean(" + condition + ");", kPollAnswerLimit);
    if (value && *value == "true") return true;
    last = value ? *value : value.error();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE()
      << "still not true: " << condition << "; last answer: " << last << "; the page: "
      << js("return [location.href, document.readyState];", kPollAnswerLimit).value_or("no answer");
  return false;
}

void Driver::close_window() {
  // The on_ui result is ignored, and a missing window is simply left alone.
  on_ui([this] {
    if (GtkWindow* window = app_.gtk_window("main")) gtk_window_close(window);
  });
}

int run_scenario(App& app, const std::function<void(Driver&)>& scenario,
                 const RunEventHandler& on_run_event) {
  // Shared with the run-event handler by copy, so the promise outlives the handler however long
  // the loop keeps it.
  auto ready = std::make_shared<std::promise<void>>();
  auto is_ready = ready->get_future();
  std::thread driver_thread([&app, &scenario, &is_ready] {
    Driver driver(app);
    if (is_ready.wait_for(kWaitLimit) == std::future_status::ready) {
      EXPECT_TRUE(
          driver.wait_for("location.protocol === 'ondrel:' && "
                          "document.readyState === 'complete'"));
      scenario(driver);
    } else {
      ADD_FAILURE() << "no ready event";
    }
    // Reached on every path, including a timeout or a failed assertion in the scenario. The window
    // must close for run to return; otherwise the join below would wait forever.
    driver.close_window();
  });
  int code = app.run([&, ready](const AppHandle& handle, RunEvent event) {
    if (on_run_event) on_run_event(handle, event);
    if (event == RunEvent::ready) ready->set_value();
  });
  driver_thread.join();
  return code;
}

}  // namespace ondrel::shell::gtk::test
