/*
 * Turns BSON documents into the bytes of a JSON array, JSON Lines, CSV or an Excel workbook.
 * Output::create writes what precedes the first document, each document call adds one entry, and
 * finish writes the tail and flushes, in that order. JSON text goes straight into the
 * BufferedWriter, while a CSV record is first built whole in a TextBuffer, cell by cell, and
 * quoted there. The workbook is handed the file descriptor instead. A write error sticks in the
 * writer's failed_ flag, so it can be noticed after the call that caused it.
 */
#include "db/transfer_format.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>

#include "db/binary.hpp"
#include "db/date.hpp"
#include "db/excel_export.hpp"

namespace velnor::transfer_format {

namespace {

using extended_json::Buffer;
using extended_json::TextBuffer;

// The shortest digits that read back as the same double, positionally: no
// exponent, however large or small.
void write_plain_double(Buffer& out, double value) {
  // NaN and the infinities must be dealt with first: their to_chars text has no 'e', which the
  // digit loop below needs in order to stop.
  if (std::isnan(value)) {
    out.put("NaN");
  } else if (std::isinf(value)) {
    out.put(value < 0 ? "-inf" : "inf");
  } else if (value == 0) {
    // Negative zero is not below 0, so the sign skipping below would miss its '-' and take it for
    // a digit.
    out.put(std::signbit(value) ? "-0" : "0");
  } else {
    // The shortest digits come from the scientific form (the fixed form
    // would print a large double's exact value: 1e23 as 99999999999999991611392).
    char sci[32];
    // The longest shortest form is 24 characters, as in -1.7976931348623157e+308, so 32 bytes
    // suffice, and at most 17 digits are collected.
    const char* sci_end =
        std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific).ptr;
    const char* s = sci + (value < 0 ? 1 : 0);
    char digits[20];
    std::size_t count = 0;
    digits[count++] = *s++;
    if (*s == '.') {
      ++s;
      while (*s != 'e') digits[count++] = *s++;
    }
    ++s;  // 'e'
    int exponent = 0;
    // from_chars accepts a leading '-' but not a '+', so the plus sign is stepped over.
    std::from_chars(s + (*s == '+' ? 1 : 0), sci_end, exponent);
    // The longest text is a subnormal's: "-0.", 323 zeros and 17 digits.
    char* p = out.reserve(350);
    if (value < 0) *p++ = '-';
    // 1234.5 arrives as 1.2345e+03: digits 12345, exponent 3, so 4 whole digits, then the point
    // and 5. When the digits run out first, zeros fill the whole part: 1e23 gives 1 and 23 zeros,
    // with no point.
    if (exponent >= 0) {
      const auto whole = static_cast<std::size_t>(exponent) + 1;
      for (std::size_t i = 0; i < whole; ++i) *p++ = i < count ? digits[i] : '0';
      if (count > whole) {
        *p++ = '.';
        for (std::size_t i = whole; i < count; ++i) *p++ = digits[i];
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      // 0.00125 arrives as 1.25e-03: i takes -1 and -2, giving two zeros after the point, then the
      // digits 125.
      for (int i = -1; i > exponent; --i) *p++ = '0';
      for (std::size_t i = 0; i < count; ++i) *p++ = digits[i];
    }
    out.commit(p);
  }
}

template <typename Integer>
void write_integer(Buffer& out, Integer value) {
  // The longest 64-bit integer text, -9223372036854775808, takes 20 characters, so to_chars cannot
  // run out of room.
  char* p = out.reserve(24);
  out.commit(std::to_chars(p, p + 24, value).ptr);
}

// Quotes the cell written into the record from `start` on, when it holds a
// comma, a quotation mark, CR or LF.
void quote_cell(TextBuffer& record, std::size_t start, std::string& scratch) {
  const std::string_view cell = record.view().substr(start);
  if (cell.find_first_of(",\"\r\n") == std::string_view::npos) return;
  // The cell is copied out because cell views the record's own bytes, which are about to be
  // overwritten. The caller keeps scratch so that its memory serves many cells.
  scratch.assign(cell);
  record.truncate(start);
  record.put('"');
  std::size_t run = 0;
  for (std::size_t i = 0; i < scratch.size(); ++i) {
    if (scratch[i] != '"') continue;
    // Each run is copied up to and including its quotation mark, then a second mark doubles it:
    // a"b is written as a" and ", then b, giving "a""b" with the outer marks.
    record.put(std::string_view(scratch).substr(run, i + 1 - run));
    record.put('"');
    run = i + 1;
  }
  record.put(std::string_view(scratch).substr(run));
  record.put('"');
}

// Ends the record and pushes it through the writer into the file.
Status emit_record(BufferedWriter& writer, TextBuffer& record, std::size_t cells,
                   bool flush = true) {
  // One empty cell would be an empty line, which readers skip.
  if (cells == 1 && record.size() == 0) record.put(R"("")");
  record.put('\n');
  writer.put(record.view());
  if (writer.failed()) return fail(std::string(kCsvWriteFailed));
  // Without the flush, a refused write shows up only at a later record or in finish.
  if (flush && !writer.flush()) return fail(std::string(kCsvFlushFailed));
  return {};
}

}  // namespace

// ---------------------------------------------------------------- writer

BufferedWriter::BufferedWriter(int fd) : fd_(fd), storage_(new char[kCapacity]) {
  begin_ = cur_ = storage_.get();
  end_ = begin_ + kCapacity;
}

BufferedWriter::BufferedWriter(BufferedWriter&& other) noexcept
    : fd_(other.fd_), storage_(std::move(other.storage_)) {
  // The buffer stays at the same heap address when storage_ moves, so the pointers remain valid
  // here. They are cleared in the source, which then has nothing left to flush.
  begin_ = other.begin_;
  cur_ = other.cur_;
  end_ = other.end_;
  failed_ = other.failed_;
  other.begin_ = other.cur_ = other.end_ = nullptr;
}

bool BufferedWriter::flush() {
  const char* p = begin_;
  // Once failed, nothing more is written, so no later bytes can land after a gap in the file.
  std::size_t left = failed_ ? 0 : static_cast<std::size_t>(cur_ - begin_);
  while (left > 0) {
    const ssize_t written = ::write(fd_, p, left);
    if (written < 0 && errno == EINTR) continue;
    // A write may take only part of the bytes, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, since retrying it could loop forever.
    if (written <= 0) {
      failed_ = true;
      break;
    }
    p += written;
    left -= static_cast<std::size_t>(written);
  }
  // The buffer is emptied even after a failure, so that callers can keep putting text until they
  // check failed().
  cur_ = begin_;
  return !failed_;
}

// The requested count is ignored: a flush frees the whole buffer, so a single reservation must fit
// in kCapacity. The result may be dropped because failed_ keeps it.
void BufferedWriter::make_room(std::size_t) { (void)flush(); }

// ---------------------------------------------------------------- columns

Status validate_columns(const std::vector<std::string>& columns) {
  if (columns.empty() || columns.size() > kMaxColumns) return fail(std::string(kInvalidColumns));
  std::unordered_map<std::string_view, bool> seen;
  seen.reserve(columns.size());
  for (const auto& column : columns) {
    // BSON field names end at a NUL, so a column holding one could never match. The seen keys are
    // views into columns, which outlives the map.
    if (column.empty() || column.size() > kMaxColumnBytes ||
        column.find('\0') != std::string::npos || !seen.emplace(column, true).second) {
      return fail(std::string(kInvalidColumns));
    }
  }
  return {};
}

ColumnIndex::ColumnIndex(const std::vector<std::string>& columns) : count_(columns.size()) {
  positions_.reserve(columns.size());
  // For equal names emplace would keep the first position and leave the later column empty;
  // Output::create rules this out by validating first.
  for (std::size_t j = 0; j < columns.size(); ++j) positions_.emplace(columns[j], j);
}

bool ColumnIndex::find(const bson_t& document, std::vector<FieldSlot>& slots,
                       std::vector<char>& found) const {
  slots.resize(count_);
  // Only found is reset. A slot may still hold an iterator from an earlier document, so read
  // slots[j] only where found[j] is set, and only while the document lives.
  found.assign(count_, 0);
  bson_iter_t it;
  if (!bson_iter_init(&it, &document)) return false;
  while (bson_iter_next(&it)) {
    const auto position =
        positions_.find(std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
    // When a document repeats a field name, the first occurrence wins. The pass still runs to the
    // end, so that damage after the last wanted field is noticed.
    if (position == positions_.end() || found[position->second]) continue;
    found[position->second] = 1;
    slots[position->second].iter = it;
  }
  return it.err_off == 0;
}

// ---------------------------------------------------------------- cells

bool write_plain_value(Buffer& out, const bson_iter_t& value) {
  switch (bson_iter_type(&value)) {
    case BSON_TYPE_DOUBLE:
      write_plain_double(out, bson_iter_double(&value));
      return true;
    case BSON_TYPE_UTF8: {
      std::uint32_t length = 0;
      const char* text = bson_iter_utf8(&value, &length);
      extended_json::write_utf8(out, std::string_view(text, length));
      return true;
    }
    case BSON_TYPE_BOOL:
      out.put(bson_iter_bool(&value) ? std::string_view("true") : std::string_view("false"));
      return true;
    case BSON_TYPE_INT32:
      write_integer(out, bson_iter_int32(&value));
      return true;
    case BSON_TYPE_INT64:
      write_integer(out, bson_iter_int64(&value));
      return true;
    case BSON_TYPE_OID: {
      char* p = out.reserve(24);
      binary::write_hex(p, bson_iter_oid(&value)->bytes, 12);
      out.commit(p + 24);
      return true;
    }
    case BSON_TYPE_DATE_TIME: {
      char* p = out.reserve(date::kMaxIsoLength);
      const std::size_t length = date::write_iso(p, bson_iter_date_time(&value));
      // A length of 0 means no ISO text was produced; nothing has been committed yet, so Extended
      // JSON can take its place.
      if (length == 0) return extended_json::write_value(out, value);
      out.commit(p + length);
      return true;
    }
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t decimal;
      bson_iter_decimal128(&value, &decimal);
      char text[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&decimal, text);
      out.put(std::string_view(text));
      return true;
    }
    // A null is spelled out, which keeps it apart from a missing field, whose CSV cell is empty.
    case BSON_TYPE_NULL:
      out.put("null");
      return true;
    default:
      return extended_json::write_value(out, value);
  }
}

std::string plain_csv_value(const bson_iter_t& value) {
  TextBuffer out;
  (void)write_plain_value(out, value);
  return out.take();
}

Status csv_row(BufferedWriter& writer, const std::vector<std::string>& cells) {
  TextBuffer record(BufferedWriter::kCapacity);
  std::string scratch;
  for (std::size_t j = 0; j < cells.size(); ++j) {
    if (j > 0) record.put(',');
    const std::size_t start = record.size();
    record.put(cells[j]);
    quote_cell(record, start, scratch);
  }
  return emit_record(writer, record, cells.size());
}

// ---------------------------------------------------------------- output

Output::Output(BufferedWriter writer, Format format, bool typed, std::vector<std::string> columns)
    : writer_(std::move(writer)), format_(format), typed_(typed), columns_(std::move(columns)) {}

// Defined here, where ExcelOutput is complete; the header only declares it, and unique_ptr needs
// the full type to destroy it.
Output::Output(Output&&) noexcept = default;
Output::~Output() = default;

Result<Output> Output::create(BufferedWriter writer, Format format, bool typed,
                              std::vector<std::string> columns) {
  Output output(std::move(writer), format, typed, std::move(columns));
  switch (format) {
    case Format::Json:
      output.writer_.put("[\n");
      if (output.writer_.failed()) return fail(std::string(kWriteFailed));
      break;
    case Format::JsonLines:
      break;
    case Format::Csv: {
      // Checked before the header is written, so a bad column list leaves the file untouched.
      if (auto valid = validate_columns(output.columns_); !valid) return valid.take_error();
      if (auto header = csv_row(output.writer_, output.columns_); !header) {
        return header.take_error();
      }
      output.index_ = std::make_unique<ColumnIndex>(output.columns_);
      output.record_ = std::make_unique<TextBuffer>(BufferedWriter::kCapacity);
      break;
    }
    case Format::Xlsx: {
      auto workbook = excel_export::ExcelOutput::create(output.writer_.fd(), output.columns_);
      if (!workbook) return workbook.take_error();
      output.workbook_ = std::move(*workbook);
      break;
    }
  }
  return output;
}

Status Output::csv_document(const bson_t& document) {
  TextBuffer& record = *record_;
  record.clear();
  if (!index_->find(document, slots_, found_)) return fail(std::string(kCsvWriteFailed));
  for (std::size_t j = 0; j < columns_.size(); ++j) {
    if (j > 0) record.put(',');
    // The comma is already in place, so a missing field leaves an empty cell and later columns
    // keep their position: columns a, b, c and {c: 1, a: "x,y"} give "x,y",,1.
    if (!found_[j]) continue;
    const std::size_t start = record.size();
    const bool written = typed_ ? extended_json::write_value(record, slots_[j].iter)
                                : write_plain_value(record, slots_[j].iter);
    if (!written) return fail(std::string(kCsvWriteFailed));
    quote_cell(record, start, scratch_);
  }
  return emit_record(writer_, record, columns_.size(), flush_records_);
}

Status Output::document(const bson_t& document) {
  switch (format_) {
    case Format::Json:
    case Format::JsonLines: {
      // The separator goes before every document but the first, so the array never ends in a stray
      // comma. count_ rises only once a document has succeeded.
      if (format_ == Format::Json && count_ > 0) writer_.put(",\n");
      const bool whole = extended_json::write_document(writer_, document);
      if (format_ == Format::JsonLines) writer_.put('\n');
      if (!whole || writer_.failed()) return fail(std::string(kWriteFailed));
      break;
    }
    case Format::Csv:
      if (auto row = csv_document(document); !row) return row;
      break;
    case Format::Xlsx:
      if (auto row = workbook_->document(document); !row) return row;
      break;
  }
  ++count_;
  return {};
}

Status Output::finish() && {
  switch (format_) {
    case Format::Json:
      // With no documents the file is an opening bracket, an empty line and a closing bracket,
      // which is still a valid empty array.
      writer_.put("\n]\n");
      if (writer_.failed()) return fail(std::string(kFinishFailed));
      break;
    case Format::JsonLines:
    case Format::Csv:
      break;
    case Format::Xlsx: {
      if (auto written = workbook_->write(); !written) return written;
      if (!writer_.flush()) return fail(std::string(kWorkbookFlushFailed));
      return {};
    }
  }
  if (!writer_.flush()) return fail(std::string(kFlushFailed));
  return {};
}

}  // namespace velnor::transfer_format
