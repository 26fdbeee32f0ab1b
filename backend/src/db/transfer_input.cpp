/*
 * Turns an import file into one BSON document per call of next_document, which picks next_csv or
 * next_json by format and returns nothing once finished_ is set. On the JSON path, json_record
 * cuts the raw text into record_, record_document normalizes it and bson_json_document checks its
 * integers and builds the document. On the CSV path, csv_record scans and splits a row, and
 * next_csv pairs the cells with header_. Bytes come from source_, and since started_, record_ and
 * cells_ carry over between calls, the calls must run one after another.
 */
#include "db/transfer_input.hpp"

#include <csv.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "db/bson_value.hpp"
#include "db/extended_json_reader.hpp"

namespace velnor::transfers {

Cancellable::Cancellable(int fd, const std::atomic<bool>* stop)
    : fd_(fd), stop_(stop), buffer_(new unsigned char[kCapacity]) {}

// The source gives up its descriptor by being set to -1, so that its destructor does not close the
// file the new object now reads. Its buffer is gone as well, so it must not be read again.
Cancellable::Cancellable(Cancellable&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      stop_(other.stop_),
      buffer_(std::move(other.buffer_)),
      pos_(other.pos_),
      len_(other.len_),
      failed_(other.failed_) {}

Cancellable::~Cancellable() {
  if (fd_ >= 0) ::close(fd_);
}

// Called when the buffer is used up. A return of false means end of file or an error, and failed_
// tells the two apart for next and peek. An error is final: later calls fail without reading
// again.
bool Cancellable::fill() {
  if (failed_) return false;
  for (;;) {
    const ssize_t got = ::read(fd_, buffer_.get(), kCapacity);
    // A signal that interrupts the read is no failure, so the read is tried again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed_ = true;
    if (got <= 0) return false;
    pos_ = 0;
    len_ = static_cast<std::size_t>(got);
    return true;
  }
}

}  // namespace velnor::transfers

namespace velnor::transfer_format {

namespace json = boost::json;
using transfers::Cancellable;

namespace {

Error text(std::string_view message) { return fail(std::string(message)); }

bool white(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Every number token outside double-quoted strings that has no fraction and
// no exponent must fit a signed 64-bit integer.
bool integers_fit(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    const char c = *p;
    // Digits inside a double-quoted string are not numbers, so the string is skipped whole. A
    // backslash also skips the byte after it, so an escaped quote does not end the string.
    if (c == '"') {
      for (++p; p < end; ++p) {
        if (*p == '\\') {
          ++p;
        } else if (*p == '"') {
          break;
        }
      }
      ++p;
      continue;
    }
    if (c != '-' && !(c >= '0' && c <= '9')) {
      ++p;
      continue;
    }
    const char* start = p;
    bool fractional = false;
    for (; p < end; ++p) {
      const char d = *p;
      if (d == '.' || d == 'e' || d == 'E') {
        fractional = true;
      } else if (!(d >= '0' && d <= '9') && d != '+' && d != '-') {
        break;
      }
    }
    // A token such as 1.5 or 1e30 is not an integer and has no 64-bit limit to keep here.
    if (fractional) continue;
    std::string_view token(start, static_cast<std::size_t>(p - start));
    bool negative = false;
    if (!token.empty() && (token[0] == '-' || token[0] == '+')) {
      negative = token[0] == '-';
      token.remove_prefix(1);
    }
    if (token.empty()) return false;
    // Within -9223372036854775808 to 9223372036854775807.
    constexpr std::uint64_t kMax = 9223372036854775807ULL;
    std::uint64_t value = 0;
    for (char d : token) {
      if (d < '0' || d > '9') return false;
      const std::uint64_t digit = static_cast<std::uint64_t>(d - '0');
      // Tests before multiplying, so value cannot wrap, and lets through at most
      // 9223372036854775808. After 922337203685477580 the digit 8 passes, as (2^63 - 8) / 10 is
      // that same number; the digit 9 gives a limit one lower and is refused.
      if (value > (kMax + 1 - digit) / 10) return false;
      value = value * 10 + digit;
    }
    // The negative range reaches one further: -9223372036854775808 fits, the same digits without
    // the sign do not.
    if (value > kMax + (negative ? 1 : 0)) return false;
  }
  return true;
}

// Maps the reader's status to this reader's own texts. The ok status becomes a success, so callers
// can test the result directly.
Status failure(extended_json::ReadStatus status) {
  switch (status) {
    case extended_json::ReadStatus::ok:
      return {};
    case extended_json::ReadStatus::syntax:
      return transfer_format::text(kInvalidJson);
    case extended_json::ReadStatus::not_document:
      return transfer_format::text(kNotDocument);
    case extended_json::ReadStatus::value:
      break;
  }
  return transfer_format::text(kInvalidExtendedJson);
}

}  // namespace

Result<native::Document> bson_json_document(std::string_view text) {
  // The call is qualified because the parameter text hides the function of that name.
  if (!integers_fit(text)) return transfer_format::text(kIntegerTooLarge);
  native::Document document;
  if (auto read = failure(extended_json::read_document(text, document.get())); !read)
    return read.take_error();
  return document;
}

Result<native::Value> bson_json(std::string_view text) {
  if (!integers_fit(text)) return transfer_format::text(kIntegerTooLarge);
  // A value is read as the one member of a holder document.
  native::Document holder;
  if (auto read = failure(extended_json::read_value(text, holder.get(), "v")); !read)
    return read.take_error();
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, holder.get(), "v"))
    return transfer_format::text(kInvalidExtendedJson);
  return native::Value::from_iter(iter);
}

// ---- the reader ----

Input::Input(Cancellable source, Format format, bool typed,
             import_constructors::LegacyRepresentation representation)
    : source_(std::move(source)), format_(format), typed_(typed), representation_(representation) {}

Result<Input> Input::open(const std::string& path, Format format, bool typed,
                          import_constructors::LegacyRepresentation representation,
                          const std::atomic<bool>* stop) {
  // O_CLOEXEC keeps the descriptor from leaking into a program started while the import runs.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text(kOpenFailed);
  return Input(Cancellable(fd, stop), format, typed, representation);
}

int Input::byte() { return source_.next(); }

// Only peeks at the first byte, so a file without a mark loses nothing. Once 0xEF is seen, the
// other two bytes must follow. An empty file passes, and the caller meets its end next.
Status Input::skip_bom() {
  const int first = source_.peek();
  if (first == Cancellable::kFailed) return text(kReadFailed);
  if (first != 0xEF) return {};
  (void)source_.next();
  for (int expected : {0xBB, 0xBF}) {
    const int c = source_.next();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c != expected) return text(kBadBom);
  }
  return {};
}

// The result may also be kEnd or kFailed; both are negative, so callers must test for them as well
// as for the byte they expect.
int Input::skip_space() {
  for (;;) {
    const int c = source_.peek();
    if (c < 0 || !white(c)) return c;
    (void)source_.next();
  }
}

// Cuts one record out of the input: from its opening curly bracket to the
// bracket that closes it, counting brackets outside strings of either quote.
Status Input::json_record() {
  // Brackets are only counted, not matched by kind: {"a":[1]} goes through depth 1, 2, 1, 0 and
  // ends there. Whether the text is valid is left to the parser that reads the record afterwards.
  record_.clear();
  int c = byte();
  if (c == Cancellable::kFailed) return text(kReadFailed);
  if (c != '{') return text(kNotDocument);
  record_.push_back('{');
  std::size_t depth = 1;
  int quote = 0;
  bool escaped = false;
  while (depth > 0) {
    c = byte();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == Cancellable::kEnd) return text(kUnexpectedEnd);
    // Checked before the byte is added, so a record of exactly kMaxRecordBytes passes and one byte
    // more is refused, before record_ can grow past the limit.
    if (record_.size() == kMaxRecordBytes) return text(kRecordTooLarge);
    record_.push_back(static_cast<char>(c));
    // Inside a string, brackets do not count and only the quote that opened it closes it, so {a:
    // '}"'} is cut at its last bracket.
    if (quote != 0) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    switch (c) {
      case '"':
      case '\'':
        quote = c;
        break;
      case '{':
      case '[':
        ++depth;
        break;
      case '}':
      case ']':
        --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

Result<native::Document> Input::record_document() {
  // Normalizing comes first, so the integer check and the Extended JSON reader see the normalized
  // text and not the raw record.
  auto normalized = import_constructors::normalize(record_, representation_);
  if (!normalized) return normalized.take_error();
  return bson_json_document(*normalized);
}

Result<std::optional<native::Document>> Input::next_json() {
  using Out = std::optional<native::Document>;
  if (format_ == Format::JsonLines) {
    if (!started_) {
      started_ = true;
      if (auto bom = skip_bom(); !bom) return bom.take_error();
    }
    // Records are parted by any white space or none, so a document may span several lines and
    // blank lines are passed over.
    const int c = skip_space();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == Cancellable::kEnd) {
      finished_ = true;
      return Out();
    }
  } else if (!started_) {
    started_ = true;
    if (auto bom = skip_bom(); !bom) return bom.take_error();
    int c = skip_space();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c != '[') return text(kNotArray);
    (void)byte();
    c = skip_space();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == Cancellable::kEnd) return text(kNotDocument);
    // An empty array is valid and yields no documents.
    if (c == ']') {
      (void)byte();
      goto after_array;
    }
  } else {
    // Later calls start right behind the previous record, so a comma or the closing bracket must
    // come next.
    int c = skip_space();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == ']') {
      (void)byte();
      goto after_array;
    }
    if (c != ',') return text(kExpectedComma);
    (void)byte();
    c = skip_space();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    // A comma promises another record, so a trailing comma as in [{},] is refused.
    if (c == Cancellable::kEnd || c == ']') return text(kNotDocument);
  }
  if (auto cut = json_record(); !cut) return cut.take_error();
  {
    // The block around this variable ends its scope before the label, which lets the jumps to
    // after_array compile without crossing its initialization.
    auto document = record_document();
    if (!document) return document.take_error();
    return Out(std::move(*document));
  }
after_array:
  // The closing bracket has been taken; only white space may follow up to the end of the file.
  for (;;) {
    const int c = byte();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == Cancellable::kEnd) break;
    if (!white(c)) return text(kAfterArray);
  }
  finished_ = true;
  return Out();
}

namespace {

struct Split {
  std::vector<std::string>* cells;
  std::size_t count = 0;
};

// Called by libcsv for each field. Slots left from earlier rows are overwritten, and the vector
// grows only when a row has more fields than there are slots; count, not the vector's size, tells
// how many belong to this row.
void on_field(void* data, std::size_t length, void* out) {
  auto* split = static_cast<Split*>(out);
  if (split->count == split->cells->size()) split->cells->emplace_back();
  std::string& cell = (*split->cells)[split->count++];
  // libcsv hands an empty field over without a buffer.
  if (length == 0) {
    cell.clear();
  } else {
    cell.assign(static_cast<const char*>(data), length);
  }
}

void on_record(int, void*) {}

// Tells libcsv that no byte is a space, because it otherwise trims spaces and tabs around unquoted
// fields.
int no_space(unsigned char) { return 0; }

}  // namespace

// Works in two passes: a scan finds where the record ends and enforces the size, field and quoting
// rules, then libcsv splits the collected bytes. Line ends inside quotes belong to the field, so a
// record may cover several lines.
Result<std::optional<std::vector<std::string>>> Input::csv_record() {
  using Out = std::optional<std::vector<std::string>>;
  record_.clear();
  std::size_t fields = 1;
  bool field_start = true;
  bool quoted = false;
  bool content = false;  // bytes before the line end
  auto take = [&](int c) -> Status {
    if (record_.size() == kMaxRecordBytes) return text(kRecordTooLarge);
    record_.push_back(static_cast<char>(c));
    return {};
  };
  for (;;) {
    const int c = byte();
    if (c == Cancellable::kFailed) return text(kReadFailed);
    if (c == Cancellable::kEnd) {
      if (quoted) return text(kUnclosedQuote);
      // Nothing was read before the end, so there is no further record. A last line without a line
      // end is still a record.
      if (record_.empty()) return Out();
      break;
    }
    if (auto kept = take(c); !kept) return kept.take_error();
    if (quoted) {
      if (c != '"') continue;
      const int next = source_.peek();
      if (next == Cancellable::kFailed) return text(kReadFailed);
      // A doubled quote stands for one quote and leaves the field open. In "a""b",c the second and
      // third quotes are taken as a pair, and the fourth closes the field because a comma follows.
      if (next == '"') {
        (void)byte();
        if (auto kept = take('"'); !kept) return kept.take_error();
        continue;
      }
      quoted = false;
      if (next != ',' && next != '\r' && next != '\n' && next != Cancellable::kEnd)
        return text(kMalformedQuoting);
      continue;
    }
    if (c == '\n') break;
    if (c == '\r') {
      const int next = source_.peek();
      if (next == Cancellable::kFailed) return text(kReadFailed);
      // CR LF is taken as one line end; a line feed left behind would be read as a blank record
      // next time.
      if (next == '\n') {
        (void)byte();
        if (auto kept = take('\n'); !kept) return kept.take_error();
      }
      break;
    }
    content = true;
    if (c == ',') {
      // Counting starts at 1, so 999 commas make the 1000 fields allowed and the next comma is
      // refused.
      if (++fields > kMaxCsvFields) return text(kTooManyFields);
      field_start = true;
      continue;
    }
    if (c == '"') {
      if (!field_start) return text(kMalformedQuoting);
      quoted = true;
    }
    field_start = false;
  }
  // A blank line counts as a record with one empty cell. It is answered here because libcsv skips
  // blank lines by default, which would lose a row of a one-column file.
  if (!content) return Out(std::vector<std::string>{std::string()});
  // The standard parser splits what the scan above has bounded and checked.
  csv_parser parser;
  if (csv_init(&parser, CSV_STRICT | CSV_STRICT_FINI) != 0) return text(kBadCsvRecord);
  csv_set_space_func(&parser, no_space);
  // libcsv grows its field buffer by a fixed block (128 bytes by default);
  // one large field would then cost a copy of the whole buffer per block.
  csv_set_blk_size(&parser, 1 << 20);
  Split split{&cells_};
  const std::size_t parsed =
      csv_parse(&parser, record_.data(), record_.size(), on_field, on_record, &split);
  // In strict mode csv_parse stops early at malformed input, so a short count means failure.
  // csv_fini hands over the last field when the record has no line end.
  const bool ok = parsed == record_.size() && csv_fini(&parser, on_field, on_record, &split) == 0;
  csv_free(&parser);
  if (!ok) return text(kBadCsvRecord);
  // Only the first split.count slots belong to this row. Their strings are moved out, while the
  // emptied slots stay in cells_ for the next row.
  std::vector<std::string> cells(
      std::make_move_iterator(cells_.begin()),
      std::make_move_iterator(cells_.begin() + static_cast<std::ptrdiff_t>(split.count)));
  for (const auto& cell : cells)
    if (!bson_value::valid_utf8(cell)) return text(kBadCsvRecord);
  return Out(std::move(cells));
}

Result<std::optional<native::Document>> Input::next_csv() {
  using Out = std::optional<native::Document>;
  if (!started_) {
    started_ = true;
    // The mark must go before the header is read, or it would become part of the first column's
    // name.
    if (auto bom = skip_bom(); !bom) return bom.take_error();
    auto header = csv_record();
    if (!header) return header.take_error();
    if (!*header) return text(kNoHeader);
    if (auto valid = validate_columns(**header); !valid) return valid.take_error();
    header_ = std::move(**header);
  }
  auto row = csv_record();
  if (!row) return row.take_error();
  if (!*row) {
    finished_ = true;
    return Out();
  }
  const auto& cells = **row;
  // Equal counts are also what makes header_[i] valid for each cell below.
  if (cells.size() != header_.size()) return text(kCellCount);
  native::Document document;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    const std::string& name = header_[i];
    const std::string& cell = cells[i];
    // Without typing, each cell is stored as a string: 42 becomes "42" and an empty cell an empty
    // string.
    if (!typed_) {
      bson_append_utf8(document.get(), name.data(), static_cast<int>(name.size()), cell.data(),
                       static_cast<int>(cell.size()));
      continue;
    }
    // With typing, an empty cell leaves its field out of the document.
    if (cell.empty()) continue;
    auto normalized = import_constructors::normalize(cell, representation_);
    if (!normalized) return normalized.take_error();
    auto value = bson_json(*normalized);
    if (!value) return value.take_error();
    bson_append_value(document.get(), name.data(), static_cast<int>(name.size()), &value->get());
  }
  return Out(std::move(document));
}

Result<std::optional<native::Document>> Input::next_document() {
  // Once the records have ended, further calls return nothing without touching the file. An error
  // does not set finished_, so the caller has to stop at the first one.
  if (finished_) return std::optional<native::Document>();
  if (format_ == Format::Csv) return next_csv();
  return next_json();
}

}  // namespace velnor::transfer_format
