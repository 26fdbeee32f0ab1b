#include "platform/web_shell.hpp"

#include <dirent.h>
#include <gtk/gtk.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <boost/json.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "embedded_files.hpp"
#include "platform/main_thread.hpp"
#include "platform/single_copy.hpp"
#include "runtime.hpp"

namespace velnor::platform {

BridgeReply::BridgeReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

BridgeReply::~BridgeReply() {
  if (reply_ != nullptr) {
    // Never leave the page's promise hanging.
    webkit_script_message_reply_return_error_message(reply_, "command ended without an answer");
    webkit_script_message_reply_unref(reply_);
  }
  g_object_unref(context_);
}

namespace {

bool all_ascii(std::string_view text) {
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if ((word & 0x8080808080808080ull) != 0) return false;
  }
  for (; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
  }
  return true;
}

void append_escape(std::string& out, unsigned unit) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char escape[6] = {
      '\\',           'u', kHex[(unit >> 12) & 15], kHex[(unit >> 8) & 15], kHex[(unit >> 4) & 15],
      kHex[unit & 15]};
  out.append(escape, 6);
}

// The code point of the UTF-8 sequence at `p` and its length; 0xFFFD and one
// byte for anything that is not a shortest well-formed sequence.
std::pair<unsigned, std::size_t> decode(const unsigned char* p, std::size_t left) {
  const unsigned lead = p[0];
  std::size_t length = 0;
  unsigned cp = 0;
  unsigned minimum = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, minimum = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  if (left < length) return {0xFFFD, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, length};
}

}  // namespace

std::string_view ascii_json(const std::string& json, std::string& scratch) {
  if (all_ascii(json)) return json;
  scratch.clear();
  scratch.reserve(json.size() + json.size() / 4);
  const auto* p = reinterpret_cast<const unsigned char*>(json.data());
  const auto* end = p + json.size();
  while (p < end) {
    const auto* run = p;
    while (p < end && *p < 0x80) ++p;
    scratch.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p - run));
    if (p == end) break;
    const auto [cp, length] = decode(p, static_cast<std::size_t>(end - p));
    p += length;
    if (cp >= 0x10000) {
      append_escape(scratch, 0xD800 + ((cp - 0x10000) >> 10));
      append_escape(scratch, 0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      append_escape(scratch, cp);
    }
  }
  return scratch;
}

void BridgeReply::resolve(const std::string& json) {
  if (reply_ == nullptr) return;
  expect_main_thread("a bridge reply");
  std::string scratch;
  const std::string_view ascii = ascii_json(json, scratch);
  // Both views end in the NUL of their std::string; JSON text holds no other.
  JSCValue* value = jsc_value_new_string(context_, ascii.data());
  webkit_script_message_reply_return_value(reply_, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

void BridgeReply::reject(const std::string& text) {
  if (reply_ == nullptr) return;
  expect_main_thread("a bridge reply");
  webkit_script_message_reply_return_error_message(reply_, text.c_str());
  webkit_script_message_reply_unref(reply_);
  reply_ = nullptr;
}

namespace {

constexpr std::string_view kCloseRequested = "close-requested";

std::string json_text(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

// The length of a script string in UTF-16 units.
double script_string_units(JSCValue* value) {
  JSCValue* length = jsc_value_object_get_property(value, "length");
  const double units = jsc_value_is_number(length) ? jsc_value_to_double(length) : 0;
  g_object_unref(length);
  return units;
}

// The last owner of a reply may be a runtime thread (a task ended without
// answering, or was dropped at exit): the reply, a WebKit object, is released
// on the main thread all the same.
std::shared_ptr<BridgeReply> main_thread_reply(WebKitScriptMessageReply* reply,
                                               JSCContext* context) {
  return std::shared_ptr<BridgeReply>(new BridgeReply(reply, context),
                                      runtime::MainThreadDelete<BridgeReply>());
}

bool own_page(const char* uri) {
  const std::string own_origin = std::string(kAssetOrigin) + "/";
  return uri != nullptr && std::strncmp(uri, own_origin.c_str(), own_origin.size()) == 0;
}

// One process as /proc/<pid>/stat tells it.
struct ProcessStat {
  pid_t pid = 0;
  std::string comm;  // the system shortens names to 15 characters
  char state = 0;
  pid_t parent = 0;
};

std::optional<ProcessStat> process_stat(const std::string& pid) {
  std::ifstream stat("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // "pid (comm) state ppid …"; comm may itself hold spaces and parentheses.
  std::size_t open = line.find('(');
  std::size_t close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessStat out;
  out.pid = static_cast<pid_t>(std::strtol(pid.c_str(), nullptr, 10));
  out.comm = line.substr(open + 1, close - open - 1);
  long parent = 0;
  if (std::sscanf(line.c_str() + close + 1, " %c %ld", &out.state, &parent) != 2)
    return std::nullopt;
  out.parent = static_cast<pid_t>(parent);
  return out;
}

// The web engine's network processes now running (one that ended but is not
// yet collected does not count): they hold the pages' storage. The system
// shortens their name to "WebKitNetworkPr".
std::vector<ProcessStat> network_processes() {
  std::vector<ProcessStat> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0) continue;
    auto stat = process_stat(entry->d_name);
    if (stat && stat->state != 'Z' && stat->state != 'X' && stat->comm == "WebKitNetworkPr")
      found.push_back(*stat);
  }
  closedir(proc);
  return found;
}

// Those that this process started.
std::vector<pid_t> running_network_processes() {
  std::vector<pid_t> found;
  const pid_t self = getpid();
  for (const auto& process : network_processes())
    if (process.parent == self) found.push_back(process.pid);
  return found;
}

// Whether process `pid` has a file under `directory` open.
bool holds_file_under(pid_t pid, const std::string& directory) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (dir == nullptr) return false;
  bool holds = false;
  char target[4096];
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string link = fds + "/" + entry->d_name;
    ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    target[length] = '\0';
    if (std::strncmp(target, directory.c_str(), directory.size()) == 0) {
      holds = true;
      break;
    }
  }
  closedir(dir);
  return holds;
}

std::string own_name() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// What the main thread is called once the window's event loop has ended.
constexpr const char* kExitingName = single_copy::kEndingName;

// The web engine shows a page's hover text (an element's title) in the
// toolkit's tooltip window, a window of its own on the screen placed just
// below the element under the pointer: over the next row of a list. A pointer
// that moved on down to that row stood over the tooltip, and the X server gave
// the tooltip the press meant for the page (the first of a double-click, which
// the page then saw as a single click). Every tooltip window of the program
// lets presses and moves through to the window under it: an empty input
// shape, set each time it is mapped (one set earlier, as it is realized, did
// not hold).
gboolean pass_input_through_tooltip(GSignalInvocationHint*, guint, const GValue* params, gpointer) {
  auto* widget = GTK_WIDGET(g_value_get_object(&params[0]));
  if (GTK_IS_WINDOW(widget) &&
      gtk_window_get_type_hint(GTK_WINDOW(widget)) == GDK_WINDOW_TYPE_HINT_TOOLTIP) {
    cairo_region_t* nothing = cairo_region_create();
    gtk_widget_input_shape_combine_region(widget, nothing);
    cairo_region_destroy(nothing);
  }
  return TRUE;
}

void make_tooltips_pass_input_through() {
  static const gulong hook = g_signal_add_emission_hook(
      g_signal_lookup("map", GTK_TYPE_WIDGET), 0, pass_input_through_tooltip, nullptr, nullptr);
  (void)hook;
}

}  // namespace

void quit_event_loop() {
  if (gtk_main_level() > 0) gtk_main_quit();
}

void announce_exit() { prctl(PR_SET_NAME, kExitingName, 0, 0, 0); }

std::optional<int> earlier_web_engine() {
  gchar* data = g_build_filename(g_get_user_data_dir(), g_get_prgname(), nullptr);
  const std::string directory = std::string(data) + "/";
  g_free(data);
  const std::string self = own_name();
  for (const auto& process : network_processes()) {
    // A copy that still runs keeps its own engine; one whose parent has
    // ended, or is ending, is still saving what its page stored.
    auto parent = process_stat(std::to_string(process.parent));
    if (parent && parent->comm == self) continue;
    if (holds_file_under(process.pid, directory)) return process.pid;
  }
  return std::nullopt;
}

std::string earlier_web_engine_text(int pid) {
  const std::string process = "process " + std::to_string(pid);
  return "Velnor is waiting for the web engine of an earlier run (" + process +
         ") to finish saving its settings and layout. It opens here as soon as that process "
         "ends.\n\nIf it does not end, close this window, or end " +
         process + " yourself: what that run had not saved yet is then lost.";
}

struct WebShell::Impl {
  const AppContext& context;
  ShellOptions options;
  MessageHandler handler;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content_manager = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // While an earlier run's web engine holds the storage: what the window
  // says, the engine waited for, and the check that runs until it ends.
  GtkWidget* waiting = nullptr;
  std::optional<int> waited_for;
  guint wait_source = 0;
  // Event listeners of the page: listener number -> the event and the page
  // handler number. Those of the close request decide over the window.
  struct Listener {
    std::string event;
    std::uint64_t handler;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;
  void page_gone() { listeners.clear(); }

  bool close_listened() const {
    for (const auto& [id, listener] : listeners)
      if (listener.event == kCloseRequested) return true;
    return false;
  }
  // Calls the page's handlers of `event` with its payload (JSON text).
  void deliver(std::string_view event, const std::string& payload) {
    if (view == nullptr) return;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> targets;
    for (const auto& [id, listener] : listeners)
      if (listener.event == event) targets.emplace_back(id, listener.handler);
    for (const auto& [id, handler] : targets) {
      std::string message = "{\"event\":" + json_text(std::string(event)) +
                            ",\"id\":" + std::to_string(id) + ",\"payload\":" + payload + "}";
      call_page(view, "__velnorEvent", handler, message);
    }
  }
  // Set once the page asked for the window's destruction: a second request
  // before it ran has nothing left to do.
  bool destroy_queued = false;
  // Set once the page has decided to close and hidden the window while it
  // hands over its last storage writes: the window is no longer one to show
  // (unless that page dies first, see closing_page_gone).
  bool closing = false;
  // A page listened for close requests once: from then on the program's
  // jobs may run, and only a page can say what a close would cut short.
  bool page_listened = false;
  // When a close request came while no page listened (its page being loaded
  // again after its web process ended): it goes to the page that comes back.
  std::optional<std::chrono::steady_clock::time_point> close_waiting;
  // A page that has not come back this long after a close request: another
  // request closes the window, as the user has waited for the page in vain.
  static constexpr std::chrono::seconds kCloseWaitsForPage{15};

  // The page listens for close requests: one that waited for it is its own.
  void close_listener_added() {
    page_listened = true;
    if (!close_waiting) return;
    close_waiting.reset();
    g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<Impl*>(data);
          if (self->close_listened()) self->deliver(kCloseRequested, "null");
          return G_SOURCE_REMOVE;
        },
        this);
  }

  Impl(const AppContext& c, ShellOptions o, MessageHandler h)
      : context(c), options(o), handler(std::move(h)) {}

  // Under automation, VELNOR_ASSET_LOG names a file that receives the key of
  // every embedded file served, one a line: the window tests read from it
  // which files the page fetched, and when.
  void log_served(const std::string& key) const {
    if (!options.automation) return;
    const char* log = std::getenv("VELNOR_ASSET_LOG");
    if (log == nullptr || *log == '\0') return;
    std::ofstream out(log, std::ios::app);
    out << key << '\n';
  }

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view rest = uri != nullptr ? uri : "";
    // velnor://app/path?query#fragment: keep what follows the authority.
    std::size_t scheme_end = rest.find("://");
    if (scheme_end != std::string_view::npos) {
      rest.remove_prefix(scheme_end + 3);
      std::size_t path_start = rest.find_first_of("/?#");
      rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
    }
    AssetResponse answer =
        serve_asset(self->context.files, rest, self->context.content_security_policy);
    self->log_served(answer.served_key);
    gsize length = answer.body.size();
    gpointer bytes = g_malloc(length > 0 ? length : 1);
    if (length > 0) std::memcpy(bytes, answer.body.data(), length);
    GInputStream* stream =
        g_memory_input_stream_new_from_data(bytes, static_cast<gssize>(length), g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(length));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
    if (answer.content_security_policy)
      soup_message_headers_append(headers, "Content-Security-Policy",
                                  answer.content_security_policy->c_str());
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto pending = main_thread_reply(reply, jsc_value_get_context(value));
    // Only the program's own pages may call commands.
    if (self->view == nullptr || !own_page(webkit_web_view_get_uri(self->view))) {
      pending->reject("commands are only accepted from the program's own pages");
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      pending->reject("invalid command message");
      return TRUE;
    }
    const auto too_large = [&pending] {
      pending->resolve("{\"ok\":false,\"error\":" + json_text(std::string(kMessageTooLarge)) + "}");
    };
    // The length is read inside the script engine, before the text is copied
    // out of it: an oversized message costs no copy, no parse and no
    // arguments here. A UTF-16 unit is at least one UTF-8 byte, so a message
    // refused here is over the limit in bytes too.
    if (script_string_units(value) > kMaxMessageBytes) {
      too_large();
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    if (message.size() > kMaxMessageBytes) {
      too_large();
      return TRUE;
    }
    if (!self->handler) {
      pending->reject("invalid command message");
      return TRUE;
    }
    // A GTK signal handler: nothing may escape into WebKit.
    try {
      self->handler(std::move(message), pending);
    } catch (...) {
      pending->reject("internal error");
    }
    return TRUE;
  }

  // Under automation only: a handler that answers at once with what it got,
  // the floor against which the bridge's own cost is measured.
  static gboolean on_echo(WebKitUserContentManager*, JSCValue* value,
                          WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
  }

  static WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
  }

  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session,
                                    gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.package.name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(self->context.package.major),
                                        static_cast<guint64>(self->context.package.minor),
                                        static_cast<guint64>(self->context.package.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  }

  // For the start-up benchmark only: report the first frame after the page
  // loaded, on standard output.
  static gboolean on_first_frame(GtkWidget*, GdkFrameClock*, gpointer) {
    std::printf("first-paint\n");
    std::fflush(stdout);
    return G_SOURCE_REMOVE;
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED)
      gtk_widget_add_tick_callback(GTK_WIDGET(view), on_first_frame, nullptr, nullptr);
  }

  // Listeners belong to the page that installed them. A page that is being
  // replaced (reload, navigation) or whose web process ended can no longer
  // answer a close request, and the window would never close.
  static void on_page_load(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED)
      static_cast<Impl*>(data)->page_gone();
  }
  // The page is gone, not the program: every job it started (transfers,
  // copies, backups and restores, the shell run) belongs to the program and
  // goes on, so the page is loaded again: it adopts them, follows them to
  // their end, and asks before a close would cut them short. A page that
  // keeps losing its process is loaded again at most once per pause, not in
  // a tight loop.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                        gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->page_gone();
    if (self->closing) {
      self->closing_page_gone();
      return;
    }
    if (reason != WEBKIT_WEB_PROCESS_TERMINATED_BY_API) self->schedule_reload();
  }

  // The page that hid the window to close it died before it destroyed the
  // window (its web process ended in the hand-over of its storage): no page
  // will destroy it now. The close had been decided: the page found nothing
  // that it would lose or cut short, or the user accepted the loss. What the
  // page had handed to the web engine is the engine's to save as the program
  // ends (see end_web_engine), and what it had not handed over went with its
  // process: loading it again would bring back nothing but a question
  // already answered. So the close ends here, unless one of the program's
  // jobs runs (one started after the page looked): the window comes back
  // then, and the page loaded in it asks, as it does for every close
  // request, before anything is cut short.
  void closing_page_gone() {
    if (!closing || window == nullptr || destroy_queued) return;
    const auto& running = options.work_running;
    if (running && running()) {
      closing = false;
      close_waiting = std::chrono::steady_clock::now();
      gtk_widget_show(window);
      schedule_reload();
      return;
    }
    destroy_queued = true;
    // Not inside the view's own signal.
    runtime::post_to_main([this] {
      if (window != nullptr) gtk_widget_destroy(window);
    });
  }

  static constexpr std::chrono::seconds kReloadPause{5};
  std::optional<std::chrono::steady_clock::time_point> last_reload;
  guint reload_source = 0;

  void schedule_reload() {
    if (reload_source != 0) return;
    const auto now = std::chrono::steady_clock::now();
    const auto due = last_reload ? *last_reload + kReloadPause : now;
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(due - now);
    reload_source =
        g_timeout_add(wait.count() > 0 ? static_cast<guint>(wait.count()) : 0, on_reload_due, this);
  }

  static gboolean on_reload_due(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->reload_source = 0;
    if (self->view == nullptr) return G_SOURCE_REMOVE;
    self->last_reload = std::chrono::steady_clock::now();
    std::string url = std::string(kAssetOrigin) + "/" + self->context.window.url;
    webkit_web_view_load_uri(self->view, url.c_str());
    return G_SOURCE_REMOVE;
  }

  // The view shows the program's own pages only: links, redirects, dropped
  // files and new windows that lead anywhere else are refused.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own_page(uri)) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A close request goes to the page's listeners when it has any: the page
  // decides, and destroys the window itself when nothing would be lost.
  // Without a page the window closes, unless a page listened before and is
  // gone (its web process ended, its page being loaded again) while the
  // program's own jobs run: then the request waits for the page that comes
  // back, which asks what they would lose.
  static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->view == nullptr) return FALSE;
    if (self->close_listened()) {
      self->deliver(kCloseRequested, "null");
      return TRUE;
    }
    const auto& running = self->options.work_running;
    if (!self->page_listened || !running || !running()) return FALSE;
    const auto now = std::chrono::steady_clock::now();
    if (self->close_waiting && now - *self->close_waiting >= kCloseWaitsForPage) return FALSE;
    if (!self->close_waiting) self->close_waiting = now;
    return TRUE;
  }

  static void call_page(WebKitWebView* view, const char* function, std::uint64_t id,
                        const std::string& payload) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&builder, "{sv}", "id", g_variant_new_uint64(id));
    g_variant_builder_add(&builder, "{sv}", "payload", g_variant_new_string(payload.c_str()));
    std::string body =
        std::string("if (window.") + function + ") window." + function + "(id, payload);";
    webkit_web_view_call_async_javascript_function(view, body.c_str(), -1,
                                                   g_variant_builder_end(&builder), nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
  }

  static void on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window != nullptr) gtk_widget_destroy(self->window);
  }

  static void on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    self->waiting = nullptr;
    quit_event_loop();
  }

  void init_context() {
    web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, std::string(kAssetScheme).c_str(),
                                           on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security,
                                                          std::string(kAssetScheme).c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                                std::string(kAssetScheme).c_str());
    if (options.automation) {
      webkit_web_context_set_automation_allowed(web_context, TRUE);
      g_signal_connect(web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
    content_manager = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager,
                                                                           "velnor", nullptr);
    g_signal_connect(content_manager, "script-message-with-reply-received::velnor",
                     G_CALLBACK(on_message), this);
    if (options.automation) {
      webkit_user_content_manager_register_script_message_handler_with_reply(content_manager,
                                                                             "velnorEcho", nullptr);
      g_signal_connect(content_manager, "script-message-with-reply-received::velnorEcho",
                       G_CALLBACK(on_echo), this);
    }
  }

  void create_window() {
    make_tooltips_pass_input_through();
    const WindowDefinition& def = context.window;
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), def.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), def.width, def.height);
    GdkGeometry geometry{};
    geometry.min_width = def.min_width;
    geometry.min_height = def.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context.window_icon_rgba, GDK_COLORSPACE_RGB, TRUE,
                                               8, 128, 128, 128 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), this);
    g_signal_connect(window, "destroy", G_CALLBACK(on_window_destroy), this);
    if (!wait_for_earlier_engine()) create_view();
    gtk_widget_show_all(window);
  }

  // Whether an earlier run's web engine still holds the storage; while one
  // does, the window says so and looks again every 100 ms, so that the page
  // loads as soon as that engine has ended. No limit: starting a second
  // engine on the storage is what the wait exists to prevent.
  bool wait_for_earlier_engine() {
    const std::optional<int> holder = earlier_web_engine();
    if (!holder) return false;
    if (holder != waited_for) {
      waited_for = holder;
      const std::string text = earlier_web_engine_text(*holder);
      std::fprintf(stderr, "%s\n", text.c_str());
      std::fflush(stderr);
      if (waiting == nullptr) {
        waiting = gtk_label_new(nullptr);
        gtk_label_set_line_wrap(GTK_LABEL(waiting), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(waiting), 60);
        gtk_label_set_justify(GTK_LABEL(waiting), GTK_JUSTIFY_CENTER);
        gtk_widget_set_margin_start(waiting, 24);
        gtk_widget_set_margin_end(waiting, 24);
        gtk_container_add(GTK_CONTAINER(window), waiting);
      }
      gtk_label_set_text(GTK_LABEL(waiting), text.c_str());
    }
    if (wait_source == 0) wait_source = g_timeout_add(100, on_wait_tick, this);
    return true;
  }

  static gboolean on_wait_tick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window == nullptr) {
      self->wait_source = 0;
      return G_SOURCE_REMOVE;
    }
    if (self->wait_for_earlier_engine()) return G_SOURCE_CONTINUE;
    self->wait_source = 0;
    if (self->waiting != nullptr) gtk_widget_destroy(self->waiting);
    self->waiting = nullptr;
    self->waited_for.reset();
    self->create_view();
    gtk_widget_show_all(self->window);
    return G_SOURCE_REMOVE;
  }

  // The web engine, the view and the page: only once no earlier engine
  // holds the storage.
  void create_view() {
    const WindowDefinition& def = context.window;
    init_context();
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                        "user-content-manager", content_manager, "settings",
                                        settings, "is-controlled-by-automation",
                                        options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_page_load), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);
    if (std::getenv("VELNOR_BENCH_FIRST_PAINT") != nullptr)
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    std::string url = std::string(kAssetOrigin) + "/" + def.url;
    webkit_web_view_load_uri(view, url.c_str());
  }
};

WebShell::WebShell(const AppContext& context, ShellOptions options, MessageHandler handler)
    : impl_(std::make_unique<Impl>(context, options, std::move(handler))) {}

WebShell::~WebShell() { end_web_engine(std::chrono::milliseconds(0)); }

void WebShell::end_web_engine(std::chrono::milliseconds limit) {
  if (impl_->reload_source != 0) g_source_remove(impl_->reload_source);
  impl_->reload_source = 0;
  if (impl_->wait_source != 0) g_source_remove(impl_->wait_source);
  impl_->wait_source = 0;
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);
  impl_->window = nullptr;
  impl_->view = nullptr;
  if (impl_->content_manager != nullptr) g_object_unref(impl_->content_manager);
  impl_->content_manager = nullptr;
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  impl_->web_context = nullptr;
  // WebKit keeps the page's local storage in its network process and commits
  // it in batches; that process commits what it holds and ends once the
  // context above is released. The loop keeps WebKit's side of that exchange
  // going until then. One that does not end in time is left to finish on its
  // own. (The web content process is not waited for: it has handed its
  // writes over as they were made, and ends on its own a moment later.)
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && !running_network_processes().empty()) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(10 * 1000);
  }
}

void WebShell::create_main_window() { impl_->create_window(); }

GtkWindow* WebShell::window() const {
  return impl_->window != nullptr && !impl_->closing ? GTK_WINDOW(impl_->window) : nullptr;
}

void WebShell::push(std::uint64_t channel, const std::string& json_payload) {
  expect_main_thread("the web view");
  if (impl_->view != nullptr) Impl::call_page(impl_->view, "__velnorPush", channel, json_payload);
}

namespace {

// Event names as the shell's client library sends them.
bool valid_event_name(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '/' && c != ':' &&
        c != '_')
      return false;
  return true;
}

}  // namespace

void WebShell::handle_operation(const std::string& key, const std::string& args_json,
                                std::shared_ptr<BridgeReply> reply) {
  // Answers travel in the same envelope as command answers.
  const auto refuse = [&reply](const std::string& text) {
    reply->resolve("{\"ok\":false,\"error\":" + json_text(text) + "}");
  };
  const auto answer = [&reply](const std::string& json) {
    reply->resolve("{\"ok\":true,\"value\":" + json + "}");
  };
  const std::string& label = impl_->context.window.label;
  // Calls reach this point only from the program's own pages, shown in the
  // one web view of the window "main" (see on_message).
  const Caller caller{label, label, OriginKind::Local, {}};
  if (impl_->window == nullptr ||
      decide(impl_->context.permissions, key, caller) != Decision::Granted) {
    refuse(refusal_text(key));
    return;
  }
  boost::json::error_code ec;
  boost::json::value parsed = boost::json::parse(args_json, ec);
  static const boost::json::object kEmpty;
  const boost::json::object& args = !ec && parsed.is_object() ? parsed.get_object() : kEmpty;
  const auto text = [&](const char* name) -> std::string {
    const auto* v = args.if_contains(name);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const auto number = [&](const char* name) -> std::optional<std::uint64_t> {
    const auto* v = args.if_contains(name);
    if (v == nullptr) return std::nullopt;
    if (v->is_uint64()) return v->get_uint64();
    if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
    return std::nullopt;
  };
  const auto boolean = [](bool value) { return std::string(value ? "true" : "false"); };
  constexpr std::string_view kEvent = "plugin:event|";
  constexpr std::string_view kWindow = "plugin:window|";
  constexpr std::string_view kWebview = "plugin:webview|";
  constexpr std::string_view kApp = "plugin:app|";
  const std::string_view operation = std::string_view(key).substr(key.find('|') + 1);

  GtkWindow* window = GTK_WINDOW(impl_->window);
  GtkWidget* widget = impl_->window;
  const int scale = gtk_widget_get_scale_factor(widget);
  const auto size_json = [scale](int width, int height) {
    return "{\"width\":" + std::to_string(width * scale) +
           ",\"height\":" + std::to_string(height * scale) + "}";
  };
  const auto position_json = [scale](int x, int y) {
    return "{\"x\":" + std::to_string(x * scale) + ",\"y\":" + std::to_string(y * scale) + "}";
  };
  const auto state = [widget]() -> GdkWindowState {
    GdkWindow* gdk = gtk_widget_get_window(widget);
    return gdk != nullptr ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  };

  if (key.rfind(kEvent, 0) == 0) {
    if (operation == "listen") {
      const std::string event = text("event");
      const auto* target = args.if_contains("target");
      // A target names the window "main", its web view, or any ("Any").
      bool ours = target == nullptr;
      if (target != nullptr && target->is_object()) {
        const auto& object = target->get_object();
        const auto* kind = object.if_contains("kind");
        const auto* target_label = object.if_contains("label");
        ours = (kind != nullptr && *kind == boost::json::value("Any")) ||
               (target_label != nullptr && *target_label == boost::json::value(label));
      }
      auto handler = number("handler");
      if (!valid_event_name(event) || !ours || !handler) {
        refuse("only events of the window \"" + label + "\" can be listened to");
        return;
      }
      std::uint64_t listener = impl_->next_listener++;
      impl_->listeners[listener] = Impl::Listener{event, *handler};
      answer(std::to_string(listener));
      if (event == kCloseRequested) impl_->close_listener_added();
    } else if (operation == "unlisten") {
      auto listener = number("eventId");
      if (listener) impl_->listeners.erase(*listener);
      answer("null");
    } else {  // emit, emit_to: the page's own events, back to its listeners
      const std::string event = text("event");
      if (!valid_event_name(event)) {
        refuse("invalid event name");
        return;
      }
      if (operation == "emit_to") {
        const auto* target = args.if_contains("target");
        const auto* target_label = target != nullptr && target->is_object()
                                       ? target->get_object().if_contains("label")
                                       : nullptr;
        if (target_label != nullptr && *target_label != boost::json::value(label)) {
          answer("null");  // no such window: nobody listens there
          return;
        }
      }
      const auto* payload = args.if_contains("payload");
      std::string payload_json = payload != nullptr ? boost::json::serialize(*payload) : "null";
      answer("null");
      impl_->deliver(event, payload_json);
    }
    return;
  }

  if (key.rfind(kApp, 0) == 0) {
    const PackageInfo& package = impl_->context.package;
    if (operation == "name") return answer(json_text(package.name));
    if (operation == "version") return answer(json_text(impl_->context.version));
    if (operation == "identifier") return answer(json_text(impl_->context.identifier));
  }

  // A window or web-view operation acts on the window its label names: only
  // a label that is exactly this window's text reaches it. A missing, null,
  // empty or non-text label names no window (a lenient reading here once let
  // such a call destroy the window). The listings name no window.
  if ((key.rfind(kWindow, 0) == 0 || key.rfind(kWebview, 0) == 0) &&
      operation != "get_all_windows" && operation != "get_all_webviews") {
    const auto* asked = args.if_contains("label");
    if (asked == nullptr || !asked->is_string() || asked->get_string() != label) {
      refuse("window not found");
      return;
    }
  }

  if (key.rfind(kWindow, 0) == 0) {
    if (operation == "destroy") {
      answer("null");
      if (impl_->destroy_queued) return;
      impl_->destroy_queued = true;
      // After the answer has gone out; by then the window may have been
      // destroyed another way.
      Impl* impl = impl_.get();
      runtime::post_to_main([impl] {
        if (impl->window != nullptr) gtk_widget_destroy(impl->window);
      });
      return;
    }
    // The page has decided to close: the window goes from the screen at
    // once, while the page hands its last storage writes to the web engine,
    // which a starved engine (a loaded machine) may take seconds to take.
    if (operation == "hide") {
      impl_->closing = true;
      gtk_widget_hide(widget);
      return answer("null");
    }
    if (operation == "internal_toggle_maximize") {
      if (gtk_window_get_resizable(window)) {
        if (gtk_window_is_maximized(window))
          gtk_window_unmaximize(window);
        else
          gtk_window_maximize(window);
      }
      return answer("null");
    }
    if (operation == "get_all_windows") return answer("[" + json_text(label) + "]");
    if (operation == "scale_factor") return answer(std::to_string(scale));
    if (operation == "inner_size" || operation == "outer_size") {
      int width = 0, height = 0;
      gtk_window_get_size(window, &width, &height);
      GdkWindow* gdk = gtk_widget_get_window(widget);
      if (operation == "outer_size" && gdk != nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        width = frame.width;
        height = frame.height;
      }
      return answer(size_json(width, height));
    }
    if (operation == "inner_position" || operation == "outer_position") {
      int x = 0, y = 0;
      GdkWindow* gdk = gtk_widget_get_window(widget);
      if (operation == "inner_position" && gdk != nullptr) {
        gdk_window_get_origin(gdk, &x, &y);
      } else if (gdk != nullptr) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        x = frame.x;
        y = frame.y;
      }
      return answer(position_json(x, y));
    }
    if (operation == "is_fullscreen") return answer(boolean(state() & GDK_WINDOW_STATE_FULLSCREEN));
    if (operation == "is_minimized") return answer(boolean(state() & GDK_WINDOW_STATE_ICONIFIED));
    if (operation == "is_maximized") return answer(boolean(gtk_window_is_maximized(window)));
    if (operation == "is_always_on_top") return answer(boolean(state() & GDK_WINDOW_STATE_ABOVE));
    if (operation == "is_focused") return answer(boolean(gtk_window_is_active(window)));
    if (operation == "is_decorated") return answer(boolean(gtk_window_get_decorated(window)));
    if (operation == "is_resizable" || operation == "is_maximizable")
      return answer(boolean(gtk_window_get_resizable(window)));
    if (operation == "is_minimizable") return answer("true");
    if (operation == "is_closable") return answer(boolean(gtk_window_get_deletable(window)));
    if (operation == "is_visible") return answer(boolean(gtk_widget_is_visible(widget)));
    if (operation == "is_enabled") return answer(boolean(gtk_widget_is_sensitive(widget)));
    if (operation == "title") {
      const char* title = gtk_window_get_title(window);
      return answer(json_text(title != nullptr ? title : ""));
    }
  }

  if (key.rfind(kWebview, 0) == 0 && impl_->view != nullptr) {
    GtkWidget* view = GTK_WIDGET(impl_->view);
    if (operation == "get_all_webviews")
      return answer("[{\"label\":" + json_text(label) + ",\"windowLabel\":" + json_text(label) +
                    "}]");
    if (operation == "webview_position") {
      GtkAllocation allocation{};
      gtk_widget_get_allocation(view, &allocation);
      return answer(position_json(allocation.x, allocation.y));
    }
    if (operation == "webview_size") {
      GtkAllocation allocation{};
      gtk_widget_get_allocation(view, &allocation);
      return answer(size_json(allocation.width, allocation.height));
    }
  }

  // Granted, but this window layer has nothing that does it (menus, tray
  // icons, images, paths, monitors and the like).
  refuse("Command " + key + " is not available in this program");
}

std::string WebShell::webview_version() {
  return std::to_string(webkit_get_major_version()) + "." +
         std::to_string(webkit_get_minor_version()) + "." +
         std::to_string(webkit_get_micro_version());
}

}  // namespace velnor::platform
