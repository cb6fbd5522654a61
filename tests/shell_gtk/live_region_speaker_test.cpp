#include "ondrel/shell/gtk/live_region_speaker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ondrel::shell::gtk::live_regions {
namespace {

TEST(SpokenText, IsPlainBoundedUtf8) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {"Senha nova gerada.", kMaxTextBytes, "Senha nova gerada."},
      {"  Pronto.\n\tSó entra  ", kMaxTextBytes, "Pronto.  Só entra"},
      {"<b>negrito</b> &amp;", kMaxTextBytes, "<b>negrito</b> &amp;"},  // never markup
      {"\x01\x1f\x7f", kMaxTextBytes, ""},
      {"   ", kMaxTextBytes, ""},
      {"", kMaxTextBytes, ""},
      {"ação", 2, "a"},  // "ç" is two bytes: the cut falls inside it
      {"ação", 3, "aç"},
      {"\xff\xfe texto", kMaxTextBytes, ""},  // not UTF-8
      {std::string(5000, 'a'), kMaxTextBytes, std::string(kMaxTextBytes, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spoken_text(c.in, c.max), c.out) << c.in;
  }
}

// The notifications of a speaker, in the order the widget tree holds them.
std::vector<GtkWidget*> notifications_in(GtkWidget* overlay) {
  std::vector<GtkWidget*> found;
  GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
  for (GList* c = children; c; c = c->next) {
    auto* child = GTK_WIDGET(c->data);
    if (atk_object_get_role(gtk_widget_get_accessible(child)) != ATK_ROLE_STATUSBAR) continue;
    GList* boxes = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* b = boxes; b; b = b->next) found.push_back(GTK_WIDGET(b->data));
    g_list_free(boxes);
  }
  g_list_free(children);
  return found;
}

std::string label_of(GtkWidget* box) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(box));
  std::string text = children ? gtk_label_get_text(GTK_LABEL(children->data)) : "";
  g_list_free(children);
  return text;
}

void run_loop_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(1000);
  }
}

// A speaker in a shown window, over a stand-in for the page (GTK initialised first).
struct SpeakerInWindow {
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::optional<Speaker> speaker;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWidget* overlay = nullptr;

  SpeakerInWindow() {
    speaker.emplace(content, "token");
    overlay = speaker->wrap(gtk_label_new("a página"));
    gtk_container_add(GTK_CONTAINER(window), overlay);
    gtk_widget_show_all(window);
  }
  ~SpeakerInWindow() {
    if (window) gtk_widget_destroy(window);
    speaker.reset();
    g_object_unref(content);
  }
  SpeakerInWindow(const SpeakerInWindow&) = delete;
  SpeakerInWindow& operator=(const SpeakerInWindow&) = delete;
};

// A page that floods its live regions: the first text is spoken at once, of the rest only the
// newest ones that fit the queue, one notification at a time, each shown afresh.
TEST(Speaker, AFloodSpeaksTheFirstAndTheNewestOnesEachOnce) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  std::vector<std::string> shown;
  SpeakerInWindow w;
  auto boxes = notifications_in(w.overlay);
  ASSERT_EQ(boxes.size(), kNotifications);
  for (GtkWidget* box : boxes) {
    EXPECT_FALSE(gtk_widget_get_visible(box));  // nothing is said at the start
    g_signal_connect(box, "map", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                       static_cast<std::vector<std::string>*>(data)->push_back(label_of(widget));
                     }),
                     &shown);
  }
  w.speaker->speak("   ");  // nothing to say
  constexpr int kTexts = 20;
  for (int i = 0; i < kTexts; ++i) w.speaker->speak("texto " + std::to_string(i));
  const std::size_t expected = 1 + kMaxWaiting;
  run_loop_until([&] { return shown.size() >= expected; }, std::chrono::seconds(20));
  run_loop_until([] { return false; }, std::chrono::milliseconds(3 * kGapMs));
  std::vector<std::string> want{"texto 0"};
  for (int i = kTexts - static_cast<int>(kMaxWaiting); i < kTexts; ++i) {
    want.push_back("texto " + std::to_string(i));
  }
  EXPECT_EQ(shown, want);
  gtk_widget_destroy(std::exchange(w.window, nullptr));
  w.speaker->speak("depois");  // the window is gone: nothing to show it in, nothing breaks
}

// What was spoken does not stay in the window: the screen reader's review of the window would
// read it back as if it were news.
TEST(Speaker, ANotificationIsTakenAwayOnceRead) {
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  SpeakerInWindow w;
  auto boxes = notifications_in(w.overlay);
  ASSERT_FALSE(boxes.empty());
  GtkWidget* holder = gtk_widget_get_parent(boxes[0]);
  EXPECT_FALSE(gtk_widget_get_visible(holder));
  w.speaker->speak("Senha nova gerada.");
  run_loop_until([] { return false; }, std::chrono::milliseconds(kShownMs / 2));
  EXPECT_TRUE(gtk_widget_get_visible(boxes[0]));
  EXPECT_TRUE(gtk_widget_get_visible(holder));
  EXPECT_EQ(label_of(boxes[0]), "Senha nova gerada.");
  run_loop_until([&] { return !gtk_widget_get_visible(boxes[0]); },
                 std::chrono::milliseconds(kShownMs + 10000));
  EXPECT_FALSE(gtk_widget_get_visible(boxes[0]));
  EXPECT_FALSE(gtk_widget_get_visible(holder));  // nothing of it left for a review to find
  EXPECT_EQ(label_of(boxes[0]), "");
}

}  // namespace
}  // namespace ondrel::shell::gtk::live_regions
