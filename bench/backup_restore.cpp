// The backup benchmark: what running the Database Tools as a job costs over
// running them bare. A database of `--documents` small documents (1,000,000
// by default) is dumped to an archive and restored into a new database, with
// and without gzip, once as a job (start_backup's registry call, then the
// status list polled every 50 ms as the job panel polls it, until the first
// read that shows "completed") and once as the same command line run bare
// (the same tool, arguments and configuration file content, timed from the
// start of the process to its exit), in the same run against the same
// server. Prints each pair and the ratio job / bare; the target is 1.05 or
// less. Run in the test environment:
//
//   dbus-run-session -- bash scripts/test-env.sh build/backup_restore [--documents N]
#include <bson/bson.h>
#include <fcntl.h>
#include <mongoc/mongoc.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bridge/managed_state.hpp"
#include "db/backups.hpp"
#include "db/connections.hpp"
#include "db/lifecycle.hpp"
#include "ids.hpp"
#include "runtime.hpp"

extern char** environ;

namespace {

using namespace velnor;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "backup_restore: %s\n", why.c_str());
  std::exit(1);
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename T>
T wait_for(boost::asio::awaitable<T> op) {
  auto out = runtime::block_on(std::move(op));
  if (!out) die("an operation threw");
  return std::move(*out);
}

void seed(const std::string& uri, const std::string& database, std::uint64_t count) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  if (client == nullptr) die("no client");
  mongoc_collection_t* coll = mongoc_client_get_collection(client, database.c_str(), "people");
  constexpr std::uint64_t kBatch = 10'000;
  for (std::uint64_t done = 0; done < count;) {
    mongoc_bulk_operation_t* bulk =
        mongoc_collection_create_bulk_operation_with_opts(coll, nullptr);
    for (std::uint64_t i = 0; i < kBatch && done < count; ++i, ++done) {
      const std::string name = "person " + std::to_string(done);
      bson_t* doc = BCON_NEW("_id", BCON_INT64(static_cast<std::int64_t>(done)), "name",
                             BCON_UTF8(name.c_str()), "score", BCON_DOUBLE(done * 0.5), "active",
                             BCON_BOOL(done % 2 == 0));
      mongoc_bulk_operation_insert(bulk, doc);
      bson_destroy(doc);
    }
    bson_error_t error;
    if (mongoc_bulk_operation_execute(bulk, nullptr, &error) == 0) die(error.message);
    mongoc_bulk_operation_destroy(bulk);
  }
  mongoc_collection_destroy(coll);
  mongoc_client_destroy(client);
}

void drop(const std::string& uri, const std::string& database) {
  mongoc_client_t* client = mongoc_client_new(uri.c_str());
  mongoc_database_t* db = mongoc_client_get_database(client, database.c_str());
  mongoc_database_drop(db, nullptr);
  mongoc_database_destroy(db);
  mongoc_client_destroy(client);
}

// The job: start, then the status list every 50 ms until it shows the end.
double run_job(ManagedState& state, const backups::Request& request) {
  const auto start = Clock::now();
  auto first = wait_for(state.backup_jobs->start(state.registry, request));
  if (!first) die("start_backup: " + first.error());
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto listed = state.backup_jobs->status();
    if (!listed) die(listed.error());
    for (const auto& s : *listed) {
      if (s.job_id != first->job_id || s.active()) continue;
      if (s.status != "completed") die("job " + s.status + ": " + s.message);
      return seconds(Clock::now() - start);
    }
  }
}

// The same command line, bare.
double run_bare(const std::vector<std::string>& command) {
  std::vector<std::string> args = command;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("spawn");
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  const double took = seconds(Clock::now() - start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("bare " + command.front() + " failed");
  return took;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t documents = 1'000'000;
  // --no-target: the figures only, for a quick run on a small set (CI).
  bool check_target = true;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--documents" && i + 1 < argc)
      documents = std::stoull(argv[++i]);
    else if (std::string(argv[i]) == "--no-target")
      check_target = false;
  }
  const char* uri_env = std::getenv("VELNOR_TEST_MONGODB_URI");
  const char* tools_env = std::getenv("VELNOR_TEST_DATABASE_TOOLS");
  if (uri_env == nullptr || tools_env == nullptr) die("run inside scripts/test-env.sh");
  const std::string uri = uri_env;
  const fs::path tools = tools_env;
  mongoc_init();

  std::string pattern = (fs::temp_directory_path() / "velnor-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("no temporary directory");
  const fs::path dir = pattern;
  const std::string database = "bench_backup_" + ids::new_uuid_v4().substr(0, 8);
  std::printf("seeding %llu documents…\n", static_cast<unsigned long long>(documents));
  std::fflush(stdout);
  seed(uri, database, documents);

  ManagedState state;
  state.registry = ConnectionLifecycle::from_directory(dir / "data");
  state.claims = std::make_shared<JobClaims>();
  state.backup_jobs = std::make_shared<BackupJobs>(state.claims);
  auto info = connections::validate_connection_uri(uri);
  if (!info) die("bad test server address");
  auto saved = wait_for(
      state.registry->insert_protected_with_color({"bench", uri}, *info, std::nullopt, false));
  if (!saved) die(saved.error());
  if (auto connected = wait_for(state.registry->connect(saved->id)); !connected) {
    die(connected.error());
  }

  // The bare runs read the same configuration as the jobs' own file.
  auto tool_uri = backups::tool_uri(uri, std::nullopt);
  const fs::path config = dir / "bare.yaml";
  std::ofstream(config) << "{\"uri\":\"" << *tool_uri << "\"}";
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);

  struct Row {
    std::string what;
    double job;
    double bare;
  };
  std::vector<Row> rows;
  for (bool gzip : {false, true}) {
    const std::string suffix = gzip ? ".gz" : "";
    backups::Request dump;
    dump.id = saved->id;
    dump.direction = backups::Direction::Export;
    dump.format = backups::Format::Archive;
    dump.database = database;
    dump.gzip = gzip;
    dump.executable = (tools / "mongodump").string();
    dump.path = (dir / ("job.archive" + suffix)).string();
    const double job_dump = run_job(state, dump);
    backups::Request bare_dump = dump;
    bare_dump.path = (dir / ("bare.archive" + suffix)).string();
    std::vector<std::string> command{bare_dump.executable};
    for (auto& a : backups::arguments(bare_dump, config.string(), {})) command.push_back(a);
    const double bare_dump_time = run_bare(command);
    rows.push_back({std::string("dump") + (gzip ? " gzip" : ""), job_dump, bare_dump_time});

    backups::Request restore = dump;
    restore.direction = backups::Direction::Import;
    restore.destination = backups::Destination::New;
    restore.destination_database = database + "_job";
    restore.executable = (tools / "mongorestore").string();
    const double job_restore = run_job(state, restore);
    backups::Request bare_restore = restore;
    bare_restore.destination_database = database + "_bare";
    command = {bare_restore.executable};
    for (auto& a : backups::arguments(bare_restore, config.string(), {})) command.push_back(a);
    const double bare_restore_time = run_bare(command);
    rows.push_back(
        {std::string("restore") + (gzip ? " gzip" : ""), job_restore, bare_restore_time});
    drop(uri, database + "_job");
    drop(uri, database + "_bare");
  }

  (void)wait_for(state.registry->disconnect(saved->id));
  (void)wait_for(state.registry->remove(saved->id));
  drop(uri, database);
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf(
      "%llu documents, archive; job = start_backup to the first status read "
      "\"completed\" (polled every 50 ms), bare = the same command line\n",
      static_cast<unsigned long long>(documents));
  bool within = true;
  for (const auto& row : rows) {
    const double ratio = row.job / row.bare;
    within = within && ratio <= 1.05;
    std::printf("  %-13s job %8.2f s   bare %8.2f s   ratio %.3f (target <= 1.05)\n",
                row.what.c_str(), row.job, row.bare, ratio);
  }
  std::printf("%s\n", within ? "all within target" : "OVER TARGET");
  runtime::shutdown();
  return within || !check_target ? 0 : 2;
}
