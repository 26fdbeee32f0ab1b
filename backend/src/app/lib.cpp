#include "lib.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "app/display_watch.hpp"
#include "app/window_raise.hpp"
#include "app_config.hpp"
#include "bridge/automation_commands.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/kept_outcomes.hpp"
#include "bridge/managed_state.hpp"
#include "db/backups.hpp"
#include "db/collection_copy.hpp"
#include "db/export_file.hpp"
#include "db/job_model.hpp"
#include "db/shell.hpp"
#include "db/transfers.hpp"
#include "platform/app_handle.hpp"
#include "platform/child_process.hpp"
#include "platform/single_copy.hpp"
#include "platform/temp_journal.hpp"
#include "platform/web_shell.hpp"
#include "runtime.hpp"
#include "updates.hpp"

namespace velnor {

namespace fs = std::filesystem;

void spawn_purge_task(std::weak_ptr<QuerySessions> sessions,
                      std::chrono::steady_clock::duration period) {
  namespace asio = boost::asio;
  asio::co_spawn(
      runtime::new_strand(),
      [sessions = std::move(sessions), period]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        for (;;) {
          timer.expires_after(period);
          co_await timer.async_wait(asio::use_awaitable);
          auto strong = sessions.lock();
          if (!strong) co_return;
          strong->purge();
        }
      },
      asio::detached);
}

namespace {

// How long the program waits, once its window is gone, for the web engine to
// save the page's storage. The window closes at once either way; a network
// process starved for seconds on a loaded machine still saves the last
// changes (a run started before it did would read the storage without them),
// and only a stuck one is left behind.
constexpr std::chrono::milliseconds kWebEngineEndLimit{10000};

struct ContextThread {
  std::unique_ptr<AppContext> context;
  std::string failure;
};

void* build_context_thread(void* data) {
  auto* slot = static_cast<ContextThread*>(data);
  try {
    slot->context = build_app_context();
  } catch (const std::exception& e) {
    slot->failure = e.what();
  } catch (...) {
    slot->failure = "unknown error";
  }
  return nullptr;
}

// The restart an update install asked for, made once this copy has ended.
struct Restart {
  std::string program;
  std::vector<std::string> args;
};
std::mutex g_restart_mutex;
std::optional<Restart> g_restart;

std::optional<Restart> take_restart() {
  std::lock_guard lock(g_restart_mutex);
  return std::exchange(g_restart, std::nullopt);
}

// Under automation only: the update service and its key come from the test
// that started the program (a loopback server signing with a test key).
void automation_updater(AppContext& context) {
  const char* endpoint = std::getenv("VELNOR_AUTOMATION_UPDATE_ENDPOINT");
  const char* pubkey = std::getenv("VELNOR_AUTOMATION_UPDATE_PUBKEY");
  if (endpoint == nullptr || pubkey == nullptr) return;
  context.updater.endpoint = endpoint;
  context.updater.pubkey = pubkey;
  context.updater.allow_loopback_http = true;
}

// What an automation fault throws: deliberately no std::exception.
struct AutomationFault {};

// Under automation only: once the file the test names exists, every backup
// job throws at its next step what is no standard exception, so the window
// can be shown a job that ended that way.
void automation_faults(const ManagedState& state) {
  const char* trigger = std::getenv("VELNOR_AUTOMATION_BACKUP_FAULT");
  if (trigger == nullptr || *trigger == '\0' || !state.backup_jobs) return;
  state.backup_jobs->set_job_hook([path = fs::path(trigger)] {
    std::error_code ignored;
    if (fs::exists(path, ignored)) throw AutomationFault{};
  });
}

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

std::unique_ptr<AppContext> build_context_on_own_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, 8 * 1024 * 1024);
  ContextThread slot;
  pthread_t thread;
  int error = pthread_create(&thread, &attributes, build_context_thread, &slot);
  pthread_attr_destroy(&attributes);
  if (error != 0)
    die(std::string("unable to create thread with 8MiB stack: ") + std::strerror(error));
  pthread_join(thread, nullptr);
  if (!slot.context) die("creating the generated application context panicked: " + slot.failure);
  return std::move(slot.context);
}

ManagedState setup(const AppContext& context) {
  ManagedState state;
  state.pending = std::make_shared<PendingUpdate>(context.updater);
  // A confirmed update hand-over ends this copy through the normal exit path,
  // so the exit hook runs and no crash report is left behind.
  state.pending->request_exit = [](int) {
    runtime::post_to_main([] { platform::quit_event_loop(); });
  };
  // An install without a package path ends this copy the same way and then
  // starts the installed program again.
  state.pending->request_restart = [](const std::string& program,
                                      const std::vector<std::string>& args) {
    {
      std::lock_guard lock(g_restart_mutex);
      g_restart = Restart{program, args};
    }
    runtime::post_to_main([] { platform::quit_event_loop(); });
  };

  auto data_dir = application_data_directory(context.identifier);
  if (data_dir) {
    auto installed = diagnostics::install(*data_dir, platform::WebShell::webview_version());
    if (installed) state.diagnostics = std::move(*installed);
  }

  std::variant<fs::path, std::string> directory =
      data_dir ? std::variant<fs::path, std::string>(*data_dir)
               : std::variant<fs::path, std::string>(std::string(
                     "connection storage directory is unavailable; reopen the application before "
                     "retrying"));
  state.registry = ConnectionLifecycle::from_directory(std::move(directory));
  spawn_purge_task(state.registry->query_sessions());
  state.claims = std::make_shared<JobClaims>();
  state.backup_jobs = std::make_shared<BackupJobs>(state.claims);
  state.copy_jobs = std::make_shared<CopyJobs>(state.claims);
  state.transfer_jobs = std::make_shared<transfers::TransferJobs>(state.claims);
  state.shell_jobs = std::make_shared<ShellJobs>();
  state.kept_outcomes = std::make_shared<bridge::KeptOutcomes>();
  // What a crash or a kill left behind, off the window's thread: Database
  // Tools configuration files and private shell homes (both hold a
  // connection string), and the temporary files that the journals of ended
  // runs list. A job that starts meanwhile holds its own files locked, so
  // the sweeps never take them.
  std::optional<fs::path> journal;
  if (data_dir) journal = *data_dir / "temp-journal";
  boost::asio::post(runtime::blocking_pool(), [journal] {
    std::error_code no_temp;
    if (auto temp = fs::temp_directory_path(no_temp); !no_temp) {
      backups::sweep_configs(temp);
      shell::remove_stale_homes(temp);
    }
    if (journal) temp_journal::open(*journal);
  });
  return state;
}

// What every end short of a kill does, the display's loss included: the
// unfinished files of exports are removed from the user's folders, and the
// children are asked to end, killed after a short grace and their folders
// removed; nothing can start another afterwards.
void end_children_and_files() {
  export_file::remove_unfinished();
  platform::children::stop_all(platform::children::kStopGrace, true);
}

// The display is gone, and the window with it: later starts are told at
// once that this copy is ending; then what every end short of a kill does.
void on_display_lost() {
  platform::announce_exit();
  platform::single_copy::stop_answering();
  end_children_and_files();
}

void exit_hook(const ManagedState& state) {
  if (state.diagnostics) {
    std::error_code ignored;
    fs::remove(state.diagnostics->session_path(), ignored);
  }
}

// Says why this start does not open a window of its own: on standard error,
// the heading's line and then the text, and in a message on the screen,
// under that heading, when there is one.
[[noreturn]] void refuse_start(const std::string& heading, const std::string& text, int& argc,
                               char**& argv) {
  std::fprintf(stderr, "%s\n%s\n", heading.c_str(), text.c_str());
  std::fflush(stderr);
  if (gtk_init_check(&argc, &argv)) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_CLOSE, "%s", heading.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velnor");
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
  }
  std::_Exit(1);
}

// While a start waits (for a copy that is ending, or for the running copy's
// answer): a small window of its own that says what it waits for, with no
// web engine (the storage is the other copy's), closed as the wait ends.
// Closing it gives the start up. Without a display the wait goes on unseen.
class WaitingWindow {
 public:
  using Wait = platform::single_copy::Wait;

  WaitingWindow(const AppContext& context, int& argc, char**& argv)
      : context_(context), argc_(argc), argv_(argv) {}
  WaitingWindow(const WaitingWindow&) = delete;
  WaitingWindow& operator=(const WaitingWindow&) = delete;
  ~WaitingWindow() { close(); }

  // One pause of `wait`: the window is shown at the first and kept drawn
  // for the pause, which ends early when the awaited answer has come.
  void pause(const Wait& wait) {
    if (given_up_) give_up();
    if (!tried_) {
      tried_ = true;
      if (gtk_init_check(&argc_, &argv_)) open();
    }
    if (window_ == nullptr) {
      platform::single_copy::pause_unseen(wait);
      return;
    }
    const std::string text = platform::single_copy::waiting_text(wait);
    if (text != shown_) {
      shown_ = text;
      gtk_label_set_text(GTK_LABEL(label_), text.c_str());
    }
    struct Pause {
      bool over = false;
      guint timer = 0;
      guint answer = 0;
    } pause;
    pause.timer = g_timeout_add(
        static_cast<guint>(platform::single_copy::kPause.count()),
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pause*>(data);
          p->timer = 0;
          p->over = true;
          return G_SOURCE_REMOVE;
        },
        &pause);
    if (wait.answer >= 0)
      pause.answer = g_unix_fd_add(
          wait.answer, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
          [](gint, GIOCondition, gpointer data) -> gboolean {
            auto* p = static_cast<Pause*>(data);
            p->answer = 0;
            p->over = true;
            return G_SOURCE_REMOVE;
          },
          &pause);
    while (!pause.over && !given_up_) g_main_context_iteration(nullptr, TRUE);
    if (pause.timer != 0) g_source_remove(pause.timer);
    if (pause.answer != 0) g_source_remove(pause.answer);
    if (given_up_) give_up();
  }

  // Takes the window off the screen before anything else shows.
  void close() {
    if (window_ == nullptr) return;
    GtkWidget* window = std::exchange(window_, nullptr);
    g_signal_handlers_disconnect_by_data(window, this);
    gtk_widget_destroy(window);
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    gdk_display_flush(gdk_display_get_default());
  }

 private:
  void open() {
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), kTitle);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    GdkPixbuf* icon = gdk_pixbuf_new_from_data(context_.window_icon_rgba, GDK_COLORSPACE_RGB, TRUE,
                                               8, 128, 128, 128 * 4, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
    gtk_container_set_border_width(GTK_CONTAINER(box), 24);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(box), spinner, FALSE, FALSE, 0);
    label_ = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label_), TRUE);
    gtk_label_set_max_width_chars(GTK_LABEL(label_), 48);
    gtk_label_set_xalign(GTK_LABEL(label_), 0);
    gtk_box_pack_start(GTK_BOX(box), label_, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                       auto* self = static_cast<WaitingWindow*>(data);
                       self->window_ = nullptr;
                       self->given_up_ = true;
                     }),
                     this);
    gtk_widget_show_all(window_);
  }

  // The user closed the window: this start ends, having opened nothing.
  [[noreturn]] static void give_up() {
    std::fflush(stderr);
    std::_Exit(1);
  }

  static constexpr const char* kTitle = "Velnor is waiting";
  const AppContext& context_;
  int& argc_;
  char**& argv_;
  bool tried_ = false;
  bool given_up_ = false;
  GtkWidget* window_ = nullptr;
  GtkWidget* label_ = nullptr;
  std::string shown_;
};

// One running copy per data directory: a start that finds a copy running
// on it brings that copy's window forward and ends here, before it could
// touch anything stored.
void claim_data_directory(const AppContext& context, std::optional<pid_t> replaced,
                          WaitingWindow& waiting, int& argc, char**& argv) {
  const auto directory = application_data_directory(context.identifier);
  if (!directory) return;
  namespace single_copy = platform::single_copy;
  single_copy::ClaimOptions options;
  options.replaced = replaced;
  if (const char* id = std::getenv("DESKTOP_STARTUP_ID"); id != nullptr) options.startup_id = id;
  options.pause = [&waiting](const single_copy::Wait& wait) { waiting.pause(wait); };
  const single_copy::Claim claim = single_copy::claim(*directory, options);
  waiting.close();
  switch (claim.kind) {
    case single_copy::Claim::Kind::Owned:
      return;
    case single_copy::Claim::Kind::HandedOver:
      std::fflush(stderr);
      std::_Exit(0);
    case single_copy::Claim::Kind::Unavailable:
      // Nothing to hold the directory with (the claim has said so): the
      // storage fails on its own.
      return;
    default:
      refuse_start(single_copy::refusal_heading(claim), single_copy::refusal_text(claim), argc,
                   argv);
  }
}

// Whether a transfer, backup, restore, collection copy or shell run still
// runs (or a list cannot be read, which is taken as running).
bool jobs_running(const ManagedState& state) {
  const auto any_active = [](const auto& listed) {
    if (!listed) return true;
    return std::ranges::any_of(*listed,
                               [](const auto& job) { return job_model::is_active(job.status); });
  };
  const auto shell_running = [](const ShellJobs& shell) {
    auto current = shell.current();
    return !current || (*current && (*current)->status.status == "running");
  };
  return (state.transfer_jobs && any_active(state.transfer_jobs->status())) ||
         (state.backup_jobs && any_active(state.backup_jobs->status())) ||
         (state.copy_jobs && any_active(state.copy_jobs->status())) ||
         (state.shell_jobs && shell_running(*state.shell_jobs));
}

}  // namespace

int run(int argc, char** argv) {
  bound_allocator();
  platform::ShellOptions options;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;

  std::unique_ptr<AppContext> context = build_context_on_own_thread();
  if (options.automation) automation_updater(*context);
  // A copy started by an update installation waits for the one it replaces
  // to end before it shows a window of its own.
  const std::optional<pid_t> replaced = updates::replaced_pid();
  {
    WaitingWindow waiting(*context, argc, argv);
    updates::wait_for_replaced_copy([&waiting](pid_t copy) {
      waiting.pause({platform::single_copy::Wait::For::Ending, copy});
    });
    claim_data_directory(*context, replaced, waiting, argc, argv);
  }

  if (!gtk_init_check(&argc, &argv)) die("error while building Velnor: cannot open the display");
  watch_display(on_display_lost);

  ManagedState state;
  options.work_running = [&state] { return jobs_running(state); };
  platform::DesktopAppHandle app(context->identifier);
  bridge::Dispatcher dispatcher(&state, &app, bridge::all_bodies());
  platform::WebShell* shell_ptr = nullptr;
  platform::WebShell shell(
      *context, options,
      [&dispatcher, &shell_ptr, &app, &state, automation = options.automation](
          std::string message, std::shared_ptr<platform::BridgeReply> reply) {
        auto call = bridge::parse_message(message);
        if (!call) {
          reply->resolve(bridge::envelope(bridge::error_text(call.error())));
          return;
        }
        if (call->name.rfind("plugin:", 0) == 0) {
          shell_ptr->handle_operation(call->name, boost::json::serialize(call->args), reply);
          return;
        }
        const auto answer =
            bridge::answerer(state, *call, [reply](std::string text) { reply->resolve(text); });
        if (!automation || !bridge::dispatch_automation(call->name, call->args, app, answer)) {
          dispatcher.dispatch(call->name, call->args, answer);
        }
      });
  shell_ptr = &shell;
  app.set_shell(&shell);

  struct Ready {
    platform::WebShell* shell;
    const AppContext* context;
    ManagedState* state;
    bool automation;
  } ready{&shell, context.get(), &state, options.automation};
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* r = static_cast<Ready*>(data);
        r->shell->create_main_window();
        platform::WebShell* shell = r->shell;
        platform::single_copy::answer_later_starts([shell](const std::string& startup_id) {
          GtkWindow* window = shell->window();
          if (window == nullptr) return false;
          raise_window(window, startup_id);
          return true;
        });
        *r->state = setup(*r->context);
        if (r->automation) automation_faults(*r->state);
        return G_SOURCE_REMOVE;
      },
      &ready, nullptr);

  // A termination request ends the program through the same path as a closed
  // window: no question is asked, but children and their files still go.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        number,
        [](gpointer) -> gboolean {
          platform::quit_event_loop();
          return G_SOURCE_CONTINUE;
        },
        nullptr);
  }

  gtk_main();
  platform::announce_exit();
  // A later start now waits for this process to be gone rather than ask it
  // for a window it no longer has.
  platform::single_copy::stop_answering();
  runtime::end_main_deliveries();
  // Nothing this program started outlives it, nor an export's unfinished
  // file.
  end_children_and_files();
  exit_hook(state);
  runtime::shutdown();
  shell.end_web_engine(kWebEngineEndLimit);
  if (auto restart = take_restart()) {
    if (auto started = platform::restart_program(restart->program, restart->args); !started)
      std::fprintf(stderr, "Velnor could not restart: %s\n", started.error().c_str());
  }
  return 0;
}

}  // namespace velnor
