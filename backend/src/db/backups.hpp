// backups: the Database Tools jobs (mongodump for an export, mongorestore for
// an import). The request the bridge reads and its checks, the claim a job
// takes, the connection string, private configuration file and argument
// lists handed to the tools, the job that runs them as child processes, and
// the registry of those jobs. A connection string reaches the tools only
// through the configuration file, never a command line.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/job_claims.hpp"
#include "db/job_model.hpp"
#include "db/shell_text.hpp"
#include "platform/child_process.hpp"
#include "result.hpp"

namespace velnor {

class ConnectionLifecycle;

namespace backups {

inline constexpr std::string_view kUnavailable = "Backup jobs are unavailable.";
inline constexpr std::string_view kNotFound = "Backup job not found.";
inline constexpr std::string_view kJobUnavailable = "Backup job unavailable.";

// What the tools are given: no command line may exceed this estimate.
inline constexpr std::size_t kCommandLineLimit = 1'000'000;

enum class Direction { Export, Import };
enum class Format { Directory, Archive };
enum class Destination { Existing, New };

// The one argument of start_backup.
struct Request {
  std::string id;
  Direction direction = Direction::Export;
  Format format = Format::Archive;
  std::string path;
  std::string database;
  std::optional<std::string> collection;
  std::vector<std::string> collections;
  std::optional<std::string> destination_database;
  std::optional<std::string> destination_collection;
  std::optional<Destination> destination;
  bool drop = false;
  std::string confirmation;
  bool gzip = false;
  std::string executable;
};

// Exactly the 14 members, each of its JSON type; a member of another name,
// a missing required one or `collections` null is refused.
Result<Request> read_request(const boost::json::value& value);

// The checks on a request, in order; the first failing text.
Status validate(const Request& request);
// A literal database name: 1 to 63 bytes, no control or white-space
// character, none of / \ . " $ * < > : | ? [ ].
Status database(std::string_view name);
// A non-system collection name without pattern characters, 1 to 170 bytes.
Status collection(std::string_view name);

// What is dumped or restored, for display.
std::string source_namespace(const Request& request);
// Imports: the destination database, and "." and the destination collection
// when one is given; what the user types to confirm a drop. None for exports.
std::optional<std::string> destination_namespace(const Request& request);

// The path a claim names: the file-system path the job touches, resolved so
// that two spellings of one place (links, "..") meet. A restore's path is
// resolved whole; an export's output does not exist yet, so its parent is
// resolved and its final name kept. Reads the disk.
std::string claim_path(const Request& request);
// What the job reads and writes, with `path` as the claimed path.
Claim claim(const Request& request, std::string_view path);

// The collections to exclude from an export of `selected`: every current
// name not selected and not a system collection, in the current order; or
// the text naming the selected collections that are gone.
Result<std::vector<std::string>> excluded_collections(const std::vector<std::string>& current,
                                                      const std::vector<std::string>& selected);

// The connection string given to the tools: scheme, credentials and hosts
// kept, the path's database dropped, every authSource option replaced by
// `source` (percent-encoded) when given.
Result<std::string> tool_uri(std::string_view uri, const std::optional<std::string>& source);

// The private configuration: the tools read it as a file, but it is never
// on disk: a sealed memory file the tool inherits and opens by the path
// "/dev/fd/9", gone with the last process that holds it, however the run or
// this program ends.
class ConfigFile {
 public:
  ConfigFile() = default;

  // What the tools are told to read.
  std::string path() const { return platform::SealedText::child_path(); }
  // What a tool's start hands over (SpawnOptions::inherit).
  int descriptor() const { return text_.descriptor(); }
  // Lets go of it now.
  void reset() { text_ = {}; }

 private:
  friend Result<ConfigFile> prepare_files(const Request&, std::string_view);
  explicit ConfigFile(platform::SealedText text) : text_(std::move(text)) {}
  platform::SealedText text_;
};

// Checks a restore's backup or creates an export's output, then writes the
// configuration. Blocking.
Result<ConfigFile> prepare_files(const Request& request, std::string_view tool_uri);

// Deletes configuration files that a job of an earlier version, which kept
// them on disk, left in `temp_dir` (a crash, a kill): regular files of this
// user that no process holds locked. Errors are ignored.
void sweep_configs(const std::filesystem::path& temp_dir);

// The arguments of one run (without the program).
std::vector<std::string> arguments(const Request& request, std::string_view config_path,
                                   const std::vector<std::string>& exclusions);
// One run, or one per selected collection when a dump folder's command line
// would exceed `limit`; an archive export that would is refused.
Result<std::vector<std::vector<std::string>>> tool_runs(const Request& request,
                                                        std::string_view config_path,
                                                        const std::vector<std::string>& exclusions,
                                                        std::size_t limit);

// How much of a run's standard error is kept: its end, where a failing tool
// writes why it failed and what it had done.
inline constexpr std::size_t kToolOutputKept = 65'536;

// What a failed tool's standard error says, for its job's message: its last
// error lines (at most three), then its last lines of document counts (at
// most two), each without the tools' time stamp and cut at 300 characters;
// joined by " | ". Empty when the tool said nothing of either. Secrets must
// be redacted before (ToolOutput does): a cut line could hold the first part
// of one.
std::string tool_messages(std::string_view errors);

// A run's standard error as it arrives, of which only the end is kept: its
// last kToolOutputKept bytes and, before them, as many bytes as the longest
// secret is long, so that a secret across the point where the kept end
// begins is still recognised whole.
class ToolOutput {
 public:
  explicit ToolOutput(const shell::Secrets& secrets) : secrets_(&secrets) {}
  void append(std::string_view bytes);
  // tool_messages of the kept end, every secret redacted in the whole of it
  // before any line is chosen or cut.
  std::string messages() const;

 private:
  const shell::Secrets* secrets_;
  std::string kept_;
  bool cut_ = false;  // an earlier part was dropped
};

}  // namespace backups

// One job as the front end sees it.
struct BackupStatus {
  std::string job_id;
  std::string connection_id;
  backups::Direction direction = backups::Direction::Export;
  std::string source_namespace;
  std::optional<std::string> destination_namespace;
  std::string path;
  std::string status;  // "starting", "running", "completed", "failed", "cancelled"
  std::string message;
  std::uint64_t elapsed_seconds = 0;
  std::optional<int> exit_code;

  bool active() const { return job_model::is_active(status); }
  boost::json::object to_json_object() const;
  std::string to_json() const;
};
std::string to_json(const std::vector<BackupStatus>& statuses);

// The registry of backup jobs; copies share it.
class BackupJobs {
 public:
  explicit BackupJobs(std::shared_ptr<JobClaims> claims);

  // Checks, permits, claims, registers and spawns a job; its first status.
  boost::asio::awaitable<Result<BackupStatus>> start(std::shared_ptr<ConnectionLifecycle> lifecycle,
                                                     backups::Request request) const;
  // Every job's status in start order, elapsed seconds live for active ones.
  Result<std::vector<BackupStatus>> status() const;
  // Signals the job's stop, whatever its state.
  Status cancel(std::string_view job_id) const;
  // Removes a finished job; an active or unknown one is left alone.
  Status forget(std::string_view job_id) const;
  // Replaces the job's status word, message and exit code.
  void finish(std::string_view job_id, std::string_view word, std::string message,
              std::optional<int> exit_code) const;

  const std::shared_ptr<JobClaims>& claims() const;
  // The command-line estimate over which runs are split; tests shrink it.
  void set_command_line_limit(std::size_t limit) const;
  // Runs under the registry lock at every use; a test makes it throw to
  // see a damaged registry.
  void set_lock_hook(std::function<void()> hook) const;
  // Runs as each later job begins and at each second while one of its tools
  // runs: a test makes it throw to see the job end failed (its tool stopped).
  void set_job_hook(std::function<void()> hook) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace velnor
