// Database Tools jobs: the request reader and its checks, names and claims,
// the tool connection string and argument lists, the files a job makes and
// the sweep of files a dead job left; the job against the test server with
// stand-in executables (for what the real tools cannot be made to show:
// their command line and environment, exit codes, signals, a run that waits)
// and with the real mongodump and mongorestore.
#include "db/backups.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "await_support.hpp"
#include "bridge/dispatcher.hpp"
#include "bridge/managed_state.hpp"
#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "ids.hpp"
#include "test_support.hpp"

extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using backups::Destination;
using backups::Direction;
using backups::Format;
using backups::Request;
using namespace std::chrono_literals;

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

Request export_request() {
  Request r;
  r.id = "c1";
  r.direction = Direction::Export;
  r.format = Format::Archive;
  r.path = "/tmp/out.archive";
  r.database = "shop";
  r.executable = "mongodump";
  return r;
}

Request import_request() {
  Request r = export_request();
  r.direction = Direction::Import;
  r.destination_database = "shop2";
  r.destination = Destination::New;
  r.executable = "mongorestore";
  return r;
}

std::string error_of(const Status& status) { return status ? "" : status.error(); }

// ------------------------------------------------------------------ request reader

json::object full_request() {
  return json::object{{"id", "c1"},
                      {"direction", "export"},
                      {"format", "archive"},
                      {"path", "/tmp/a"},
                      {"database", "shop"},
                      {"collection", nullptr},
                      {"collections", json::array{}},
                      {"destinationDatabase", nullptr},
                      {"destinationCollection", nullptr},
                      {"destination", nullptr},
                      {"drop", false},
                      {"confirmation", ""},
                      {"gzip", true},
                      {"executable", "mongodump"}};
}

TEST(BackupRequest, ReadsExactlyTheFourteenMembers) {
  auto read = backups::read_request(full_request());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->database, "shop");
  EXPECT_FALSE(read->collection);
  EXPECT_TRUE(read->collections.empty());
  EXPECT_TRUE(read->gzip);

  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"extra member", [](json::object& o) { o["typedCsv"] = true; },
       "unknown field `typedCsv`, expected one of `id`, `direction`, `format`, `path`, "
       "`database`, `collection`, `collections`, `destinationDatabase`, "
       "`destinationCollection`, `destination`, `drop`, `confirmation`, `gzip`, `executable`"},
      {"no confirmation, even for an export", [](json::object& o) { o.erase("confirmation"); },
       "missing field `confirmation`"},
      {"collections null", [](json::object& o) { o["collections"] = nullptr; },
       "invalid type: null, expected a sequence"},
      {"collections absent", [](json::object& o) { o.erase("collections"); }, ""},
      {"optional members absent",
       [](json::object& o) {
         for (auto key :
              {"collection", "destinationDatabase", "destinationCollection", "destination"}) {
           o.erase(key);
         }
       },
       ""},
      {"direction word", [](json::object& o) { o["direction"] = "backup"; },
       "unknown variant `backup`, expected `export` or `import`"},
      {"destination word", [](json::object& o) { o["destination"] = "other"; },
       "unknown variant `other`, expected `existing` or `new`"},
      {"drop type", [](json::object& o) { o["drop"] = "yes"; },
       "invalid type: string \"yes\", expected a boolean"},
  };
  for (const auto& c : cases) {
    json::object request = full_request();
    c.change(request);
    auto got = backups::read_request(request);
    EXPECT_EQ(got ? "" : got.error(), c.error) << c.what;
  }
}

// ------------------------------------------------------------------ checks

TEST(BackupNames, LimitsAndCharacters) {
  const std::string bad_db =
      "Use a valid literal database name, without namespace pattern characters.";
  const std::string bad_coll =
      "Use a non-system collection name without namespace pattern characters.";
  const std::pair<std::string, std::string> databases[] = {
      {std::string(63, 'd'), ""},
      {std::string(64, 'd'), bad_db},
      {"", bad_db},
      {"a b", bad_db},
      {"a\xE3\x80\x80"
       "b",
       bad_db},  // U+3000
      {"a\xC2\xA0"
       "b",
       bad_db},  // U+00A0
      {"a\xC2\x85"
       "b",
       bad_db},  // U+0085, a control character too
      {"caf\xC3\xA9", ""},
      {"a[b", bad_db},
      {"a]b", bad_db},
      {"a*", bad_db},
      {"a.b", bad_db},
      {"admin", ""},
  };
  for (const auto& [name, error] : databases) {
    EXPECT_EQ(error_of(backups::database(name)), error) << name;
  }
  const std::pair<std::string, std::string> collections[] = {
      {std::string(170, 'c'), ""},
      {std::string(171, 'c'), bad_coll},
      {std::string(168, 'c') + "\xC3\xA9", ""},  // 170 bytes
      {std::string(169, 'c') + "\xC3\xA9", bad_coll},
      {"with space", ""},
      {"with\xE3\x80\x80ideographic space", ""},
      {"system.views", bad_coll},
      {"a*", bad_coll},
      {"a?", bad_coll},
      {"a/b", bad_coll},
      {"a\tb", bad_coll},
      {"", bad_coll},
      {"a.b", ""},
  };
  for (const auto& [name, error] : collections) {
    EXPECT_EQ(error_of(backups::collection(name)), error) << name;
  }
}

TEST(BackupValidate, FirstFailingCheckInOrder) {
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    std::string error;
  };
  const Case cases[] = {
      {"plain export", [](Request&) {}, ""},
      {"admin export", [](Request& r) { r.database = "admin"; }, ""},
      {"pattern database", [](Request& r) { r.database = "sh*p"; },
       "Use a valid literal database name, without namespace pattern characters."},
      {"pattern collection", [](Request& r) { r.collection = "or[d]ers"; },
       "Use a non-system collection name without namespace pattern characters."},
      {"import with selected collections",
       [](Request& r) {
         r = import_request();
         r.collections = {"a"};
       },
       "Multiple collections can only be selected for an export."},
      {"collection and selected collections",
       [](Request& r) {
         r.collection = "a";
         r.collections = {"b", "c"};
       },
       "Multiple collections can only be selected for an export."},
      {"too many selected",
       [](Request& r) {
         for (int i = 0; i < 10'001; ++i) r.collections.push_back("c" + std::to_string(i));
       },
       "Too many collections selected."},
      {"selected twice",
       [](Request& r) {
         r.collections = {"a", "b", "a"};
       },
       "Each collection can only be selected once."},
      {"selected pattern",
       [](Request& r) {
         r.collections = {"a", "b*"};
       },
       "Use a non-system collection name without namespace pattern characters."},
      {"empty executable", [](Request& r) { r.executable = ""; },
       "Set the MongoDB Database Tools executable in Settings."},
      {"NUL in executable", [](Request& r) { r.executable = std::string("mongo\0dump", 10); },
       "Set the MongoDB Database Tools executable in Settings."},
      {"4096-byte executable", [](Request& r) { r.executable = "/" + std::string(4095, 'x'); }, ""},
      {"4097-byte executable", [](Request& r) { r.executable = "/" + std::string(4096, 'x'); },
       "Set the MongoDB Database Tools executable in Settings."},
      {"relative path", [](Request& r) { r.path = "out.archive"; },
       "Enter an absolute backup path."},
      {"NUL in path", [](Request& r) { r.path = std::string("/tmp/a\0b", 8); },
       "Enter an absolute backup path."},
      {"export with destination", [](Request& r) { r.destination = Destination::New; },
       "Export cannot include restore options."},
      {"export with drop", [](Request& r) { r.drop = true; },
       "Export cannot include restore options."},
      {"export with a confirmation", [](Request& r) { r.confirmation = "anything"; }, ""},
      {"plain import", [](Request& r) { r = import_request(); }, ""},
      {"import without destination database",
       [](Request& r) {
         r = import_request();
         r.destination_database.reset();
       },
       "Choose a destination database."},
      {"import into Admin",
       [](Request& r) {
         r = import_request();
         r.destination_database = "Admin";
       },
       "Restoring into MongoDB internal databases is not supported."},
      {"import into CONFIG",
       [](Request& r) {
         r = import_request();
         r.destination_database = "CONFIG";
       },
       "Restoring into MongoDB internal databases is not supported."},
      {"import from admin",
       [](Request& r) {
         r = import_request();
         r.database = "admin";
       },
       ""},
      {"import without existing or new",
       [](Request& r) {
         r = import_request();
         r.destination.reset();
       },
       "Choose an existing or new database."},
      {"source collection alone",
       [](Request& r) {
         r = import_request();
         r.collection = "orders";
       },
       "A collection restore needs both source and destination collection names."},
      {"destination collection pattern",
       [](Request& r) {
         r = import_request();
         r.collection = "orders";
         r.destination_collection = "ord$rs";
       },
       "Use a non-system collection name without namespace pattern characters."},
      {"drop confirmed",
       [](Request& r) {
         r = import_request();
         r.destination_database = "shop";
         r.collection = "orders";
         r.destination_collection = "orders";
         r.drop = true;
         r.confirmation = "shop.orders";
       },
       ""},
      {"drop confirmed with the database alone",
       [](Request& r) {
         r = import_request();
         r.destination_database = "shop";
         r.collection = "orders";
         r.destination_collection = "orders";
         r.drop = true;
         r.confirmation = "shop";
       },
       "Type the exact destination to confirm dropping collections."},
  };
  for (const auto& c : cases) {
    Request r = export_request();
    c.change(r);
    EXPECT_EQ(error_of(backups::validate(r)), c.error) << c.what;
  }
}

TEST(BackupDescriptions, SourceNamespaceAndExclusions) {
  Request r = export_request();
  EXPECT_EQ(backups::source_namespace(r), "shop");
  r.collections = {"a"};
  EXPECT_EQ(backups::source_namespace(r), "shop.a");
  r.collections = {"a", "b", "c"};
  EXPECT_EQ(backups::source_namespace(r), "shop (3 collections: a, b, c)");
  r.collections = {"a", "b", "c", "d", "e"};
  EXPECT_EQ(backups::source_namespace(r), "shop (5 collections: a, b, c, …)");
  r.collections.clear();
  r.collection = "orders";
  EXPECT_EQ(backups::source_namespace(r), "shop.orders");

  auto gone = backups::excluded_collections({"a", "b", "c"}, {"b", "x"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "Selected collections no longer exist or are not visible: x. Reload the collection "
            "list.");
  auto excluded = backups::excluded_collections({"a", "b", "c", "system.views"}, {"c", "a"});
  ASSERT_TRUE(excluded);
  EXPECT_EQ(*excluded, std::vector<std::string>{"b"});
}

// ------------------------------------------------------------------ tool invocation

TEST(BackupToolUri, RewritesTheQueryAndDropsThePath) {
  struct Case {
    std::string uri;
    std::optional<std::string> source;
    std::string expected;
  };
  const Case cases[] = {
      {"mongodb://h1:27017,h2:27017/appdb?replicaSet=rs0&authSource=admin&tls=true", "admin",
       "mongodb://h1:27017,h2:27017/?replicaSet=rs0&tls=true&authSource=admin"},
      {"mongodb://h1/?&authsource=x&&w=1", "admin", "mongodb://h1/?w=1&authSource=admin"},
      {"mongodb://h1/?&authsource=x&&w=1", std::nullopt, "mongodb://h1/?w=1"},
      {"mongodb://h1", std::nullopt, "mongodb://h1/"},
      {"mongodb://u:p@h1/db", "my db", "mongodb://u:p@h1/?authSource=my%20db"},
      {"mongodb://h1?AUTHSOURCE", "a-b.c_d~\xC3\xA9", "mongodb://h1/?authSource=a-b.c_d~%C3%A9"},
      {"mongodb+srv://cluster.example.com/x?retryWrites=true", std::nullopt,
       "mongodb+srv://cluster.example.com/?retryWrites=true"},
  };
  for (const auto& c : cases) {
    auto got = backups::tool_uri(c.uri, c.source);
    ASSERT_TRUE(got) << c.uri;
    EXPECT_EQ(*got, c.expected) << c.uri;
  }
  auto invalid = backups::tool_uri("localhost:27017", std::nullopt);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error(), "Invalid connection URI.");
}

TEST(BackupArguments, RestoreAndDumpListsItemByItem) {
  Request restore = import_request();
  restore.collection = "orders";
  restore.destination_collection = "orders2";
  restore.drop = true;
  restore.gzip = true;
  restore.path = "/b/shop.gz";
  EXPECT_EQ(
      backups::arguments(restore, "/tmp/c.yaml", {}),
      (std::vector<std::string>{
          "--config=/tmp/c.yaml", "--gzip", "--nsInclude=shop.orders", "--nsExclude=shop.system.*",
          "--nsFrom=shop.orders", "--nsTo=shop2.orders2", "--stopOnError",
          R"(--writeConcern={"w":"majority"})", "--drop", "--archive=/b/shop.gz"}));
  Request whole = import_request();
  whole.format = Format::Directory;
  whole.path = "/b/dump";
  EXPECT_EQ(backups::arguments(whole, "/tmp/c.yaml", {}),
            (std::vector<std::string>{"--config=/tmp/c.yaml", "--nsInclude=shop.*",
                                      "--nsExclude=shop.system.*", "--nsFrom=shop.*",
                                      "--nsTo=shop2.*", "--stopOnError",
                                      R"(--writeConcern={"w":"majority"})", "--dir=/b/dump"}));
  Request dump = export_request();
  dump.format = Format::Directory;
  dump.path = "/b/out";
  dump.collections = {"a", "c"};
  EXPECT_EQ(backups::arguments(dump, "/tmp/c.yaml", {"b", "d"}),
            (std::vector<std::string>{"--config=/tmp/c.yaml", "--db=shop", "--excludeCollection=b",
                                      "--excludeCollection=d", "--out=/b/out"}));
}

TEST(BackupToolRuns, TooLongCommandLinesSplitOrAreRefused) {
  std::vector<std::string> others;
  for (int i = 0; i < 49'998; ++i) others.push_back("c" + std::to_string(i));
  Request r = export_request();
  r.collections = {"keep1", "keep2"};
  auto archive = backups::tool_runs(r, "", others, backups::kCommandLineLimit);
  ASSERT_FALSE(archive);
  EXPECT_EQ(archive.error(),
            "This database has too many other collections (49998) to exclude from a single "
            "archive export on this system. Choose the MongoDB dump folder format, which exports "
            "each selected collection separately, or export the whole database.");
  r.format = Format::Directory;
  r.path = "/b/out";
  r.gzip = true;
  auto folder = backups::tool_runs(r, "/tmp/c.yaml", others, backups::kCommandLineLimit);
  ASSERT_TRUE(folder) << folder.error();
  EXPECT_EQ(
      *folder,
      (std::vector<std::vector<std::string>>{
          {"--config=/tmp/c.yaml", "--gzip", "--db=shop", "--collection=keep1", "--out=/b/out"},
          {"--config=/tmp/c.yaml", "--gzip", "--db=shop", "--collection=keep2", "--out=/b/out"}}));

  // The estimate: program, 3 bytes and the text of every argument, 2, and at
  // least 1024 bytes counted for the configuration path.
  Request small = export_request();
  small.executable = "x";
  small.collections = {"a"};
  small.path = "/p";
  const std::vector<std::string> one_run = {"--config=", "--db=shop", "--excludeCollection=b",
                                            "--archive=/p"};
  std::size_t estimate = 1 + 2 + 1024;
  for (const auto& arg : one_run) estimate += 3 + arg.size();
  EXPECT_TRUE(backups::tool_runs(small, "", {"b"}, estimate));
  EXPECT_FALSE(backups::tool_runs(small, "", {"b"}, estimate - 1));
}

// ------------------------------------------------------------------ claims

// The kept end of a tool's output, however the pipe hands it over: a secret
// across the point where the kept end begins, or across the 300th character
// of a line, shows no part of itself; the rest of the line stays.
TEST(BackupToolOutput, SecretsAcrossEitherCutAreRedactedWhole) {
  const std::string password = "Pw-7qZ9xK2mLr4T";
  const std::string uri = "mongodb://ops:" + password + "@db.example:27017/?authSource=admin";
  shell::ParsedOptions options;
  options.credential = true;
  options.user = "ops";
  options.password = password;
  const shell::Secrets secrets(uri, uri, options);
  // Every byte as a lower-case "%" escape: three times the password's length.
  std::string escaped;
  for (const unsigned char c : password) {
    escaped += '%';
    escaped += "0123456789abcdef"[c >> 4];
    escaped += "0123456789abcdef"[c & 0x0F];
  }
  const auto across_line_cut = [](const std::string& secret, std::size_t inside) {
    const std::string head = "Failed: cannot log in with ";
    return head + std::string(300 - inside - head.size(), 'x') + secret + " (refused)\n";
  };
  const auto across_kept_cut = [&secrets](const std::string& secret, std::size_t inside) {
    const std::string tail = " failed to authenticate\n";
    std::string filler;
    while (filler.size() < backups::kToolOutputKept) filler += "progress of shop.orders\n";
    const std::size_t after = secret.size() - inside + tail.size() + filler.size();
    filler.resize(filler.size() - (after - backups::kToolOutputKept));
    filler.back() = '\n';
    // Longer before it than the longest secret: the whole output is more
    // than is kept.
    return std::string(secrets.longest(), 'e') + "\ncould not log in with " + secret + tail +
           filler;
  };
  struct Case {
    const char* name;
    std::string output;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"password across a line's cut", across_line_cut(password, 4),
       "Failed: cannot log in with " + std::string(269, 'x') + "[red…"},
      {"string across a line's cut", across_line_cut(uri, 30),
       "Failed: cannot log in with " + std::string(243, 'x') + "[redacted] (refused)"},
      {"password across the kept end", across_kept_cut(password, 4),
       "[redacted] failed to authenticate"},
      {"string across the kept end", across_kept_cut(uri, 30), "[redacted] failed to authenticate"},
      {"password at the kept end's first byte", across_kept_cut(password, 0),
       "[redacted] failed to authenticate"},
      {"password escaped byte for byte across the kept end", across_kept_cut(escaped, 20),
       "[redacted] failed to authenticate"},
  };
  for (const auto& c : cases) {
    for (const std::size_t chunk : {std::size_t{1}, std::size_t{4096}, c.output.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(chunk));
      backups::ToolOutput kept(secrets);
      for (std::size_t at = 0; at < c.output.size(); at += chunk)
        kept.append(std::string_view(c.output).substr(at, chunk));
      const std::string told = kept.messages();
      EXPECT_EQ(told, c.shown);
      for (const std::string& secret : {password, escaped, uri}) {
        for (std::size_t length = 4; length <= secret.size(); ++length) {
          EXPECT_EQ(told.find(secret.substr(0, length)), std::string::npos) << told;
          EXPECT_EQ(told.find(secret.substr(secret.size() - length)), std::string::npos) << told;
        }
      }
    }
  }
}

TEST(BackupClaims, ResolvedPathsMeetAcrossLinksAndDotDot) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "real" / "dump");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  fs::create_directory(dir.path() / "other");

  Request restore = import_request();
  restore.format = Format::Directory;
  restore.path = (dir.path() / "link" / "dump").string();
  const std::string read_path = backups::claim_path(restore);
  EXPECT_EQ(read_path, (fs::canonical(dir.path()) / "real" / "dump").string());

  Request dump = export_request();
  dump.format = Format::Directory;
  dump.path = (dir.path() / "other" / ".." / "real" / "dump" / "new").string();
  EXPECT_EQ(backups::claim_path(dump),
            (fs::canonical(dir.path()) / "real" / "dump" / "new").string());

  JobClaims claims;
  auto reading = claims.acquire("restore", backups::claim(restore, read_path));
  ASSERT_TRUE(reading);
  auto writing = claims.acquire("dump", backups::claim(dump, backups::claim_path(dump)));
  ASSERT_FALSE(writing);
  EXPECT_EQ(writing.error(), job_claims::kConflict);

  // What each direction claims.
  Request selected = export_request();
  selected.collections = {"a", "b"};
  Claim c = backups::claim(selected, "/x");
  ASSERT_EQ(c.reads.size(), 2u);
  EXPECT_EQ(std::get<Resource::Namespace>(c.reads[1].target).collection, "b");
  ASSERT_EQ(c.writes.size(), 1u);
  EXPECT_EQ(std::get<Resource::Path>(c.writes[0].target).path, "/x");
  Claim r = backups::claim(import_request(), "/y");
  EXPECT_EQ(std::get<Resource::Path>(r.reads[0].target).path, "/y");
  EXPECT_EQ(std::get<Resource::Namespace>(r.writes[0].target).database, "shop2");
  EXPECT_FALSE(std::get<Resource::Namespace>(r.writes[0].target).collection);
}

// ------------------------------------------------------------------ files

std::vector<fs::path> config_files(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("quorbel-tools-") && name.ends_with(".yaml")) out.push_back(entry.path());
  }
  return out;
}

mode_t current_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

TEST(BackupFiles, RestoreChecksExportCreationAndThePrivateConfiguration) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "dump" / "shop");
  write_file(dir.path() / "dump" / "shop" / "orders.bson", "");
  write_file(dir.path() / "file.archive", "x");

  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    std::string error;
  };
  const auto folder = [&](Request& r) {
    r = import_request();
    r.format = Format::Directory;
    r.path = (dir.path() / "dump").string();
  };
  const Case cases[] = {
      {"missing backup",
       [&](Request& r) {
         r = import_request();
         r.path = (dir.path() / "none").string();
       },
       "Backup path cannot be read."},
      {"archive is a folder",
       [&](Request& r) {
         r = import_request();
         r.path = (dir.path() / "dump").string();
       },
       "Backup path does not match the selected format."},
      {"folder is a file",
       [&](Request& r) {
         folder(r);
         r.path = (dir.path() / "file.archive").string();
       },
       "Backup path does not match the selected format."},
      {"no database folder",
       [&](Request& r) {
         folder(r);
         r.database = "other";
       },
       "Choose the dump root folder containing the source database folder."},
      {"compressed collection file missing",
       [&](Request& r) {
         folder(r);
         r.collection = "orders";
         r.destination_collection = "orders";
         r.gzip = true;
       },
       "Source collection BSON file was not found in the backup folder."},
      {"collection file",
       [&](Request& r) {
         folder(r);
         r.collection = "orders";
         r.destination_collection = "orders";
       },
       ""},
      {"existing archive", [&](Request& r) { r.path = (dir.path() / "file.archive").string(); },
       "Choose a new archive file with an existing writable parent."},
      {"archive parent missing",
       [&](Request& r) { r.path = (dir.path() / "no" / "a.archive").string(); },
       "Choose a new archive file with an existing writable parent."},
      {"existing folder",
       [&](Request& r) {
         r.format = Format::Directory;
         r.path = (dir.path() / "dump").string();
       },
       "Choose a new output folder with an existing writable parent."},
  };
  for (const auto& c : cases) {
    Request r = export_request();
    c.change(r);
    auto made = backups::prepare_files(r, "mongodb://h/");
    EXPECT_EQ(made ? "" : made.error(), c.error) << c.what;
  }
  EXPECT_EQ(read_file(dir.path() / "file.archive"), "x");

  const mode_t mask = current_umask();
  Request archive = export_request();
  archive.path = (dir.path() / "new.archive").string();
  const std::string uri = "mongodb://u:p\"w\\@h/?authSource=%24external";
  {
    auto made = backups::prepare_files(archive, uri);
    ASSERT_TRUE(made) << made.error();
    struct stat out {};
    ASSERT_EQ(::stat(archive.path.c_str(), &out), 0);
    EXPECT_EQ(out.st_size, 0);
    EXPECT_EQ(out.st_mode & 0777, 0666 & ~mask);
    // What the tools are told to read is the descriptor they inherit: a
    // sealed memory file, not a file on disk.
    EXPECT_EQ(made->path(), "/dev/fd/9");
    const std::string own = "/proc/self/fd/" + std::to_string(made->descriptor());
    EXPECT_TRUE(fs::read_symlink(own).string().starts_with("/memfd:")) << fs::read_symlink(own);
    ASSERT_EQ(::fstat(made->descriptor(), &out), 0);
    EXPECT_EQ(out.st_mode & 0777, 0600);
    EXPECT_EQ(read_file(own), R"({"uri":"mongodb://u:p\"w\\@h/?authSource=%24external"})");
    const int seals = ::fcntl(made->descriptor(), F_GET_SEALS);
    EXPECT_EQ(seals, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
    const int writable = ::open(own.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_LT(::write(writable, "x", 1), 0) << "a sealed file written";
    if (writable >= 0) ::close(writable);
  }

  Request out_folder = export_request();
  out_folder.format = Format::Directory;
  out_folder.path = (dir.path() / "new-folder").string();
  auto made = backups::prepare_files(out_folder, uri);
  ASSERT_TRUE(made) << made.error();
  struct stat out {};
  ASSERT_EQ(::stat(out_folder.path.c_str(), &out), 0);
  EXPECT_TRUE(S_ISDIR(out.st_mode));
  EXPECT_EQ(out.st_mode & 0777, 0777 & ~mask);
}

// `velnor_tests --child=backup-config DIR`: makes a configuration file in DIR
// the way a job of an earlier version did (created exclusively, locked, then
// written), then waits to be killed.
int config_holder(int argc, char** argv) {
  if (argc < 1) return 2;
  std::string name = (fs::path(argv[0]) / "quorbel-tools-XXXXXX.yaml").string();
  const int fd = ::mkostemps(name.data(), 5, O_CLOEXEC);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) return 1;
  const std::string content = R"({"uri":"mongodb://u:secret@h/"})";
  if (::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) return 1;
  for (;;) ::pause();
}
test::RegisterChild register_config_holder("backup-config", &config_holder);

pid_t spawn_self(const std::vector<std::string>& args) {
  std::vector<std::string> all = {fs::read_symlink("/proc/self/exe").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

TEST(BackupFiles, SweepRemovesWhatADeadJobLeftAndKeepsALiveOne) {
  test::TempDir dir;
  const pid_t killed = spawn_self({"--child=backup-config", dir.path().string()});
  const pid_t live = spawn_self({"--child=backup-config", dir.path().string()});
  ASSERT_GT(killed, 0);
  ASSERT_GT(live, 0);
  const auto written = [&] {
    auto files = config_files(dir.path());
    return files.size() == 2 && fs::file_size(files[0]) > 0 && fs::file_size(files[1]) > 0;
  };
  ASSERT_TRUE(test::eventually(written));
  ::kill(killed, SIGKILL);
  ::waitpid(killed, nullptr, 0);
  // Someone else's file and a file of another name stay too.
  write_file(dir.path() / "quorbel-tools-abc.yaml", "{}");

  backups::sweep_configs(dir.path());

  auto left = config_files(dir.path());
  ASSERT_EQ(left.size(), 2u);
  if (left[0].filename() != "quorbel-tools-abc.yaml") std::swap(left[0], left[1]);
  EXPECT_EQ(left[0].filename(), "quorbel-tools-abc.yaml");
  const int fd = ::open(left[1].c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the live job's file";
  ::close(fd);
  ::kill(live, SIGKILL);
  ::waitpid(live, nullptr, 0);
  backups::sweep_configs(dir.path());
  EXPECT_EQ(config_files(dir.path()).size(), 1u);
}

// ------------------------------------------------------------------ jobs

// A stand-in for the tools: records its arguments, its pid and a copy and
// the mode of the configuration file for run N, then does what "act.N" (or
// "act") says: "exit CODE", "die" (SIGKILL to itself), "wait" (a builtin
// read that never gets data, so the process stays this shell) or "tell"
// (the file "told" on standard error, then exit 1).
constexpr const char* kStub = R"(#!/bin/bash
dir=$(dirname "$0")
n=$(( $(cat "$dir/count" 2>/dev/null || echo 0) + 1 ))
echo $n > "$dir/count"
printf '%s\n' "$@" > "$dir/argv.$n"
for a in "$@"; do
  case $a in --config=*) c=${a#--config=}; cp "$c" "$dir/config.$n"; stat -L -c %a "$c" > "$dir/perm.$n";; esac
done
act=$(cat "$dir/act.$n" 2>/dev/null || cat "$dir/act" 2>/dev/null || echo "exit 0")
echo $$ > "$dir/pid.$n"
case $act in
  exit*) exit ${act#exit } ;;
  die) kill -9 $$ ;;
  tell) cat "$dir/told" >&2; exit 1 ;;
  wait) mkfifo "$dir/fifo.$n"; read -t 600 <> "$dir/fifo.$n" ;;
esac
)";

// The real tools, where scripts/setup.sh built them.
std::optional<fs::path> tools_dir() {
  const char* dir = std::getenv("VELNOR_TEST_DATABASE_TOOLS");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  if (!fs::exists(fs::path(dir) / "mongodump") || !fs::exists(fs::path(dir) / "mongorestore")) {
    return std::nullopt;
  }
  return fs::path(dir);
}

constexpr const char* kSecret = "Secret-Marker-4242";

// The desktop's secret store, with a gate a test can close: a read then
// waits until the test opens it again, so that the test can act while a job
// is still reading its connection string.
class GatedStore final : public CredentialStore {
 public:
  Status set(const std::string& key, const std::string& secret) override {
    return inner_.set(key, secret);
  }
  Result<std::string> get(const std::string& key) override {
    pass();
    return inner_.get(key);
  }
  Result<std::string> get_without_prompt(const std::string& key) override {
    pass();
    return inner_.get_without_prompt(key);
  }
  Status remove(const std::string& key) override { return inner_.remove(key); }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    waiting_ = false;
  }
  bool waiting() {
    std::lock_guard lock(mutex_);
    return waiting_;
  }
  void open() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    changed_.notify_all();
  }

 private:
  void pass() {
    std::unique_lock lock(mutex_);
    waiting_ = closed_;
    changed_.wait(lock, [&] { return !closed_; });
  }
  KeychainStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool waiting_ = false;
};

class BackupJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto uri = test::mongodb_uri();
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    VELNOR_NEEDS(uri && bus != nullptr && *bus != '\0',
                 "needs the test server and a D-Bus session with a secret store");
    server_uri_ = *uri;
    database_ = "bk_" + ids::new_uuid_v4().substr(0, 8);
    stub_dir_ = dir_.path() / "stub";
    fs::create_directory(stub_dir_);
    stub_ = stub_dir_ / "tool";
    write_file(stub_, kStub);
    fs::permissions(stub_, fs::perms::owner_all);

    auto access = lifecycle::StoreAccess::system();
    access.credentials = secrets_;
    state_.registry = ConnectionLifecycle::from_directory(dir_.path() / "data", access);
    state_.claims = std::make_shared<JobClaims>();
    state_.backup_jobs = std::make_shared<BackupJobs>(state_.claims);
    // The server takes any user with PLAIN: the password is a marker to
    // look for where it must not be.
    const std::string host = server_uri_.substr(std::string("mongodb://").size());
    const std::string saved = "mongodb://backup:" + std::string(kSecret) + "@" + host +
                              "?authMechanism=PLAIN&authSource=%24external";
    saved_ = saved;
    auto info = connections::validate_connection_uri(saved);
    ASSERT_TRUE(info);
    auto made = test::run(state_.registry->insert_protected_with_color({"backups", saved}, *info,
                                                                       std::nullopt, false));
    ASSERT_TRUE(made) << made.error();
    id_ = made->id;
    auto connected = test::run(state_.registry->connect(id_));
    ASSERT_TRUE(connected) << connected.error();
    auto direct = driver::Client::create(server_uri_, {});
    ASSERT_TRUE(direct);
    direct_ = *direct;
  }

  void TearDown() override {
    if (!state_.registry) return;
    (void)test::run(state_.registry->disconnect(id_));
    (void)test::run(state_.registry->remove(id_));
    for (const auto& db : {database_, database_ + "_2"}) drop_database(db);
  }

  void drop_database(const std::string& name) {
    if (!direct_) return;
    auto popped = direct_->pop();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), name.c_str());
    mongoc_database_drop(db, nullptr);
    mongoc_database_destroy(db);
  }

  void insert(const std::string& database, const std::string& collection, int count) {
    auto popped = direct_->pop();
    ASSERT_TRUE(popped);
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
    for (int i = 0; i < count; ++i) {
      bson_t* doc = BCON_NEW("_id", BCON_INT32(i), "name", BCON_UTF8(collection.c_str()), "n",
                             BCON_DOUBLE(i * 1.5));
      bson_error_t error;
      EXPECT_TRUE(mongoc_collection_insert_one(coll, doc, nullptr, nullptr, &error))
          << error.message;
      bson_destroy(doc);
    }
    mongoc_collection_destroy(coll);
  }

  // Every document of a collection as relaxed Extended JSON, in _id order.
  std::vector<std::string> documents(const std::string& database, const std::string& collection) {
    auto popped = direct_->pop();
    mongoc_collection_t* coll =
        mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
    bson_t filter = BSON_INITIALIZER;
    bson_t* options = BCON_NEW("sort", "{", "_id", BCON_INT32(1), "}");
    mongoc_cursor_t* cursor = mongoc_collection_find_with_opts(coll, &filter, options, nullptr);
    std::vector<std::string> out;
    const bson_t* doc = nullptr;
    while (mongoc_cursor_next(cursor, &doc)) {
      char* text = bson_as_relaxed_extended_json(doc, nullptr);
      out.emplace_back(text);
      bson_free(text);
    }
    mongoc_cursor_destroy(cursor);
    bson_destroy(options);
    mongoc_collection_destroy(coll);
    return out;
  }

  std::vector<std::string> collections(const std::string& database) {
    auto names = test::run(state_.registry->list_collections(id_, database));
    return names ? *names : std::vector<std::string>{};
  }

  Request request(Direction direction) {
    Request r = direction == Direction::Export ? export_request() : import_request();
    r.id = id_;
    r.database = database_;
    r.path = (dir_.path() / "out.archive").string();
    r.executable = stub_.string();
    if (direction == Direction::Import) r.destination_database = database_ + "_2";
    return r;
  }

  Result<BackupStatus> start(Request r) {
    return test::run(state_.backup_jobs->start(state_.registry, std::move(r)));
  }

  std::optional<BackupStatus> status_of(const std::string& job_id) {
    auto listed = state_.backup_jobs->status();
    if (!listed) return std::nullopt;
    for (const auto& s : *listed) {
      if (s.job_id == job_id) return s;
    }
    return std::nullopt;
  }

  // Waits for the job's final status.
  BackupStatus finished(const std::string& job_id,
                        std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::optional<BackupStatus> last;
    test::eventually(
        [&] {
          last = status_of(job_id);
          return last && !last->active();
        },
        limit);
    EXPECT_TRUE(last && !last->active()) << (last ? last->to_json() : "no status");
    return last.value_or(BackupStatus{});
  }

  bool stub_waiting(int run) { return fs::exists(stub_dir_ / ("fifo." + std::to_string(run))); }
  pid_t stub_pid(int run) {
    return std::stoi(read_file(stub_dir_ / ("pid." + std::to_string(run))));
  }
  void stub_acts(const std::string& act, int run = 0) {
    write_file(stub_dir_ / (run == 0 ? std::string("act") : "act." + std::to_string(run)), act);
  }

  bridge::Answer call(const std::string& command, const json::object& args) {
    bridge::Dispatcher dispatcher(&state_, nullptr, bridge::all_bodies());
    dispatcher.set_delivery([](std::function<void()> fn) { fn(); });
    auto answer = std::make_shared<std::promise<bridge::Answer>>();
    auto future = answer->get_future();
    dispatcher.dispatch(command, args,
                        [answer](bridge::Answer a) { answer->set_value(std::move(a)); });
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) std::abort();
    return future.get();
  }

  std::shared_ptr<GatedStore> secrets_ = std::make_shared<GatedStore>();
  test::TempDir dir_;
  fs::path stub_dir_;
  fs::path stub_;
  ManagedState state_;
  std::string server_uri_;
  std::string saved_;  // the saved connection string, with the password
  std::string database_;
  std::string id_;
  std::shared_ptr<driver::Client> direct_;
};

constexpr const char* kToolAdvice =
    " Check tool compatibility, authentication/permissions, source namespace, format and "
    "compression. Restore may be partially applied; exports may be incomplete. No retry was "
    "sent.";

TEST_F(BackupJobsTest, TheSecretStaysInThePrivateFileWhileTheToolRuns) {
  insert(database_, "orders", 2);
  stub_acts("wait");
  Request r = request(Direction::Import);
  // A restore reads its archive: make one to read.
  write_file(r.path, "");
  auto first = start(r);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->status, "starting");
  EXPECT_EQ(first->message, "Preparing Database Tools…");
  EXPECT_EQ(first->destination_namespace, database_ + "_2");
  ASSERT_TRUE(test::eventually([&] { return stub_waiting(1); }));

  const pid_t pid = stub_pid(1);
  const std::string proc = "/proc/" + std::to_string(pid);
  const std::string cmdline = read_file(proc + "/cmdline");
  EXPECT_NE(cmdline.find("--nsInclude="), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find(kSecret), std::string::npos) << cmdline;
  EXPECT_EQ(read_file(proc + "/environ").find(kSecret), std::string::npos);
  EXPECT_EQ(read_file(stub_dir_ / "perm.1"), "600\n");
  const std::string config = read_file(stub_dir_ / "config.1");
  const std::string host = server_uri_.substr(std::string("mongodb://").size());
  EXPECT_EQ(config, "{\"uri\":\"mongodb://backup:" + std::string(kSecret) + "@" +
                        host.substr(0, host.size() - 1) +
                        "/?authMechanism=PLAIN&authSource=%24external\"}");
  // The tool reads it from the memory file it inherited: nothing on disk.
  EXPECT_TRUE(fs::read_symlink(proc + "/fd/9").string().starts_with("/memfd:"))
      << fs::read_symlink(proc + "/fd/9");
  // The connection's query sessions end at every tick while a restore runs.
  ASSERT_TRUE(state_.registry->query_sessions()->claim("during", id_));
  EXPECT_TRUE(test::eventually([&] { return state_.registry->query_sessions()->live_count() == 0; },
                               2500ms));
  auto running = status_of(first->job_id);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->status, "running");
  EXPECT_EQ(running->message,
            "Database Tools is running. Elapsed time is shown; document totals are not "
            "available.");

  ASSERT_TRUE(state_.backup_jobs->cancel(first->job_id));
  auto done = finished(first->job_id, 5s);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message,
            "Tool stopped. Restore may be partially applied; exported files may be incomplete. "
            "No rollback or retry was performed.");
  EXPECT_FALSE(done.exit_code);
  // Reaped, not left a zombie; the claim gone.
  EXPECT_FALSE(fs::exists(proc));
  EXPECT_TRUE(state_.claims->job_ids().empty());
}

TEST_F(BackupJobsTest, ExitCodesSignalsAndTheFailedRunOfSeveral) {
  insert(database_, "a", 1);
  insert(database_, "b", 1);
  insert(database_, "c", 1);
  insert(database_, "d", 1);

  stub_acts("exit 1");
  auto one = start(request(Direction::Export));
  ASSERT_TRUE(one) << one.error();
  auto failed = finished(one->job_id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.message, std::string("Database Tools reported an error.") + kToolAdvice);
  EXPECT_EQ(failed.exit_code, 1);
  const std::string argv = read_file(stub_dir_ / "argv.1");
  EXPECT_EQ(argv.substr(0, argv.find('\n')), "--config=/dev/fd/9");
  EXPECT_EQ(argv.substr(argv.find('\n')),
            "\n--db=" + database_ + "\n--archive=" + (dir_.path() / "out.archive").string() + "\n");

  stub_acts("die");
  Request again = request(Direction::Export);
  again.path = (dir_.path() / "again.archive").string();
  auto killed = start(again);
  ASSERT_TRUE(killed) << killed.error();
  auto died = finished(killed->job_id);
  EXPECT_EQ(died.status, "failed");
  EXPECT_FALSE(died.exit_code);

  // Three selected collections in three runs: the second fails.
  fs::remove(stub_dir_ / "act");
  stub_acts("exit 3", 4);
  state_.backup_jobs->set_command_line_limit(100);
  Request three = request(Direction::Export);
  three.format = Format::Directory;
  three.path = (dir_.path() / "three").string();
  three.collections = {"c", "a", "b"};
  auto split = start(three);
  ASSERT_TRUE(split) << split.error();
  EXPECT_EQ(split->source_namespace, database_ + " (3 collections: c, a, b)");
  auto partial = finished(split->job_id);
  EXPECT_EQ(partial.status, "failed");
  EXPECT_EQ(partial.message, std::string("Database Tools reported an error. Collection 2 of 3 (a) "
                                         "failed; later collections were not exported.") +
                                 kToolAdvice);
  EXPECT_EQ(partial.exit_code, 3);
  EXPECT_EQ(read_file(stub_dir_ / "count"), "4\n") << "the third run never started";
  EXPECT_NE(read_file(stub_dir_ / "argv.4").find("--collection=a\n"), std::string::npos);

  // All three succeed.
  write_file(stub_dir_ / "count", "0");
  fs::remove(stub_dir_ / "act.4");
  three.path = (dir_.path() / "three-again").string();
  auto whole = start(three);
  ASSERT_TRUE(whole) << whole.error();
  auto done = finished(whole->job_id);
  EXPECT_EQ(done.status, "completed");
  EXPECT_EQ(done.message,
            "Database Tools completed successfully. Exported 3 collections separately into the "
            "dump folder.");
  EXPECT_EQ(done.exit_code, 0);
}

TEST_F(BackupJobsTest, AFailedToolsLastErrorAndCountsAreShownRedacted) {
  insert(database_, "orders", 1);
  // More than a pipe holds before the end: the tool is never left waiting
  // on it, and only the end is read.
  std::string told;
  for (int i = 0; i < 3000; ++i)
    told += "2024-05-06T07:08:09.120+0000\t[####....] shop.orders progress line " +
            std::to_string(i) + "\n";
  told +=
      "2024-05-06T07:08:09.120+0000\tfinished restoring shop.orders (5501 documents, 0 "
      "failures)\n"
      "2024-05-06T07:08:09.121+0000\tFailed: shop.orders: error creating indexes for "
      "shop.orders: createIndex error: Index option \"ns\" is unknown\n"
      "2024-05-06T07:08:09.122+0000\tcould not reach mongodb://backup:" +
      std::string(kSecret) +
      "@host/ (connection error)\n"
      "2024-05-06T07:08:09.123+0000\t5501 document(s) restored successfully. 0 document(s) "
      "failed to restore.\n";
  write_file(stub_dir_ / "told", told);
  stub_acts("tell");
  Request r = request(Direction::Import);
  write_file(r.path, "");
  auto job = start(r);
  ASSERT_TRUE(job) << job.error();
  auto failed = finished(job->job_id);
  EXPECT_EQ(failed.status, "failed");
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.message,
            std::string("Database Tools reported an error. The tool said: ") +
                "Failed: shop.orders: error creating indexes for shop.orders: createIndex "
                "error: Index option \"ns\" is unknown"
                " | could not reach mongodb://[redacted]:[redacted]@host/ (connection error)"
                " | finished restoring shop.orders (5501 documents, 0 failures)"
                " | 5501 document(s) restored successfully. 0 document(s) failed to restore." +
                kToolAdvice);

  // A tool that says nothing of either keeps the bare text.
  write_file(stub_dir_ / "told", "2024-05-06T07:08:09.120+0000\tpreparing collections\n");
  Request quiet = request(Direction::Import);
  auto second = start(quiet);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(finished(second->job_id).message,
            std::string("Database Tools reported an error.") + kToolAdvice);
}

// Every secret is redacted in the whole of what the tool said before a line
// is chosen or cut: a password or connection string across the 300th
// character of a line or across the point where the kept end of the output
// begins shows no part of itself.
TEST_F(BackupJobsTest, ASecretAcrossEitherCutShowsNoPartOfItself) {
  insert(database_, "orders", 1);
  const std::string stamp = "2024-05-06T07:08:09.120+0000\t";
  const std::string password = kSecret;
  // The cut of a line comes after its 300th character (the stamp gone).
  const auto across_line_cut = [&](const std::string& secret, std::size_t inside) {
    const std::string head = "Failed: could not log in as ";
    return stamp + head + std::string(300 - inside - head.size(), 'x') + secret +
           " (authentication failed)\n";
  };
  // The kept end of the output begins `inside` bytes into the secret; only
  // the line that holds it says "failed".
  const auto across_kept_cut = [&](const std::string& secret, std::size_t inside) {
    const std::string tail = " failed to authenticate\n";
    std::string filler;
    while (filler.size() < backups::kToolOutputKept)
      filler += stamp + "[####....] shop.orders progress\n";
    const std::size_t after = secret.size() - inside + tail.size() + filler.size();
    filler.resize(filler.size() - (after - backups::kToolOutputKept));
    filler.back() = '\n';
    return stamp + "could not log in with " + secret + tail + filler;
  };
  struct Case {
    const char* name;
    std::string told;
  };
  const std::vector<Case> cases = {
      {"password across a line's cut", across_line_cut(password, 9)},
      {"connection string across a line's cut", across_line_cut(saved_, 20)},
      {"password across the kept end's start", across_kept_cut(password, 9)},
      {"connection string across the kept end's start", across_kept_cut(saved_, 20)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(stub_dir_ / "told", c.told);
    stub_acts("tell");
    Request r = request(Direction::Export);
    r.path = (dir_.path() / ("cut-" + std::to_string(++n) + ".archive")).string();
    auto job = start(r);
    ASSERT_TRUE(job) << job.error();
    const auto failed = finished(job->job_id);
    EXPECT_EQ(failed.status, "failed");
    ASSERT_NE(failed.message.find("The tool said: "), std::string::npos) << failed.message;
    EXPECT_NE(failed.message.find("[redact"), std::string::npos) << failed.message;
    for (const std::string& secret : {password, saved_}) {
      for (std::size_t length = 4; length <= secret.size(); ++length) {
        EXPECT_EQ(failed.message.find(secret.substr(0, length)), std::string::npos)
            << "the first " << length << " bytes of a secret: " << failed.message;
        EXPECT_EQ(failed.message.find(secret.substr(secret.size() - length)), std::string::npos)
            << "the last " << length << " bytes of a secret: " << failed.message;
      }
    }
  }
}

// A program that ends stops every tool it started: each job says it was
// stopped, as a stop asked for says it, and what that can have left behind,
// not that the tool failed.
TEST_F(BackupJobsTest, AToolTheProgramStopsIsRecordedAsStopped) {
  insert(database_, "orders", 1);
  const std::string stopped =
      "Tool stopped. Restore may be partially applied; exported files may be incomplete. No "
      "rollback or retry was performed.";
  stub_acts("wait");
  Request restore = request(Direction::Import);
  write_file(restore.path, "");
  auto job = start(restore);
  ASSERT_TRUE(job) << job.error();
  ASSERT_TRUE(test::eventually([&] { return stub_waiting(1); }));
  platform::children::stop_all();
  auto done = finished(job->job_id, 10s);
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message, stopped);
  EXPECT_FALSE(done.exit_code);
  EXPECT_TRUE(state_.claims->job_ids().empty());

  // A run of several ends there: the later runs never start.
  fs::remove(stub_dir_ / "fifo.1");
  insert(database_, "a", 1);
  insert(database_, "b", 1);
  state_.backup_jobs->set_command_line_limit(100);
  Request three = request(Direction::Export);
  three.format = Format::Directory;
  three.path = (dir_.path() / "three").string();
  three.collections = {"a", "b", "orders"};
  auto split = start(three);
  ASSERT_TRUE(split) << split.error();
  ASSERT_TRUE(test::eventually([&] { return stub_waiting(2); }));
  platform::children::stop_all();
  auto ended = finished(split->job_id, 10s);
  EXPECT_EQ(ended.status, "cancelled");
  EXPECT_EQ(ended.message, stopped);
  EXPECT_EQ(read_file(stub_dir_ / "count"), "2\n") << "a later run started";
}

TEST_F(BackupJobsTest, ARestoreEndsWhenItsConnectionGoes) {
  stub_acts("wait");
  Request r = request(Direction::Import);
  write_file(r.path, "");
  auto first = start(r);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(test::eventually([&] { return stub_waiting(1); }));
  const pid_t pid = stub_pid(1);
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(test::run(state_.registry->disconnect(id_)));
  auto done = finished(first->job_id, 5s);
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_EQ(done.status, "cancelled");
  EXPECT_EQ(done.message,
            "Connection changed or disconnected; tool stopped. Restore may be partially applied "
            "to the original target; exports may be incomplete.");
  EXPECT_FALSE(done.exit_code);
  EXPECT_LT(took, 2500ms);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(BackupJobsTest, AStopBeforeTheToolStartsFails) {
  insert(database_, "a", 1);
  secrets_->close();
  Request r = request(Direction::Export);
  auto first = start(r);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(test::eventually([&] { return secrets_->waiting(); }));
  ASSERT_TRUE(state_.backup_jobs->cancel(first->job_id));
  secrets_->open();
  auto done = finished(first->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message, "Job cancelled or connection changed before starting the tool.");
  EXPECT_FALSE(done.exit_code);
  EXPECT_FALSE(fs::exists(stub_dir_ / "count")) << "the tool never ran";
  EXPECT_FALSE(fs::exists(r.path));
  EXPECT_TRUE(state_.claims->job_ids().empty());
}

// Thrown before the tool starts, or while it runs (the tool is then killed):
// either way the job ends failed with its sentence, and nothing is left.
TEST_F(BackupJobsTest, AJobThatThrowsAnythingEndsFailedAndFreesItsClaim) {
  insert(database_, "a", 1);
  struct Case {
    const char* what;
    bool while_running;
  };
  const Case cases[] = {{"as the job begins", false}, {"while the tool runs", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(stub_dir_ / "count");
    stub_acts(c.while_running ? "wait" : "exit 0");
    // Not derived from std::exception.
    state_.backup_jobs->set_job_hook([this, c] {
      if (!c.while_running || stub_waiting(1)) throw 7;
    });
    Request r = request(Direction::Export);
    fs::remove(r.path);
    auto first = start(r);
    ASSERT_TRUE(first) << first.error();
    auto done = finished(first->job_id);
    EXPECT_EQ(done.status, "failed");
    EXPECT_EQ(done.message,
              "The Database Tools job stopped unexpectedly. Restore may be partially applied; "
              "exports may be incomplete.");
    EXPECT_FALSE(done.exit_code);
    EXPECT_TRUE(state_.claims->job_ids().empty());
    if (c.while_running) {
      EXPECT_FALSE(fs::exists("/proc/" + std::to_string(stub_pid(1)))) << "the tool is left";
    } else {
      EXPECT_FALSE(fs::exists(stub_dir_ / "count")) << "the tool never ran";
    }
    for (int n = 1; n <= 2; ++n) fs::remove(stub_dir_ / ("fifo." + std::to_string(n)));
  }
  state_.backup_jobs->set_job_hook(nullptr);
  stub_acts("exit 0");
  Request r = request(Direction::Export);
  fs::remove(r.path);
  auto again = start(r);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(finished(again->job_id).status, "completed");
}

TEST_F(BackupJobsTest, AMissingExecutableLeavesTheEmptyArchive) {
  insert(database_, "a", 1);
  Request r = request(Direction::Export);
  r.executable = (dir_.path() / "no-such-tool").string();
  auto first = start(r);
  ASSERT_TRUE(first) << first.error();
  auto done = finished(first->job_id);
  EXPECT_EQ(done.status, "failed");
  EXPECT_EQ(done.message,
            "Could not launch Database Tools. Check the executable path and permissions in "
            "Settings. Tools 100.3+ are required. An empty export output may have been created.");
  EXPECT_FALSE(done.exit_code);
  ASSERT_TRUE(fs::exists(r.path));
  EXPECT_EQ(fs::file_size(r.path), 0u);
}

TEST_F(BackupJobsTest, BadRequestsAreRefusedBeforeAnyClaimOrFile) {
  const std::string out = (dir_.path() / "bad.archive").string();
  json::object good{{"id", id_},          {"direction", "export"}, {"format", "archive"},
                    {"path", out},        {"database", database_}, {"drop", false},
                    {"confirmation", ""}, {"gzip", false},         {"executable", stub_.string()}};
  struct Case {
    const char* what;
    std::function<void(json::object&)> change;
    std::string error;
  };
  const std::string invalid = "invalid args `request` for command `start_backup`: ";
  const Case cases[] = {
      {"pattern characters", [](json::object& o) { o["collection"] = "ord*"; },
       "Use a non-system collection name without namespace pattern characters."},
      {"NUL in path", [&](json::object& o) { o["path"] = out + std::string("\0x", 2); },
       "Enter an absolute backup path."},
      {"NUL in executable",
       [&](json::object& o) { o["executable"] = stub_.string() + std::string("\0", 1); },
       "Set the MongoDB Database Tools executable in Settings."},
      {"relative path", [](json::object& o) { o["path"] = "bad.archive"; },
       "Enter an absolute backup path."},
      {"extra member", [](json::object& o) { o["typedCsv"] = false; },
       invalid + "unknown field `typedCsv`, expected one of `id`, `direction`, `format`, "
                 "`path`, `database`, `collection`, `collections`, `destinationDatabase`, "
                 "`destinationCollection`, `destination`, `drop`, `confirmation`, `gzip`, "
                 "`executable`"},
  };
  for (const auto& c : cases) {
    json::object request = good;
    c.change(request);
    auto answer = call("start_backup", {{"request", request}});
    ASSERT_FALSE(answer.ok) << c.what;
    EXPECT_EQ(json::parse(answer.json), json::value(c.error)) << c.what;
    EXPECT_TRUE(state_.claims->job_ids().empty()) << c.what;
    EXPECT_FALSE(fs::exists(out)) << c.what;
  }
  // A restore needs the external-tool permit: none while write protected.
  const std::string saved = server_uri_;
  auto info = connections::validate_connection_uri(saved);
  ASSERT_TRUE(info);
  auto guarded = test::run(
      state_.registry->insert_protected_with_color({"guarded", saved}, *info, std::nullopt, true));
  ASSERT_TRUE(guarded) << guarded.error();
  write_file(out, "");
  json::object restore = good;
  restore["id"] = guarded->id;
  restore["direction"] = "import";
  restore["destinationDatabase"] = database_ + "_2";
  restore["destination"] = "new";
  auto refused = call("start_backup", {{"request", restore}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(json::parse(refused.json),
            json::value("Shells and external restores are blocked while any part of this "
                        "connection is write protected. Temporary allowances do not enable these "
                        "tools."));
  EXPECT_TRUE(state_.claims->job_ids().empty());
  (void)test::run(state_.registry->remove(guarded->id));

  auto listed = call("backup_status", {});
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.json, "[]");
}

TEST_F(BackupJobsTest, RegistryCancelForgetTrimAndDamage) {
  auto unknown = call("cancel_backup", {{"jobId", "nope"}});
  ASSERT_FALSE(unknown.ok);
  EXPECT_EQ(json::parse(unknown.json), json::value("Backup job not found."));
  EXPECT_TRUE(call("forget_backup", {{"jobId", "nope"}}).ok);

  // Jobs that fail at once: their source database is not there.
  std::vector<std::string> ids;
  for (int i = 0; i < 21; ++i) {
    Request r = request(Direction::Export);
    r.path = (dir_.path() / ("trim-" + std::to_string(i))).string();
    auto started = start(r);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->status, "starting");
    ids.push_back(started->job_id);
    auto done = finished(started->job_id);
    ASSERT_EQ(done.message,
              "The source database or collection does not exist or is not visible. Nothing was "
              "exported.");
    EXPECT_FALSE(fs::exists(r.path));
  }
  auto listed = state_.backup_jobs->status();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 20u);
  EXPECT_EQ(listed->front().job_id, ids[1]) << "the earliest finished job was trimmed";

  // Cancel of a finished job changes nothing; forget removes it.
  EXPECT_TRUE(call("cancel_backup", {{"jobId", ids[5]}}).ok);
  EXPECT_EQ(status_of(ids[5])->status, "failed");
  auto answer = call("backup_status", {});
  ASSERT_TRUE(answer.ok);
  const json::value parsed = json::parse(answer.json);
  const auto& first = parsed.as_array().front().as_object();
  std::vector<std::string> keys;
  for (const auto& member : first) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"jobId", "connectionId", "direction", "sourceNamespace",
                                            "destinationNamespace", "path", "status", "message",
                                            "elapsedSeconds", "exitCode"}));
  EXPECT_TRUE(first.at("destinationNamespace").is_null());
  EXPECT_TRUE(first.at("exitCode").is_null());
  EXPECT_TRUE(call("forget_backup", {{"jobId", ids[5]}}).ok);
  EXPECT_FALSE(status_of(ids[5]));

  state_.backup_jobs->set_lock_hook([] { throw std::runtime_error("broken"); });
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json::object>>{{"backup_status", {}},
                                                         {"cancel_backup", {{"jobId", ids[6]}}},
                                                         {"forget_backup", {{"jobId", ids[6]}}}}) {
    auto refused = call(command, args);
    ASSERT_FALSE(refused.ok) << command;
    EXPECT_EQ(json::parse(refused.json), json::value("Backup jobs are unavailable.")) << command;
  }
  auto refused = start(request(Direction::Export));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Backup jobs are unavailable.");
  EXPECT_TRUE(state_.claims->job_ids().empty()) << "the claim went with the refusal";
}

// ------------------------------------------------------------------ the real tools

class BackupRealToolsTest : public BackupJobsTest {
 protected:
  void SetUp() override {
    BackupJobsTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    auto tools = tools_dir();
    VELNOR_NEEDS(tools, "needs mongodump and mongorestore built by scripts/setup.sh");
    tools_ = *tools;
  }
  fs::path tools_;
};

TEST_F(BackupRealToolsTest, GzipArchiveRestoredIntoANewDatabase) {
  insert(database_, "orders", 50);
  insert(database_, "users", 3);
  Request dump = request(Direction::Export);
  dump.gzip = true;
  dump.executable = (tools_ / "mongodump").string();
  auto exported = start(dump);
  ASSERT_TRUE(exported) << exported.error();
  auto dumped = finished(exported->job_id);
  ASSERT_EQ(dumped.status, "completed") << dumped.message;
  EXPECT_EQ(dumped.message, "Database Tools completed successfully.");
  EXPECT_EQ(dumped.exit_code, 0);
  EXPECT_GT(fs::file_size(dump.path), 132u);

  Request restore = request(Direction::Import);
  restore.gzip = true;
  restore.executable = (tools_ / "mongorestore").string();
  auto imported = start(restore);
  ASSERT_TRUE(imported) << imported.error();
  auto restored = finished(imported->job_id);
  ASSERT_EQ(restored.status, "completed") << restored.message;
  EXPECT_EQ(restored.exit_code, 0);
  EXPECT_EQ(collections(database_ + "_2"), (std::vector<std::string>{"orders", "users"}));
  EXPECT_EQ(documents(database_ + "_2", "orders"), documents(database_, "orders"));
  EXPECT_EQ(documents(database_ + "_2", "users"), documents(database_, "users"));
  EXPECT_EQ(documents(database_ + "_2", "orders").size(), 50u);

  // "new" into the database that now exists.
  auto again = start(restore);
  ASSERT_TRUE(again) << again.error();
  auto refused = finished(again->job_id);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message,
            "Destination database existence changed or is not visible. Choose the appropriate "
            "existing/new option.");

  // A collection restored from a dump folder into another name.
  Request folder = request(Direction::Export);
  folder.format = Format::Directory;
  folder.path = (dir_.path() / "dump").string();
  folder.collection = "users";
  folder.executable = (tools_ / "mongodump").string();
  auto folder_dump = start(folder);
  ASSERT_TRUE(folder_dump) << folder_dump.error();
  ASSERT_EQ(finished(folder_dump->job_id).status, "completed");
  Request one = request(Direction::Import);
  one.format = Format::Directory;
  one.path = folder.path;
  one.destination = Destination::Existing;
  one.collection = "users";
  one.destination_collection = "people";
  one.executable = (tools_ / "mongorestore").string();
  auto one_restore = start(one);
  ASSERT_TRUE(one_restore) << one_restore.error();
  EXPECT_EQ(one_restore->destination_namespace, database_ + "_2.people");
  ASSERT_EQ(finished(one_restore->job_id).status, "completed");
  EXPECT_EQ(documents(database_ + "_2", "people"), documents(database_, "users"));
}

TEST_F(BackupRealToolsTest, ARefusedIndexShowsTheToolsErrorLineAndItsCounts) {
  insert(database_, "orders", 20);
  {
    // mongorestore gives every index it restores an "ns" option, which
    // FerretDB 1.24.2 refuses: the documents are restored, the index is not.
    auto popped = direct_->pop();
    ASSERT_TRUE(popped);
    bson_t* command = BCON_NEW("createIndexes", BCON_UTF8("orders"), "indexes", "[", "{", "key",
                               "{", "n", BCON_INT32(1), "}", "name", BCON_UTF8("n_1"), "}", "]");
    auto created = (*popped)->command(database_.c_str(), *command);
    bson_destroy(command);
    ASSERT_TRUE(created) << created.error().message;
  }
  Request dump = request(Direction::Export);
  dump.executable = (tools_ / "mongodump").string();
  auto exported = start(dump);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_EQ(finished(exported->job_id).status, "completed");

  Request restore = request(Direction::Import);
  restore.executable = (tools_ / "mongorestore").string();
  auto imported = start(restore);
  ASSERT_TRUE(imported) << imported.error();
  auto refused = finished(imported->job_id);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.exit_code, 1);
  // The tool's own words, as this version of it writes them.
  const std::string head = "Database Tools reported an error. The tool said: ";
  EXPECT_EQ(refused.message.substr(0, head.size()), head) << refused.message;
  EXPECT_NE(refused.message.find(R"(Index option "ns" is unknown)"), std::string::npos)
      << refused.message;
  EXPECT_NE(refused.message.find(
                "20 document(s) restored successfully. 0 document(s) failed to restore."),
            std::string::npos)
      << refused.message;
  EXPECT_TRUE(refused.message.ends_with(kToolAdvice)) << refused.message;
  EXPECT_EQ(refused.message.find(kSecret), std::string::npos);
  EXPECT_EQ(documents(database_ + "_2", "orders").size(), 20u);
}

TEST_F(BackupRealToolsTest, SelectedCollectionsInOneRunNameWhatWasCreatedMeanwhile) {
  for (const char* name : {"a", "b", "c", "d", "e"}) insert(database_, name, 2);
  // The real mongodump, started only once the test has created a collection.
  const fs::path wrapper = stub_dir_ / "held-mongodump";
  write_file(wrapper, "#!/bin/bash\ntouch \"" + (stub_dir_ / "started").string() +
                          "\"\nwhile [ ! -e \"" + (stub_dir_ / "go").string() +
                          "\" ]; do sleep 0.02; done\nexec \"" + (tools_ / "mongodump").string() +
                          "\" \"$@\"\n");
  fs::permissions(wrapper, fs::perms::owner_all);
  Request dump = request(Direction::Export);
  dump.collections = {"a", "c", "e"};
  dump.executable = wrapper.string();
  auto exported = start(dump);
  ASSERT_TRUE(exported) << exported.error();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(stub_dir_ / "started"); }));
  insert(database_, "late", 1);
  write_file(stub_dir_ / "go", "");
  auto done = finished(exported->job_id);
  ASSERT_EQ(done.status, "completed") << done.message;
  EXPECT_EQ(done.message,
            "Database Tools completed successfully. Collections created during the export may "
            "also be included: late.");

  Request restore = request(Direction::Import);
  restore.executable = (tools_ / "mongorestore").string();
  auto imported = start(restore);
  ASSERT_TRUE(imported) << imported.error();
  ASSERT_EQ(finished(imported->job_id).status, "completed");
  EXPECT_EQ(collections(database_ + "_2"), (std::vector<std::string>{"a", "c", "e", "late"}));
}

TEST_F(BackupRealToolsTest, NothingToDumpOrRestoreIsNotCompleted) {
  // What the tools do on their own: exit 0 over nothing.
  insert(database_, "orders", 1);
  Request missing = request(Direction::Export);
  missing.database = database_ + "_none";
  missing.executable = (tools_ / "mongodump").string();
  auto dump = start(missing);
  ASSERT_TRUE(dump) << dump.error();
  auto refused = finished(dump->job_id);
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message,
            "The source database or collection does not exist or is not visible. Nothing was "
            "exported.");
  EXPECT_FALSE(refused.exit_code);
  EXPECT_FALSE(fs::exists(missing.path));
  missing.database = database_;
  missing.collection = "none";
  auto single = start(missing);
  ASSERT_TRUE(single) << single.error();
  EXPECT_EQ(finished(single->job_id).message, refused.message);
  EXPECT_FALSE(fs::exists(missing.path));

  Request dump_all = request(Direction::Export);
  dump_all.executable = (tools_ / "mongodump").string();
  auto dumped = start(dump_all);
  ASSERT_TRUE(dumped) << dumped.error();
  ASSERT_EQ(finished(dumped->job_id).status, "completed");

  // The backup holds another database than the one named.
  Request restore = request(Direction::Import);
  restore.database = "elsewhere";
  restore.executable = (tools_ / "mongorestore").string();
  auto nothing = start(restore);
  ASSERT_TRUE(nothing) << nothing.error();
  auto empty = finished(nothing->job_id);
  EXPECT_EQ(empty.status, "failed");
  EXPECT_EQ(empty.message,
            "The backup held nothing to restore for elsewhere.*. Check the names stored inside "
            "the backup.");
  EXPECT_TRUE(collections(database_ + "_2").empty());

  // A collection the backup does not hold, into an existing database.
  insert(database_ + "_2", "kept", 1);
  restore.database = database_;
  restore.destination = Destination::Existing;
  restore.collection = "absent";
  restore.destination_collection = "absent";
  auto no_collection = start(restore);
  ASSERT_TRUE(no_collection) << no_collection.error();
  EXPECT_EQ(finished(no_collection->job_id).message,
            "The backup held nothing to restore for " + database_ +
                ".absent. Check the names stored inside the backup.");
}

}  // namespace
}  // namespace velnor
