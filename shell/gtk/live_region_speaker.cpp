#include "ondrel/shell/gtk/live_region_speaker.hpp"

#include <utility>

#include "ondrel/json/reader.hpp"
#include "ondrel/shell/gtk/page_scripts.hpp"

namespace ondrel::shell::gtk::live_regions {
namespace {

// A message of the page's script is a short JSON object; anything far longer is not one.
constexpr std::size_t kMaxMessageBytes = 4 * kMaxTextBytes;
// The screen reader's role for the box that holds the notifications: it reads the text of a
// notification in a status bar whether or not its label has been laid out yet.
constexpr AtkRole kHolderRole = ATK_ROLE_STATUSBAR;

}  // namespace

std::string spoken_text(std::string_view text, std::size_t max_bytes) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return {};
  if (text.size() > max_bytes) {
    // The byte after the cut is where the next character begins, or the cut falls inside one.
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    out += byte < 0x20 || byte == 0x7F ? ' ' : c;
  }
  const auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  out.erase(0, first);
  out.erase(out.find_last_not_of(' ') + 1);
  return out;
}

Speaker::Speaker(WebKitUserContentManager* content, std::string token) : token_(std::move(token)) {
  std::string script = page_script_with_token("live_regions.js", token_);
  if (script.empty()) return;  // without a token nothing could be told from the page's own
  add_own_page_script(content, script);
  std::string signal = std::string("script-message-received::") + kMessageHandler;
  g_signal_connect(content, signal.c_str(), G_CALLBACK(on_message), this);
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);
}

Speaker::~Speaker() {
  stop_timers();
}

void Speaker::stop_timers() {
  if (gap_timer_) g_source_remove(std::exchange(gap_timer_, 0));
  for (auto& n : notifications_) {
    if (n.hide_timer) g_source_remove(std::exchange(n.hide_timer, 0));
  }
}

GtkWidget* Speaker::wrap(GtkWidget* view) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), view);
  GtkWidget* holder = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  atk_object_set_role(gtk_widget_get_accessible(holder), kHolderRole);
  gtk_widget_set_halign(holder, GTK_ALIGN_START);
  gtk_widget_set_valign(holder, GTK_ALIGN_START);
  // Drawn fully transparent: the notifications are there for the screen reader only.
  gtk_widget_set_opacity(holder, 0.0);
  gtk_widget_set_can_focus(holder, FALSE);
  // Shown only while a notification is: the screen reader's review of the window finds nothing
  // of it in between.
  gtk_widget_set_no_show_all(holder, TRUE);
  holder_ = holder;
  for (auto& n : notifications_) {
    n.owner = this;
    n.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    atk_object_set_role(gtk_widget_get_accessible(n.box), ATK_ROLE_NOTIFICATION);
    n.label = gtk_label_new(nullptr);
    // A long text must not ask the window for room: it is cut short on screen, where nobody
    // sees it, and read whole.
    gtk_label_set_ellipsize(GTK_LABEL(n.label), PANGO_ELLIPSIZE_END);
    gtk_label_set_max_width_chars(GTK_LABEL(n.label), 1);
    gtk_container_add(GTK_CONTAINER(n.box), n.label);
    gtk_widget_show(n.label);
    gtk_widget_set_no_show_all(n.box, TRUE);  // shown only to speak
    gtk_container_add(GTK_CONTAINER(holder), n.box);
  }
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), holder);
  gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), holder, TRUE);
  g_signal_connect(overlay, "destroy", G_CALLBACK(on_destroy), this);
  alive_ = true;
  return overlay;
}

void Speaker::speak(std::string_view text) {
  std::string spoken = spoken_text(text);
  if (spoken.empty() || !alive_) return;
  if (waiting_.size() >= kMaxWaiting) waiting_.pop_front();
  waiting_.push_back(std::move(spoken));
  if (!gap_timer_) show_next();
}

// Shows the oldest waiting text in the next notification: hidden, given the text, shown again,
// since the screen reader speaks a notification when it is shown, not when its text changes.
void Speaker::show_next() {
  if (waiting_.empty() || !alive_) return;
  Notification& n = notifications_[next_];
  next_ = (next_ + 1) % notifications_.size();
  gtk_widget_hide(n.box);
  gtk_label_set_text(GTK_LABEL(n.label), waiting_.front().c_str());
  waiting_.pop_front();
  gtk_widget_show(holder_);
  gtk_widget_show(n.box);
  if (n.hide_timer) g_source_remove(n.hide_timer);
  n.hide_timer = g_timeout_add(kShownMs, on_shown_long_enough, &n);
  gap_timer_ = g_timeout_add(kGapMs, on_gap_over, this);
}

gboolean Speaker::on_shown_long_enough(gpointer data) {
  auto* n = static_cast<Notification*>(data);
  n->hide_timer = 0;
  gtk_widget_hide(n->box);
  gtk_label_set_text(GTK_LABEL(n->label), "");
  Speaker* self = n->owner;
  bool any_shown = false;
  for (const auto& other : self->notifications_)
    any_shown = any_shown || gtk_widget_get_visible(other.box);
  if (!any_shown) gtk_widget_hide(self->holder_);
  return G_SOURCE_REMOVE;
}

gboolean Speaker::on_gap_over(gpointer data) {
  auto* self = static_cast<Speaker*>(data);
  self->gap_timer_ = 0;
  self->show_next();
  return G_SOURCE_REMOVE;
}

void Speaker::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<Speaker*>(data);
  self->alive_ = false;
  self->waiting_.clear();
  self->stop_timers();
  self->notifications_ = {};
  self->holder_ = nullptr;
}

// {"token": the window's token, "text": what a region now says}.
void Speaker::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* self = static_cast<Speaker*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  std::string_view text(raw ? raw : "");
  if (text.size() <= kMaxMessageBytes) {
    if (auto message = json::parse(text); message && message->is_object()) {
      const json::Value* token = message->find("token");
      const json::Value* said = message->find("text");
      if (token && token->if_string() && *token->if_string() == self->token_ && said &&
          said->if_string()) {
        self->speak(*said->if_string());
      }
    }
  }
  g_free(raw);
}

}  // namespace ondrel::shell::gtk::live_regions
