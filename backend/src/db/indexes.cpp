/*
 * Turns a JSON index definition into the BSON spec that createIndexes takes, and sends the
 * commands that build and drop indexes. read_definition checks only the shape of the JSON;
 * index_spec then checks the content and stops at the first problem, before anything is sent.
 * create and drop wrap their input in a command document and hand it to command, which runs it on
 * the driver against a time limit. What comes back is sorted into Reply, Rejected or Unknown, so
 * that a caller can tell a refusal from an outcome in doubt. The commands of one change share its
 * state through the Database, and once it is closed no further command is sent.
 */
#include "db/indexes.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cstdio>
#include <limits>

#include "db/documents.hpp"
#include "db/index_attempt.hpp"
#include "db/namespaces.hpp"
#include "db/native.hpp"
#include "db/query.hpp"
#include "db/write_attempt.hpp"
#include "db/write_outcome.hpp"
#include "json_strict.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace indexes {

namespace {

using json_strict::missing_field;
using json_strict::type_mismatch;

// Accepted by valid_path in two places only: alone, or as the last part of a path, as in
// address.$**.
constexpr std::string_view kWildcard = "$**";
constexpr std::string_view kWildcardSuffix = ".$**";

// The next code point of `text` at `at`, advancing `at`; a byte that starts
// no UTF-8 sequence is taken alone as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  std::size_t length = 0;
  char32_t cp = 0;
  // The smallest code point that needs this many bytes. It refuses overlong forms: C0 80 decodes
  // to 0, which is below 0x80.
  char32_t least = 0;
  if (lead < 0x80) {
    ++at;
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  }
  // The length is checked before any later byte is read, so a sequence cut off by the end of the
  // text does not read past it.
  bool valid = length != 0 && at + length <= text.size();
  for (std::size_t i = 1; valid && i < length; ++i) {
    valid = (byte(at + i) & 0xC0) == 0x80;
    // Each continuation byte adds six bits: C3 A9 starts as 0x03 and becomes 0xC0 | 0x29, which is
    // U+00E9.
    cp = (cp << 6) | (byte(at + i) & 0x3F);
  }
  // Overlong forms, surrogates and values above U+10FFFF fail too. Only the lead byte is consumed,
  // so decoding resumes at the very next byte and a caller's loop still moves forward: E2 82 at
  // the end of the text gives U+FFFD twice.
  if (!valid || cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++at;
    return 0xFFFD;
  }
  at += length;
  return cp;
}

// The Unicode White_Space property.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Empty once white space is taken off both ends: only white space at all.
bool blank(std::string_view text) {
  // Empty text is blank. A malformed byte decodes to U+FFFD, which is not white space, so it
  // counts as content and goes on to the parser.
  std::size_t at = 0;
  while (at < text.size()) {
    if (!is_white_space(next_code_point(text, at))) return false;
  }
  return true;
}

// Characters a path message shows by number: controls, format characters,
// separators other than the space, private-use and non-characters, and the
// combining marks of the common blocks (they would fuse with the quote).
bool shown_by_number(char32_t cp) {
  struct Range {
    char32_t first, last;
  };
  // Both ends of a range are included.
  static constexpr Range kRanges[] = {
      {0x0000, 0x001F},    {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},
      {0x0483, 0x0489},    {0x0591, 0x05BD},   {0x05BF, 0x05C7},   {0x0600, 0x0605},
      {0x0610, 0x061A},    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},
      {0x06D6, 0x06DD},    {0x06DF, 0x06E4},   {0x06E7, 0x06E8},   {0x06EA, 0x06ED},
      {0x070F, 0x070F},    {0x0900, 0x0903},   {0x093A, 0x094F},   {0x1680, 0x1680},
      {0x180B, 0x180F},    {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
      {0x2028, 0x202F},    {0x205F, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
      {0x302A, 0x302F},    {0x3099, 0x309A},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},
      {0xFE00, 0xFE0F},    {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
      {0xFFFE, 0xFFFF},    {0x1D165, 0x1D169}, {0x1D16D, 0x1D182}, {0xE0000, 0xE0FFF},
      {0xF0000, 0x10FFFF},
  };
  // The last two code points of every plane are non-characters. The mask drops the plane and the
  // lowest bit, so 0x1FFFE and 0x1FFFF both give 0xFFFE without a table row for each plane.
  if ((cp & 0xFFFE) == 0xFFFE) return true;
  return std::any_of(std::begin(kRanges), std::end(kRanges),
                     [cp](const Range& r) { return cp >= r.first && cp <= r.last; });
}

// Puts a path between double quotes for an error message. The cases with a short escape continue
// the outer loop, so they do not reach the numeric form below although the table covers the
// control characters among them.
std::string quoted(std::string_view path) {
  std::string out = "\"";
  std::size_t at = 0;
  while (at < path.size()) {
    const std::size_t start = at;
    const char32_t cp = next_code_point(path, at);
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0:
        out += "\\0";
        continue;
      default:
        break;
    }
    if (shown_by_number(cp)) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
      out += buffer;
    } else {
      out.append(path.substr(start, at - start));
    }
  }
  out += "\"";
  return out;
}

// Judges a path by its part before a trailing wildcard: a.$** is judged as a, and .$** alone fails
// because nothing is left. The byte limit applies to that part, without the suffix.
bool valid_path(std::string_view path) {
  if (path == kWildcard) return true;
  std::string_view part = path;
  if (path.size() >= kWildcardSuffix.size() && path.ends_with(kWildcardSuffix)) {
    part = path.substr(0, path.size() - kWildcardSuffix.size());
  }
  if (part.empty() || part.size() > kMaxPathBytes) return false;
  if (part.front() == '$') return false;
  // BSON ends a key at its first NUL, so a path holding one could not be written whole as a key.
  if (part.find('\0') != std::string_view::npos) return false;
  // The trailing wildcard is already off, so one found here stands in the wrong place, as in
  // a.$**.b.
  if (part.find(kWildcard) != std::string_view::npos) return false;
  if (part.front() == '.' || part.back() == '.') return false;
  return part.find("..") == std::string_view::npos;
}

// Appends one key in the order given, which matters because the order of fields is part of a
// compound index. The path must have passed valid_path first. The -1 after each word lets libbson
// measure it.
void append_key(bson_t* key, const IndexKey& index_key) {
  const char* field = index_key.field.data();
  const int length = static_cast<int>(index_key.field.size());
  switch (index_key.kind) {
    case IndexKind::Asc:
      bson_append_int32(key, field, length, 1);
      break;
    case IndexKind::Desc:
      bson_append_int32(key, field, length, -1);
      break;
    case IndexKind::Text:
      bson_append_utf8(key, field, length, "text", -1);
      break;
    case IndexKind::TwoDSphere:
      bson_append_utf8(key, field, length, "2dsphere", -1);
      break;
    case IndexKind::TwoD:
      bson_append_utf8(key, field, length, "2d", -1);
      break;
    case IndexKind::Hashed:
      bson_append_utf8(key, field, length, "hashed", -1);
      break;
  }
}

// Members that may not come in through the free options text. Appending to BSON does not look for
// an existing key, so without this list an option such as unique could end up in the spec twice.
constexpr std::string_view kReserved[] = {"ns",
                                          "key",
                                          "name",
                                          "unique",
                                          "sparse",
                                          "hidden",
                                          "collation",
                                          "background",
                                          "expireAfterSeconds",
                                          "partialFilterExpression"};

// The same BSON type and value.
bool same_value(const bson_iter_t& a, const bson_iter_t& b) {
  // Wrapping both values under the same key lets bson_equal compare type and bytes together, so an
  // int32 3 and an int64 3 count as different.
  bson_t left = BSON_INITIALIZER;
  bson_t right = BSON_INITIALIZER;
  bson_append_iter(&left, "v", 1, &a);
  bson_append_iter(&right, "v", 1, &b);
  const bool same = bson_equal(&left, &right);
  bson_destroy(&left);
  bson_destroy(&right);
  return same;
}

// Whether `counts` holds both counts, and whether they are equal.
struct Counts {
  // When only one count is present, both and neither are false: judge_created then does not call
  // the index identical and does not look at the shards either.
  bool both = false;
  bool neither = true;
  bool equal = false;
};
Counts read_counts(const bson_t& counts) {
  bson_iter_t before;
  bson_iter_t after;
  const bool has_before = bson_iter_init_find(&before, &counts, "numIndexesBefore");
  const bool has_after = bson_iter_init_find(&after, &counts, "numIndexesAfter");
  Counts out;
  out.both = has_before && has_after;
  out.neither = !has_before && !has_after;
  // The test of both comes first because an iterator whose field was not found holds no value to
  // compare.
  out.equal = out.both && same_value(before, after);
  return out;
}

}  // namespace

namespace {

// Sorts the driver's answer for the callers of command. Only an applied outcome carries the reply
// document on; every other one keeps the full WriteOutcome, so the caller can still return it as
// it is.
Step judge(Result<driver::Document, driver::Error> answer) {
  WriteOutcome outcome = write_outcome::read(answer);
  if (outcome.is(WriteOutcome::State::Applied)) return Reply{std::move(*answer)};
  // The server's own words, and its code for whoever looks it up.
  std::string said;
  if (outcome.code && !outcome.message.empty()) {
    said = write_outcome::with_code(outcome.message, *outcome.code, outcome.code_name);
  }
  if (outcome.is(WriteOutcome::State::Unknown)) {
    // An answer that proves nothing either way still says what the server said.
    return Unknown{std::move(said), std::move(outcome)};
  }
  // Code 0 marks a refusal without a server code, so it matches none of the codes that rebuild
  // looks for. Braced initializers run from left to right, so the message is copied before the
  // outcome is moved away.
  if (!outcome.code) return Rejected{outcome.message, 0, std::move(outcome)};
  // Copied out first, because the outcome that holds the code is moved in the next statement.
  const std::int32_t code = *outcome.code;
  return Rejected{std::move(said), code, std::move(outcome)};
}

}  // namespace

// Reads the members in a fixed order and returns the first error. Members it does not know are
// ignored, and all known ones must be present except expireAfterSeconds. An empty key list, a bad
// path or a TTL out of range passes here and is refused by index_spec_at.
Result<IndexDefinition> read_definition(const json::value& value) {
  if (!value.is_object()) return fail(type_mismatch(value, "struct IndexDefinition"));
  const json::object& object = value.as_object();
  IndexDefinition out;
  // Tells a missing member from one of the wrong type: a null member is found here and then fails
  // the type check of its reader.
  const auto member = [&](std::string_view key) -> Result<const json::value*> {
    const auto* found = object.if_contains(key);
    if (found == nullptr) return fail(missing_field(key));
    return found;
  };
  const auto text = [&](std::string_view key, std::string& into) -> Status {
    auto found = member(key);
    if (!found) return std::move(found).take_error();
    auto read = json_strict::read_text(**found);
    if (!read) return std::move(read).take_error();
    into = std::move(*read);
    return {};
  };
  const auto flag = [&](std::string_view key, bool& into) -> Status {
    auto found = member(key);
    if (!found) return std::move(found).take_error();
    if (!(*found)->is_bool()) return fail(type_mismatch(**found, "a boolean"));
    into = (*found)->get_bool();
    return {};
  };
  if (auto read = text("name", out.name); !read) return read.take_error();
  {
    auto keys = member("keys");
    if (!keys) return std::move(keys).take_error();
    if (!(*keys)->is_array()) return fail(type_mismatch(**keys, "a sequence"));
    for (const auto& item : (*keys)->get_array()) {
      if (!item.is_object()) return fail(type_mismatch(item, "struct IndexKey"));
      const auto* field = item.get_object().if_contains("field");
      if (field == nullptr) return fail(missing_field("field"));
      auto path = json_strict::read_text(*field);
      if (!path) return std::move(path).take_error();
      const auto* kind = item.get_object().if_contains("kind");
      if (kind == nullptr) return fail(missing_field("kind"));
      auto word = json_strict::read_text(*kind);
      if (!word) return std::move(word).take_error();
      // The match is exact, so Asc or ASC is an unknown variant.
      static constexpr std::pair<std::string_view, IndexKind> kKinds[] = {
          {"asc", IndexKind::Asc},   {"desc", IndexKind::Desc},
          {"text", IndexKind::Text}, {"2dsphere", IndexKind::TwoDSphere},
          {"2d", IndexKind::TwoD},   {"hashed", IndexKind::Hashed}};
      const auto* known = std::find_if(std::begin(kKinds), std::end(kKinds),
                                       [&](const auto& k) { return k.first == *word; });
      if (known == std::end(kKinds)) {
        return fail("unknown variant `" + *word +
                    "`, expected one of `asc`, `desc`, `text`, `2dsphere`, `2d`, `hashed`");
      }
      out.keys.push_back(IndexKey{std::move(*path), known->second});
    }
  }
  for (auto [key, into] : {std::pair<std::string_view, bool*>{"unique", &out.unique},
                           {"sparse", &out.sparse},
                           {"hidden", &out.hidden},
                           {"background", &out.background}}) {
    if (auto read = flag(key, *into); !read) return read.take_error();
  }
  // Missing or null means no TTL. Boost.JSON parses an integer as unsigned only when it does not
  // fit in int64, so 9223372036854775808 is out of range, while 60.5 is a double and so a type
  // mismatch.
  if (const auto* ttl = object.if_contains("expireAfterSeconds"); ttl != nullptr) {
    if (ttl->is_int64()) {
      out.expire_after_seconds = ttl->get_int64();
    } else if (ttl->is_uint64()) {
      return fail("invalid value: integer `" + json::serialize(*ttl) + "`, expected i64");
    } else if (!ttl->is_null()) {
      return fail(type_mismatch(*ttl, "i64"));
    }
  }
  if (auto read = text("partialFilter", out.partial_filter); !read) return read.take_error();
  if (auto read = text("collation", out.collation); !read) return read.take_error();
  if (auto read = text("options", out.options); !read) return read.take_error();
  return out;
}

// Joins each field and its value with underscores, as MongoDB names indexes by default: { a: 1, b:
// -1 } gives a_1_b_-1 and { loc: "2dsphere" } gives loc_2dsphere. append_key writes only int32 and
// string values, the two kinds handled here.
std::string default_name(const bson_t& key) {
  std::string out;
  bson_iter_t it;
  if (!bson_iter_init(&it, &key)) return out;
  while (bson_iter_next(&it)) {
    if (!out.empty()) out += "_";
    out += std::string_view(bson_iter_key(&it), bson_iter_key_len(&it));
    out += "_";
    if (BSON_ITER_HOLDS_INT32(&it)) {
      out += std::to_string(bson_iter_int32(&it));
    } else if (BSON_ITER_HOLDS_UTF8(&it)) {
      std::uint32_t length = 0;
      const char* word = bson_iter_utf8(&it, &length);
      out.append(word, length);
    }
  }
  return out;
}

// Reads the clock once, so the filter, the collation and the options are all parsed against the
// same instant.
Result<driver::Document> index_spec(const IndexDefinition& definition) {
  return index_spec_at(definition, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                       std::chrono::system_clock::now()));
}

// Flags that are false and texts that are blank are left out of the spec, not written as false or
// empty, so the server's own defaults apply to them.
Result<driver::Document> index_spec_at(const IndexDefinition& definition, query::Instant now) {
  if (definition.keys.empty()) return fail(std::string(kNoKeys));
  if (definition.keys.size() > kMaxKeys) {
    return fail("An index can have at most " + std::to_string(kMaxKeys) + " properties.");
  }
  driver::Document key;
  for (std::size_t i = 0; i < definition.keys.size(); ++i) {
    const std::string& path = definition.keys[i].field;
    if (!valid_path(path))
      return fail(indexes::quoted(path) + " is not a valid property path for an index.");
    // BSON would accept the same key twice, so repeats are caught here. The same path with two
    // different kinds is refused as well. The limit on the number of keys keeps this nested loop
    // short.
    for (std::size_t j = 0; j < i; ++j) {
      if (definition.keys[j].field == path) return fail(path + " is in the index more than once.");
    }
    append_key(key.mut(), definition.keys[i]);
  }
  const std::string name = definition.name.empty() ? default_name(key.get()) : definition.name;
  // In dropIndexes a name of * stands for all indexes, so an index by that name could not be
  // dropped on its own. The test comes after the default name is made, so it covers both sources.
  if (name == "*" || name.find('\0') != std::string::npos) return fail(std::string(kBadName));

  driver::Document spec;
  BSON_APPEND_DOCUMENT(spec.mut(), "key", &key.get());
  bson_append_utf8(spec.mut(), "name", 4, name.data(), static_cast<int>(name.size()));
  if (definition.unique) BSON_APPEND_BOOL(spec.mut(), "unique", true);
  if (definition.sparse) BSON_APPEND_BOOL(spec.mut(), "sparse", true);
  if (definition.hidden) BSON_APPEND_BOOL(spec.mut(), "hidden", true);
  if (definition.background) BSON_APPEND_BOOL(spec.mut(), "background", true);
  // Tests whether a value is set, not whether it is non-zero: a TTL of 0 is written to the spec.
  if (definition.expire_after_seconds) {
    auto seconds = ttl(*definition.expire_after_seconds);
    if (!seconds) return seconds.take_error();
    BSON_APPEND_INT32(spec.mut(), "expireAfterSeconds", *seconds);
  }
  if (!blank(definition.partial_filter)) {
    auto filter = documents::parse_filter_at(definition.partial_filter, now);
    if (!filter) return fail(std::string(kBadPartialFilter));
    BSON_APPEND_DOCUMENT(spec.mut(), "partialFilterExpression", filter->get());
  }
  if (!blank(definition.collation)) {
    auto collation = parse_document(definition.collation, kCollationLabel, now);
    if (!collation) return collation.take_error();
    BSON_APPEND_DOCUMENT(spec.mut(), "collation", &collation->get());
  }
  // Each top-level member of the options becomes a member of the spec itself: { weights: { title:
  // 5 } } adds weights beside key and name. The value is copied with its BSON type.
  if (!blank(definition.options)) {
    auto options = parse_document(definition.options, kOptionsLabel, now);
    if (!options) return options.take_error();
    bson_iter_t it;
    if (bson_iter_init(&it, &options->get())) {
      while (bson_iter_next(&it)) {
        const std::string_view member(bson_iter_key(&it), bson_iter_key_len(&it));
        if (std::find(std::begin(kReserved), std::end(kReserved), member) != std::end(kReserved)) {
          return fail("Set " + std::string(member) + " with its own field rather than in " +
                      std::string(kOptionsLabel) + ".");
        }
        bson_append_iter(spec.mut(), member.data(), static_cast<int>(member.size()), &it);
      }
    }
  }
  return spec;
}

// Parses text that must be a single document. The size is checked before the parser runs, and the
// label opens each error so the user can tell which field it concerns.
Result<driver::Document> parse_document(std::string_view source, std::string_view label,
                                        query::Instant now) {
  const std::string name(label);
  if (source.size() > kMaxSourceBytes) return fail(name + " exceeds the 1 MiB limit.");
  auto parsed = query::parse_query_expression_at(source, now);
  if (!parsed) return fail(name + ": " + parsed.error() + ".");
  const std::string not_document = name + " must be a document, such as { locale: \"en\" }.";
  auto value = native::to_native(*parsed);
  if (!value || value->type() != BSON_TYPE_DOCUMENT) return fail(not_document);
  const auto& raw = value->get().value.v_doc;
  // The view borrows the bytes held by value, so the Document has to be made from it while value
  // is still alive.
  bson_t view;
  if (!bson_init_static(&view, raw.data, raw.data_len)) return fail(not_document);
  return driver::Document(view);
}

// Checks the name of an existing index, so unlike in index_spec_at an empty name is refused. So is
// * because dropIndexes would take it for all indexes, and _id_ because MongoDB does not let that
// index be dropped.
Status validate_name(std::string_view name) {
  if (name.empty() || name == "*" || name.find('\0') != std::string_view::npos) {
    return fail(std::string(kPickIndex));
  }
  if (name == "_id_") return fail(std::string(kIdIndex));
  return {};
}

// The database is checked alone first, so that a bad one gets its own message and the second call
// can only fail over the collection.
Status validate_names(std::string_view database, std::string_view collection) {
  if (!namespaces::well_formed(database, std::nullopt)) return fail(documents::kInvalidDatabase);
  if (!namespaces::well_formed(database, collection)) return fail(documents::kInvalidCollection);
  return {};
}

Status validate_target(std::string_view database, std::string_view collection) {
  if (!namespaces::validate(database, collection, std::nullopt))
    return fail(std::string(kBadTarget));
  return {};
}

// The order decides which answer the user gets: malformed names first, then the policy, then
// whether the target is acceptable, so a change the policy forbids is reported as blocked even on
// a bad target. The error is a WriteOutcome, ready to be returned. The permit can end later, so
// rebuild checks it again before each change.
Result<WritePermit, WriteOutcome> permit_change(const WritePolicy& policy, std::string_view id,
                                                std::string_view database,
                                                std::string_view collection) {
  if (auto names = validate_names(database, collection); !names) {
    return with_text(WriteOutcome::State::NotSent, names.error());
  }
  auto permit = policy.permit(id, database, collection);
  if (!permit) return WriteOutcome::blocked(permit.error());
  if (auto target = validate_target(database, collection); !target) {
    return with_text(WriteOutcome::State::NotSent, target.error());
  }
  return std::move(*permit);
}

// Accepts 0 to 2147483647, both included. The range is tested before the cast, so 2147483648 is
// refused and does not wrap to a negative number.
Result<std::int32_t> ttl(std::int64_t seconds) {
  if (seconds < 0 || seconds > std::numeric_limits<std::int32_t>::max()) {
    return fail(std::string(kBadTtl));
  }
  return static_cast<std::int32_t>(seconds);
}

// Counts characters by skipping UTF-8 continuation bytes, and cuts at the first byte of the
// character past the limit, so no sequence is split. With a limit of 3, héllo would become hél and
// an ellipsis; a message of exactly the limit comes back whole.
std::string short_(std::string_view message) {
  std::size_t characters = 0;
  for (std::size_t at = 0; at < message.size(); ++at) {
    if ((static_cast<unsigned char>(message[at]) & 0xC0) == 0x80) continue;
    if (++characters > kShortLength) return std::string(message.substr(0, at)) + "\u2026";
  }
  return std::string(message);
}

WriteOutcome with_text(WriteOutcome::State state, std::string message) {
  WriteOutcome out;
  out.state = state;
  out.message = std::move(message);
  return out;
}

// Waits until a majority of the replica set has the change, for at most 10000 milliseconds. When
// that wait runs out, the server does not undo the change.
driver::Document majority() {
  driver::Document concern;
  BSON_APPEND_UTF8(concern.mut(), "w", "majority");
  BSON_APPEND_INT32(concern.mut(), "wtimeout", 10000);
  return concern;
}

namespace {

// A command refused before it was handed to the driver.
Step not_sent_step(std::string reason) {
  // The reason is copied into the text before it is moved into the outcome, in the order of the
  // braces. The outcome's NotSent state is what lets rebuild tell a drop that stayed here from one
  // the server refused.
  return Rejected{"The index command was not sent: " + reason, 0,
                  WriteOutcome::not_sent(std::move(reason))};
}

}  // namespace

// Runs one command on the driver and waits no longer than the limit. Passing the limit does not
// stop the job, so the job owns or shares everything it uses and may outlive this coroutine.
asio::awaitable<Step> command(Database database, driver::Document command,
                              std::chrono::steady_clock::duration limit) {
  // This command's own phase: its limit and its send exclude each other, so
  // a command told "not sent" on the limit can never be sent afterwards.
  auto sending = std::make_shared<lifecycle::WriteAttempt>();
  auto job = [client = database.client, name = database.name, change = database.change, sending,
              command = std::move(command)]() -> Step {
    // A change that is over waits for no client.
    if (change && change->closed()) return not_sent_step(kEndedBeforeSending);
    // Waiting for a client can take longer than the limit or the change lasts, so both are tested
    // again after it.
    auto popped = client->pop();
    // No client, nothing sent: a refusal, not an outcome in doubt.
    if (!popped) return not_sent_step(popped.error().message);
    // This test comes before the change is marked: a command that has already timed out must not
    // make the change look as if it had attempted something.
    if (!sending->begin()) return not_sent_step(kTimedOutBeforeSending);
    // The change's operation may have ended while this waited for its
    // client; once it has, nothing more is sent. Otherwise the change has
    // now attempted a command, and may be in doubt.
    if (change && !change->begin()) return not_sent_step(kEndedBeforeSending);
    // Past this point the command may reach the server.
    return judge((*popped)->command(name.c_str(), command.get()));
  };
  auto sent = runtime::on_driver(std::move(job));
  std::optional<Step> step;
  try {
    step = co_await runtime::race_deadline(std::move(sent), limit);
  } catch (const std::exception&) {
    // An exception from the race, whatever its cause, says nothing about the send; the attempt's
    // phase decides that below.
    step.reset();
  }
  if (step) co_return std::move(*step);
  // If the limit passes while the job still waits for a client, abandon succeeds, the job's later
  // begin fails, and not sent is true. If the job began first, abandon fails and the command may
  // have reached the server, so the outcome is unknown.
  if (sending->abandon()) co_return not_sent_step(kTimedOutBeforeSending);
  co_return Unknown{};
}

// createIndexes also succeeds when the same index already exists, and then builds nothing. As
// create sends one index at a time, equal counts reveal this: 3 before and 3 after becomes a
// Rejected, 3 and 4 stays a Reply.
Step judge_created(driver::Document reply) {
  const Counts top = read_counts(reply.get());
  bool identical = top.equal;
  if (top.neither) {
    // A router reports the counts of each shard under "raw": identical only
    // when every shard's counts are there and equal.
    bson_iter_t raw;
    bson_iter_t shard;
    if (bson_iter_init_find(&raw, &reply.get(), "raw") && BSON_ITER_HOLDS_DOCUMENT(&raw) &&
        bson_iter_recurse(&raw, &shard)) {
      // An empty raw document proves nothing, so at least one shard is needed. With shards at 2 to
      // 2 and 2 to 3, one of them built the index and the reply stands.
      bool any = false;
      bool all_equal = true;
      while (bson_iter_next(&shard)) {
        any = true;
        std::uint32_t size = 0;
        const std::uint8_t* data = nullptr;
        if (!BSON_ITER_HOLDS_DOCUMENT(&shard)) {
          all_equal = false;
          break;
        }
        bson_iter_document(&shard, &size, &data);
        bson_t entry;
        if (!bson_init_static(&entry, data, size) || !read_counts(entry).equal) {
          all_equal = false;
          break;
        }
      }
      identical = any && all_equal;
    }
  }
  if (identical) {
    return Rejected{std::string(kIdentical), kIdenticalCode,
                    with_text(WriteOutcome::State::Rejected, std::string(kIdentical))};
  }
  return Reply{std::move(reply)};
}

// Sends a single spec and waits for the build limit. Only a Reply is examined further by
// judge_created; a refusal or an unknown outcome passes through unchanged.
asio::awaitable<Step> create(Database database, std::string collection, driver::Document spec) {
  driver::Document document;
  BSON_APPEND_UTF8(document.mut(), "createIndexes", collection.c_str());
  bson_t list;
  // The array is written in place inside document, so it must be ended before anything else is
  // appended there.
  BSON_APPEND_ARRAY_BEGIN(document.mut(), "indexes", &list);
  BSON_APPEND_DOCUMENT(&list, "0", &spec.get());
  bson_append_array_end(document.mut(), &list);
  const auto concern = majority();
  BSON_APPEND_DOCUMENT(document.mut(), "writeConcern", &concern.get());
  // Copied before the call because database is moved into it, and the order in which arguments are
  // evaluated is not fixed.
  const auto limit = database.limits.build;
  auto sent = command(std::move(database), std::move(document), limit);
  Step step = co_await std::move(sent);
  if (auto* reply = std::get_if<Reply>(&step)) co_return judge_created(std::move(reply->reply));
  co_return step;
}

// Drops one index by name. The name is not checked here, and * would drop all indexes but the one
// on _id, so callers must have passed it through validate_name, as rebuild_index does.
asio::awaitable<Step> drop(Database database, std::string collection, std::string name) {
  driver::Document document;
  BSON_APPEND_UTF8(document.mut(), "dropIndexes", collection.c_str());
  bson_append_utf8(document.mut(), "index", 5, name.data(), static_cast<int>(name.size()));
  const auto concern = majority();
  BSON_APPEND_DOCUMENT(document.mut(), "writeConcern", &concern.get());
  const auto limit = database.limits.command;
  auto sent = command(std::move(database), std::move(document), limit);
  co_return co_await std::move(sent);
}

}  // namespace indexes

}  // namespace velnor
