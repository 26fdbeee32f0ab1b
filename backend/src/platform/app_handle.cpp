/*
 * Connects commands to the desktop: per-user directories, the opener, page messages, the
 * clipboard, file dialogs and restarting. Work that belongs to GTK or the web shell is posted to
 * the main thread. Messages and dialogs return to the caller at once, while the clipboard calls
 * block on a shared exchange until the main thread answers or five seconds pass. A clipboard call
 * made on the main thread would hold up the very loop it waits for.
 */
#include "platform/app_handle.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/child_process.hpp"
#include "platform/web_shell.hpp"
#include "runtime.hpp"

namespace velnor {

// A relative XDG_DATA_HOME is ignored, as the XDG rules ask. With HOME=/home/u and no usable XDG
// value, identifier "x" gives /home/u/.local/share/x. The directory is not created here.
std::optional<std::filesystem::path> application_data_directory(const std::string& identifier) {
  const char* data_home = std::getenv("XDG_DATA_HOME");
  if (data_home != nullptr && data_home[0] == '/')
    return std::filesystem::path(data_home) / identifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".local" / "share" / identifier;
  return std::nullopt;
}

// Same order of choice as the data directory, with ~/.config as the fallback.
std::optional<std::filesystem::path> application_config_directory(const std::string& identifier) {
  const char* config_home = std::getenv("XDG_CONFIG_HOME");
  if (config_home != nullptr && config_home[0] == '/')
    return std::filesystem::path(config_home) / identifier;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/')
    return std::filesystem::path(home) / ".config" / identifier;
  return std::nullopt;
}

}  // namespace velnor

namespace velnor::platform {

namespace {

// GTK's clipboard lives on the main thread: a caller elsewhere posts the work
// there and waits for this, which the main thread fills in.
struct ClipboardExchange {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool ok = false;
  std::string text;

  void finish(bool succeeded, std::string value = {}) {
    std::lock_guard lock(mutex);
    done = true;
    ok = succeeded;
    text = std::move(value);
    changed.notify_all();
  }
  // False when the main thread did not answer in time (no loop running).
  bool wait() {
    std::unique_lock lock(mutex);
    // The predicate makes an answer given before the wait began count, and ignores spurious
    // wake-ups.
    return changed.wait_for(lock, kClipboardWait, [this] { return done; });
  }
  static constexpr std::chrono::seconds kClipboardWait{5};
};

GtkClipboard* main_clipboard() {
  // Without a display GTK has no clipboard to give; callers turn the null into a failed exchange.
  if (gdk_display_get_default() == nullptr) return nullptr;
  return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

// GTK calls this once per request, with null when no text could be had. `data` is a heap-allocated
// shared_ptr made for this call, so it is deleted here on both paths.
void on_clipboard_text(GtkClipboard*, const gchar* text, gpointer data) {
  auto* exchange = static_cast<std::shared_ptr<ClipboardExchange>*>(data);
  if (text != nullptr) {
    (*exchange)->finish(true, text);
  } else {
    (*exchange)->finish(false);
  }
  delete exchange;
}

}  // namespace

Status DesktopAppHandle::open_uri(const std::string& uri) {
  // A launcher that merely spawns would report success with no browser at
  // all: find the handler first.
  char* scheme = g_uri_parse_scheme(uri.c_str());
  // Text without a scheme gives null here and ends in the same failure as a scheme with no
  // handler.
  GAppInfo* handler = scheme != nullptr ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (handler == nullptr) return fail("No application is set to open this address.");
  // The handler only proves that one exists; the launch below looks it up again by itself.
  g_object_unref(handler);
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error != nullptr ? error->message : "Could not open the address.";
    if (error != nullptr) g_error_free(error);
    return fail(text);
  }
  return {};
}

std::optional<std::filesystem::path> DesktopAppHandle::data_directory() const {
  return application_data_directory(identifier_);
}

std::optional<std::filesystem::path> DesktopAppHandle::config_directory() const {
  return application_config_directory(identifier_);
}

void DesktopAppHandle::push(std::uint64_t channel, std::string json_payload) {
  WebShell* shell = shell_;
  // Before a shell is set, messages are dropped silently.
  if (shell == nullptr) return;
  // Messages keep their order: each is queued on the main context in turn.
  runtime::post_to_main(
      [shell, channel, payload = std::move(json_payload)] { shell->push(channel, payload); });
}

Result<std::string> DesktopAppHandle::read_clipboard_text() {
  // Shared, because this caller may time out and return while the main thread still has the
  // exchange to fill in.
  auto exchange = std::make_shared<ClipboardExchange>();
  runtime::post_to_main([exchange] {
    GtkClipboard* clipboard = main_clipboard();
    if (clipboard == nullptr) {
      exchange->finish(false);
      return;
    }
    // The request is asynchronous: its callback gets a reference of its own, since the posted
    // function ends before the text arrives.
    gtk_clipboard_request_text(clipboard, on_clipboard_text,
                               new std::shared_ptr<ClipboardExchange>(exchange));
  });
  // A timeout and a clipboard without text fail with different messages.
  if (!exchange->wait()) return fail("clipboard unavailable");
  std::lock_guard lock(exchange->mutex);
  if (!exchange->ok) return fail("the clipboard holds no text");
  return std::move(exchange->text);
}

Status DesktopAppHandle::write_clipboard_text(const std::string& text) {
  auto exchange = std::make_shared<ClipboardExchange>();
  // The text is captured by copy: after a timeout the caller's string may be gone, yet this can
  // still run and replace the clipboard.
  runtime::post_to_main([exchange, text] {
    GtkClipboard* clipboard = main_clipboard();
    if (clipboard == nullptr) {
      exchange->finish(false);
      return;
    }
    gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
    exchange->finish(true);
  });
  if (!exchange->wait()) return fail("clipboard unavailable");
  std::lock_guard lock(exchange->mutex);
  if (!exchange->ok) return fail("clipboard unavailable");
  return {};
}

}  // namespace velnor::platform

namespace velnor::platform {

void DesktopAppHandle::choose_file(FileDialogRequest request, FileDialogReply reply) {
  WebShell* shell = shell_;
  // Held by the posted function: dropped with it when the main loop has ended.
  auto held = std::make_shared<FileDialogReply>(std::move(reply));
  runtime::post_to_main([shell, request = std::move(request), held] {
    // The reply can be moved out of a const capture because only the pointer is const, not what it
    // points to. Without a shell the dialog gets no parent window.
    show_file_dialog(request, std::move(*held), shell != nullptr ? shell->window() : nullptr);
  });
}

}  // namespace velnor::platform

namespace velnor::platform {

Status restart_program(const std::string& program, const std::vector<std::string>& args) {
  SpawnOptions options;
  // The program's name comes first, as its argv[0]; `args` must not repeat it.
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // The new copy takes over from this one: it must outlive it.
  options.outlives_us = true;
  // The returned object is destroyed when this function ends. Since outlives_us leaves the child
  // untracked, its destructor closes descriptors but neither kills nor waits. A program that
  // cannot be executed is reported here as a failure, so the caller can stay running.
  auto started = ChildProcess::start(std::move(options));
  if (!started) return fail(started.error());
  return {};
}

}  // namespace velnor::platform
