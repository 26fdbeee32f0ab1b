// The desktop web-view shell: the one GTK window with its WebKit view, the
// asset scheme serving the embedded front end, the command bridge's plumbing
// and WebDriver automation (only when the program was started for it).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app_config.hpp"

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;

namespace velnor::platform {

// One pending answer to the page. Answer exactly once, from the main thread.
class BridgeReply {
 public:
  explicit BridgeReply(WebKitScriptMessageReply* reply);
  ~BridgeReply();
  BridgeReply(const BridgeReply&) = delete;
  BridgeReply& operator=(const BridgeReply&) = delete;

  // `json` is the result as compact JSON text; the page parses it.
  void resolve(const std::string& json);
  // Rejects the page's promise with an Error whose message is `text`.
  void reject(const std::string& text);

 private:
  WebKitScriptMessageReply* reply_;
};

// Receives every message the page posts: its raw text and the reply.
using MessageHandler = std::function<void(std::string message, std::shared_ptr<BridgeReply>)>;

struct ShellOptions {
  bool automation = false;  // accept a WebDriver session
};

class WebShell {
 public:
  WebShell(const AppContext& context, ShellOptions options, MessageHandler handler);
  ~WebShell();

  // Creates the window "main" and loads the page.
  void create_main_window();
  // Runs `fn` on each push to the page: calls window.__velnorPush(channel, payload).
  void push(const std::string& channel, const std::string& json_payload);
  // The web engine's version text, e.g. "2.50.1".
  static std::string webview_version();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velnor::platform
