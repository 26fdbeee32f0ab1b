/*
 * Turns a JSON transfer request into a background import or export and keeps a status record that
 * callers can poll, cancel or forget. A request passes through strict reading, then through start,
 * which gets the permit and client, runs prepare on the blocking pool, claims the resources, lists
 * the job and spawns run_job. The worker runs on its own pool and reaches its record only through
 * Context, by job id. The registry has its own lock, while the state's mutex guards settings and
 * the finish wake-up. At the end the claim is released before the final status is written.
 */
#include "db/transfers.hpp"

#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>

#include "db/aggregation.hpp"
#include "db/documents.hpp"
#include "db/namespaces.hpp"
#include "db/query_batches.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::transfers {

namespace asio = boost::asio;
namespace json = boost::json;
using import_constructors::LegacyRepresentation;
using json_strict::missing_field;
using json_strict::type_mismatch;
using json_strict::unknown_variant;
using transfer_format::Format;

// ---- the request ----

namespace {

// An enumeration word: a plain string, or an object holding the word as its
// one key with no content.
Result<std::string> variant_word(const json::value& value, std::string_view type_name) {
  if (value.is_string()) return std::string(value.get_string());
  // Reads {"csv": null} as "csv". An object such as {"csv": {}}, or one with two keys, falls
  // through to the type mismatch below.
  if (const auto* object = value.if_object(); object != nullptr && object->size() == 1) {
    const auto& only = *object->begin();
    if (only.value().is_null()) return std::string(only.key());
  }
  return fail(type_mismatch(value, std::string("enum ") + std::string(type_name)));
}

template <typename E, std::size_t N>
Result<E> read_variant(const json::value& value, std::string_view type_name,
                       const std::pair<std::string_view, E> (&words)[N],
                       std::initializer_list<std::string_view> known) {
  // The table decides what is accepted and `known` only fills the refusal's text, so a new word
  // has to be added to both. Matching is exact: "JSON" is refused where "json" is read.
  auto word = variant_word(value, type_name);
  if (!word) return word.take_error();
  for (const auto& [text, e] : words)
    if (*word == text) return e;
  return fail(unknown_variant(*word, known));
}

constexpr std::pair<std::string_view, Direction> kDirections[] = {{"import", Direction::Import},
                                                                  {"export", Direction::Export}};
// Used in both directions: read_variant looks up the word and format_word looks up the format. A
// format without a row could not be requested and would be reported as "json".
constexpr std::pair<std::string_view, Format> kFormats[] = {{"json", Format::Json},
                                                            {"jsonLines", Format::JsonLines},
                                                            {"csv", Format::Csv},
                                                            {"xlsx", Format::Xlsx}};
constexpr std::pair<std::string_view, LegacyRepresentation> kRepresentations[] = {
    {"csharp", LegacyRepresentation::CSharp},
    {"java", LegacyRepresentation::Java},
    {"python", LegacyRepresentation::Python}};

}  // namespace

Result<Format> read_format(const json::value& value) {
  return read_variant(value, "Format", kFormats, {"json", "jsonLines", "csv", "xlsx"});
}

namespace {

Result<AggregationExport> read_aggregation(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail(type_mismatch(value, "struct AggregationExport"));
  AggregationExport out;
  // Separates a missing pipeline from one given as an empty string; only the missing one is
  // refused here.
  bool pipeline = false;
  for (const auto& member : *object) {
    if (member.key() == "pipeline") {
      auto text = json_strict::read_text(member.value());
      if (!text) return text.take_error();
      out.pipeline = std::move(*text);
      pipeline = true;
    } else if (member.key() == "through") {
      const json::value& through = member.value();
      // A null counts as not given, so `through` stays unset and the loop goes on to the next
      // member.
      if (through.is_null()) continue;
      // The JSON parser stores an ordinary whole number such as 3 as a signed integer and uses the
      // unsigned kind only above the signed range, so both kinds must be accepted. Values such as
      // -1 and 2.0 end in the type mismatch.
      if (through.is_uint64()) {
        out.through = through.get_uint64();
      } else if (through.is_int64() && through.get_int64() >= 0) {
        out.through = static_cast<std::uint64_t>(through.get_int64());
      } else {
        return fail(type_mismatch(through, "u64"));
      }
    } else {
      return fail(json_strict::unknown_field(member.key(), {"pipeline", "through"}));
    }
  }
  if (!pipeline) return fail(missing_field("pipeline"));
  return out;
}

}  // namespace

std::string_view direction_word(Direction direction) {
  return direction == Direction::Import ? "import" : "export";
}

std::string_view format_word(Format format) {
  for (const auto& [text, f] : kFormats)
    if (f == format) return text;
  // Reached only for a value that has no row in kFormats.
  return "json";
}

Result<TransferRequest> read_request(const json::value& value) {
  const auto* object = value.if_object();
  if (object == nullptr) return fail(type_mismatch(value, "struct TransferRequest"));
  static constexpr std::string_view kKeys[] = {
      "jobId",      "id",         "database",
      "collection", "direction",  "format",
      "path",       "typedCsv",   "legacyUuidRepresentation",
      "columns",    "filter",     "sort",
      "projection", "aggregation"};
  // Unknown keys are refused before any value is read. An object holding just {"foo": 1} is
  // therefore refused for "foo", not for the missing "jobId".
  for (const auto& member : *object) {
    bool known = false;
    for (auto key : kKeys) known = known || member.key() == key;
    if (!known) {
      return fail(json_strict::unknown_field(
          member.key(),
          {"jobId", "id", "database", "collection", "direction", "format", "path", "typedCsv",
           "legacyUuidRepresentation", "columns", "filter", "sort", "projection", "aggregation"}));
    }
  }
  TransferRequest out;
  // Pairs each plain text key with the field it fills. The pointers lead into `out`, so they are
  // good only while this function runs.
  const std::pair<const char*, std::string*> texts[] = {
      {"jobId", &out.job_id},      {"id", &out.id},
      {"database", &out.database}, {"collection", &out.collection},
      {"path", &out.path},         {"filter", &out.filter},
      {"sort", &out.sort},         {"projection", &out.projection}};
  auto member = [&](const char* key) -> Result<const json::value*> {
    const json::value* found = object->if_contains(key);
    if (found == nullptr) return fail(missing_field(key));
    return found;
  };
  // Keys are read in the table's order, so the first refusal is stable.
  for (std::string_view name : kKeys) {
    const std::string key_text(name);
    const char* key = key_text.c_str();
    if (name == "legacyUuidRepresentation") {
      const json::value* found = object->if_contains(key);
      // When absent, the field keeps its C# default. An explicit null is not the same as absent
      // here: read_variant refuses it as a type mismatch.
      if (found == nullptr) continue;
      auto read = read_variant(*found, "LegacyRepresentation", kRepresentations,
                               {"csharp", "java", "python"});
      if (!read) return read.take_error();
      out.legacy_uuid = *read;
      continue;
    }
    if (name == "aggregation") {
      const json::value* found = object->if_contains(key);
      // Unlike the UUID representation, an aggregation may be null as well as absent, and both
      // mean a plain transfer.
      if (found == nullptr || found->is_null()) continue;
      auto read = read_aggregation(*found);
      if (!read) return read.take_error();
      out.aggregation = std::move(*read);
      continue;
    }
    // From here on every key is required, including "columns", "filter" and "sort" for an import
    // that has no use for them.
    auto found = member(key);
    if (!found) return found.take_error();
    const json::value& v = **found;
    if (name == "direction") {
      auto read = read_variant(v, "Direction", kDirections, {"import", "export"});
      if (!read) return read.take_error();
      out.direction = *read;
    } else if (name == "format") {
      auto read = read_variant(v, "Format", kFormats, {"json", "jsonLines", "csv", "xlsx"});
      if (!read) return read.take_error();
      out.format = *read;
    } else if (name == "typedCsv") {
      if (!v.is_bool()) return fail(type_mismatch(v, "a boolean"));
      out.typed_csv = v.get_bool();
    } else if (name == "columns") {
      auto read = json_strict::read_text_list(v);
      if (!read) return read.take_error();
      out.columns = std::move(*read);
    } else {
      // The remaining keys are the plain texts. A key added to kKeys without a branch above or a
      // row in `texts` would be required, yet its value would be dropped without an error.
      for (const auto& [k, slot] : texts) {
        if (name != k) continue;
        auto read = json_strict::read_text(v);
        if (!read) return read.take_error();
        *slot = std::move(*read);
      }
    }
  }
  return out;
}

// ---- preparation ----

namespace {

std::optional<std::string> canonical(const std::string& path) {
  char resolved[PATH_MAX];
  // realpath follows every link and needs the whole path to exist, so nullopt covers a missing
  // entry as well as one that cannot be reached. That is why output_path resolves only the parent.
  if (::realpath(path.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

Result<std::string> input_path(const std::string& path) {
  auto resolved = canonical(path);
  if (!resolved) return fail(std::string(kInputMissing));
  struct stat info {};
  // The path is already resolved, so this judges the link's target. Directories, pipes and devices
  // are refused, and so is an entry that vanished since it was resolved.
  if (::stat(resolved->c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return fail(std::string(kNotRegularInput));
  return *resolved;
}

// The path's parent and last name as a path parser splits them: repeated
// separators count as one, a "." component is dropped, ".." stays.
Result<std::string> output_path(const std::string& path) {
  std::vector<std::string_view> parts;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    // Traced for "/data//out/./a.json": the empty piece and the "." are skipped, which leaves
    // "data", "out" and "a.json". A trailing slash adds nothing either, so "/data/a.json/" also
    // names "a.json".
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // A path such as "/" or "/." leaves no parts, and parts.back() below needs at least one.
  if (parts.empty()) return fail(std::string(kNoParent));
  std::string parent = "/";
  // Joins all parts but the last. "/data/out/a.json" gives "/data/out", while "/a.json" skips the
  // loop and keeps "/" as its parent.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) parent.push_back('/');
    parent.append(parts[i]);
  }
  auto resolved = canonical(parent);
  struct stat info {};
  if (!resolved || ::stat(resolved->c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    return fail(std::string(kNoParent));
  const std::string_view name = parts.back();
  // Tested after the parent, so a path with both problems is refused for its directory first.
  if (name == "..") return fail(std::string(kNoFileName));
  std::string target = *resolved;
  // Only the root already ends in a slash. "/" and "a.json" give "/a.json", while "/srv" needs the
  // separator added.
  if (target.back() != '/') target.push_back('/');
  target.append(name);
  struct stat existing {};
  // Anything there counts, a dangling link too; an entry that cannot be
  // looked up counts as absent (the publish step never replaces anyway).
  if (::lstat(target.c_str(), &existing) == 0) return fail(std::string(kOutputExists));
  return target;
}

Result<native::Document> option_document(std::string_view text, bool projection) {
  auto value = query_sessions::options(text, projection);
  if (!value) return value.take_error();
  return native::to_document(*value);
}

}  // namespace

// The first failing check decides the error, and the cheap checks on the request alone come before
// those that touch the file system. A refusal leaves nothing to undo, since nothing is created or
// opened here.
Result<Prepared> prepare(const TransferRequest& request) {
  if (!ids::is_uuid_text(request.job_id)) return fail(std::string(kInvalidJobId));
  if (auto valid = documents::validate_request(request.database, request.collection, 1); !valid)
    return valid.take_error();
  const bool importing = request.direction == Direction::Import;
  Prepared out;
  if (!request.aggregation) {
    if (importing) {
      // Database names are compared without regard to ASCII case, so "Admin" is refused like
      // "admin". The collection test matches at position 0 only: "system.users" is internal,
      // "mysystem.users" is not.
      const bool internal = namespaces::equals_ascii_folded(request.database, "admin") ||
                            namespaces::equals_ascii_folded(request.database, "local") ||
                            namespaces::equals_ascii_folded(request.database, "config") ||
                            request.collection.rfind("system.", 0) == 0;
      if (internal) return fail(std::string(kInternalNamespace));
      if (request.format == Format::Xlsx) return fail(std::string(kExcelImport));
    }
  } else {
    // An aggregation with an import is refused whatever its namespace or format, which is why
    // those checks sit only in the branch above.
    if (importing) return fail(std::string(kAggregationImport));
    auto stages =
        aggregation::export_pipeline(request.aggregation->pipeline, request.aggregation->through);
    if (!stages) return stages.take_error();
    out.pipeline = std::move(*stages);
  }
  // An import takes its columns from the file's header line, which the reader
  // checks; the request of a CSV import carries no columns of its own.
  if (!importing && (request.format == Format::Csv || request.format == Format::Xlsx)) {
    if (auto columns = transfer_format::validate_columns(request.columns); !columns)
      return columns.take_error();
  }
  // A NUL would cut the path short in every file call, which would then act
  // on another file than the one named.
  if (request.path.size() > kMaxPathBytes || request.path.empty() || request.path[0] != '/' ||
      request.path.find('\0') != std::string::npos) {
    return fail(std::string(kAbsolutePath));
  }
  // The direction decides what must exist: an import needs the file itself, an export needs its
  // directory and no entry under the requested name.
  auto path = importing ? input_path(request.path) : output_path(request.path);
  if (!path) return path.take_error();
  out.path = std::move(*path);
  // Filter, sort and projection are parsed for every request, so a malformed one refuses an import
  // or an aggregation export too.
  auto filter = documents::parse_filter(request.filter);
  if (!filter) return filter.take_error();
  out.filter = std::move(*filter);
  auto sort = option_document(request.sort, false);
  if (!sort) return sort.take_error();
  out.sort = std::move(*sort);
  auto projection = option_document(request.projection, true);
  if (!projection) return projection.take_error();
  out.projection = std::move(*projection);
  return out;
}

// ---- status records ----

namespace {

json::object status_object(const TransferStatus& s) {
  json::object o;
  o["jobId"] = s.job_id;
  o["connectionId"] = s.connection_id;
  o["database"] = s.database;
  o["collection"] = s.collection;
  o["direction"] = direction_word(s.direction);
  o["format"] = format_word(s.format);
  o["path"] = s.path;
  o["status"] = s.status;
  o["message"] = s.message;
  o["elapsedSeconds"] = s.elapsed_seconds;
  o["documents"] = s.documents;
  o["targetChanged"] = s.target_changed;
  // The outcome's own JSON text is parsed back so that it nests as a value instead of appearing as
  // a quoted string. Without an outcome the key is left out, not set to null.
  if (s.outcome) o["outcome"] = json::parse(s.outcome->to_json());
  return o;
}

}  // namespace

std::string TransferStatus::to_json() const { return json::serialize(status_object(*this)); }

std::string to_json(const std::vector<TransferStatus>& statuses) {
  json::array list;
  for (const auto& s : statuses) list.push_back(status_object(s));
  return json::serialize(list);
}

// ---- the registry ----

struct TransferJobs::State {
  // Locks itself, apart from `mutex` below. wait_finished enters the registry while holding
  // `mutex`, so code that runs under the registry's lock must not take `mutex`, or the two could
  // deadlock.
  job_model::Registry<TransferStatus> jobs{std::string(kUnavailable)};
  // The settings below and the wake-up of wait_finished.
  mutable std::mutex mutex;
  Limits limits;
  Worker worker;
  std::function<void()> worker_gate;
  std::condition_variable finished;
};

TransferJobs::TransferJobs(std::shared_ptr<JobClaims> claims)
    : claims_(std::move(claims)), state_(std::make_shared<State>()) {}

Result<std::vector<TransferStatus>> TransferJobs::status() const { return state_->jobs.list(); }

Status TransferJobs::cancel(std::string_view job_id) const {
  // Success means that the stop was requested, not that the job has ended; the worker notices at
  // its next check. A normal job is listed only after its preparation, so a cancel that arrives
  // earlier answers kNotFound.
  auto found = state_->jobs.cancel(job_id);
  if (!found) return found.take_error();
  if (!*found) return fail(std::string(kNotFound));
  return {};
}

Status TransferJobs::forget(std::string_view job_id) const { return state_->jobs.forget(job_id); }

void TransferJobs::set_running(std::string_view job_id) const {
  state_->jobs.change(job_id, [](TransferStatus& s) {
    s.status = job_model::kRunning;
    s.message = kTransferring;
  });
}

void TransferJobs::finish(std::string_view job_id, const Status& result) const {
  // The message is built inside the change, so the count it names is the one stored in the same
  // record. An import that confirmed 250 documents ends with "Imported 250 documents."
  state_->jobs.change(job_id, [&](TransferStatus& s) {
    const bool importing = s.direction == Direction::Import;
    if (result) {
      s.status = job_model::kCompleted;
      s.message = std::string(importing ? "Imported " : "Exported ") + std::to_string(s.documents) +
                  " documents.";
      return;
    }
    // Cancellation is recognised by its exact text. A worker that ends on a stop must return
    // kCancelled unchanged, or the job is recorded as failed.
    s.status = result.error() == kCancelled ? job_model::kCancelled : job_model::kFailed;
    // A cancelled export after 40 documents reads "Transfer cancelled. 40 documents confirmed. No
    // output file was published." The error text must therefore be a full sentence of its own.
    s.message = result.error() + " " + std::to_string(s.documents) + " documents confirmed. " +
                (importing ? "Earlier inserts remain; inspect the destination before retrying."
                           : "No output file was published.");
  });
  // Taken only after the record has changed. A waiter holds this mutex from its test until it
  // sleeps, so the notification cannot fall between the two and be lost.
  std::lock_guard lock(state_->mutex);
  state_->finished.notify_all();
}

void TransferJobs::add_documents(std::string_view job_id, std::uint64_t n) const {
  // Adds to the total, so a worker passes the size of each confirmed step, not a running sum.
  state_->jobs.change(job_id, [n](TransferStatus& s) { s.documents += n; });
}

void TransferJobs::mark_target_changed(std::string_view job_id) const {
  state_->jobs.change(job_id, [](TransferStatus& s) { s.target_changed = true; });
}

void TransferJobs::record_outcome(std::string_view job_id, WriteOutcome outcome) const {
  // Overwrites any earlier outcome, so the last one recorded stands.
  state_->jobs.change(job_id, [&](TransferStatus& s) { s.outcome = std::move(outcome); });
}

Limits TransferJobs::limits() const {
  std::lock_guard lock(state_->mutex);
  return state_->limits;
}
void TransferJobs::set_limits(Limits limits) {
  std::lock_guard lock(state_->mutex);
  // Context::limits reads these afresh on each call, so a change also reaches jobs that are
  // already running.
  state_->limits = limits;
}
void TransferJobs::set_worker(Worker worker) {
  std::lock_guard lock(state_->mutex);
  // Copied into each job when it starts, so a change affects later jobs only.
  state_->worker = std::move(worker);
}
void TransferJobs::set_lock_hook(std::function<void()> hook) {
  state_->jobs.set_lock_hook(std::move(hook));
}
void TransferJobs::set_worker_gate(std::function<void()> gate) {
  std::lock_guard lock(state_->mutex);
  state_->worker_gate = std::move(gate);
}
void TransferJobs::set_clock(std::function<job_model::Clock::time_point()> now) {
  state_->jobs.set_clock(std::move(now));
}
std::function<void()> TransferJobs::worker_gate() const {
  std::lock_guard lock(state_->mutex);
  // Returned as a copy so that the gate, which may block, is called without holding the mutex.
  return state_->worker_gate;
}
Worker TransferJobs::worker() const {
  std::lock_guard lock(state_->mutex);
  return state_->worker;
}

bool TransferJobs::wait_finished(std::string_view job_id, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->finished.wait_for(lock, timeout, [&] {
    // A job that is not listed, or a registry that cannot be read, also ends the wait with true.
    // Only a timeout with the job still active gives false, so true says nothing about success.
    auto found = state_->jobs.find(job_id);
    return !found || !*found || !job_model::is_active((*found)->status);
  });
}

// ---- the context ----

Context::Context(std::shared_ptr<TransferJobs> jobs,
                 std::shared_ptr<const ConnectionLifecycle> lifecycle,
                 std::shared_ptr<const TransferRequest> request, lifecycle::Token token,
                 std::shared_ptr<job_model::StopSignal> stop,
                 std::shared_ptr<const WritePermit> permit)
    : jobs_(std::move(jobs)),
      lifecycle_(std::move(lifecycle)),
      request_(std::move(request)),
      token_(std::move(token)),
      stop_(std::move(stop)),
      permit_(std::move(permit)) {}

Status Context::check() const {
  // Comes first, so a job that was cancelled and also lost its connection is recorded as
  // cancelled, not failed.
  if (stop_->requested()) return fail(std::string(kCancelled));
  // Compares with the token taken when the job got its client, so a reconnect under the same id
  // still ends the job.
  if (!lifecycle_->is_current(request_->id, token_)) return fail(std::string(kConnectionChanged));
  if (permit_) {
    // Write protection stops the batch that was to be sent next: the import
    // ends with that batch "blocked", as the jobs panel reads a batch's end.
    if (auto allowed = permit_->check(); !allowed) {
      // Recorded before the error is returned, so the outcome is already in the record when finish
      // writes the final status.
      ended_by(WriteOutcome::blocked(allowed.error()));
      return fail(write_policy::reason(allowed.error()));
    }
  }
  return {};
}

void Context::confirmed(std::uint64_t n) const { jobs_->add_documents(request_->job_id, n); }
void Context::target_changed() const { jobs_->mark_target_changed(request_->job_id); }
void Context::ended_by(WriteOutcome outcome) const {
  jobs_->record_outcome(request_->job_id, std::move(outcome));
}
Limits Context::limits() const { return jobs_->limits(); }

// ---- start and the job ----

namespace {

// Everything one job needs, shared by start, the task and the worker thread. The permit is null
// for exports, and `worker` and `gate` are empty unless they were set. start fills it completely
// before the task is spawned, and nothing here changes it afterwards.
struct Launch {
  std::shared_ptr<TransferJobs> jobs;
  std::shared_ptr<const ConnectionLifecycle> lifecycle;
  std::shared_ptr<const TransferRequest> request;
  lifecycle::JobClient client;
  std::shared_ptr<job_model::StopSignal> stop;
  std::shared_ptr<const WritePermit> permit;
  std::shared_ptr<const Prepared> prepared;
  Worker worker;
  std::function<void()> gate;
};

Status run_worker(const Launch& launch) {
  if (launch.gate) launch.gate();
  Context context(launch.jobs, launch.lifecycle, launch.request, launch.client.token, launch.stop,
                  launch.permit);
  // Checked before the job is marked running: one cancelled while waiting for its thread goes from
  // starting straight to cancelled without touching the database or the file.
  if (auto ready = context.check(); !ready) return ready;
  launch.jobs->set_running(launch.request->job_id);
  // A replacement worker takes both directions, so the choice between export and import is made
  // only without one.
  if (launch.worker) return launch.worker(context, launch.client.client, *launch.prepared);
  if (launch.request->direction == Direction::Export)
    return export_(context, launch.client.client, *launch.prepared);
  return import_(context, launch.client.client, *launch.prepared);
}

// The workers' own threads: a worker holds its thread for the whole job, so
// eight exports never take the blocking pool's threads from the clipboard,
// secret and file work of short commands.
runtime::ElasticPool& worker_pool() {
  // Never destroyed, like the runtime's pools: a worker may still run at exit.
  static auto* pool = new runtime::ElasticPool(2 * kMaxActive, false);
  return *pool;
}

// Both pointers are taken by value, so the coroutine keeps the launch and the claim alive while it
// is suspended. Whatever way the worker ends, by result, by exception or by not running at all,
// control reaches the final status.
asio::awaitable<void> run_job(std::shared_ptr<Launch> launch, std::shared_ptr<Held> held) {
  auto job = [launch]() -> Status { return run_worker(*launch); };
  Status result;
  try {
    auto done = co_await runtime::try_on(worker_pool(), std::move(job));
    // An empty `done` means the pool gave back no result; a worker's own error arrives inside it
    // and is kept as it is.
    result = done ? std::move(*done) : Status(fail(std::string(kStoppedUnexpectedly)));
  } catch (...) {
    result = fail(std::string(kStoppedUnexpectedly));
  }
  const std::string& job_id = launch->request->job_id;
  // The finished status must find the claim free and the query sessions of
  // a possibly changed target ended.
  if (auto listed = launch->jobs->status(); listed) {
    // The worker reports a changed target only in the job's record, so it is read back from there.
    for (const auto& s : *listed) {
      // The result is not consulted: a failed or cancelled import may have inserted documents that
      // open query sessions do not reflect.
      if (s.job_id == job_id && s.target_changed) {
        launch->lifecycle->query_sessions()->invalidate(launch->request->id);
        break;
      }
    }
  }
  // This is the last reference to the claim, so it is released here. A caller that sees the job
  // finished can start another on the same file or collection at once.
  held.reset();
  launch->jobs->finish(job_id, result);
}

TransferStatus first_status(const TransferRequest& req) {
  TransferStatus first;
  first.job_id = req.job_id;
  first.connection_id = req.id;
  first.database = req.database;
  first.collection = req.collection;
  first.direction = req.direction;
  first.format = req.format;
  first.path = req.path;
  first.status = job_model::kStarting;
  first.message = kPreparing;
  return first;
}

}  // namespace

asio::awaitable<Result<TransferStatus>> TransferJobs::start(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, TransferRequest request) {
  // Lists a new job unless its id is taken or too many are active.
  const auto register_job = [this](const TransferStatus& first,
                                   std::shared_ptr<job_model::StopSignal> stop) -> Status {
    using Jobs = job_model::Registry<TransferStatus>;
    // The id test, the count and the insertion share one hold of the registry's lock. Otherwise
    // two starts with the same id could both pass the test.
    auto registered = state_->jobs.locked([&](std::vector<Jobs::Entry>& jobs) -> Status {
      // Finished jobs count too, so an id stays taken for as long as its record is listed.
      for (const auto& job : jobs)
        if (job.status.job_id == first.job_id) return fail(std::string(kIdUsed));
      // With eight jobs active the ninth is refused; finished ones do not count.
      if (Jobs::active(jobs) >= kMaxActive) return fail(std::string(kTooMany));
      // Trimmed only after both tests, so a refused start leaves the list alone.
      Jobs::trim(jobs);
      state_->jobs.add(jobs, first, std::move(stop));
      return {};
    });
    if (!registered) return registered.take_error();
    return std::move(*registered);
  };
  auto launch = std::make_shared<Launch>();
  std::optional<std::string> protected_by;
  // Exports ask for no permit and leave it null, which makes Context::check skip the write test.
  if (request.direction == Direction::Import) {
    auto permit =
        lifecycle->write_policy().permit(request.id, request.database, request.collection);
    if (permit) {
      launch->permit = std::make_shared<const WritePermit>(std::move(*permit));
    } else {
      protected_by = permit.error();
    }
  }
  // An import refused by write protection is a job that ended before its
  // first batch, with that batch "blocked": the same record as one whose
  // allowance ends while it runs. Nothing else is looked at.
  if (protected_by) {
    TransferStatus refused = first_status(request);
    refused.status = job_model::kFailed;
    // This job never passes through finish, so its message and outcome are completed here.
    refused.message = write_policy::reason(*protected_by) + " 0 documents confirmed.";
    refused.outcome = WriteOutcome::blocked(*protected_by);
    // The usual limits still apply: with a used id or eight active jobs the caller gets that error
    // and no record is kept. No worker watches this stop signal; the entry merely needs one.
    auto registered = register_job(refused, std::make_shared<job_model::StopSignal>());
    if (!registered) co_return registered.take_error();
    {
      std::lock_guard lock(state_->mutex);
      state_->finished.notify_all();
    }
    // The refusal is answered as a successful start whose status is already failed, so callers
    // must look at the status and not just at the result.
    co_return refused;
  }
  // The token that comes with the client is fixed before preparation. A connection that changes
  // while the files are examined is then caught by the worker's first check.
  auto client = co_await lifecycle->job_client(request.id);
  if (!client) co_return client.take_error();
  launch->client = std::move(*client);
  // `request` is moved from here on; later code must read `req` or the shared copy.
  auto shared_request = std::make_shared<const TransferRequest>(std::move(request));
  auto preparing = [shared_request]() { return prepare(*shared_request); };
  auto prepared = co_await runtime::try_on(runtime::blocking_pool(), std::move(preparing));
  // Two layers: the outer one fails when preparation gave no result at all, the inner one carries
  // prepare's own refusal.
  if (!prepared) co_return fail(std::string(kPrepareFailed));
  if (!*prepared) co_return prepared->take_error();
  const TransferRequest& req = *shared_request;
  Claim claim;
  Resource target = Resource::namespace_(req.id, req.database, req.collection);
  // Uses the prepared path, not the requested one, so "/data/a.json" and "/data/./a.json" claim
  // the same resource.
  Resource file = Resource::path((*prepared)->path);
  // An export reads the collection and writes the file; an import does the reverse.
  if (req.direction == Direction::Export) {
    claim.reads.push_back(std::move(target));
    claim.writes.push_back(std::move(file));
  } else {
    claim.reads.push_back(std::move(file));
    claim.writes.push_back(std::move(target));
  }
  // Claimed before the job is listed. If listing then fails, the claim goes with this coroutine's
  // locals and does not stay held.
  auto held = claims_->acquire(req.job_id, std::move(claim));
  if (!held) co_return held.take_error();
  auto claim_held = std::make_shared<Held>(std::move(*held));

  TransferStatus first = first_status(req);
  auto stop = std::make_shared<job_model::StopSignal>();
  // The signal is passed as a copy of the pointer, so the registry and the worker share one:
  // cancel sets it and Context::check sees it.
  auto registered = register_job(first, stop);
  if (!registered) co_return registered.take_error();

  // Keeps the registry alive until the task ends, even if the caller lets go of it. This object
  // must therefore be owned by a shared_ptr.
  launch->jobs = shared_from_this();
  launch->lifecycle = std::move(lifecycle);
  launch->request = shared_request;
  launch->stop = std::move(stop);
  launch->prepared = std::make_shared<const Prepared>(std::move(**prepared));
  launch->worker = worker();
  launch->gate = worker_gate();
  auto task = run_job(launch, std::move(claim_held));
  // Detached, so nobody receives an exception from the task; run_job turns a worker's exception
  // into the job's final status instead.
  asio::co_spawn(runtime::new_strand(), std::move(task), asio::detached);
  // A snapshot taken before the spawn. The job may already be further on, and its progress is read
  // through status().
  co_return first;
}

}  // namespace velnor::transfers
