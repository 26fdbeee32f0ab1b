// XLSX exports read back by real readers: openpyxl (python3-openpyxl) loads
// the workbooks and reports cell kinds, formats, widths, frozen panes and
// sheet names; Python's zipfile streams the million-row sheets. A child
// process under RLIMIT_FSIZE shows a real write failure.
#include <bson/bson.h>
// bson_t is declared over-aligned; the tables' std::function types over
// bson_t* drop that attribute, which is harmless for a pointer.
#pragma GCC diagnostic ignored "-Wignored-attributes"
#include <fcntl.h>
#include <gtest/gtest.h>
#include <locale.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "db/excel_export.hpp"
#include "db/transfer_format.hpp"
#include "test_paths.hpp"
#include "test_support.hpp"

extern char** environ;

namespace velnor {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace tf = transfer_format;

constexpr std::string_view kTooLong =
    "An Excel cell exceeds the 32,767-character limit. Choose JSON to export this result without "
    "truncation.";
constexpr std::string_view kWorkbookFailed =
    "Could not write the Excel workbook. Check available disk space and destination access.";

// Runs the workbook reader script; its JSON answer.
json::value read_back(const char* mode, const fs::path& file, const std::string& more = "") {
  // The system's Python, which has the Debian package python3-openpyxl.
  const std::string command = std::string("/usr/bin/python3 '") + VELNOR_SOURCE_DIR +
                              "/backend/tests/read_xlsx.py' " + mode + " '" + file.string() + "' " +
                              more + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[65536];
  for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
  const int status = ::pclose(pipe);
  EXPECT_EQ(status, 0) << out;
  boost::system::error_code failed;
  json::value parsed = json::parse(out, failed);
  EXPECT_FALSE(failed) << out.substr(0, 2000);
  return parsed;
}

// An export into a fresh file in its own folder; every document is added
// until one fails. The error text, if any.
struct Workbook {
  test::TempDir dir;
  fs::path path = dir.path() / ".tmpXLSX01";
  std::string error;

  Workbook(std::vector<std::string> columns, std::size_t count,
           const std::function<void(std::size_t, bson_t*)>& make) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    {
      auto output =
          tf::Output::create(tf::BufferedWriter(fd), tf::Format::Xlsx, false, std::move(columns));
      if (!output) {
        error = output.error();
      } else {
        bson_t document;
        for (std::size_t i = 0; i < count && error.empty(); ++i) {
          bson_init(&document);
          make(i, &document);
          if (auto status = output->document(document); !status) error = status.error();
          bson_destroy(&document);
        }
        if (error.empty()) {
          if (auto status = std::move(*output).finish(); !status) error = status.error();
        }
      }
    }
    ::close(fd);
  }
  std::vector<std::string> folder() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }
};

struct CellCase {
  const char* name;
  std::function<void(bson_t*)> append;  // appends the field "v"
  const char* kind;                     // openpyxl's data type: n, s or b
  json::value value;                    // as the reader gives it (floats as repr)
};

TEST(ExcelExport, CellsHoldNumbersBooleansAndTextByTheRules) {
  const std::string ascii(32767, 'a');
  const std::vector<CellCase> cases = {
      {"double 0.1", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.1); }, "n", "0.1"},
      {"double 1e300", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e300); }, "n", "1e+300"},
      {"double +0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.0); }, "n", 0},
      {"double 1e-300", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 1e-300); }, "n", "1e-300"},
      // Normal, but its 15 significant digits do not read back.
      {"double smallest normal",
       [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::min()); }, "s",
       json::value("0." + std::string(307, '0') + "22250738585072014")},
      {"double 0.1 + 0.2", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 0.1 + 0.2); }, "s",
       "0.30000000000000004"},
      {"double NaN",
       [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", std::numeric_limits<double>::quiet_NaN()); }, "s",
       "NaN"},
      {"double inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", HUGE_VAL); }, "s", "inf"},
      {"double -inf", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -HUGE_VAL); }, "s", "-inf"},
      {"double -0", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", -0.0); }, "s", "-0"},
      {"double 5e-324", [](bson_t* d) { BSON_APPEND_DOUBLE(d, "v", 5e-324); }, "s",
       json::value("0." + std::string(323, '0') + "5")},
      {"int32", [](bson_t* d) { BSON_APPEND_INT32(d, "v", -2147483647 - 1); }, "n", -2147483648},
      {"int64 largest number", [](bson_t* d) { BSON_APPEND_INT64(d, "v", 999999999999999); }, "n",
       999999999999999},
      {"int64 smallest number", [](bson_t* d) { BSON_APPEND_INT64(d, "v", -999999999999999); }, "n",
       -999999999999999},
      {"int64 10^15", [](bson_t* d) { BSON_APPEND_INT64(d, "v", 1000000000000000); }, "s",
       "1000000000000000"},
      {"int64 most negative",
       [](bson_t* d) { BSON_APPEND_INT64(d, "v", std::numeric_limits<std::int64_t>::min()); }, "s",
       "-9223372036854775808"},
      {"boolean", [](bson_t* d) { BSON_APPEND_BOOL(d, "v", true); }, "b", true},
      {"objectId",
       [](bson_t* d) {
         bson_oid_t oid;
         bson_oid_init_from_string(&oid, "65a1b2c3d4e5f60718293a4b");
         BSON_APPEND_OID(d, "v", &oid);
       },
       "s", "65a1b2c3d4e5f60718293a4b"},
      {"date", [](bson_t* d) { BSON_APPEND_DATE_TIME(d, "v", 1704164645120); }, "s",
       "2024-01-02T03:04:05.12Z"},
      {"nested document",
       [](bson_t* d) {
         bson_t child;
         BSON_APPEND_DOCUMENT_BEGIN(d, "v", &child);
         BSON_APPEND_INT32(&child, "k", 1);
         bson_append_document_end(d, &child);
       },
       "s", R"({"k":{"$numberInt":"1"}})"},
      {"text that looks like a formula", [](bson_t* d) { BSON_APPEND_UTF8(d, "v", "=1+2"); }, "s",
       "=1+2"},
      // Excel's escaped form of control characters, which openpyxl leaves as
      // it is; a NUL does not end the text.
      {"control characters and NUL",
       [](bson_t* d) {
         bson_append_utf8(d, "v", 1,
                          "a\x01"
                          "b\0c",
                          5);
       },
       "s", "a_x0001_b_x0000_c"},
      {"32,767 ASCII characters", [&](bson_t* d) { BSON_APPEND_UTF8(d, "v", ascii.c_str()); }, "s",
       json::value(ascii)},
  };
  // Row 2: "first" present; row 3: only "v"; row 4: nothing at all; then one
  // row per case.
  Workbook book({"first", "v", "third"}, cases.size() + 3, [&](std::size_t i, bson_t* d) {
    if (i == 0) {
      BSON_APPEND_UTF8(d, "first", "hello");
      BSON_APPEND_INT32(d, "v", 5);
    } else if (i == 1) {
      BSON_APPEND_UTF8(d, "v", "only v");
    } else if (i >= 3) {
      cases[i - 3].append(d);
    }
  });
  ASSERT_EQ(book.error, "");
  const json::value read = read_back("cells", book.path);
  const auto& sheets = read.at("sheets").as_array();
  ASSERT_EQ(sheets.size(), 1u);
  const auto& sheet = sheets[0].as_object();
  EXPECT_EQ(sheet.at("name"), "Results 1");
  EXPECT_EQ(sheet.at("freeze"), "A2");
  // Columns 1 to 3 (the named ones), 22 characters wide as stored with the
  // cell padding Excel adds.
  const auto& widths = sheet.at("widths").as_array();
  ASSERT_EQ(widths.size(), 1u);
  EXPECT_EQ(widths[0].at(0), 1);
  EXPECT_EQ(widths[0].at(1), 3);
  EXPECT_GE(widths[0].at(2).to_number<double>(), 22.0);
  EXPECT_LT(widths[0].at(2).to_number<double>(), 23.0);
  const auto& rows = sheet.at("rows").as_array();
  ASSERT_EQ(rows.size(), cases.size() + 4);
  const auto cell = [&](std::size_t row, std::size_t column) -> const json::object& {
    return rows[row].as_array()[column].as_object();
  };
  const std::vector<std::string> header = {"first", "v", "third"};
  for (std::size_t j = 0; j < header.size(); ++j) {
    EXPECT_EQ(cell(0, j).at("v"), json::value(header[j]));
    EXPECT_EQ(cell(0, j).at("t"), "s");
    EXPECT_EQ(cell(0, j).at("b"), true);
  }
  EXPECT_EQ(cell(1, 0).at("v"), "hello");
  EXPECT_EQ(cell(1, 0).at("f"), "General");  // the value replaced the text blank
  EXPECT_EQ(cell(1, 1).at("v"), 5);
  EXPECT_EQ(cell(1, 1).at("t"), "n");
  EXPECT_EQ(cell(1, 1).at("b"), false);
  for (std::size_t row = 2; row < rows.size(); ++row) {
    // The first column is missing from every later row: a blank in text format.
    EXPECT_EQ(cell(row, 0).at("v"), nullptr) << row;
    EXPECT_EQ(cell(row, 0).at("f"), "@") << row;
  }
  EXPECT_EQ(cell(2, 1).at("v"), "only v");
  EXPECT_EQ(cell(3, 1).at("v"), nullptr);  // the row exists with its blank alone
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const auto& got = cell(i + 4, 1);
    EXPECT_EQ(got.at("t"), cases[i].kind);
    EXPECT_EQ(got.at("v"), cases[i].value);
    EXPECT_EQ(got.at("f"), "General");
  }
  EXPECT_EQ(book.folder(), std::vector<std::string>{".tmpXLSX01"});
}

TEST(ExcelExport, ACellOverTheLimitStopsTheExportUntruncated) {
  std::string astral;
  for (int i = 0; i < 16384; ++i) astral += "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units
  std::string astral_fits;
  for (int i = 0; i < 16383; ++i) astral_fits += "\xF0\x9F\x98\x80";
  astral_fits += "a";  // 32,767 units
  struct Case {
    const char* name;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"16,384 astral characters", astral, std::string(kTooLong)},
      {"32,768 ASCII characters", std::string(32768, 'a'), std::string(kTooLong)},
      {"32,767 units with astral characters", astral_fits, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook book({"v"}, 2, [&](std::size_t i, bson_t* d) {
      BSON_APPEND_UTF8(d, "v", i == 0 ? "before" : c.text.c_str());
    });
    EXPECT_EQ(book.error, c.error);
    if (!c.error.empty()) {
      // Abandoned: nothing assembled into the file, no row files left beside it.
      EXPECT_EQ(fs::file_size(book.path), 0u);
      EXPECT_EQ(book.folder(), std::vector<std::string>{".tmpXLSX01"});
      continue;
    }
    const json::value read = read_back("cells", book.path);
    const auto& rows = read.at("sheets").at(0).at("rows").as_array();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[2].at(0).at("v"), json::value(c.text));
  }
}

// GTK puts the user's locale in force; under one with a decimal comma the
// workbook writer's printf would store 0.1 as "0,1". A German locale is
// compiled into a private folder (glibc's localedef, LOCPATH) for this.
TEST(ExcelExport, NumbersAreWrittenAlikeUnderADecimalCommaLocale) {
  test::TempDir dir;
  const fs::path compiled = dir.path() / "de_DE.UTF-8";
  const std::string make = "localedef -i de_DE -f UTF-8 '" + compiled.string() + "' 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  ::setenv("LOCPATH", dir.path().c_str(), 1);
  const locale_t german = ::newlocale(LC_ALL_MASK, "de_DE.UTF-8", nullptr);
  ::unsetenv("LOCPATH");
  ASSERT_NE(german, nullptr);
  const locale_t previous = ::uselocale(german);
  char probe[16];
  std::snprintf(probe, sizeof probe, "%.1f", 0.5);
  std::optional<Workbook> book;
  book.emplace(std::vector<std::string>{"v"}, 2,
               [](std::size_t i, bson_t* d) { BSON_APPEND_DOUBLE(d, "v", i == 0 ? 0.1 : 2.5e10); });
  ::uselocale(previous);
  ::freelocale(german);
  ASSERT_STREQ(probe, "0,5");  // the locale was in force
  ASSERT_EQ(book->error, "");
  const json::value read = read_back("cells", book->path);
  const auto& rows = read.at("sheets").at(0).at("rows").as_array();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].at(0).at("t"), "n");
  EXPECT_EQ(rows[1].at(0).at("v"), "0.1");
  EXPECT_EQ(rows[2].at(0).at("v"), 25000000000);
}

// The writer leaves a well-formed zip with a sheet cut short when its
// files cannot be written; such a workbook must not pass as written.
TEST(ExcelExport, AWorkbookCutShortOrDamagedIsNotTakenForWhole) {
  Workbook book({"s"}, 300, [](std::size_t i, bson_t* d) {
    BSON_APPEND_UTF8(d, "s", ("row " + std::to_string(i)).c_str());
  });
  ASSERT_EQ(book.error, "");
  EXPECT_TRUE(excel_export::workbook_intact(book.path, 1));
  EXPECT_FALSE(excel_export::workbook_intact(book.path, 2));
  const fs::path cut = book.dir.path() / "cut.xlsx";
  const fs::path flipped = book.dir.path() / "flipped.xlsx";
  read_back("damage", book.path, "'" + cut.string() + "' '" + flipped.string() + "'");
  EXPECT_FALSE(excel_export::workbook_intact(cut, 1));
  EXPECT_FALSE(excel_export::workbook_intact(flipped, 1));
  EXPECT_FALSE(excel_export::workbook_intact(book.dir.path() / "missing.xlsx", 1));
}

TEST(ExcelExport, RefusesWhatIsNotARegularFile) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto output = tf::Output::create(tf::BufferedWriter(fd), tf::Format::Xlsx, false, {"a"});
  ::close(fd);
  ASSERT_FALSE(output.ok());
  EXPECT_EQ(output.error(), kWorkbookFailed);
}

// The full first sheet and the start of the second: 1,048,576 documents.
TEST(ExcelExportSlow, TheSheetSplitsAfter1048575Documents) {
  Workbook book({"n", "s"}, excel_export::kRowsPerSheet, [](std::size_t i, bson_t* d) {
    BSON_APPEND_INT32(d, "n", static_cast<std::int32_t>(i));
  });
  ASSERT_EQ(book.error, "");
  const json::value read = read_back("stream", book.path);
  const auto& sheets = read.at("sheets").as_array();
  ASSERT_EQ(sheets.size(), 2u);
  struct Expected {
    const char* name;
    std::int64_t rows;
  };
  const Expected expected[] = {{"Results 1", 1048576}, {"Results 2", 2}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expected[i].name);
    const auto& sheet = sheets[i].as_object();
    EXPECT_EQ(sheet.at("name"), expected[i].name);
    EXPECT_EQ(sheet.at("rows"), expected[i].rows);
    EXPECT_EQ(sheet.at("last"), expected[i].rows);
    EXPECT_EQ(sheet.at("freeze"), "A2");
    // Columns 1 to 2, 22 characters wide with the stored padding.
    const auto& widths = sheet.at("widths").as_array();
    ASSERT_EQ(widths.size(), 1u);
    EXPECT_EQ(widths[0].at(0), 1);
    EXPECT_EQ(widths[0].at(1), 2);
    EXPECT_GE(widths[0].at(2).to_number<double>(), 22.0);
    EXPECT_LT(widths[0].at(2).to_number<double>(), 23.0);
    // Both header cells carry the same (bold) style.
    const auto& styles = sheet.at("headerStyles").as_array();
    ASSERT_EQ(styles.size(), 2u);
    EXPECT_EQ(styles[0], styles[1]);
  }
}

// Child: exports rows into a file in the given folder under a 256 KiB file
// size limit, and prints the error text.
int excel_under_file_limit(int argc, char** argv) {
  if (argc < 1) return 2;
  std::signal(SIGXFSZ, SIG_IGN);  // a write beyond the limit fails with EFBIG instead
  const rlimit limit{256 * 1024, 256 * 1024};
  if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 3;
  const fs::path path = fs::path(argv[0]) / ".tmpLIMIT1";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return 4;
  std::string error;
  auto output = tf::Output::create(tf::BufferedWriter(fd), tf::Format::Xlsx, false, {"s"});
  if (!output) {
    error = output.error();
  } else {
    // Incompressible text, so that the workbook outgrows the limit.
    std::uint64_t state = 88172645463325252ull;
    std::string text(64, ' ');
    for (int i = 0; i < 40000 && error.empty(); ++i) {
      for (char& c : text) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>('!' + state % 90);
      }
      bson_t document;
      bson_init(&document);
      BSON_APPEND_UTF8(&document, "s", text.c_str());
      if (auto status = output->document(document); !status) error = status.error();
      bson_destroy(&document);
    }
    if (error.empty()) {
      if (auto status = std::move(*output).finish(); !status) error = status.error();
    }
  }
  std::fputs(error.c_str(), stdout);
  return 0;
}
const test::RegisterChild register_limit("excel-file-limit", excel_under_file_limit);

TEST(ExcelExport, AWriteBeyondTheFileSizeLimitGivesTheWorkbookText) {
  test::TempDir dir;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string entry = "--child=excel-file-limit";
  std::string folder = dir.path().string();
  char* argv[] = {self.data(), entry.data(), folder.data(), nullptr};
  pid_t child = -1;
  ASSERT_EQ(posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0;) {
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(out, kWorkbookFailed);
}

}  // namespace
}  // namespace velnor
