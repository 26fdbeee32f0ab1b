// The registry of Database Tools jobs and the job itself: preparation
// against the live connection, one or several tool runs watched together with
// the stop signal and the connection, and the final status.
#include <fmt/format.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <mutex>

#include "db/backups.hpp"
#include "db/job_model.hpp"
#include "db/lifecycle.hpp"
#include "db/shell_text.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "platform/child_process.hpp"
#include "runtime.hpp"

namespace velnor {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace asio::experimental::awaitable_operators;
using backups::Direction;
using backups::Request;

namespace {

constexpr std::string_view kPreparing = "Preparing Database Tools…";
constexpr std::string_view kConfigTimedOut = "Connection configuration timed out.";
constexpr std::string_view kConfigFailed = "Could not configure Database Tools connection.";
constexpr std::string_view kDestinationChanged =
    "Destination database existence changed or is not visible. Choose the appropriate "
    "existing/new option.";
constexpr std::string_view kSourceMissing =
    "The source database or collection does not exist or is not visible. Nothing was exported.";
constexpr std::string_view kBeforeTool =
    "Job cancelled or connection changed before starting the tool.";
constexpr std::string_view kPrepareFailed = "Could not prepare backup files.";
constexpr std::string_view kLaunchFailed =
    "Could not launch Database Tools. Check the executable path and permissions in Settings. "
    "Tools 100.3+ are required. An empty export output may have been created.";
constexpr std::string_view kRunning = "Database Tools is running.";
constexpr std::string_view kStopped =
    "Tool stopped. Restore may be partially applied; exported files may be incomplete. No "
    "rollback or retry was performed.";
constexpr std::string_view kConnectionChanged =
    "Connection changed or disconnected; tool stopped. Restore may be partially applied to the "
    "original target; exports may be incomplete.";
constexpr std::string_view kToolError = "Database Tools reported an error.";
constexpr std::string_view kToolAdvice =
    " Check tool compatibility, authentication/permissions, source namespace, format and "
    "compression. Restore may be partially applied; exports may be incomplete. No retry was "
    "sent.";
constexpr std::string_view kOutcomeUnknown =
    "Could not determine the tool outcome. Restore may be partially applied; exports may be "
    "incomplete.";
constexpr std::string_view kCompleted = "Database Tools completed successfully.";
constexpr std::string_view kStoppedUnexpectedly =
    "The Database Tools job stopped unexpectedly. Restore may be partially applied; exports may "
    "be incomplete.";
constexpr std::string_view kNoRecheck =
    " Could not recheck the collection list; collections created during the export may also be "
    "included.";
constexpr std::string_view kNoRestoreRecheck =
    " Could not recheck the destination; the backup may have held nothing to restore.";

// The longest wait for reading the connection string.
constexpr auto kParseLimit = std::chrono::seconds(10);
// Used twice: as the period of the connection check while a tool runs, and as the limit on waiting
// for late messages from a failed tool.
constexpr auto kTick = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

}  // namespace

// ------------------------------------------------------------------ registry

struct BackupJobs::State {
  std::shared_ptr<JobClaims> claims;
  job_model::Registry<BackupStatus> jobs{std::string(backups::kUnavailable)};
  // The settings below.
  std::mutex mutex;
  // `start` copies the hook and the limit under the mutex, so a later change reaches new jobs and
  // not one already started.
  std::function<void()> job_hook;
  std::size_t limit = backups::kCommandLineLimit;
};

BackupJobs::BackupJobs(std::shared_ptr<JobClaims> claims) : state_(std::make_shared<State>()) {
  state_->claims = std::move(claims);
}

const std::shared_ptr<JobClaims>& BackupJobs::claims() const { return state_->claims; }

void BackupJobs::set_command_line_limit(std::size_t limit) const {
  std::lock_guard lock(state_->mutex);
  state_->limit = limit;
}

void BackupJobs::set_lock_hook(std::function<void()> hook) const {
  state_->jobs.set_lock_hook(std::move(hook));
}

void BackupJobs::set_job_hook(std::function<void()> hook) const {
  std::lock_guard lock(state_->mutex);
  state_->job_hook = std::move(hook);
}

Result<std::vector<BackupStatus>> BackupJobs::status() const { return state_->jobs.list(); }

// Success means that the job was found, not that its tool has ended: nothing here waits, and
// `run_job` writes the final status later.
Status BackupJobs::cancel(std::string_view job_id) const {
  auto found = state_->jobs.cancel(job_id);
  if (!found) return found.take_error();
  if (!*found) return fail(std::string(backups::kNotFound));
  return {};
}

Status BackupJobs::forget(std::string_view job_id) const { return state_->jobs.forget(job_id); }

// Also used while the job is still going: `run_tools` publishes "running" through it for each run,
// with no exit code.
void BackupJobs::finish(std::string_view job_id, std::string_view word, std::string message,
                        std::optional<int> exit_code) const {
  state_->jobs.change(job_id, [&](BackupStatus& status) {
    status.status = std::string(word);
    status.message = std::move(message);
    status.exit_code = exit_code;
  });
}

// ------------------------------------------------------------------ the job

namespace {

// How a job ended, copied by `run_job` into its status. The exit code stays empty unless a tool's
// own exit decided the outcome.
struct Outcome {
  std::string word;
  std::string message;
  std::optional<int> exit_code;
};

Outcome failed(std::string_view message) { return Outcome{"failed", std::string(message), {}}; }

// What the job owns for its whole life.
struct JobInputs {
  std::shared_ptr<ConnectionLifecycle> lifecycle;
  Request request;
  // Held while the tools work and released by `run_job` just before the final status is published.
  std::optional<Held> held;
  std::shared_ptr<job_model::StopSignal> stop;
  // Empty for an export. An import keeps it until after the last invalidation of the query
  // sessions.
  std::optional<ExternalPermit> permit;
  BackupJobs jobs;
  std::string job_id;
  std::size_t limit;
  std::function<void()> hook;
};

struct Prepared {
  // Comes with the credentials. Later checks compare the connection against it, so a job does not
  // go on against a connection that has changed since.
  lifecycle::Token token;
  // What a tool's messages must not show: the connection strings and the
  // credentials in them.
  std::optional<shell::Secrets> secrets;
  // Each run inherits this file's descriptor, so it must stay alive until the last tool has ended.
  std::optional<backups::ConfigFile> config;
  // One argument list per tool run, without the executable, which `run_tools` puts in front.
  std::vector<std::vector<std::string>> runs;
  // Selected collections: the list read before the run.
  std::optional<std::vector<std::string>> earlier;
  // True when selected collections are exported by a single run. Such a run works by leaving out
  // the other known names, so a collection created later can slip in.
  bool excluding = false;
};

bool listed(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// False means either a stop or a changed connection, which is why the callers' message names both.
// The stop is tested first because it needs no waiting.
asio::awaitable<bool> checkpoint(const JobInputs& in, const lifecycle::Token& token) {
  if (in.stop->requested()) co_return false;
  co_return co_await in.lifecycle->backup_target_current(in.request.id, token);
}

// The string is taken by value and moved into the task, so the parse does not refer to the
// caller's credentials if the deadline ends the wait first.
asio::awaitable<Result<std::optional<std::string>>> parse_source(std::string uri) {
  auto parse = [uri = std::move(uri)] { return connections::credential_source(uri); };
  co_return co_await runtime::on_blocking(std::move(parse));
}

// Everything that can be refused without touching the disk is checked first; then the files are
// made, and the final arguments are built from the real configuration path. An early return
// destroys `out`, and the configuration file object with it.
asio::awaitable<Result<Prepared>> prepare(JobInputs& in) {
  const Request& r = in.request;
  Prepared out;
  auto credentials = co_await in.lifecycle->backup_credentials(r.id);
  if (!credentials) co_return credentials.take_error();
  out.token = credentials->token;

  auto parsing = parse_source(credentials->uri);
  auto parsed = co_await runtime::race_deadline(std::move(parsing), kParseLimit);
  // Two layers of failure: an empty outer value means that the deadline passed, an inner error
  // that the string could not be read. The inner error's own text is replaced by a fixed one.
  if (!parsed) co_return fail(std::string(kConfigTimedOut));
  if (!*parsed) co_return fail(std::string(kConfigFailed));
  auto uri = backups::tool_uri(credentials->uri, **parsed);
  if (!uri) co_return uri.take_error();
  // Both the saved and the rewritten string are recorded, so that neither shows in a tool's
  // messages. This has to come before `uri` is moved into the file step below.
  out.secrets.emplace(shell::Secrets::of_saved(credentials->uri, *uri));

  if (r.direction == Direction::Import) {
    auto databases = co_await in.lifecycle->list_databases(r.id);
    if (!databases) co_return databases.take_error();
    const bool exists = listed(*databases, *r.destination_database);
    // Both mismatches are refused. With a new destination that is already listed, `exists` is true
    // and the comparison with Existing is false, so the job ends here; an existing destination
    // that is missing ends the same way.
    if (exists != (r.destination == backups::Destination::Existing)) {
      co_return fail(std::string(kDestinationChanged));
    }
  } else if (r.collections.empty()) {
    // The tools dump nothing, successfully, for a namespace that is not
    // there: say so before any file is made.
    auto databases = co_await in.lifecycle->list_databases(r.id);
    if (!databases) co_return databases.take_error();
    if (!listed(*databases, r.database)) co_return fail(std::string(kSourceMissing));
    if (r.collection) {
      auto names = co_await in.lifecycle->list_collections(r.id, r.database);
      if (!names) co_return names.take_error();
      if (!listed(*names, *r.collection)) co_return fail(std::string(kSourceMissing));
    }
  }

  std::vector<std::string> exclusions;
  if (!r.collections.empty()) {
    auto names = co_await in.lifecycle->list_collections(r.id, r.database);
    if (!names) co_return names.take_error();
    // The names on the server that were not selected must be left out by name when one run covers
    // the whole selection. The list is moved into `earlier` only after this call has read it.
    auto excluded = backups::excluded_collections(*names, r.collections);
    if (!excluded) co_return excluded.take_error();
    exclusions = std::move(*excluded);
    out.earlier = std::move(*names);
  }
  // A trial build whose result is dropped: it brings out errors in the arguments before any file
  // is made. The real path can make the command line longer, so the second build below is checked
  // again.
  auto dry = backups::tool_runs(r, "", exclusions, in.limit);
  if (!dry) co_return dry.take_error();

  // Checked on both sides of the file step, since a stop or a reconnect can arrive while the files
  // are being made.
  if (!co_await checkpoint(in, out.token)) co_return fail(std::string(kBeforeTool));
  auto make = [request = r, uri = std::move(*uri)] { return backups::prepare_files(request, uri); };
  auto made = co_await runtime::try_on(runtime::blocking_pool(), std::move(make));
  // The outer failure is that of the task itself and gets a fixed text; the inner one is the error
  // of `prepare_files` and keeps its own message.
  if (!made) co_return fail(std::string(kPrepareFailed));
  if (!*made) co_return made->take_error();
  out.config.emplace(std::move(**made));
  if (!co_await checkpoint(in, out.token)) co_return fail(std::string(kBeforeTool));

  auto runs = backups::tool_runs(r, out.config->path(), exclusions, in.limit);
  if (!runs) co_return runs.take_error();
  out.runs = std::move(*runs);
  out.excluding = !r.collections.empty() && out.runs.size() == 1;
  co_return out;
}

// Reads what the tool wrote since the last read into `said`, which keeps
// only its end; at the end of the pipe (or when it cannot be read), `done`
// is set and the read never completes again.
asio::awaitable<void> read_messages(asio::posix::stream_descriptor& messages,
                                    std::array<char, 4096>& chunk, backups::ToolOutput& said,
                                    bool& done) {
  // At the end of the pipe a further read would complete at once, win every race in `run_tools`
  // and keep its loop spinning. A timer that does not expire leaves the race to the other events.
  if (done) {
    asio::steady_timer never(co_await asio::this_coro::executor,
                             asio::steady_timer::time_point::max());
    co_await never.async_wait(asio::use_awaitable);
    co_return;
  }
  auto [ec, read] =
      co_await messages.async_read_some(asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
  // Cancelled because another event came first: nothing was read.
  if (ec == asio::error::operation_aborted) co_return;
  // Bytes that arrive together with an error are kept before the error ends the reading.
  said.append(std::string_view(chunk.data(), read));
  if (ec) done = true;
}

// Kills the child and waits until it has been reaped.
asio::awaitable<void> kill_and_reap(std::shared_ptr<platform::ChildProcess> child) {
  // The wait blocks, so it runs on the blocking pool, and the captured pointer keeps the child
  // alive until it returns. A failure to reap is ignored because the caller has already settled
  // the outcome.
  child->kill();
  auto reap = [child] { return child->wait(); };
  (void)co_await runtime::try_on(runtime::blocking_pool(), std::move(reap));
}

// Runs every tool run in turn; the outcome of the runs phase.
asio::awaitable<Outcome> run_tools(JobInputs& in, const Prepared& prepared) {
  const Request& r = in.request;
  const bool import = r.direction == Direction::Import;
  const std::size_t n = prepared.runs.size();
  auto executor = co_await asio::this_coro::executor;
  // An import changes data beneath open query sessions. They are invalidated before the first run,
  // on each tick while a tool works, and once more by `run_job` at the end.
  if (import) in.lifecycle->query_sessions()->invalidate(r.id);
  for (std::size_t i = 0; i < n; ++i) {
    // A stop that arrived while the previous run was ending starts nothing more.
    if (in.stop->requested()) co_return Outcome{"cancelled", std::string(kStopped), {}};
    std::vector<std::string> argv{r.executable};
    argv.insert(argv.end(), prepared.runs[i].begin(), prepared.runs[i].end());
    platform::SpawnOptions spawn;
    spawn.argv = std::move(argv);
    spawn.errors_pipe = true;
    spawn.inherit = prepared.config->descriptor();
    auto started = platform::ChildProcess::start(std::move(spawn));
    if (!started) co_return failed(kLaunchFailed);
    std::shared_ptr<platform::ChildProcess> child = std::move(*started);
    // The tool's messages are read as they come, so that it never waits on
    // a full pipe; only their end is kept.
    asio::posix::stream_descriptor messages(executor, child->take_errors());
    // A new collector for each run, so a failure quotes only the tool that failed.
    backups::ToolOutput said(*prepared.secrets);
    std::array<char, 4096> chunk;
    bool said_all = false;
    std::string running(kRunning);
    // With three runs, the first (`i` = 0) reads "Exporting collection 1 of 3."; a single run gets
    // no count.
    if (n >= 2) running += fmt::format(" Exporting collection {} of {}.", i + 1, n);
    running += " Elapsed time is shown; document totals are not available.";
    in.jobs.finish(in.job_id, "running", std::move(running), std::nullopt);

    const int exit_fd = child->exit_descriptor();
    // Without a descriptor to watch, the end of the tool could not be raced against a stop or a
    // lost connection, so the tool is not left running.
    if (exit_fd < 0) {
      co_await kill_and_reap(child);
      co_return failed(kOutcomeUnknown);
    }
    asio::posix::stream_descriptor ended(executor, exit_fd);
    asio::steady_timer tick(executor);
    // The first tick is due at once, so the connection is checked as soon as the tool has started
    // and then every second.
    auto next = Clock::now();
    for (;;) {
      // The timer is set again on each pass because the race cancels it. The due time moves only
      // when a tick is handled, so a tool that writes a lot cannot put off the connection check.
      tick.expires_at(next);
      auto exited = ended.async_wait(asio::posix::stream_descriptor::wait_read,
                                     asio::as_tuple(asio::use_awaitable));
      auto stopped = in.stop->wait();
      auto ticked = tick.async_wait(asio::as_tuple(asio::use_awaitable));
      auto read = read_messages(messages, chunk, said, said_all);
      // The first to finish wins and the others are cancelled, then started afresh on the next
      // pass. The index follows the order written here: 0 exit, 1 stop, 2 tick, 3 messages.
      auto event = co_await (std::move(exited) || std::move(stopped) || std::move(ticked) ||
                             std::move(read));
      if (event.index() == 3) continue;
      if (event.index() == 1) {
        co_await kill_and_reap(child);
        co_return Outcome{"cancelled", std::string(kStopped), {}};
      }
      if (event.index() == 2) {
        // Counted from the planned time, not from now, so slow checks do not stretch the period;
        // ticks that were missed fire at once until the plan is caught up.
        next += kTick;
        // What this throws unwinds the frame: `child` is killed and reaped.
        if (in.hook) in.hook();
        if (import) in.lifecycle->query_sessions()->invalidate(r.id);
        if (!co_await in.lifecycle->backup_target_current(r.id, prepared.token)) {
          co_await kill_and_reap(child);
          co_return Outcome{"cancelled", std::string(kConnectionChanged), {}};
        }
        continue;
      }
      // An error from the wait itself says nothing about how the tool ended.
      if (std::get<0>(std::get<0>(event))) co_return failed(kOutcomeUnknown);
      break;
    }
    // The descriptor only tells that the tool has ended; the exit code comes from this wait.
    auto reap = [child] { return child->wait(); };
    auto reaped = co_await runtime::try_on(runtime::blocking_pool(), std::move(reap));
    if (!reaped || !*reaped) co_return failed(kOutcomeUnknown);
    const auto code = (*reaped)->code;
    // Stopped by the program itself (it is ending): a stop like the user's,
    // not a failure of the tool, and no later run starts.
    const bool stopped = (*reaped)->stopped_by_program;
    // Exit code 0 counts even if the program was stopping, provided this was the last run. With
    // two runs, a stopped first run with code 0 falls through to "cancelled", because the second
    // collection is still missing.
    if (code && *code == 0 && !(stopped && i + 1 < n)) continue;
    if (stopped) co_return Outcome{"cancelled", std::string(kStopped), {}};
    // The tool and what it left in its group are gone: what it wrote is
    // there to be read, up to the end of the pipe (a descendant that left
    // the group may hold it open: a second's wait at most).
    while (!said_all) {
      asio::steady_timer limit(executor, kTick);
      auto read = read_messages(messages, chunk, said, said_all);
      auto late = co_await (std::move(read) || limit.async_wait(asio::use_awaitable));
      if (late.index() == 1) break;
    }
    std::string message(kToolError);
    if (n >= 2) {
      // Pairs run `i` with selected collection `i`, so several runs must come in the order of the
      // selection.
      message +=
          fmt::format(" Collection {} of {} ({}) failed; later collections were not exported.",
                      i + 1, n, r.collections[i]);
    }
    if (std::string told = said.messages(); !told.empty()) {
      message += " The tool said: " + told;
      // Closes the quoted text, so that the advice added next starts a new sentence.
      if (message.back() != '.') message += '.';
    }
    message += kToolAdvice;
    co_return Outcome{"failed", std::move(message), code};
  }

  Outcome done{"completed", std::string(kCompleted), 0};
  // Names that are there now but were not before the run could not have been excluded. With a, b
  // before and a, b, c, system.views now, the note lists only c.
  if (prepared.excluding && prepared.earlier) {
    auto names = co_await in.lifecycle->list_collections(r.id, r.database);
    if (!names) {
      // The export itself has succeeded by now, so a failed recheck adds a note and leaves the job
      // completed.
      done.message += kNoRecheck;
    } else {
      std::string created;
      for (const auto& name : *names) {
        if (listed(*prepared.earlier, name) || name.starts_with("system.")) continue;
        if (!created.empty()) created += ", ";
        created += name;
      }
      if (!created.empty()) {
        done.message += fmt::format(
            " Collections created during the export may also be included: {}.", created);
      }
    }
  }
  if (n >= 2) {
    done.message += fmt::format(" Exported {} collections separately into the dump folder.", n);
  }
  // Only a named collection or a new database can be missing afterwards. An existing database was
  // already listed during preparation, so finding it again would prove nothing.
  const bool recheck =
      import && (r.destination_collection || r.destination == backups::Destination::New);
  if (recheck) {
    // The tools restore nothing, successfully, when nothing in the backup
    // matches: a destination that should now exist and does not says so.
    const std::string& target = *r.destination_database;
    Result<std::vector<std::string>> names = std::vector<std::string>();
    if (r.destination_collection) {
      names = co_await in.lifecycle->list_collections(r.id, target);
    } else {
      names = co_await in.lifecycle->list_databases(r.id);
    }
    if (!names) {
      done.message += kNoRestoreRecheck;
    } else if (!listed(*names, r.destination_collection ? *r.destination_collection : target)) {
      // The job fails although every tool exited with 0, and it carries no exit code. For database
      // "shop" without a collection the text names "shop.*".
      co_return failed(fmt::format(
          "The backup held nothing to restore for {}. Check the names stored inside the backup.",
          r.database + "." + r.collection.value_or("*")));
    }
  }
  co_return done;
}

// The shared inputs live in this frame, so references taken by the steps stay valid until the job
// has ended. Every outcome, thrown or returned, goes through the one closing sequence below.
asio::awaitable<void> run_job(std::shared_ptr<JobInputs> in) {
  const bool import = in->request.direction == Direction::Import;
  // Declared outside the `try`, since the closing steps must still reach the configuration after
  // `run_tools` has thrown.
  std::optional<Result<Prepared>> prepared;
  Outcome outcome;
  // Whatever a step throws, the job ends failed, never stays running; a
  // child it started goes with the step's frame.
  try {
    if (in->hook) in->hook();
    prepared.emplace(co_await prepare(*in));
    if (!*prepared) {
      outcome = failed((*prepared).error());
    } else {
      outcome = co_await run_tools(*in, **prepared);
    }
  } catch (...) {
    outcome = failed(kStoppedUnexpectedly);
  }
  // True once preparation succeeded, even if a tool run threw later, so the sessions are then
  // invalidated as well.
  const bool ran = prepared && *prepared;
  // A status reader never sees a finished job whose claim is still held, or
  // whose private configuration (the password) is still held.
  in->held.reset();
  if (ran) (*prepared)->config.reset();
  in->jobs.finish(in->job_id, outcome.word, std::move(outcome.message), outcome.exit_code);
  if (import && ran) in->lifecycle->query_sessions()->invalidate(in->request.id);
  // Released last, so the permit also covers the final invalidation.
  in->permit.reset();
}

}  // namespace

// The permit and the claim are taken before the job is recorded, so a refused job never shows in
// the list. Both are locals until they move into the inputs, so an early return drops them.
asio::awaitable<Result<BackupStatus>> BackupJobs::start(
    std::shared_ptr<ConnectionLifecycle> lifecycle, Request request) const {
  if (Status valid = backups::validate(request); !valid) co_return valid.take_error();
  std::optional<ExternalPermit> permit;
  // Only an import writes to the database, so an export asks for no permit.
  if (request.direction == Direction::Import) {
    // The policy may wait on the store's lock: off the runtime's threads.
    auto take_permit = [policy = lifecycle->write_policy(), id = request.id] {
      return policy.external(id);
    };
    auto external = co_await runtime::on_blocking(std::move(take_permit));
    if (!external) co_return fail(write_policy::reason(external.error()));
    permit.emplace(std::move(*external));
  }
  std::string job_id = ids::new_uuid_v4();
  auto stop = std::make_shared<job_model::StopSignal>();
  auto resolve = [request] { return backups::claim_path(request); };
  const std::string path = co_await runtime::on_blocking(std::move(resolve));
  auto held = state_->claims->acquire(job_id, backups::claim(request, path));
  if (!held) co_return held.take_error();

  BackupStatus first;
  first.job_id = job_id;
  first.connection_id = request.id;
  first.direction = request.direction;
  first.source_namespace = backups::source_namespace(request);
  first.destination_namespace = backups::destination_namespace(request);
  first.path = request.path;
  first.status = "starting";
  first.message = std::string(kPreparing);
  using Jobs = job_model::Registry<BackupStatus>;
  // Trimming and adding happen under one lock, so the list is not seen between the two steps.
  auto added = state_->jobs.locked([&](std::vector<Jobs::Entry>& jobs) {
    Jobs::trim(jobs);
    state_->jobs.add(jobs, first, stop);
  });
  if (!added) co_return added.take_error();
  // Looked up before the job is spawned, when the job has not yet written any progress.
  auto record = state_->jobs.find(job_id);
  if (!record) co_return record.take_error();
  if (!*record) co_return fail(std::string(backups::kJobUnavailable));
  std::size_t limit = 0;
  std::function<void()> hook;
  {
    std::lock_guard lock(state_->mutex);
    limit = state_->limit;
    hook = state_->job_hook;
  }

  // The copy of `*this` shares the same state, so the job can go on reporting after the caller's
  // BackupJobs object is gone.
  auto inputs = std::make_shared<JobInputs>(
      JobInputs{std::move(lifecycle), std::move(request), std::move(*held), std::move(stop),
                std::move(permit), *this, job_id, limit, std::move(hook)});
  auto job = run_job(std::move(inputs));
  // The strand keeps the raced coroutines of a job from running at the same time, so they share
  // the buffer and flags without a lock. Nobody awaits the job; its result is seen through the
  // registry.
  asio::co_spawn(runtime::new_strand(), std::move(job), asio::detached);
  co_return std::move(**record);
}

}  // namespace velnor
