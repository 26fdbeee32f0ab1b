// The export of loaded aggregation results: the snapshot writer against real
// files in a temporary folder (every format, each refusal and its text, the
// replacement of an existing file, nothing left behind on failure), the
// command with a scripted dialog, and once with the real GTK save dialog.
#include "db/aggregation_export.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "db/bson_value.hpp"
#include "file_dialog_support.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace tf = transfer_format;
using test::json_text;

// The two documents share only "b", so "a" is missing from the second and "c" from the first,
// which makes gaps in a table show. The comma in "x,y" forces CSV quoting.
const std::string kFirst =
    R"({"type":"object","fields":[{"name":"a","value":{"type":"int32","value":1}},)"
    R"({"name":"b","value":{"type":"string","value":"x,y"}}]})";
const std::string kSecond =
    R"({"type":"object","fields":[{"name":"b","value":{"type":"string","value":"z"}},)"
    R"({"name":"c","value":{"type":"boolean","value":true}}]})";
// The int32 is written as {"$numberInt":"1"}, while strings and booleans stay plain JSON. The JSON
// and JSON Lines tests both build their expected bytes from these two lines.
const std::string kFirstLine = R"({"a":{"$numberInt":"1"},"b":"x,y"})";
const std::string kSecondLine = R"({"b":"z","c":true})";
const std::vector<std::string> kColumns = {"a", "b", "c"};
constexpr const char* kOld = "the previous export\n";

// A fatal gtest assertion needs a function returning void, so a bad text is recorded with
// EXPECT_TRUE and a default BsonValue is returned. The test then goes on, already marked as
// failed.
BsonValue value(const std::string& tagged) {
  auto parsed = bson_value::from_json_text(tagged);
  EXPECT_TRUE(parsed) << tagged;
  return parsed ? std::move(*parsed) : BsonValue{};
}

std::vector<BsonValue> snapshot() { return {value(kFirst), value(kSecond)}; }

// Binary mode keeps line endings as they are on disk, so tests compare exact bytes. A file that
// cannot be opened also reads as "", so an empty result alone does not prove that the file exists.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The names in the folder, sorted: a temporary file left behind shows here.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // The order of directory_iterator is unspecified, so without the sort a comparison with a fixed
  // list could fail by chance.
  std::sort(names.begin(), names.end());
  return names;
}

// Success becomes "" and a refusal becomes its text, so a single EXPECT_EQ covers both outcomes
// and prints the unexpected message when one appears.
std::string write(const fs::path& destination, const std::vector<BsonValue>& documents,
                  tf::Format format, bool typed = false,
                  const std::vector<std::string>& columns = kColumns) {
  auto written =
      aggregation_export::write_snapshot(destination.string(), documents, format, typed, columns);
  return written ? "" : written.error();
}

TEST(AggregationExport, EveryTextFormatWritesTheSnapshotInOrder) {
  struct Case {
    const char* name;
    tf::Format format;
    bool typed;
    std::size_t count;
    std::string bytes;
  };
  // In plain CSV a missing field is an empty cell: the first row ends with a comma for "c" and the
  // second begins with one for "a". Typed CSV puts the JSON text of the value in each cell and
  // then quotes it for CSV, so the string "x,y" keeps its JSON quotes and becomes """x,y""", while
  // true needs no quoting. With no documents, JSON still writes both brackets, giving "[\n\n]\n".
  const std::vector<Case> cases = {
      {"json", tf::Format::Json, false, 2, "[\n" + kFirstLine + ",\n" + kSecondLine + "\n]\n"},
      {"empty json", tf::Format::Json, false, 0, "[\n\n]\n"},
      {"json lines", tf::Format::JsonLines, false, 2, kFirstLine + "\n" + kSecondLine + "\n"},
      {"plain csv", tf::Format::Csv, false, 2, "a,b,c\n1,\"x,y\",\n,z,true\n"},
      {"typed csv", tf::Format::Csv, true, 2,
       "a,b,c\n\"{\"\"$numberInt\"\":\"\"1\"\"}\",\"\"\"x,y\"\"\",\n,\"\"\"z\"\"\",true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path out = dir.path() / "out";
    auto documents = snapshot();
    // A count of 0 empties this case's own copy of the snapshot, and 2 leaves it whole.
    documents.resize(c.count);
    EXPECT_EQ(write(out, documents, c.format, c.typed), "");
    EXPECT_EQ(read_all(out), c.bytes);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out"});
    // The temporary file's owner-only access stays with the result.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
  }
}

TEST(AggregationExport, WorkbookHoldsHeaderAndCells) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out.xlsx";
  ASSERT_EQ(write(out, snapshot(), tf::Format::Xlsx), "");
  // The workbook is read back by a separate Python script rather than by the exporter's own code.
  // With 2>&1 a Python error lands in the same text, and the assertion on the exit status prints
  // it.
  const std::string command = std::string("/usr/bin/python3 '") + VELNOR_SOURCE_DIR +
                              "/backend/tests/read_xlsx.py' cells '" + out.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string text;
  char chunk[4096];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, n);
  // pclose gives the exit status of the script. The test must stop here on failure, because
  // json::parse would throw on an error message.
  ASSERT_EQ(::pclose(pipe), 0) << text;
  const auto rows = json::parse(text).at("sheets").at(0).at("rows").as_array();
  std::vector<std::vector<json::value>> values;
  for (const auto& row : rows) {
    values.emplace_back();
    for (const auto& cell : row.as_array()) values.back().push_back(cell.at("v"));
  }
  // The number must come back as a number, not as the text "1", and a missing field as null rather
  // than an empty string.
  const std::vector<std::vector<json::value>> expected = {
      {"a", "b", "c"}, {1, "x,y", nullptr}, {nullptr, "z", true}};
  EXPECT_EQ(values, expected) << text;
}

// Each refusal with its text; the file already at the destination stays as
// it was and no temporary file remains.
TEST(AggregationExport, RefusalsLeaveTheDestinationAndNoTemporaryFile) {
  const std::string int_value = R"({"type":"int32","value":7})";
  const std::string nul_field =
      R"({"type":"object","fields":[{"name":"a\u0000b","value":{"type":"int32","value":1}}]})";
  struct Case {
    const char* name;
    std::vector<BsonValue> documents;
    tf::Format format;
    std::vector<std::string> columns;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"a value that is not a document",
                   {value(kFirst), value(int_value)},
                   tf::Format::JsonLines,
                   kColumns,
                   "Aggregation output must contain documents."});
  cases.push_back({"a value that fails conversion",
                   {value(kFirst), value(nul_field)},
                   tf::Format::Json,
                   kColumns,
                   "BSON field names cannot contain a null byte"});
  cases.push_back(
      {"no columns for CSV", snapshot(), tf::Format::Csv, {}, std::string(tf::kInvalidColumns)});
  cases.push_back({"an empty column name for Excel",
                   snapshot(),
                   tf::Format::Xlsx,
                   {"a", ""},
                   std::string(tf::kInvalidColumns)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path out = dir.path() / "out.json";
    // The unnamed stream is closed at the end of this statement, so the old content is in the file
    // before the export starts.
    std::ofstream(out) << kOld;
    EXPECT_EQ(write(out, c.documents, c.format, false, c.columns), c.error);
    EXPECT_EQ(read_all(out), kOld);
    EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.json"});
  }
}

TEST(AggregationExport, DestinationsItCannotUse) {
  test::TempDir dir;
  // The folder gets a file inside, so the check for "kept" at the end would show it if a failed
  // replacement had removed or emptied the folder.
  fs::create_directory(dir.path() / "taken");
  std::ofstream(dir.path() / "taken" / "inside") << "kept";
  const fs::path read_only = dir.path() / "read-only";
  fs::create_directory(read_only);
  fs::permissions(read_only, fs::perms::owner_read | fs::perms::owner_exec);
  struct Case {
    const char* name;
    std::string destination;
    std::string error;
  };
  // The first four destinations lack a folder part or a file name and are refused as a choice. The
  // same folder without its trailing slash does have a file name, "taken", so it gets as far as
  // the replacement and fails there with a different text.
  const std::vector<Case> cases = {
      {"no folder", "out.json", "Choose a local output file."},
      {"the root", "/", "Choose a local output file."},
      {"empty", "", "Choose a local output file."},
      {"a folder name", (dir.path() / "taken").string() + "/", "Choose a local output file."},
      {"a missing folder", (dir.path() / "missing" / "out.json").string(),
       "Could not create a temporary output file in that folder."},
      {"a folder in the way", (dir.path() / "taken").string(),
       "Could not replace the destination file. The previous file was not changed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = aggregation_export::write_snapshot(c.destination, snapshot(), tf::Format::Json,
                                                      false, kColumns);
    EXPECT_EQ(written ? "" : written.error(), c.error);
  }
  // Checked once after all the cases: the failed replacement must have removed its temporary file,
  // and the folder "missing" must not have been created.
  EXPECT_EQ(listing(dir.path()), (std::vector<std::string>{"read-only", "taken"}));
  EXPECT_EQ(read_all(dir.path() / "taken" / "inside"), "kept");
  // A folder the user may not write in (root may write anywhere).
  if (::geteuid() != 0) {
    EXPECT_EQ(write(read_only / "out.json", snapshot(), tf::Format::Json),
              "Could not create a temporary output file in that folder.");
  }
  // Deleting entries needs write permission on their folder, so it is given back before the
  // temporary folder goes out of use.
  fs::permissions(read_only, fs::perms::owner_all);
}

TEST(AggregationExport, ReplacesAnExistingFileWhole) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out.jsonl";
  // The old file is far longer than the new export, so writing over it without truncation would
  // leave a tail of "x". Its mode is set to 0644 so that owner-only access afterwards shows the
  // file was replaced, not rewritten in place.
  std::ofstream(out) << std::string(100000, 'x');
  ::chmod(out.c_str(), 0644);
  ASSERT_EQ(write(out, snapshot(), tf::Format::JsonLines), "");
  EXPECT_EQ(read_all(out), kFirstLine + "\n" + kSecondLine + "\n");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"out.jsonl"});
}

// The command with a scripted dialog (the real one follows below).
TEST(AggregationExportCommand, DialogCancelWriteAndFailures) {
  test::TempDir dir;
  test::ScriptedDialogs app;
  const std::string out = (dir.path() / "out.csv").string();
  // The documents are spliced in as they are, so callers must pass a complete JSON value, while
  // the format is put between quotes.
  const auto args = [](const std::string& documents, const std::string& format, bool typed) {
    return R"({"documents":)" + documents + R"(,"format":")" + format +
           R"(","columns":["a","b","c"],"typedCsv":)" + (typed ? "true" : "false") + "}";
  };
  const std::string both = "[" + kFirst + "," + kSecond + "]";
  struct Case {
    const char* name;
    std::optional<platform::FileDialogOutcome> outcome;
    std::string args;
    std::string expected;
    std::string file;  // what the destination holds afterwards; "-" for none
  };
  // The cases share one folder and their order matters. The first three expect no file, the fourth
  // creates it, and the last must leave those bytes alone when the writer refuses a null among the
  // documents.
  const std::vector<Case> cases = {
      {"cancelled", test::cancelled(), args(both, "csv", false), "null", "-"},
      {"dialog lost", std::nullopt, args(both, "csv", false),
       "error " + json_text("File selection was interrupted."), "-"},
      {"not local", test::not_local(), args(both, "csv", false),
       "error " + json_text("Choose a local file."), "-"},
      {"written", test::chosen(out), args(both, "csv", false), json_text(out),
       "a,b,c\n1,\"x,y\",\n,z,true\n"},
      {"writer refusal", test::chosen(out),
       args("[" + kFirst + R"(,{"type":"null"}])", "csv", true),
       "error " + json_text("Aggregation output must contain documents."),
       "a,b,c\n1,\"x,y\",\n,z,true\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.outcome = c.outcome;
    EXPECT_EQ(test::dispatch_call(app, "export_aggregation_results", c.args), c.expected);
    if (c.file == "-") {
      EXPECT_FALSE(fs::exists(out));
    } else {
      EXPECT_EQ(read_all(out), c.file);
    }
    EXPECT_LE(listing(dir.path()).size(), 1u);
  }
  // Every dialog was a save dialog of the CSV extension that asks before a
  // file is replaced.
  ASSERT_EQ(app.requests.size(), cases.size());
  for (const auto& request : app.requests) {
    EXPECT_FALSE(request.open);
    EXPECT_EQ(request.filter_name, "Document files");
    EXPECT_EQ(request.extensions, std::vector<std::string>{"csv"});
    EXPECT_TRUE(request.confirm_overwrite);
  }
  // Arguments the bridge refuses never reach the dialog.
  const std::vector<std::string> refused = {
      args(both, "yaml", false),
      R"({"documents":{},"format":"json","columns":[],"typedCsv":false})",
      R"({"documents":[],"format":"json","columns":[]})"};
  for (const auto& bad : refused) {
    const auto answered = test::dispatch_call(app, "export_aggregation_results", bad);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(answered.rfind("error \"invalid args", 0), 0u) << answered;
  }
  // The count has not moved since the cases above, which shows that no refused call asked for a
  // dialog.
  EXPECT_EQ(app.requests.size(), cases.size());
}

// The real save dialog on the virtual display, answered as a user would.
TEST(AggregationExportDialog, SavesThroughTheDesktopDialog) {
  VELNOR_NEEDS(test::has_display(), "needs a display");
  test::TempDir dir;
  const fs::path out = dir.path() / "loaded.json";
  platform::DesktopAppHandle app("app.velnor.desktop.test");
  bool prepared = false;
  bool confirms = false;
  auto last = std::chrono::steady_clock::now();
  // The column list is empty here and the export must still succeed, since JSON output does not
  // need columns as CSV and Excel do.
  const std::string args = R"({"documents":[)" + kFirst + "," + kSecond +
                           R"(],"format":"json","columns":[],"typedCsv":false})";
  // The callback is written to run repeatedly while the command waits: it does nothing until a
  // dialog is open, prepares it on one pass and accepts it on a later one.
  const auto answered = test::dispatch_call(app, "export_aggregation_results", args, true, [&] {
    auto dialogs = test::open_file_dialogs();
    if (dialogs.empty()) return;
    auto* chooser = GTK_FILE_CHOOSER(dialogs.front());
    if (!prepared) {
      prepared = true;
      confirms = gtk_file_chooser_get_do_overwrite_confirmation(chooser);
      gtk_file_chooser_set_current_folder(chooser, dir.path().c_str());
      gtk_file_chooser_set_current_name(chooser, "loaded.json");
      // GTK loads the chosen folder asynchronously, so control goes back to the main loop before
      // the dialog is answered.
      return;
    }
    // Accept may need sending again if the dialog is still open, but at most once in 50
    // milliseconds.
    if (std::chrono::steady_clock::now() - last < std::chrono::milliseconds(50)) return;
    last = std::chrono::steady_clock::now();
    gtk_dialog_response(GTK_DIALOG(dialogs.front()), GTK_RESPONSE_ACCEPT);
  });
  // A dialog still open after a failed run is destroyed here, so that a later search for open
  // dialogs does not find it.
  for (auto* left : test::open_file_dialogs()) gtk_widget_destroy(GTK_WIDGET(left));
  EXPECT_EQ(answered, json_text(out.string()));
  EXPECT_TRUE(confirms);
  EXPECT_EQ(read_all(out), "[\n" + kFirstLine + ",\n" + kSecondLine + "\n]\n");
  EXPECT_EQ(listing(dir.path()), std::vector<std::string>{"loaded.json"});
}

}  // namespace
}  // namespace velnor
