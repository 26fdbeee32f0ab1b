#include "db/collection_stats.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/asio.hpp>
#include <cmath>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "db/date.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::collection_stats {

namespace {

constexpr double kMaxExactDouble = 9'007'199'254'740'991.0;

// Room for the decimal digits of any unsigned 64-bit integer.
constexpr std::size_t kDigitsMax = 20;

static_assert(std::endian::native == std::endian::little,
              "the digit words below are laid out for a little-endian machine");

std::uint64_t load_word(const void* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// The text of every pair of digits, "00" to "99", the first digit in the
// lower byte.
constexpr auto kDigitPairs = [] {
  std::array<std::uint16_t, 100> pairs{};
  for (unsigned i = 0; i < 100; ++i)
    pairs[i] = static_cast<std::uint16_t>(('0' + i / 10) | (('0' + i % 10) << 8));
  return pairs;
}();

// The eight decimal digits of `value` (below 10^8) as text, leading zeros
// included, one per byte from the first digit in the lowest byte: two halves
// of four digits, each split into two pairs looked up side by side, so that
// no pair waits on the one before it.
[[gnu::always_inline]] inline std::uint64_t eight_digits(std::uint32_t value) {
  const std::uint32_t high = value / 10'000;
  const std::uint32_t low = value - high * 10'000;
  const std::uint32_t first = high / 100;
  const std::uint32_t second = high - first * 100;
  const std::uint32_t third = low / 100;
  const std::uint32_t fourth = low - third * 100;
  return static_cast<std::uint64_t>(kDigitPairs[first]) |
         static_cast<std::uint64_t>(kDigitPairs[second]) << 16 |
         static_cast<std::uint64_t>(kDigitPairs[third]) << 32 |
         static_cast<std::uint64_t>(kDigitPairs[fourth]) << 48;
}

constexpr std::uint32_t kPowersOfTen[] = {1,          10,          100,       1'000,
                                          10'000,     100'000,     1'000'000, 10'000'000,
                                          100'000'000, 1'000'000'000};

// How many decimal digits `value` (below 10^9) has; 1 for 0. Worked out from
// the bit width rather than from the digits themselves, so that the writer's
// next position does not wait on the digit arithmetic.
[[gnu::always_inline]] inline std::size_t digit_count(std::uint32_t value) {
  const std::uint32_t v = value | 1;
  // log10(2) ~ 1233 / 4096: the count, or one less.
  const std::size_t guess = (static_cast<std::size_t>(std::bit_width(v)) * 1233) >> 12;
  return guess + (v >= kPowersOfTen[guess] ? 1 : 0);
}

// Writes eight bytes at `out` (the room must hold them) of which the first
// ones are the digits of `value` (below 10^8) without leading zeros; returns
// how many.
[[gnu::always_inline]] inline std::size_t short_digits(std::uint32_t value, char* out) {
  const std::size_t length = digit_count(value);
  const std::uint64_t text = eight_digits(value) >> (8 * (8 - length));
  std::memcpy(out, &text, sizeof text);
  return length;
}

[[gnu::always_inline]] inline void full_digits(std::uint32_t value, char* out) {
  const std::uint64_t text = eight_digits(value);
  std::memcpy(out, &text, sizeof text);
}

constexpr std::uint64_t kBlock = 100'000'000;

// The decimal digits of `value` into `buffer`, which must hold kDigitsMax
// bytes: the bytes past the digits are used as scratch.
std::size_t digits(std::uint64_t value, char* buffer) {
  if (value < kBlock) return short_digits(static_cast<std::uint32_t>(value), buffer);
  const std::uint64_t high = value / kBlock;
  const auto low = static_cast<std::uint32_t>(value % kBlock);
  std::size_t length;
  if (high < kBlock) {
    length = short_digits(static_cast<std::uint32_t>(high), buffer);
  } else {
    length = short_digits(static_cast<std::uint32_t>(high / kBlock), buffer);
    full_digits(static_cast<std::uint32_t>(high % kBlock), buffer + length);
    length += 8;
  }
  full_digits(low, buffer + length);
  return length + 8;
}

// A double the integer rule writes: finite, whole, 0 to 2^53 - 1. -0.0 is
// not below zero and has no fraction: it is 0.
bool exact_double(double v) {
  return std::isfinite(v) && v >= 0 && v <= kMaxExactDouble && std::trunc(v) == v;
}

// The integer rule on the value at `it`, written into `buffer`; 0 when the
// value has no decimal text.
std::size_t integer_text(const bson_iter_t& it, char* buffer) {
  // The type is read first: the unchecked readers only follow it.
  switch (bson_iter_type_unsafe(&it)) {
    case BSON_TYPE_INT32: {
      const std::int32_t v = bson_iter_int32_unsafe(&it);
      if (v < 0) return 0;
      return digits(static_cast<std::uint64_t>(v), buffer);
    }
    case BSON_TYPE_INT64: {
      const std::int64_t v = bson_iter_int64_unsafe(&it);
      if (v < 0) return 0;
      return digits(static_cast<std::uint64_t>(v), buffer);
    }
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double_unsafe(&it);
      return exact_double(v) ? digits(static_cast<std::uint64_t>(v), buffer) : 0;
    }
    default:
      return 0;
  }
}

std::optional<std::string> integer_at(const bson_iter_t* it) {
  if (it == nullptr) return std::nullopt;
  char buffer[kDigitsMax];
  const std::size_t length = integer_text(*it, buffer);
  if (length == 0) return std::nullopt;
  return std::string(buffer, length);
}

// A text member that can travel as JSON text: a BSON string that is UTF-8.
std::optional<std::string_view> text_at(const bson_iter_t* it) {
  if (it == nullptr || !BSON_ITER_HOLDS_UTF8(it)) return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(it, &length);
  const std::string_view out(text, length);
  if (!bson_value::valid_utf8(out)) return std::nullopt;
  return out;
}

// "localTime" as RFC 3339 text into `buffer` (kMaxIsoLength bytes); 0 when
// it is no date or lies outside the years 0000 to 9999.
std::size_t local_time_text(const bson_iter_t* it, char* buffer) {
  if (it == nullptr || !BSON_ITER_HOLDS_DATE_TIME(it)) return 0;
  return date::write_iso(buffer, bson_iter_date_time(it));
}

std::optional<bool> capped_at(const bson_iter_t* it) {
  if (it == nullptr || !BSON_ITER_HOLDS_BOOL(it)) return std::nullopt;
  return bson_iter_bool(it);
}

// The members of one row that the reply takes, found in one pass over the
// row and one over its "storageStats"; the first of a repeated name counts,
// as a lookup by name would find it.
class Members {
 public:
  enum Slot {
    Shard,
    Host,
    LocalTime,
    Count,
    Size,
    StorageSize,
    FreeStorageSize,
    TotalIndexSize,
    TotalSize,
    Nindexes,
    Capped,
    Timeseries,
    IndexSizes,
    kSlots
  };

  // Fails, as a row without an embedded "storageStats" document does.
  Status read(const bson_t& row) {
    bson_iter_t it;
    bool stats_found = false;
    if (!bson_iter_init(&it, &row)) return fail(kCouldNotRead);
    while (bson_iter_next(&it)) {
      const std::string_view key(bson_iter_key(&it), bson_iter_key_len(&it));
      if (key == "storageStats") {
        if (stats_found) continue;
        stats_found = true;
        if (!BSON_ITER_HOLDS_DOCUMENT(&it) || !bson_iter_recurse(&it, &stats_)) break;
        stats_ok_ = true;
      } else if (key == "shard") {
        keep(Shard, it);
      } else if (key == "host") {
        keep(Host, it);
      } else if (key == "localTime") {
        keep(LocalTime, it);
      } else if (key == "count") {
        keep(Count, it);
      }
    }
    if (!stats_ok_) return fail(kCouldNotRead);
    bson_iter_t member = stats_;
    while (bson_iter_next(&member)) {
      const std::string_view key(bson_iter_key(&member), bson_iter_key_len(&member));
      switch (key.size()) {
        case 4:
          if (key == "size") keep(Size, member);
          break;
        case 6:
          if (key == "capped") keep(Capped, member);
          break;
        case 8:
          if (key == "nindexes") keep(Nindexes, member);
          break;
        case 9:
          if (key == "totalSize") keep(TotalSize, member);
          break;
        case 10:
          if (key == "timeseries") keep(Timeseries, member);
          if (key == "indexSizes") keep(IndexSizes, member);
          break;
        case 11:
          if (key == "storageSize") keep(StorageSize, member);
          break;
        case 14:
          if (key == "totalIndexSize") keep(TotalIndexSize, member);
          break;
        case 15:
          if (key == "freeStorageSize") keep(FreeStorageSize, member);
          break;
        default:
          break;
      }
    }
    return {};
  }

  const bson_iter_t* at(Slot slot) const {
    return (found_ & (1u << slot)) ? &at_[slot].it : nullptr;
  }

  // The members of "indexSizes" when it is an embedded document: false
  // without one; `ok` false when it cannot be read.
  bool index_sizes(bson_iter_t& members, bool& ok) const {
    const bson_iter_t* sizes = at(IndexSizes);
    ok = true;
    if (sizes == nullptr || !BSON_ITER_HOLDS_DOCUMENT(sizes)) return false;
    ok = bson_iter_recurse(sizes, &members);
    return true;
  }

 private:
  void keep(Slot slot, const bson_iter_t& it) {
    if (found_ & (1u << slot)) return;
    found_ |= 1u << slot;
    at_[slot].it = it;
  }

  // bson_iter_t is over-aligned without being padded to its alignment, so
  // it cannot be an array element itself.
  struct Kept {
    bson_iter_t it;
  };
  std::array<Kept, kSlots> at_;
  std::uint32_t found_ = 0;
  bson_iter_t stats_;
  bool stats_ok_ = false;
};

// Index names up to this length whose bytes are all printable ASCII other
// than '"' and '\\' are copied as they are.
constexpr std::size_t kShortName = 256;
// Room beside the name: a comma, the member names, quotes, 20 digits.
constexpr std::size_t kEntryRoom = 48;

bool plain(std::string_view name) {
  const auto* p = reinterpret_cast<const unsigned char*>(name.data());
  const auto* end = p + name.size();
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  for (; end - p >= 8; p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    // A byte at or above 0x80 or below 0x20, or a quote or backslash.
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (word - kOnes * 0x20) & ~word & kHigh;
    if (((word & kHigh) | below_space | zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\'))) !=
        0)
      return false;
  }
  for (; p != end; ++p) {
    if (*p < 0x20 || *p >= 0x80 || *p == '"' || *p == '\\') return false;
  }
  return true;
}

// The index sizes as libbson lays them out, written straight from their
// bytes while they are the common kind (a number under a plain name, well
// inside the document). The first member of any other kind, and a member
// past the 1,024th, is left to the iterator, which decides how it is written
// or why the row fails.
class PlainIndexSizes {
 public:
  PlainIndexSizes(const std::uint8_t* data, std::uint32_t length) {
    if (length < 5) return;
    std::uint32_t declared;
    std::memcpy(&declared, data, sizeof declared);
    if (declared != length || data[length - 1] != 0) return;
    p_ = data + 4;
    end_ = data + length - 1;  // the closing zero
  }

  // Writes members until the first one it leaves; returns how many it wrote.
  std::size_t write(bson_value::JsonWriter& out) {
    // The fixed parts are copied sixteen bytes at a time from padded
    // literals; the room reserved covers what lands past an entry's end.
    static constexpr char kFirst[16] = {'{', '"', 'n', 'a', 'm', 'e', '"', ':', '"'};
    static constexpr char kNext[16] = {',', '{', '"', 'n', 'a', 'm', 'e', '"', ':', '"'};
    static constexpr char kSize[16] = {'"', ',', '"', 's', 'i', 'z', 'e', '"', ':'};
    constexpr std::size_t kEntryMax = kNameRoom + kEntryRoom;
    // Several entries a reservation, within the writer's staging area.
    constexpr std::size_t kRoom = 8 * kEntryMax;
    std::size_t count = 0;
    char* o = out.reserve(kRoom);
    char* room_end = o + kRoom;
    while (p_ != end_ && count < kMaxIndexes) {
      const std::uint8_t type = *p_;
      const std::size_t width = value_width(type);
      if (width == 0) break;
      if (static_cast<std::size_t>(room_end - o) < kEntryMax) {
        out.commit(o);
        o = out.reserve(kRoom);
        room_end = o + kRoom;
      }
      const std::uint8_t* const name = p_ + 1;
      char* n = o;
      if (count > 0) {
        std::memcpy(n, kNext, sizeof kNext);
        n += 10;
      } else {
        std::memcpy(n, kFirst, sizeof kFirst);
        n += 9;
      }
      const std::size_t name_length = copy_plain_name(name, end_, n);
      // The name's zero and the value must lie before the closing zero.
      if (name_length > kShortName ||
          static_cast<std::size_t>(end_ - name) < name_length + 1 + width) {
        break;
      }
      n += name_length;
      std::memcpy(n, kSize, sizeof kSize);
      n += 9;
      const std::uint8_t* const value = name + name_length + 1;
      const std::size_t length = integer_bytes(type, value, n + 1);
      if (length == 0) {
        std::memcpy(n, "null}", 5);
        n += 5;
      } else {
        *n = '"';
        n += length + 1;
        std::memcpy(n, "\"}", 2);
        n += 2;
      }
      o = n;
      p_ = value + width;
      ++count;
    }
    out.commit(o);
    return count;
  }

  // Whether every member was written.
  bool finished() const { return p_ != nullptr && p_ == end_; }

 private:
  // Room for the longest plain name and the sixteen bytes copied past it.
  static constexpr std::size_t kNameRoom = kShortName + 16;

  // The bytes of a value the integer rule reads; 0 for any other type.
  static std::size_t value_width(std::uint8_t type) {
    switch (type) {
      case BSON_TYPE_INT32:
        return 4;
      case BSON_TYPE_INT64:
      case BSON_TYPE_DOUBLE:
        return 8;
      default:
        return 0;
    }
  }

  // The integer rule on a value of one of those types; sizes below 10^8
  // (the usual ones) are written inline.
  [[gnu::always_inline]] static std::size_t integer_bytes(std::uint8_t type,
                                                          const std::uint8_t* value,
                                                          char* buffer) {
    std::uint64_t whole;
    switch (type) {
      case BSON_TYPE_INT32: {
        std::int32_t v;
        std::memcpy(&v, value, sizeof v);
        if (v < 0) return 0;
        whole = static_cast<std::uint64_t>(v);
        break;
      }
      case BSON_TYPE_INT64: {
        std::int64_t v;
        std::memcpy(&v, value, sizeof v);
        if (v < 0) return 0;
        whole = static_cast<std::uint64_t>(v);
        break;
      }
      default: {
        double v;
        std::memcpy(&v, value, sizeof v);
        if (!exact_double(v)) return 0;
        whole = static_cast<std::uint64_t>(v);
        break;
      }
    }
    return whole < kBlock ? short_digits(static_cast<std::uint32_t>(whole), buffer)
                          : digits(whole, buffer);
  }

  // Copies the name at `p` to `out` (which has kNameRoom bytes) sixteen or
  // eight bytes at a time while checking it; returns its length when its bytes up to
  // its zero are all printable ASCII other than '"' and '\\' and the zero
  // lies before `end`, more than kShortName otherwise.
  [[gnu::always_inline]] static std::size_t copy_plain_name(const std::uint8_t* p,
                                                            const std::uint8_t* end, char* out) {
    constexpr std::size_t kNotPlain = kShortName + 1;
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    const auto zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    std::size_t length = 0;
#if defined(__SSE2__)
    // Sixteen bytes at a time while as many remain: taken as signed, a byte
    // at or above 0x80 is below 0x20 too, and so is the name's zero.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - (p + length) >= 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + length));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + length), bytes);
      const __m128i escaped =
          _mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash));
      const __m128i flagged = _mm_or_si128(_mm_cmplt_epi8(bytes, space), escaped);
      const auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(flagged));
      if (mask != 0) {
        const std::size_t at = static_cast<std::size_t>(std::countr_zero(mask));
        return p[length + at] == 0 ? length + at : kNotPlain;
      }
      length += 16;
      if (length > kShortName) return kNotPlain;
    }
#endif
    while (end - (p + length) >= 8) {
      const std::uint64_t word = load_word(p + length);
      std::memcpy(out + length, &word, sizeof word);
      // Flags a byte at or above 0x80 or below 0x20 (the name's zero among
      // them), a quote or a backslash; the lowest flag is always a true one.
      const std::uint64_t flags = (word & kHigh) | ((word - kOnes * 0x20) & ~word & kHigh) |
                                  zero(word ^ (kOnes * '"')) | zero(word ^ (kOnes * '\\'));
      if (flags != 0) {
        const std::size_t at = static_cast<std::size_t>(std::countr_zero(flags)) / 8;
        return p[length + at] == 0 ? length + at : kNotPlain;
      }
      length += 8;
      if (length > kShortName) return kNotPlain;
    }
    for (; p + length != end; ++length) {
      const std::uint8_t c = p[length];
      if (c == 0) return length;
      if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return kNotPlain;
      out[length] = static_cast<char>(c);
    }
    return kNotPlain;
  }

  const std::uint8_t* p_ = nullptr;
  const std::uint8_t* end_ = nullptr;
};

// The integer rule written as a JSON member value.
void write_integer(bson_value::JsonWriter& out, const bson_iter_t* it) {
  char buffer[kDigitsMax];
  const std::size_t length = it == nullptr ? 0 : integer_text(*it, buffer);
  if (length == 0) {
    out.raw("null");
    return;
  }
  out.raw('"');
  out.raw(std::string_view(buffer, length));
  out.raw('"');
}

void write_text(bson_value::JsonWriter& out, std::optional<std::string_view> text) {
  if (text) {
    out.string(*text);
  } else {
    out.raw("null");
  }
}

void optional_text(bson_value::JsonWriter& out, std::string_view key,
                   const std::optional<std::string>& value) {
  out.raw(key);
  if (value) {
    out.string(*value);
  } else {
    out.raw("null");
  }
}

}  // namespace

std::optional<std::string> integer(const bson_t& document, const char* member) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, member)) return std::nullopt;
  return integer_at(&it);
}

Result<StorageStatistics> parse(const bson_t& row) {
  Members members;
  if (Status read = members.read(row); !read) return read.take_error();

  StorageStatistics out;
  bson_iter_t member;
  bool readable = true;
  if (members.index_sizes(member, readable)) {
    if (!readable) return fail(kCouldNotRead);
    std::vector<IndexSize> indexes;
    bson_iter_t counter = member;
    std::size_t count = 0;
    while (count <= kMaxIndexes && bson_iter_next(&counter)) ++count;
    indexes.reserve(std::min(count, kMaxIndexes));
    while (bson_iter_next(&member)) {
      if (indexes.size() == kMaxIndexes) return fail(kIndexLimit);
      std::string name(bson_iter_key(&member), bson_iter_key_len(&member));
      if (!bson_value::valid_utf8(name)) return fail(kCouldNotRead);
      indexes.push_back({std::move(name), integer_at(&member)});
    }
    if (member.err_off != 0) return fail(kCouldNotRead);
    out.indexes = std::move(indexes);
  }

  const auto text = [&](Members::Slot slot) -> std::optional<std::string> {
    if (auto view = text_at(members.at(slot))) return std::string(*view);
    return std::nullopt;
  };
  out.shard = text(Members::Shard);
  out.host = text(Members::Host);
  char time[date::kMaxIsoLength];
  if (const std::size_t length = local_time_text(members.at(Members::LocalTime), time))
    out.local_time = std::string(time, length);
  out.count = integer_at(members.at(Members::Count));
  out.size = integer_at(members.at(Members::Size));
  out.storage_size = integer_at(members.at(Members::StorageSize));
  out.free_storage_size = integer_at(members.at(Members::FreeStorageSize));
  out.total_index_size = integer_at(members.at(Members::TotalIndexSize));
  out.total_size = integer_at(members.at(Members::TotalSize));
  out.nindexes = integer_at(members.at(Members::Nindexes));
  out.capped = capped_at(members.at(Members::Capped));
  out.timeseries = members.at(Members::Timeseries) != nullptr;
  return out;
}

Status write_row(const bson_t& row, bson_value::JsonWriter& out) {
  Members members;
  if (Status read = members.read(row); !read) return read;
  out.raw(R"({"shard":)");
  write_text(out, text_at(members.at(Members::Shard)));
  out.raw(R"(,"host":)");
  write_text(out, text_at(members.at(Members::Host)));
  out.raw(R"(,"localTime":)");
  char time[date::kMaxIsoLength];
  if (const std::size_t length = local_time_text(members.at(Members::LocalTime), time)) {
    out.raw('"');
    out.raw(std::string_view(time, length));
    out.raw('"');
  } else {
    out.raw("null");
  }
  static constexpr std::pair<Members::Slot, std::string_view> kIntegers[] = {
      {Members::Count, R"(,"count":)"},
      {Members::Size, R"(,"size":)"},
      {Members::StorageSize, R"(,"storageSize":)"},
      {Members::FreeStorageSize, R"(,"freeStorageSize":)"},
      {Members::TotalIndexSize, R"(,"totalIndexSize":)"},
      {Members::TotalSize, R"(,"totalSize":)"},
      {Members::Nindexes, R"(,"nindexes":)"},
  };
  for (const auto& [slot, key] : kIntegers) {
    out.raw(key);
    write_integer(out, members.at(slot));
  }
  const std::optional<bool> capped = capped_at(members.at(Members::Capped));
  out.raw(R"(,"capped":)");
  out.raw(!capped ? "null" : *capped ? "true" : "false");
  out.raw(R"(,"timeseries":)");
  out.raw(members.at(Members::Timeseries) != nullptr ? "true" : "false");
  out.raw(R"(,"indexes":)");

  bson_iter_t member;
  bool readable = true;
  if (!members.index_sizes(member, readable)) {
    out.raw("null}");
    return {};
  }
  if (!readable) return fail(kCouldNotRead);
  out.raw('[');
  std::size_t count = 0;
  {
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(members.at(Members::IndexSizes), &length, &data);
    if (data != nullptr) {
      PlainIndexSizes plain_sizes(data, length);
      count = plain_sizes.write(out);
      if (plain_sizes.finished()) {
        out.raw("]}");
        return {};
      }
    }
    // The iterator goes on from the first member left.
    for (std::size_t i = 0; i < count; ++i) (void)bson_iter_next(&member);
  }
  while (bson_iter_next(&member)) {
    if (count == kMaxIndexes) return fail(kIndexLimit);
    const std::string_view name(bson_iter_key_unsafe(&member), bson_iter_key_len(&member));
    if (name.size() <= kShortName && plain(name)) {
      // The common index name: one stretch of the buffer, no escapes.
      constexpr std::string_view kName = R"({"name":")";
      constexpr std::string_view kSize = R"(","size":)";
      char* p = out.reserve(name.size() + kEntryRoom);
      if (count > 0) *p++ = ',';
      p = std::copy(kName.begin(), kName.end(), p);
      p = std::copy(name.begin(), name.end(), p);
      p = std::copy(kSize.begin(), kSize.end(), p);
      const std::size_t length = integer_text(member, p + 1);
      if (length == 0) {
        p = std::copy_n("null", 4, p);
      } else {
        *p = '"';
        p += length + 1;
        *p++ = '"';
      }
      *p++ = '}';
      out.commit(p);
    } else {
      if (count > 0) out.raw(',');
      out.raw(R"({"name":)");
      if (!out.checked_string(name)) return fail(kCouldNotRead);
      out.raw(R"(,"size":)");
      write_integer(out, &member);
      out.raw('}');
    }
    ++count;
  }
  if (member.err_off != 0) return fail(kCouldNotRead);
  out.raw("]}");
  return {};
}

void StorageStatistics::write_json(bson_value::JsonWriter& out) const {
  optional_text(out, R"({"shard":)", shard);
  optional_text(out, R"(,"host":)", host);
  optional_text(out, R"(,"localTime":)", local_time);
  optional_text(out, R"(,"count":)", count);
  optional_text(out, R"(,"size":)", size);
  optional_text(out, R"(,"storageSize":)", storage_size);
  optional_text(out, R"(,"freeStorageSize":)", free_storage_size);
  optional_text(out, R"(,"totalIndexSize":)", total_index_size);
  optional_text(out, R"(,"totalSize":)", total_size);
  optional_text(out, R"(,"nindexes":)", nindexes);
  out.raw(R"(,"capped":)");
  out.raw(!capped ? "null" : *capped ? "true" : "false");
  out.raw(R"(,"timeseries":)");
  out.raw(timeseries ? "true" : "false");
  out.raw(R"(,"indexes":)");
  if (!indexes) {
    out.raw("null}");
    return;
  }
  out.raw('[');
  bool first = true;
  for (const auto& index : *indexes) {
    if (!first) out.raw(',');
    first = false;
    out.raw(R"({"name":)");
    out.string(index.name);
    optional_text(out, R"(,"size":)", index.size);
    out.raw('}');
  }
  out.raw("]}");
}

std::string StorageStatistics::to_json() const {
  std::string text;
  StringSink sink(text);
  bson_value::JsonWriter out(sink);
  write_json(out);
  (void)out.finish();
  return text;
}

std::string describe(const driver::Error& error) {
  if (error.kind != driver::Error::Kind::Server) return kCouldNotRead;
  switch (error.code) {
    case 13:
      return kPermission;
    case 26:
      return kNamespaceGone;
    case 50:
      return kTimedOut;
    case 166:
      return kView;
    default:
      return kCouldNotRead;
  }
}

driver::Document pipeline() {
  driver::Document out;
  bson_t stage;
  bson_t body;
  bson_t inner;
  BSON_APPEND_DOCUMENT_BEGIN(out.mut(), "0", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$collStats", &body);
  BSON_APPEND_DOCUMENT_BEGIN(&body, "storageStats", &inner);
  BSON_APPEND_INT32(&inner, "scale", 1);
  bson_append_document_end(&body, &inner);
  BSON_APPEND_DOCUMENT_BEGIN(&body, "count", &inner);
  bson_append_document_end(&body, &inner);
  bson_append_document_end(&stage, &body);
  bson_append_document_end(out.mut(), &stage);

  BSON_APPEND_DOCUMENT_BEGIN(out.mut(), "1", &stage);
  BSON_APPEND_DOCUMENT_BEGIN(&stage, "$project", &body);
  BSON_APPEND_INT32(&body, "_id", 0);
  for (const char* kept :
       {"shard", "host", "localTime", "count", "storageStats.size", "storageStats.storageSize",
        "storageStats.freeStorageSize", "storageStats.totalIndexSize", "storageStats.totalSize",
        "storageStats.nindexes", "storageStats.capped", "storageStats.timeseries",
        "storageStats.indexSizes"}) {
    BSON_APPEND_INT32(&body, kept, 1);
  }
  bson_append_document_end(&stage, &body);
  bson_append_document_end(out.mut(), &stage);
  return out;
}

namespace {

// How long the last reply on this thread was: the next one is reserved at
// that size, so that a reply of a few hundred KiB is neither grown through
// several copies nor spread over blocks of many sizes, whose pages the
// allocator would hand back and fault in again on every read.
thread_local std::size_t t_last_reply = 0;

constexpr std::string_view kRowsOpen = R"({"rows":[)";
constexpr std::string_view kRowsClose = "]}";

}  // namespace

Result<std::string> read_rows(mongoc_cursor_t* cursor) {
  // A little over the last length: the writer asks for room ahead of what
  // it writes.
  std::string out;
  out.reserve(std::min(t_last_reply + t_last_reply / 8 + 4'096,
                       kRowsOpen.size() + kMaxRowBytes + kMaxRows + 4'096));
  out.append(kRowsOpen);
  // One writer for the whole reply, straight into it. What it may hold is
  // bounded to the rows' limit with their commas and the closing; the rows'
  // own bytes are weighed exactly after each row. A row is always read to
  // its end, so that a row that cannot be read answers its own text rather
  // than the limit's.
  StringSink sink(out, kRowsOpen.size() + kMaxRowBytes + (kMaxRows - 1) + kRowsClose.size(),
                  kDisplayLimit, StringSink::Direct{});
  bson_value::JsonWriter writer(sink);
  std::size_t rows = 0;
  std::size_t row_bytes = 0;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    if (rows > 0) writer.raw(',');
    const std::size_t start = writer.written();
    if (Status row = write_row(*document, writer); !row) return row.take_error();
    row_bytes += writer.written() - start;
    if (writer.failed() || row_bytes > kMaxRowBytes) return fail(kDisplayLimit);
    if (rows == kMaxRows) return fail(kDisplayLimit);
    ++rows;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &error, &reply))
    return fail(describe(driver::Error::from(error, reply)));
  if (rows == 0) return fail(kNoRows);
  writer.raw(kRowsClose);
  if (Status written = writer.finish(); !written) return fail(kDisplayLimit);
  t_last_reply = out.size();
  return out;
}

Result<std::string> read_now(const driver::ClientHandle& client, const std::string& database,
                             const std::string& collection) {
  auto popped = client->pop();
  if (!popped) return fail(describe(popped.error()));
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "batchSize", kBatchSize);
  BSON_APPEND_INT32(&opts, "maxTimeMS", kServerLimitMs);
  const driver::Document stages = pipeline();
  Result<std::string> out = fail(kCouldNotRead);
  {
    driver::CursorPtr cursor = driver::own_cursor(
        mongoc_collection_aggregate(coll, MONGOC_QUERY_NONE, &stages.get(), &opts, nullptr));
    out = read_rows(cursor.get());
  }
  bson_destroy(&opts);
  mongoc_collection_destroy(coll);
  return out;
}

}  // namespace velnor::collection_stats

namespace velnor {

boost::asio::awaitable<Result<std::string>> ConnectionLifecycle::collection_statistics(
    std::string id, std::string database, std::string collection) const {
  if (Status valid = documents::validate_request(database, collection, 1); !valid)
    co_return fail(valid.error());
  auto body = [database = std::move(database),
               collection = std::move(collection)](lifecycle::Client client) {
    auto job = [client = std::move(client), database, collection] {
      return collection_stats::read_now(client, database, collection);
    };
    return runtime::on_driver(std::move(job));
  };
  co_return co_await operation<std::string>(std::move(id), collection_stats::kLimit,
                                            collection_stats::kTimedOut, std::move(body));
}

}  // namespace velnor
