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
// The cursor batch size of 100 and the flush of every CSV record are fixed
// choices of the export; each is priced by a reference run of ours that
// changes only it (a larger batch; CSV records left in the 8 KiB buffer),
// printed below the runs it belongs to and labelled as a reference.
//
//   --small N       documents of the small collection (default 1,048,600:
//                   just over one worksheet's rows, so that the XLSX run splits)
//   --nested N      documents of the nested collection (default 100,000)
//   --ref-batch N   the reference runs' batch size (default 1000; 0: no
//                   reference runs)
//   --only PART     only "xlsx", "small" or "nested" (default: all three), so
//                   that the parts of a full-size run can run side by side
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "transfer_bench.hpp"

using namespace velnor::bench;

int main(int argc, char** argv) {
  if (is_child(argc, argv)) child(argv);
  std::uint64_t small = 1048600, nested = 100000;
  std::int32_t ref_batch = 1000;
  std::string only;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::string(argv[i]) == "--small") small = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--nested") nested = std::stoull(argv[i + 1]);
    if (std::string(argv[i]) == "--ref-batch") ref_batch = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--only") only = argv[i + 1];
  }
  const char* uri = std::getenv("VELNOR_TEST_MONGODB_URI");
  if (uri == nullptr) die("run inside scripts/test-env.sh (no test server)");
  const std::string mongoexport = tool("mongoexport");
  mongoc_init();
  mongoc_client_t* client = mongoc_client_new(uri);
  // Never more rows than the small set itself, so that a run on a small set stays quick.
  const std::uint64_t xlsx_floor_rows = std::min<std::uint64_t>(100000, small);
  auto wanted = [&](const char* part) { return only.empty() || only == part; };
  if (wanted("xlsx") || wanted("small")) seed(client, "small", small, false);
  if (wanted("xlsx")) seed(client, "small_floor", xlsx_floor_rows, false);
  if (wanted("xlsx") || wanted("nested")) seed(client, "nested", nested, true);
  mongoc_client_destroy(client);

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const auto dir =
      std::filesystem::temp_directory_path() / ("velnor-bench-out-" + velnor::ids::new_uuid_v4());
  std::filesystem::create_directories(dir);
  int n = 0;
  auto ours = [&](const std::string& collection, const std::string& format,
                  const std::vector<std::string>& columns, std::uint64_t documents,
                  Settings settings = {}, const std::string& note = "") {
    const std::string path = (dir / ("ours" + std::to_string(n++))).string();
    std::vector<std::string> argv = {self,
                                     "--child",
                                     uri,
                                     "export",
                                     collection,
                                     format,
                                     json::serialize(json::value_from(columns)),
                                     path};
    for (auto& a : settings.arguments()) argv.push_back(a);
    Run run = measure("ours " + collection + " " + format + note, argv, documents, path);
    std::filesystem::remove(path);
    return run;
  };
  // The workbook runs first: the longest runs of a full-size benchmark come
  // last, and the workbook's memory target needs no peer.
  if (wanted("xlsx")) {
    print(ours("nested", "xlsx", kNestedColumns, nested));
    Run floor = ours("small_floor", "xlsx", kSmallColumns, xlsx_floor_rows);
    Run big = ours("small", "xlsx", kSmallColumns, small);
    print(floor);
    print(big);
    std::printf("  ratio peak RSS %llu rows / %llu rows: %.2fx (target <= 1.20x)\n",
                static_cast<unsigned long long>(small),
                static_cast<unsigned long long>(xlsx_floor_rows),
                static_cast<double>(big.rss_kib) / static_cast<double>(floor.rss_kib));
  }
  struct Set {
    const char* collection;
    std::uint64_t count;
    const std::vector<std::string>* columns;
  };
  const Set sets[] = {{"small", small, &kSmallColumns}, {"nested", nested, &kNestedColumns}};
  for (const auto& set : sets) {
    if (!wanted(set.collection)) continue;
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
      if (ref_batch <= 0) continue;
      Settings batch;
      batch.batch = ref_batch;
      Run batched = ours(set.collection, format, *set.columns, set.count, batch,
                         " [reference: batch " + std::to_string(ref_batch) + "]");
      print(batched);
      ratio(batched, theirs, false);
      if (format != "csv") continue;
      Settings buffered;
      buffered.record_flush = false;
      Run unflushed = ours(set.collection, format, *set.columns, set.count, buffered,
                           " [reference: records not flushed one by one]");
      print(unflushed);
      ratio(unflushed, theirs, false);
    }
  }
  std::filesystem::remove_all(dir);
  return 0;
}
