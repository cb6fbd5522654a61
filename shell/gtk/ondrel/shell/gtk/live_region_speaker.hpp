#pragma once
// Has the screen reader speak what the page's live regions announce.
//
// WebKitGTK 2.50 sends assistive technologies no event when the text of a live region changes,
// and Orca 43 reads WebKitGTK pages through a script without live-region support: left alone, a
// blind user hears none of the page's announcements. What Orca does speak, without moving focus,
// is a native notification shown in the window. So a script in the page (live_regions.js) hands
// each new text of a live region to this unit, which shows it in a notification that can be
// neither seen nor clicked. Remove the unit and its script once the engine and the screen reader
// read live regions themselves.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <array>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

namespace ondrel::shell::gtk::live_regions {

// The script message handler the page's script posts to.
inline constexpr const char* kMessageHandler = "ondrel_live";
// At most this many bytes of one text are spoken (cut at a character's boundary).
inline constexpr std::size_t kMaxTextBytes = 2048;
// Texts that wait for their turn; when more come, the oldest waiting one is dropped.
inline constexpr std::size_t kMaxWaiting = 8;
// One notification shown at a time, this far apart, so that the screen reader gets one event for
// each and the page cannot flood it.
inline constexpr unsigned kGapMs = 150;
// Notifications taken in turn: the screen reader reads a notification's text when it handles the
// event, which may be a while later, so a notification keeps its text for this many texts.
inline constexpr std::size_t kNotifications = 4;
// A notification is taken away this long after it was shown, once the screen reader has read it:
// the screen reader's review of the window finds the window's widgets, and a text left there
// would be read back long after it was news.
inline constexpr unsigned kShownMs = 5000;

// `text` as it may be spoken: valid UTF-8 cut to at most `max_bytes` at a character's boundary,
// control characters as spaces; empty when nothing is left but white space or it is not UTF-8.
std::string spoken_text(std::string_view text, std::size_t max_bytes = kMaxTextBytes);

class Speaker {
 public:
  // Adds the page's script and its message handler to `content`. `token` is the window's bridge
  // token: messages without it are dropped.
  Speaker(WebKitUserContentManager* content, std::string token);
  ~Speaker();
  Speaker(const Speaker&) = delete;
  Speaker& operator=(const Speaker&) = delete;

  // The widget to put in the window in the view's place: the view, with the notifications laid
  // over it, transparent and letting every click through.
  GtkWidget* wrap(GtkWidget* view);

  // Speaks `text` (UI thread).
  void speak(std::string_view text);

 private:
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data);
  static gboolean on_gap_over(gpointer data);
  static gboolean on_shown_long_enough(gpointer data);
  static void on_destroy(GtkWidget*, gpointer data);
  void show_next();

  std::string token_;
  struct Notification {
    Speaker* owner = nullptr;
    GtkWidget* box = nullptr;
    GtkWidget* label = nullptr;
    guint hide_timer = 0;
  };
  void stop_timers();
  GtkWidget* holder_ = nullptr;  // the box of the notifications
  std::array<Notification, kNotifications> notifications_{};
  std::size_t next_ = 0;
  std::deque<std::string> waiting_;
  guint gap_timer_ = 0;
  bool alive_ = false;  // the widgets exist
};

}  // namespace ondrel::shell::gtk::live_regions
