// Import jobs against mongoimport on the same server in the same run.
// Run inside the test environment (it supplies the server and the secret
// store): dbus-run-session -- bash scripts/test-env.sh build/transfer_import
//
// The input files are written first by the export writer (canonical
// Extended JSON for JSON Lines and the JSON array, plain CSV with 8 columns).
// Each import runs in a child process of its own into a dropped target:
// ours through the real job path, mongoimport with the same semantics
// (--numInsertionWorkers=1 --maintainInsertionOrder --writeConcern
// {w:"majority"}) and with its defaults for reference. Printed per run:
// docs/s, MiB/s of input, client CPU seconds per million documents, peak
// RSS; then ours/same-semantics ratios and the spread of our peak RSS
// across the sizes.
//
//   --small N    documents of the small set (default 1,000,000)
//   --nested N   documents of the nested set (default 100,000)
#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "db/transfer_format.hpp"
#include "transfer_bench.hpp"

using namespace velnor::bench;
namespace tf = velnor::transfer_format;

namespace {

void write_file(const std::string& path, tf::Format format, std::uint64_t documents, bool nested,
                const std::vector<std::string>& columns) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot write " + path);
  auto output = tf::Output::create(tf::BufferedWriter(fd), format, false, columns);
  if (!output) die(output.error());
  for (std::uint64_t i = 0; i < documents; ++i) {
    bson_t* d = make_document(i, nested);
    if (auto written = output->document(*d); !written) die(written.error());
    bson_destroy(d);
  }
  if (auto finished = std::move(*output).finish(); !finished) die(finished.error());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (is_child(argc, argv)) child(argv);
  std::uint64_t small = 1000000, nested = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--small") small = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--nested") nested = std::stoull(argv[i + 1]);
  }
  const char* uri = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri == nullptr) die("run inside scripts/test-env.sh (no test server)");
  const std::string mongoimport = tool("mongoimport");
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri);
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto dir =
      std::filesystem::temp_directory_path() / ("velnor-bench-in-" + velnor::ids::new_uuid_v4());
  std::filesystem::create_directories(dir);

  struct Set {
    const char* name;
    std::uint64_t count;
    bool nested;
    const std::vector<std::string>* columns;
  };
  const Set sets[] = {{"small", small, false, &kSmallColumns},
                      {"nested", nested, true, &kNestedColumns}};
  const std::pair<const char*, tf::Format> formats[] = {
      {"jsonLines", tf::Format::JsonLines}, {"json", tf::Format::Json}, {"csv", tf::Format::Csv}};
  std::vector<long> our_rss;
  for (const auto& set : sets) {
    for (const auto& [format, kind] : formats) {
      const std::string path = (dir / (std::string(set.name) + "." + format)).string();
      write_file(path, kind, set.count, set.nested, *set.columns);
      auto check = [&](const Run& run) {
        if (count(client, "target") != static_cast<std::int64_t>(set.count))
          die(run.label + " did not import every document");
        drop(client, "target");
      };
      drop(client, "target");
      const std::string label = std::string(set.name) + " " + format;
      // As the transfer dialog sends it: an import's columns come from the
      // file's header line.
      std::vector<std::string> child_argv = {self,     "--child", uri,  "import",
                                             "target", format,    "[]", path};
      for (auto& a : Settings{}.arguments()) child_argv.push_back(a);
      Run ours = measure("ours " + label, child_argv, set.count, path);
      check(ours);
      std::vector<std::string> peer = {mongoimport,
                                       std::string("--uri=") + uri,
                                       std::string("--db=") + kDatabase,
                                       "--collection=target",
                                       "--quiet",
                                       "--file=" + path};
      if (kind == tf::Format::Json) peer.push_back("--jsonArray");
      if (kind == tf::Format::Csv) {
        peer.push_back("--type=csv");
        peer.push_back("--headerline");
      }
      std::vector<std::string> same = peer;
      same.insert(same.end(), {"--numInsertionWorkers=1", "--maintainInsertionOrder",
                               "--writeConcern={w:\"majority\"}"});
      Run theirs = measure("mongoimport same semantics " + label, same, set.count, path);
      check(theirs);
      Run defaults = measure("mongoimport defaults " + label, peer, set.count, path);
      check(defaults);
      print(ours);
      print(theirs);
      print(defaults);
      ratio(ours, theirs);
      ratio(ours, defaults, false);
      our_rss.push_back(ours.rss_kib);
      std::filesystem::remove(path);
    }
  }
  const auto [low, high] = std::minmax_element(our_rss.begin(), our_rss.end());
  std::printf("  our peak RSS across the sizes: %.1f to %.1f MiB, spread %.1f MiB (target <= 16)\n",
              static_cast<double>(*low) / 1024.0, static_cast<double>(*high) / 1024.0,
              static_cast<double>(*high - *low) / 1024.0);
  mongoc_client_destroy(client);
  std::filesystem::remove_all(dir);
  return 0;
}
