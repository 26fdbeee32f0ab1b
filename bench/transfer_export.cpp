// Export jobs against mongoexport on the same server in the same run.
// Run inside the test environment (it supplies the server and the secret
// store): dbus-run-session -- bash scripts/test-env.sh build/transfer_export
//
// Each export runs in a child process of its own, so that its CPU time and
// peak RSS are its alone: ours through the real job path (a saved and
// connected connection, TransferJobs::start, the worker, the file published),
// mongoexport with --jsonFormat=canonical (--jsonArray for JSON; --type=csv
// --fields for CSV). Printed per run: docs/s, MiB/s, client CPU seconds per
// million documents, peak RSS; then ours/mongoexport ratios of CPU and wall
// time, and the XLSX peak RSS over 1,048,600 rows against 100,000 rows.
//
//   --small N    documents of the small collection (default 1,048,600: just
//                over one worksheet's rows, so that the XLSX run splits)
//   --nested N   documents of the nested collection (default 100,000)
#include <filesystem>
#include <string>
#include <vector>

#include "transfer_bench.hpp"

using namespace velnor::bench;

int main(int argc, char** argv) {
  if (argc == 8 && std::string(argv[1]) == "--child")
    child(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7]);
  std::uint64_t small = 1048600, nested = 100000;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--small") small = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--nested") nested = std::stoull(argv[i + 1]);
  }
  const char* uri = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri == nullptr) die("run inside scripts/test-env.sh (no test server)");
  const std::string mongoexport = tool("mongoexport");
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri);
  const std::uint64_t xlsx_floor_rows = 100000;
  seed(client, "small", small, false);
  seed(client, "small_floor", xlsx_floor_rows, false);
  seed(client, "nested", nested, true);
  mongoc_client_destroy(client);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto dir =
      std::filesystem::temp_directory_path() / ("velnor-bench-out-" + velnor::ids::new_uuid_v4());
  std::filesystem::create_directories(dir);
  int n = 0;
  auto ours = [&](const std::string& collection, const std::string& format,
                  const std::vector<std::string>& columns, std::uint64_t documents) {
    const std::string path = (dir / ("ours" + std::to_string(n++))).string();
    Run run = measure("ours " + collection + " " + format,
                      {self, "--child", uri, "export", collection, format,
                       json::serialize(json::value_from(columns)), path},
                      documents, path);
    std::filesystem::remove(path);
    return run;
  };
  struct Set {
    const char* collection;
    std::uint64_t count;
    const std::vector<std::string>* columns;
  };
  const Set sets[] = {{"small", small, &kSmallColumns}, {"nested", nested, &kNestedColumns}};
  for (const auto& set : sets) {
    for (const std::string format : {"json", "jsonLines", "csv"}) {
      Run mine = ours(set.collection, format, *set.columns, set.count);
      const std::string path = (dir / ("theirs" + std::to_string(n++))).string();
      std::vector<std::string> peer = {mongoexport,
                                       std::string("--uri=") + uri,
                                       std::string("--db=") + kDatabase,
                                       std::string("--collection=") + set.collection,
                                       "--quiet",
                                       "--out=" + path};
      if (format == "csv") {
        peer.push_back("--type=csv");
        peer.push_back("--fields=" + join(*set.columns, ','));
      } else {
        peer.push_back("--jsonFormat=canonical");
        if (format == "json") peer.push_back("--jsonArray");
      }
      Run theirs = measure(std::string("mongoexport ") + set.collection + " " + format, peer,
                           set.count, path);
      std::filesystem::remove(path);
      print(mine);
      print(theirs);
      ratio(mine, theirs);
    }
  }
  print(ours("nested", "xlsx", kNestedColumns, nested));
  Run floor = ours("small_floor", "xlsx", kSmallColumns, xlsx_floor_rows);
  Run big = ours("small", "xlsx", kSmallColumns, small);
  print(floor);
  print(big);
  std::printf("  ratio peak RSS %llu rows / %llu rows: %.2fx (target <= 1.20x)\n",
              static_cast<unsigned long long>(small),
              static_cast<unsigned long long>(xlsx_floor_rows),
              static_cast<double>(big.rss_kib) / static_cast<double>(floor.rss_kib));
  std::filesystem::remove_all(dir);
  return 0;
}
