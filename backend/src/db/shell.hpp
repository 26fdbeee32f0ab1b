// shell: the one MongoDB Shell run at a time. ShellJobs holds the current
// run and the latest cancelled request ids; shell::execute carries one run
// out: permit, saved string, routing, a private home, the bootstrap (handed
// over in memory, never on disk), the child process under size and time
// limits, and the final status.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/job_model.hpp"
#include "db/shell_text.hpp"
#include "platform/dns.hpp"
#include "result.hpp"

namespace velnor {

class ConnectionLifecycle;

struct ShellRequest {
  std::string request_id;
  std::string id;
  std::string database;
  std::optional<std::string> member;
  std::string script;
  std::string executable;
  // The persistent id of the shell tab the run was started from, as the
  // page's workspace keeps it; none for a run no tab started.
  std::optional<std::string> tab_id{};
};

struct ShellStatus {
  std::string request_id;
  std::string status;  // "running", "finished", "error" or "cancelled"
  std::string output;
  std::string message;
  std::optional<int> exit_code;
  std::vector<shell::Segment> segments;
  // The shell process was started: from then on the script may have sent
  // commands. A run refused before it (permit, connection, preparation)
  // changed nothing. Reported only when true.
  bool process_started = false;
  // The tab the request named: a page loaded again shows the run there and
  // nowhere else. Reported only when the request named one.
  std::optional<std::string> tab_id{};
  std::string to_json() const;
};

namespace shell {

inline constexpr std::string_view kBadScript = "Enter a script of at most 1 MiB.";
inline constexpr std::string_view kBadExecutable = "Set the mongosh executable in Settings.";
inline constexpr std::string_view kUnavailable = "Shell state unavailable.";
inline constexpr std::string_view kCancelledBeforeStart =
    "Shell run was cancelled before starting.";
inline constexpr std::string_view kActiveRun = "Stop the active shell run first.";
inline constexpr std::string_view kNoLongerAvailable = "Shell run is no longer available.";
inline constexpr std::string_view kRunning = "Running mongosh\u2026";
inline constexpr std::string_view kTargetsFailed = "Could not discover shell targets.";
inline constexpr std::string_view kStoppedUnexpectedly =
    "The shell run stopped unexpectedly. Commands already sent to MongoDB may still have taken "
    "effect.";

inline constexpr std::size_t kMaxScriptBytes = 1'048'576;
inline constexpr std::size_t kMaxExecutableBytes = 4096;
// A tab id is a UUID the page draws (36 characters); a workspace read back
// from storage keeps the ids it was saved with. Anything longer is no tab's.
inline constexpr std::size_t kMaxTabIdBytes = 64;
inline constexpr std::string_view kBadTabId =
    "The shell run names a tab id longer than 64 bytes, which no tab has. Run the script from its "
    "shell tab.";
inline constexpr std::size_t kMaxStreamBytes = 1'048'576;
inline constexpr std::size_t kCancelledKept = 64;
inline constexpr std::string_view kHomePrefix = "velnor-shell-home-";

// The options of a saved connection string that a member's own string needs:
// the credential, its authentication source after the full parse (the
// string's authSource, a "mongodb+srv://" TXT record's, or the path's
// database) and TLS. Blocking: it may wait on DNS.
Result<ParsedOptions> parse_options(const std::string& uri, const dns::Resolver& resolver = {});

// The request argument: exactly its members ("member" and "tabId" may be
// missing or null), in the wording of json_strict.
Result<ShellRequest> read_request(const boost::json::value& value);

// The run's limits; tests shorten them.
struct Limits {
  std::chrono::steady_clock::duration run_time = std::chrono::seconds(300);
  std::chrono::steady_clock::duration tick = std::chrono::milliseconds(250);
  std::chrono::steady_clock::duration exit_wait = std::chrono::seconds(2);
  std::chrono::steady_clock::duration resolve = std::chrono::seconds(10);
  // Runs as a run begins: a test makes it throw to see the run end failed.
  std::function<void()> fault;
};

// One run, start to end; every way out removes the home and its bootstrap,
// releases the permit and leaves no process behind. `spawned` is called once
// the shell process runs.
boost::asio::awaitable<Result<ShellStatus>> execute(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, ShellRequest request,
    std::shared_ptr<job_model::StopSignal> stop, Limits limits = {},
    std::function<void()> spawned = {});

// Removes the private homes of runs that a crash left in `temp`: folders of
// this user named with the home prefix that no run holds locked. Links are
// neither followed nor removed.
void remove_stale_homes(const std::filesystem::path& temp);

}  // namespace shell

// The latest run as a page that did not start it needs it (a reloaded page
// adopts it): its status (with its tab) and where it works, the connection,
// database and member (none: automatic routing) its request named, and the
// script that ran, which the tab's own text may no longer be.
struct CurrentShellRun {
  ShellStatus status;
  std::string connection_id;
  std::string database;
  std::optional<std::string> member;
  std::string script;
  // A page read the run's end by its id (it followed the run to its end): a
  // page loaded later need not tell that end again where no tab shows it.
  bool end_read = false;
  // The status's members, then "connectionId", "database", "member",
  // "script", and "endRead" (true) when a page read the end.
  std::string to_json() const;
};

// The single MongoDB Shell run and the latest cancelled request ids.
class ShellJobs {
 public:
  ShellJobs();
  // Checks the request and records the run, then runs it as a task.
  Result<ShellStatus> start(std::shared_ptr<const ConnectionLifecycle> lifecycle,
                            ShellRequest request);
  // The run's status; an ended one counts as read by the page that asks.
  Result<ShellStatus> status(const std::string& request_id);
  // The latest run, running or ended, whichever page started it: a reloaded
  // page finds a run it can no longer name here, and where it works.
  Result<std::optional<CurrentShellRun>> current() const;
  Status cancel(const std::string& request_id);
  void set_limits(shell::Limits limits);

 private:
  // The registry lists the latest run only; beside it, under the same lock,
  // where that run works, its script and the latest cancelled request ids.
  struct Beside {
    std::deque<std::string> cancelled;
    std::string connection_id;
    std::string database;
    std::optional<std::string> member;
    std::string script;
    bool end_read = false;
  };
  using Runs = job_model::Registry<ShellStatus, Beside, &ShellStatus::request_id>;
  struct State {
    Runs runs{std::string(shell::kUnavailable)};
    // The limits below.
    std::mutex mutex;
    shell::Limits limits;
  };
  static boost::asio::awaitable<void> run(std::shared_ptr<State> state,
                                          std::shared_ptr<const ConnectionLifecycle> lifecycle,
                                          ShellRequest request,
                                          std::shared_ptr<job_model::StopSignal> stop,
                                          shell::Limits limits);
  std::shared_ptr<State> state_;
};

}  // namespace velnor
