// Compact canonical Extended JSON (v2) written straight from libbson's
// iterators into a writer's buffer: no white space, field order kept, every
// BSON type. libbson's own writer puts spaces in and prints doubles with 20
// digits, so the export files cannot use it.
#pragma once

#include <bson/bson.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace velnor::extended_json {

// A writer's window onto its destination. Pieces go straight into the
// window; when one does not fit, make_room() makes space (a file buffer
// flushes, a text buffer grows). A destination that fails drops what it is
// given from then on and says so through failed().
class Buffer {
 public:
  // The most a single reserve() may ask for.
  static constexpr std::size_t kMaxReserve = 512;

  virtual ~Buffer() = default;
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // Room for `count` bytes (at most kMaxReserve) at the current position;
  // commit() the end of what was used.
  char* reserve(std::size_t count) {
    if (static_cast<std::size_t>(end_ - cur_) < count) make_room(count);
    return cur_;
  }
  void commit(char* end) { cur_ = end; }

  void put(char c) {
    if (cur_ == end_) make_room(1);
    *cur_++ = c;
  }
  void put(std::string_view piece) {
    if (static_cast<std::size_t>(end_ - cur_) >= piece.size()) {
      if (!piece.empty()) std::memcpy(cur_, piece.data(), piece.size());
      cur_ += piece.size();
    } else {
      put_slow(piece);
    }
  }

  bool failed() const { return failed_; }

 protected:
  // Leaves at least `count` bytes of room (count <= kMaxReserve, or the
  // whole window when more is asked); on failure sets failed_ and reuses
  // the window for the pieces that are then dropped.
  virtual void make_room(std::size_t count) = 0;

  char* begin_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  bool failed_ = false;

 private:
  void put_slow(std::string_view piece);
};

// A growable text in memory.
class TextBuffer final : public Buffer {
 public:
  explicit TextBuffer(std::size_t capacity = 256);

  std::size_t size() const { return static_cast<std::size_t>(cur_ - begin_); }
  std::string_view view() const { return {begin_, size()}; }
  const char* data() const { return begin_; }
  void clear() { cur_ = begin_; }
  // Drops everything after the first `length` bytes.
  void truncate(std::size_t length) { cur_ = begin_ + length; }
  std::string take() const { return std::string(view()); }

 private:
  void make_room(std::size_t count) override;

  std::string storage_;
};

// The document's text; false when its BSON is malformed (what was written
// before the fault stays in the buffer).
bool write_document(Buffer& out, const bson_t& document);
// The text of the value the iterator points at (a field's value, without
// its name); false when a nested document or array is malformed.
bool write_value(Buffer& out, const bson_iter_t& value);
// A JSON string: only the quotation mark, the reverse solidus and bytes
// below 0x20 are escaped; a byte that does not start well-formed UTF-8 is
// written as U+FFFD so that the file stays UTF-8.
void write_string(Buffer& out, std::string_view text);
// The text as it is, except that a byte that does not start well-formed UTF-8
// becomes U+FFFD.
void write_utf8(Buffer& out, std::string_view text);

// The same texts as owned strings (tests and small callers).
std::string document_text(const bson_t& document);
std::string value_text(const bson_iter_t& value);

}  // namespace velnor::extended_json
