// The XLSX export: sheets "Results 1", "Results 2"… with a bold, frozen
// header row and one row per document; numbers and booleans as real cells,
// everything else as text, and no cell ever truncated. Built on
// libxlsxwriter in constant-memory mode, which writes the workbook to a file
// name: it is given the caller's open file through /proc/self/fd and keeps
// its temporary row files in that file's folder (not a memory-backed /tmp).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/extended_json.hpp"
#include "db/transfer_format.hpp"
#include "result.hpp"

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace velnor::excel_export {

inline constexpr std::string_view kCellTooLong =
    "An Excel cell exceeds the 32,767-character limit. Choose JSON to export this result without "
    "truncation.";
inline constexpr std::string_view kWorkbookFailed =
    "Could not write the Excel workbook. Check available disk space and destination access.";

// Rows 0 to 1,048,575: the header and 1,048,575 documents.
inline constexpr std::uint32_t kRowsPerSheet = 1'048'576;
// Excel's cell text limit, in UTF-16 code units.
inline constexpr std::size_t kMaxCellUnits = 32'767;
inline constexpr double kColumnWidth = 22;

// The text of a workbook writer's error code (an lxw_error).
std::string error(int workbook_error);

// UTF-16 code units of a UTF-8 text, counted from its bytes.
std::size_t utf16_units(std::string_view utf8);

// Whether a double is written as a number cell: finite, +0 or normal, and
// its 15 significant digits read back as the same double.
bool excel_number(double value);

// Whether the workbook file reads back whole: every member inflates with a
// matching CRC, and it holds `sheets` worksheets, each ending with its
// closing tag.
bool workbook_intact(const std::string& file, std::uint32_t sheets);

class ExcelOutput {
 public:
  // Checks the columns and prepares the first sheet; the workbook is written
  // into the file open as `fd` by write().
  static Result<std::unique_ptr<ExcelOutput>> create(int fd, std::vector<std::string> columns);
  // Frees an unwritten workbook without assembling it.
  ~ExcelOutput();
  ExcelOutput(const ExcelOutput&) = delete;
  ExcelOutput& operator=(const ExcelOutput&) = delete;

  Status document(const bson_t& document);
  // Assembles every sheet into the file; once.
  Status write();

 private:
  ExcelOutput(std::vector<std::string> columns);
  Status add_sheet();
  Status cell(std::uint32_t column, const bson_iter_t& value);
  Status text_cell(std::uint32_t column, const bson_iter_t& value);

  lxw_workbook* workbook_ = nullptr;
  lxw_worksheet* sheet_ = nullptr;
  lxw_format* bold_ = nullptr;
  lxw_format* text_ = nullptr;
  std::uint32_t sheet_number_ = 0;
  std::uint32_t row_ = 1;
  std::string file_;
  std::string tmpdir_;
  std::vector<std::string> columns_;
  transfer_format::ColumnIndex index_;
  std::vector<transfer_format::FieldSlot> slots_;
  std::vector<char> found_;
  extended_json::TextBuffer text_buffer_;
  std::string nul_escaped_;
};

}  // namespace velnor::excel_export
