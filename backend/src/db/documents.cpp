/*
 * Turns find and count requests into JSON text. Both commands check names and limit first, parse
 * the filter against the current time into BSON, and only then hand a job to a driver thread
 * through the connection's lifecycle. The job pops a pooled client, opens a collection handle on
 * it and makes the driver call with a 5-second server limit. Finds stream each document into one
 * size-bounded string; counts come back as an optional, where an empty one means that the server
 * ran out of time. Errors travel as Result values holding the message texts.
 */
#include "db/documents.hpp"

#include <boost/asio.hpp>
#include <chrono>
#include <cstring>

#include "db/driver.hpp"
#include "db/lifecycle.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::documents {

namespace {

// The text repeats the bounds tested in validate_request, so the two must change together.
constexpr const char* kInvalidLimit = "query limit must be between 1 and 100";

// Unicode White_Space, so that a name of only ideographic or no-break spaces
// counts as empty just like one of ASCII blanks.
bool is_white_space(char32_t c) {
  // The first range covers tab, line feed, vertical tab, form feed and carriage return; 0x85 and
  // 0xA0 are compared as decoded code points, never as raw UTF-8 bytes.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one UTF-8 sequence at `i`; a malformed byte decodes as itself (never
// white space), which is all the emptiness test needs.
char32_t next_code_point(std::string_view text, std::size_t& i) {
  // The cast to unsigned matters because char may be signed: a byte such as 0xE3 would otherwise
  // widen to a negative number and fail the mask tests.
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  // Stays 0 for a byte that cannot start a sequence, such as a stray continuation byte, which the
  // next test then treats as malformed.
  std::size_t length = 0;
  if (lead < 0x80) {
    length = 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
  }
  // Handles ASCII, bad lead bytes and sequences cut off by the end of the text. Advancing by
  // exactly one byte guarantees progress, so the loop in blank ends on any input, and the length
  // test keeps the reads below inside the text.
  if (length <= 1 || i + length > text.size()) {
    ++i;
    return lead < 0x80 ? lead : 0xFFFD;
  }
  // Keeps the payload bits of the lead byte. For E3 80 80 the length is 3, the mask 0x0F and the
  // start value 3; two rounds of shifting by six bits give 0x3000, the ideographic space.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) {
      // Skips only the lead byte, so the byte that broke the sequence is decoded afresh on the
      // next call.
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (byte(i + k) & 0x3F);
  }
  i += length;
  return c;
}

// True for empty text as well, since the loop finds nothing that is not white space; both name
// checks rely on this to refuse empty names.
bool blank(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!is_white_space(next_code_point(text, i))) return false;
  }
  return true;
}

}  // namespace

Status validate_database(std::string_view name) {
  // Length is counted in bytes, not characters, so a name in a multi-byte script reaches the limit
  // of 63 sooner.
  if (name.size() > 63 || blank(name)) return fail(kInvalidDatabase);
  for (char c : name) {
    if (c == ' ' || c == '"' || c == '$' || c == '.' || c == '/' || c == '\\' || c == '\0')
      return fail(kInvalidDatabase);
  }
  return {};
}

Status validate_request(std::string_view database, std::string_view collection,
                        std::uint32_t limit) {
  // The database goes first, so its error wins when several arguments are wrong.
  if (auto checked = validate_database(database); !checked) return checked;
  // The sum is the length of "database.collection" with its dot. A 63-byte database leaves room
  // for 191 bytes of collection name: 63 + 1 + 191 = 255 passes, one byte more is refused.
  if (blank(collection) || collection.find('\0') != std::string_view::npos ||
      collection.find('$') != std::string_view::npos ||
      database.size() + 1 + collection.size() >= 256)
    return fail(kInvalidCollection);
  if (limit < 1 || limit > 100) return fail(kInvalidLimit);
  return {};
}

namespace {

// Searches depth first through objects and arrays, so an operator nested in, say, an "$or" list is
// found too. Only whole field names match; a string value "$where" is left alone.
bool server_javascript(const BsonValue& value) {
  if (const auto* object = value.get_if<BsonValue::Object>()) {
    for (const auto& field : object->fields) {
      if (field.name == "$where" || field.name == "$function" || field.name == "$accumulator")
        return true;
      if (server_javascript(field.value)) return true;
    }
  } else if (const auto* array = value.get_if<BsonValue::Array>()) {
    for (const auto& element : array->values) {
      if (server_javascript(element)) return true;
    }
  }
  return false;
}

}  // namespace

Result<Filter> parse_filter_value_at(std::string_view source, query::Instant now) {
  // Comes before parsing so that oversized text costs no parser work.
  if (source.size() > kMaxFilterBytes) return fail(kFilterTooLarge);
  auto parsed = query::parse_query_expression_at(source, now);
  if (!parsed) return fail(kInvalidFilter);
  // The parser bounds nesting, so this walk's depth is bounded too.
  if (server_javascript(*parsed)) return fail(kServerJavaScript);
  // The conversion reads the parsed value, which is moved into the result only at the end.
  auto converted = native::to_native(*parsed);
  if (!converted) return fail(kInvalidFilter);
  // Must precede the access below: v_doc is a union member that holds meaningful data only when
  // the type is a document.
  if (converted->type() != BSON_TYPE_DOCUMENT) return fail(kFilterNotDocument);
  const bson_value_t& raw = converted->get();
  auto document = native::Document::from_bytes(raw.value.v_doc.data, raw.value.v_doc.data_len);
  if (!document) return fail(kInvalidFilter);
  return Filter{std::move(*parsed), std::move(*document)};
}

Result<native::Document> parse_filter_at(std::string_view source, query::Instant now) {
  auto filter = parse_filter_value_at(source, now);
  if (!filter) return filter.take_error();
  return std::move(filter->document);
}

Result<native::Document> parse_filter(std::string_view source) {
  return parse_filter_at(source, std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                     std::chrono::system_clock::now()));
}

Status next_document(mongoc_cursor_t* cursor, const bson_t** document) {
  *document = nullptr;
  // The driver returns false both at the end of the results and on failure, so the error has to be
  // asked for separately. A success with a null document is the end.
  if (mongoc_cursor_next(cursor, document)) return {};
  *document = nullptr;
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &error, &reply))
    return fail(read_failures::describe(error, reply, kFindFailure));
  return {};
}

namespace {

constexpr std::string_view kDocumentsHead = "{\"documents\":[";
// Measured with "false", one byte longer than "true".
constexpr std::string_view kDocumentsTail = "],\"hasMore\":false}";

// Maps a direct-write failure: the sink's refusal, a document the driver
// could not decode, or a value outside the value model.
std::string write_failure(const Status& status, bool refused, const char* refusal,
                          const char* malformed) {
  // The sink's refusal is tested first because running out of room also surfaces as a failed
  // write, and would otherwise be reported as an unsupported value.
  if (refused) return refusal;
  if (status.error() == native::kMalformed) return malformed;
  return kUnsupportedValues;
}

}  // namespace

Result<std::string> collect_documents(mongoc_cursor_t* cursor, std::uint32_t limit) {
  std::string out(kDocumentsHead);
  // The documents may fill what the envelope leaves of 4 MiB.
  const std::size_t room = bson_value::kReplyByteLimit - kDocumentsTail.size();
  // Counts documents already written, not documents read. With a limit of 2 and three results, the
  // third is fetched while the count is 2, sets the flag and is never written.
  std::uint32_t count = 0;
  bool more = false;
  while (true) {
    const bson_t* next = nullptr;
    if (auto advanced = next_document(cursor, &next); !advanced) return advanced.take_error();
    if (next == nullptr) break;
    if (count == limit) {
      more = true;
      break;
    }
    if (count > 0) {
      // The comma needs its own check because it is appended directly, not through the sink.
      if (out.size() + 1 > room) return fail(kResponseTooLarge);
      out.push_back(',');
    }
    // Each document gets a new sink over the same string. A failed write may leave partial JSON in
    // it, but the whole string is then dropped with the error.
    StringSink sink(out, room, kResponseTooLarge);
    if (auto written = native::write_json(*next, sink); !written)
      return fail(write_failure(written, sink.exhausted(), kResponseTooLarge, kUnsupportedValues));
    ++count;
  }
  out.append(more ? "],\"hasMore\":true}" : kDocumentsTail);
  return out;
}

namespace {

using Client = lifecycle::Client;

// A collection handle of a popped client, destroyed with it.
struct CollectionHandle {
  // The client pointer is borrowed, so the popped client must be declared before this handle and
  // thereby outlive it. Copying is disabled because two copies would destroy the same handle
  // twice.
  CollectionHandle(mongoc_client_t* client, const std::string& database,
                   const std::string& collection)
      : handle(mongoc_client_get_collection(client, database.c_str(), collection.c_str())) {}
  ~CollectionHandle() { mongoc_collection_destroy(handle); }
  CollectionHandle(const CollectionHandle&) = delete;
  CollectionHandle& operator=(const CollectionHandle&) = delete;
  mongoc_collection_t* handle;
};

// Runs on a driver thread, since it blocks on the network. Locals are destroyed in reverse order:
// cursor, collection handle, then the popped client returns to its pool. Declaring them in another
// order would break that.
Result<std::string> find_documents(const Client& client, const std::string& database,
                                   const std::string& collection, const native::Document& filter,
                                   std::uint32_t limit) {
  auto popped = client->pop();
  if (!popped) return fail(kCouldNotQuery);
  CollectionHandle coll((*popped)->get(), database, collection);
  bson_t opts = BSON_INITIALIZER;
  // The extra document is what reveals that more exist: a limit of 100 asks for 101. The batch
  // size matches, so the reply need not be split by the default batch size.
  BSON_APPEND_INT64(&opts, "limit", static_cast<std::int64_t>(limit) + 1);
  BSON_APPEND_INT64(&opts, "batchSize", static_cast<std::int64_t>(limit) + 1);
  BSON_APPEND_INT64(&opts, "maxTimeMS", 5000);
  driver::CursorPtr cursor = driver::own_cursor(
      mongoc_collection_find_with_opts(coll.handle, filter.get(), &opts, nullptr));
  // The driver copies the options into the cursor, so they can be released before the first read.
  bson_destroy(&opts);
  return collect_documents(cursor.get(), limit);
}

query::Instant utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

// Bad input is refused before the connection is touched. The job holds its own copies of the names
// and shares the filter, so it never refers to this coroutine's frame, and copying the lambdas
// does not copy the BSON.
boost::asio::awaitable<Result<std::string>> query_documents(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::string filter_text, std::uint32_t limit) {
  if (auto valid = validate_request(database, collection, limit); !valid)
    co_return fail(valid.error());
  auto parsed = parse_filter_at(filter_text, utc_now());
  if (!parsed) co_return parsed.take_error();
  auto filter = std::make_shared<const native::Document>(std::move(*parsed));
  auto body = [database, collection, filter, limit](Client client) {
    auto job = [client = std::move(client), database, collection, filter, limit] {
      return find_documents(client, database, collection, *filter, limit);
    };
    return runtime::on_driver(std::move(job));
  };
  co_return co_await lifecycle->operation<std::string>(std::move(id), std::chrono::seconds(10),
                                                       kQueryTimedOut, std::move(body));
}

// Keeps two outcomes apart: a time limit is a successful Result holding an empty optional, which
// count_query prints as null, while other failures are errors.
Result<std::optional<std::int64_t>> count_failure(const bson_error_t& error, const bson_t* reply) {
  const auto read = driver::Error::from(error, reply);
  if (read_failures::time_limit(read)) return std::optional<std::int64_t>{};
  return fail(read_failures::describe(read, {kCouldNotCount, kCouldNotCount, {}}));
}

namespace {

Result<std::optional<std::int64_t>> count_documents(const Client& client,
                                                    const std::string& database,
                                                    const std::string& collection,
                                                    const native::Document& filter) {
  auto popped = client->pop();
  if (!popped) return fail(kCouldNotCount);
  CollectionHandle coll((*popped)->get(), database, collection);
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT64(&opts, "maxTimeMS", 5000);
  bson_error_t error;
  bson_t reply;
  std::int64_t count = 0;
  // An empty filter reads the collection's metadata and scans nothing.
  if (bson_empty(filter.get())) {
    // Both count calls return -1 on failure and initialise the reply either way, so it is
    // destroyed below on both paths, after count_failure has read it.
    count = mongoc_collection_estimated_document_count(coll.handle, &opts, nullptr, &reply, &error);
  } else {
    count = mongoc_collection_count_documents(coll.handle, filter.get(), &opts, nullptr, &reply,
                                              &error);
  }
  bson_destroy(&opts);
  Result<std::optional<std::int64_t>> answer = std::optional<std::int64_t>(count);
  if (count < 0) answer = count_failure(error, &reply);
  bson_destroy(&reply);
  return answer;
}

}  // namespace

boost::asio::awaitable<Result<std::string>> count_query(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string id, std::string database,
    std::string collection, std::string filter_text) {
  // A count has no limit of its own; 1 merely satisfies the range check.
  if (auto valid = validate_request(database, collection, 1); !valid) co_return fail(valid.error());
  auto parsed = parse_filter_at(filter_text, utc_now());
  if (!parsed) co_return parsed.take_error();
  auto filter = std::make_shared<const native::Document>(std::move(*parsed));
  auto body = [database, collection, filter](Client client) {
    auto job = [client = std::move(client), database, collection, filter] {
      return count_documents(client, database, collection, *filter);
    };
    return runtime::on_driver(std::move(job));
  };
  auto counted = co_await lifecycle->operation<std::optional<std::int64_t>>(
      std::move(id), std::chrono::seconds(10), kCountTimedOut, std::move(body));
  // Two layers are unwrapped in order: first the operation's error, then the missing count. A
  // count of 42 gives {"count":42}.
  if (!counted) co_return counted.take_error();
  if (!*counted) co_return std::string(R"({"count":null})");
  co_return R"({"count":)" + std::to_string(**counted) + "}";
}

}  // namespace velnor::documents
