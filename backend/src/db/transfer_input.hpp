// The import files: JSON arrays, JSON Lines and CSV with a header row, read
// byte by byte through an 8 KiB buffer that stops at once when the job is
// stopped; records cut out one at a time (never the whole file), bounded at
// 32 MiB of text and 1000 CSV fields; and the strict Extended JSON reader
// that turns a record or a typed cell into BSON.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/extended_json_reader.hpp"
#include "db/import_constructors.hpp"
#include "db/native.hpp"
#include "db/transfer_format.hpp"
#include "result.hpp"

namespace velnor::transfers {

// A buffered reader over a file it owns, holding the job's stop flag: every
// request for a byte, also one taken from the buffer, looks at the flag
// first and fails once it is set.
class Cancellable {
 public:
  static constexpr std::size_t kCapacity = 8192;
  enum Status : int { kEnd = -1, kFailed = -2 };

  Cancellable(int fd, const std::atomic<bool>* stop);
  Cancellable(Cancellable&& other) noexcept;
  Cancellable& operator=(Cancellable&&) = delete;
  ~Cancellable();

  // The next byte (0 to 255), kEnd or kFailed.
  int next() {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return kFailed;
    if (pos_ == len_ && !fill()) return failed_ ? kFailed : kEnd;
    return buffer_[pos_++];
  }
  // The next byte without taking it.
  int peek() {
    if (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) return kFailed;
    if (pos_ == len_ && !fill()) return failed_ ? kFailed : kEnd;
    return buffer_[pos_];
  }

 private:
  bool fill();

  int fd_;
  const std::atomic<bool>* stop_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool failed_ = false;
};

}  // namespace velnor::transfers

namespace velnor::transfer_format {

inline constexpr std::string_view kOpenFailed = "Could not open the input file.";
inline constexpr std::string_view kReadFailed = "Could not read the input file.";
inline constexpr std::string_view kBadBom = "Invalid UTF-8 byte order mark.";
inline constexpr std::string_view kNotArray =
    "JSON format requires an array of documents; choose JSON Lines for one document per line.";
inline constexpr std::string_view kExpectedComma = "Expected a comma or the end of the JSON array.";
inline constexpr std::string_view kAfterArray = "Unexpected content after the JSON array.";
inline constexpr std::string_view kNotDocument = "Each JSON record must be a document object.";
inline constexpr std::string_view kUnexpectedEnd = "Unexpected end of JSON document.";
inline constexpr std::string_view kRecordTooLarge = "A file record exceeds the 32 MiB limit.";
inline constexpr std::string_view kIntegerTooLarge =
    "An integer exceeds BSON Long; use Extended JSON Decimal128.";
inline constexpr std::string_view kInvalidJson = "Invalid JSON or duplicate object keys.";
inline constexpr std::string_view kInvalidExtendedJson = "Invalid MongoDB Extended JSON value.";
inline constexpr std::string_view kNoHeader = "CSV requires a header row.";
inline constexpr std::string_view kCellCount =
    "CSV row has a different number of cells than its header.";
inline constexpr std::string_view kTooManyFields =
    "CSV records cannot contain more than 1000 fields.";
inline constexpr std::string_view kMalformedQuoting = "Malformed CSV quoting.";
inline constexpr std::string_view kUnclosedQuote = "Unclosed quoted CSV field.";
inline constexpr std::string_view kBadCsvRecord = "Invalid UTF-8 or malformed CSV record.";

inline constexpr std::size_t kMaxRecordBytes = 33554432;
inline constexpr std::size_t kMaxCsvFields = 1000;
inline constexpr std::size_t kMaxJsonDepth = extended_json::kMaxReadDepth;

// One JSON value of Extended JSON v2 (canonical or relaxed) as BSON: an
// integer beyond 64 bits, a syntax error, a repeated key or nesting deeper
// than 128 is refused first. Plain numbers become Int32, Int64 or Double.
Result<native::Value> bson_json(std::string_view text);
// The same for a text that must be a document.
Result<native::Document> bson_json_document(std::string_view text);

// The reader of one import run.
class Input {
 public:
  // Opens the file read-only (kOpenFailed on failure).
  static Result<Input> open(const std::string& path, Format format, bool typed,
                            import_constructors::LegacyRepresentation representation,
                            const std::atomic<bool>* stop);
  Input(Input&&) noexcept = default;

  // The next document, nothing once the records have ended, or the reader's
  // text.
  Result<std::optional<native::Document>> next_document();
  // The cells of the next CSV record, nothing at the end of the input.
  Result<std::optional<std::vector<std::string>>> csv_record();

 private:
  Input(transfers::Cancellable source, Format format, bool typed,
        import_constructors::LegacyRepresentation representation);

  int byte();
  Status skip_bom();
  // Skips white space; the first other byte is left unread.
  int skip_space();
  Status json_record();
  Result<native::Document> record_document();
  Result<std::optional<native::Document>> next_json();
  Result<std::optional<native::Document>> next_csv();

  transfers::Cancellable source_;
  Format format_;
  bool typed_;
  import_constructors::LegacyRepresentation representation_;
  bool started_ = false;
  bool finished_ = false;
  std::vector<std::string> header_;
  std::string record_;
  std::vector<std::string> cells_;
};

}  // namespace velnor::transfer_format
