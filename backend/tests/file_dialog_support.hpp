// What the transfer file-dialog tests share: a desktop handle whose dialog
// answers are scripted (for the dispatcher without a GTK main loop; the real
// GTK dialog is driven on the virtual display in its own tests), a call
// through the dispatcher, and the pumping of the GTK main context.
#pragma once

#include <glib.h>
#include <gtk/gtk.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "platform/app_handle.hpp"

namespace velnor::test {

// Answers each dialog on a thread of its own, as the real dialog answers from
// the main thread; `outcome` empty drops the reply unanswered.
class ScriptedDialogs : public platform::AppHandle {
 public:
  Status open_uri(const std::string&) override { return fail("no opener here"); }
  std::optional<std::filesystem::path> data_directory() const override { return std::nullopt; }
  void push(std::uint64_t, std::string) override {}
  void choose_file(platform::FileDialogRequest request, platform::FileDialogReply reply) override {
    std::optional<platform::FileDialogOutcome> answer;
    {
      std::lock_guard lock(mutex);
      requests.push_back(request);
      answer = outcome;
    }
    std::thread([answer, reply = std::move(reply)]() mutable {
      if (answer) reply.send(*answer);
    }).detach();
  }
  std::mutex mutex;
  std::optional<platform::FileDialogOutcome> outcome;
  std::vector<platform::FileDialogRequest> requests;
};

inline platform::FileDialogOutcome chosen(std::string path) {
  return {platform::FileDialogOutcome::Kind::Chosen, std::move(path)};
}
inline platform::FileDialogOutcome cancelled() {
  return {platform::FileDialogOutcome::Kind::Cancelled, {}};
}
inline platform::FileDialogOutcome not_local() {
  return {platform::FileDialogOutcome::Kind::NotLocal, {}};
}

// Dispatches one call and waits for its answer, pumping the GTK main context
// meanwhile when `pump` is set; `between` runs on this thread after each
// iteration (to answer a dialog). The answer's JSON, prefixed "error " for a
// failure; "timeout" when none came within 20 s.
inline std::string dispatch_call(platform::AppHandle& app, const std::string& command,
                                 const std::string& args_json, bool pump = false,
                                 const std::function<void()>& between = {}) {
  ManagedState state;
  bridge::Dispatcher dispatcher(&state, &app, bridge::all_bodies());
  dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
  auto answer = std::make_shared<std::promise<bridge::Answer>>();
  auto future = answer->get_future();
  dispatcher.dispatch(command, boost::json::parse(args_json).as_object(),
                      [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (future.wait_for(std::chrono::milliseconds(pump ? 0 : 50)) != std::future_status::ready) {
    if (std::chrono::steady_clock::now() > deadline) return "timeout";
    if (pump) {
      g_main_context_iteration(nullptr, FALSE);
      if (between) between();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  bridge::Answer a = future.get();
  return a.ok ? a.json : "error " + a.json;
}

inline std::string json_text(std::string_view text) {
  return boost::json::serialize(boost::json::value(text));
}

// The file chooser dialogs now on screen.
inline std::vector<GtkFileChooserDialog*> open_file_dialogs() {
  std::vector<GtkFileChooserDialog*> found;
  GList* windows = gtk_window_list_toplevels();
  for (GList* it = windows; it != nullptr; it = it->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      found.push_back(GTK_FILE_CHOOSER_DIALOG(it->data));
  }
  g_list_free(windows);
  return found;
}

inline bool has_display() {
  return std::getenv("DISPLAY") != nullptr && gtk_init_check(nullptr, nullptr);
}

}  // namespace velnor::test
