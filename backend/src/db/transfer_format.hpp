// The export files: JSON arrays, JSON Lines, CSV (typed or plain) and XLSX
// workbooks, written document by document through one 8 KiB buffer over a
// file the caller owns; the one column check of CSV and Excel; and the plain
// text of a value, shared by plain CSV and the workbook's text cells. Every
// byte these files hold is a contract with the files users keep.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "db/extended_json.hpp"
#include "result.hpp"

namespace velnor::excel_export {
class ExcelOutput;
}

namespace velnor::transfer_format {

inline constexpr std::string_view kInvalidColumns =
    "CSV and Excel require 1\u20131000 unique, nonempty top-level column names (up to 1024 bytes "
    "each).";
inline constexpr std::string_view kWriteFailed = "Could not write the output file.";
inline constexpr std::string_view kFinishFailed = "Could not finish the output file.";
inline constexpr std::string_view kFlushFailed = "Could not flush the output file.";
inline constexpr std::string_view kCsvWriteFailed = "Could not write CSV record.";
inline constexpr std::string_view kCsvFlushFailed = "Could not flush CSV record.";
inline constexpr std::string_view kWorkbookFlushFailed = "Could not flush the Excel workbook.";

inline constexpr std::size_t kMaxColumns = 1000;
inline constexpr std::size_t kMaxColumnBytes = 1024;

enum class Format : std::uint8_t { Json, JsonLines, Csv, Xlsx };

// An 8,192-byte buffer in front of an open file descriptor that stays the
// caller's: the writer never closes or syncs it. A failed write leaves the
// writer failed for good; the caller abandons the file.
class BufferedWriter final : public extended_json::Buffer {
 public:
  static constexpr std::size_t kCapacity = 8192;

  explicit BufferedWriter(int fd);
  BufferedWriter(BufferedWriter&& other) noexcept;
  BufferedWriter& operator=(BufferedWriter&&) = delete;

  int fd() const { return fd_; }
  // Hands everything buffered to the file; false when the file refused it
  // now or earlier.
  bool flush();

 private:
  void make_room(std::size_t count) override;

  int fd_;
  std::unique_ptr<char[]> storage_;
};

// An iterator kept in a container: bson_iter_t is declared over-aligned, and
// only a member carries that alignment into the container's storage.
struct FieldSlot {
  bson_iter_t iter;
};

// Finds, for each column, the document's top-level field of exactly that
// name (a dot is part of the name, not a path). One pass over the fields.
class ColumnIndex {
 public:
  explicit ColumnIndex(const std::vector<std::string>& columns);
  // found[j] is true and slots[j] points at the field when column j is
  // present. False when the document's BSON is malformed.
  bool find(const bson_t& document, std::vector<FieldSlot>& slots, std::vector<char>& found) const;
  std::size_t size() const { return count_; }

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> positions_;
  std::size_t count_;
};

// Nothing, or kInvalidColumns unless there are 1 to 1000 names, none empty,
// none holding NUL, none longer than 1024 bytes and no two byte-equal.
Status validate_columns(const std::vector<std::string>& columns);

// One CSV record: cells joined by commas, quoted only when they hold a
// comma, a quotation mark, CR or LF, ended by LF; a record of one empty
// cell is written as "". The record reaches the file before this returns.
Status csv_row(BufferedWriter& writer, const std::vector<std::string>& cells);

// The plain text of a value (plain CSV cells, the workbook's text cells).
std::string plain_csv_value(const bson_iter_t& value);
// The same into a buffer; false when a nested value is malformed.
bool write_plain_value(extended_json::Buffer& out, const bson_iter_t& value);

// One export file being written. Documents go in one after another; after
// an error the output and its file are abandoned.
class Output {
 public:
  // Writes what the format puts before the first document (the CSV header
  // after checking the columns; the workbook's first sheet is prepared).
  static Result<Output> create(BufferedWriter writer, Format format, bool typed,
                               std::vector<std::string> columns);
  Output(Output&&) noexcept;
  ~Output();

  Status document(const bson_t& document);
  // Benchmarks only: CSV records wait in the buffer like JSON documents
  // instead of reaching the file one by one, to price that flush.
  void buffer_csv_records() { flush_records_ = false; }
  // Writes what comes after the last document and flushes the buffer into
  // the file. It neither syncs nor closes the file.
  Status finish() &&;

 private:
  Output(BufferedWriter writer, Format format, bool typed, std::vector<std::string> columns);
  Status csv_document(const bson_t& document);

  BufferedWriter writer_;
  Format format_;
  bool typed_;
  std::vector<std::string> columns_;
  std::uint64_t count_ = 0;
  bool flush_records_ = true;
  std::unique_ptr<excel_export::ExcelOutput> workbook_;
  // CSV only: the column lookup and the record being formatted.
  std::unique_ptr<ColumnIndex> index_;
  std::vector<FieldSlot> slots_;
  std::vector<char> found_;
  std::unique_ptr<extended_json::TextBuffer> record_;
  std::string scratch_;
};

}  // namespace velnor::transfer_format
