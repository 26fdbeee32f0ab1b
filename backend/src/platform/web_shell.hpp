// The desktop web-view shell: the one GTK window with its WebKit view, the
// asset scheme serving the embedded front end, the command bridge's plumbing
// and WebDriver automation (only when the program was started for it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_config.hpp"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;
typedef struct _GtkWindow GtkWindow;

namespace velnor::platform {

// The same JSON text with every character outside ASCII written as a \u
// escape (surrogate pairs above U+FFFF); `json` itself when it is all ASCII.
// An ASCII answer stays a one-byte string on both sides of the web view, so
// converting, copying and parsing it costs half. Invalid UTF-8 becomes U+FFFD.
std::string_view ascii_json(const std::string& json, std::string& scratch);

// The largest command message the page may post, in bytes of its text. The
// largest real ones (a document saved with its original, each at most 4 MiB
// of JSON) stay far below it.
inline constexpr std::size_t kMaxMessageBytes = 32 * 1024 * 1024;
inline constexpr std::string_view kMessageTooLarge = "Command message exceeds the 32 MiB limit.";

// One pending answer to the page. Answer exactly once, from the main thread.
class BridgeReply {
 public:
  // `context` is the script context the message came from; answers are
  // values of that context. Whether an answer reaches the page that asked
  // is not known here: a page can die after it arrived.
  BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context);
  ~BridgeReply();
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;

  // `json` is the result as compact JSON text; the page parses it.
  void resolve(const std::string& json);
  // Rejects the page's promise with an Error whose message is `text`.
  void reject(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

// Receives every message the page posts: its raw text and the reply.
using MessageHandler = std::function<void(std::string message, std::shared_ptr<BridgeReply>)>;

struct ShellOptions {
  bool automation = false;  // accept a WebDriver session
  // Whether a job of the program's own still runs: a close request that
  // finds no page (its web process ended, the page being loaded again)
  // waits for the page only then, and a window whose closing page died
  // before it destroyed the window comes back only then. Unset: such a
  // request closes, and such a window goes.
  std::function<bool()> work_running;
};

// Ends the window's event loop when one runs (main thread only). Once it has
// ended, the exit's own clean-up still runs the main context (the wait for
// the web engine, a destroyed window's signals, a late termination signal),
// and a quit request there has nothing to end.
void quit_event_loop();

// Marks this process as ending once its window's event loop has ended: its
// web engine may still be saving the page's storage.
void announce_exit();
// A web engine of an earlier run of this program that still holds the
// pages' storage: its network process, whose parent is not a running copy
// of this program, with a file under the storage folder open. A run that
// ended before its engine had saved (a machine so loaded that the exit's
// wait ran out, a run killed, a run still ending) leaves that engine
// writing to the storage; a run that started its own engine beside it would
// read the storage without the last changes, and the two would overwrite
// each other's. The process id, or none.
std::optional<int> earlier_web_engine();
// What the window says (and the program prints) while it waits for that
// engine, process `pid`, to end.
std::string earlier_web_engine_text(int pid);

class WebShell {
 public:
  WebShell(const AppContext& context, ShellOptions options, MessageHandler handler);
  ~WebShell();

  // Shows the window "main" at once and loads the page in it, the web
  // engine started only once no engine of an earlier run holds the storage
  // (see earlier_web_engine): until that engine ends the window says what it
  // waits for. Closing the window meanwhile ends the program without a web
  // engine ever started.
  void create_main_window();
  // Sends one message on a channel the page created (main thread only):
  // calls the page's window.__velnorPush(channel, payload) with both passed as
  // arguments, never spliced into script text.
  void push(std::uint64_t channel, const std::string& json_payload);
  // The window "main", or nothing before it was created, once its page has
  // hidden it to close, or once it is gone (main thread only).
  GtkWindow* window() const;

  // Answers a call of one of the shell's own operations ("plugin:…"): keys
  // the context's grant table does not grant are refused; granted ones that
  // this window layer has no counterpart for answer an error saying so.
  void handle_operation(const std::string& key, const std::string& args_json,
                        std::shared_ptr<BridgeReply> reply);
  // Called once the main loop has ended: releases the web engine and waits,
  // at most `limit`, until its network process has ended. Page storage
  // (settings, layout) written just before the window closed is saved by
  // that process as it ends; a program that left before it could be
  // started again before the change reached the disk. Idempotent.
  void end_web_engine(std::chrono::milliseconds limit);

  // The web engine's version text, e.g. "2.50.1".
  static std::string webview_version();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::platform
