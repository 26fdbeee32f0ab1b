/*
 * Runs a two-stage aggregate, $collStats then $project, on one collection and turns each returned
 * document into a row of compact JSON. Control goes from
 * ConnectionLifecycle::collection_statistics, which checks the names and queues a job, through
 * read_now and read_rows to parse and write_json for each document. Counts and sizes become
 * decimal text on the way; one of the wrong type or range becomes null and does not fail its row.
 * A missing "storageStats", a passed limit or a server error fails the whole reply, so the caller
 * gets complete rows or one sentence for the user.
 */
#include "db/collection_stats.hpp"

#include <algorithm>
#include <array>
#include <boost/asio.hpp>
#include <charconv>
#include <cmath>
#include <string_view>

#include "db/date.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/read_failures.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::collection_stats {

namespace {

// 2^53 - 1. Above it two whole numbers can share one double, as 2^53 + 1 is stored as 2^53, so the
// printed digits could differ from the number that was meant.
constexpr double kMaxExactDouble = 9'007'199'254'740'991.0;

// A double the integer rule writes: finite, whole, 0 to 2^53 - 1. -0.0 is
// not below zero and has no fraction: it is 0.
bool exact_double(double v) {
  // 3.0 passes and 3.5 fails the trunc test. The range test also keeps the later cast to uint64
  // defined, since casting a negative or huge double would not be.
  return std::isfinite(v) && v >= 0 && v <= kMaxExactDouble && std::trunc(v) == v;
}

// The integer rule on the value at `it`: its decimal text, or nothing.
std::optional<std::string> integer_at(const bson_iter_t* it) {
  // Members::at gives null for a member the row lacks, so absence and a wrong type end in the same
  // empty result.
  if (it == nullptr) return std::nullopt;
  std::uint64_t whole = 0;
  switch (bson_iter_type(it)) {
    case BSON_TYPE_INT32: {
      const std::int32_t v = bson_iter_int32(it);
      // Negatives must leave before the cast: -1 would become 18446744073709551615.
      if (v < 0) return std::nullopt;
      whole = static_cast<std::uint64_t>(v);
      break;
    }
    case BSON_TYPE_INT64: {
      const std::int64_t v = bson_iter_int64(it);
      if (v < 0) return std::nullopt;
      whole = static_cast<std::uint64_t>(v);
      break;
    }
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(it);
      if (!exact_double(v)) return std::nullopt;
      whole = static_cast<std::uint64_t>(v);
      break;
    }
    default:
      return std::nullopt;
  }
  // Twenty characters hold the longest uint64, 18446744073709551615, so to_chars cannot run out of
  // room and its error code is not looked at.
  char buffer[20];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, whole).ptr;
  return std::string(buffer, end);
}

// A text member that can travel as JSON text: a BSON string that is UTF-8.
std::optional<std::string_view> text_at(const bson_iter_t* it) {
  if (it == nullptr || !BSON_ITER_HOLDS_UTF8(it)) return std::nullopt;
  // The length comes from the BSON value and not from a terminator, so text with an embedded NUL
  // keeps all its bytes. The view points into the row's buffer and is valid only as long as that
  // is.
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
  // Only a BSON boolean counts: the number 1 gives nothing, which write_json prints as null and
  // not as true.
  if (it == nullptr || !BSON_ITER_HOLDS_BOOL(it)) return std::nullopt;
  return bson_iter_bool(it);
}

// The members of one row that the reply takes, found in one pass over the
// row and one over its "storageStats"; the first of a repeated name counts,
// as a lookup by name would find it.
class Members {
 public:
  // Each value is an index into at_ and also a bit number in found_, so kSlots must stay last and
  // must not pass 32.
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
        // Leaving the loop here keeps stats_ok_ false, so a "storageStats" of another type, such
        // as null, fails the row below.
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
    // The iterators kept from here on point into the row's bytes, so the row must outlive this
    // object.
    bson_iter_t member = stats_;
    while (bson_iter_next(&member)) {
      const std::string_view key(bson_iter_key(&member), bson_iter_key_len(&member));
      // Sorting by length first spares names of other lengths a text comparison. A new member has
      // to go under the case of its exact length ("indexSizes" under 10), or it will never be
      // found.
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

  // at_ is not initialised, so the bit decides whether a slot may be read: for Count, slot 3, that
  // is found_ & 8.
  const bson_iter_t* at(Slot slot) const {
    return (found_ & (1u << slot)) ? &at_[slot].it : nullptr;
  }

  // The members of "indexSizes" when it is an embedded document: false
  // without one; `ok` false when it cannot be read.
  bool index_sizes(bson_iter_t& members, bool& ok) const {
    const bson_iter_t* sizes = at(IndexSizes);
    // Set before the early return, so that a row without "indexSizes" counts as having none and
    // not as unreadable.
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

// `key` is a ready piece of JSON with its quotes, colon and leading comma or brace; only the value
// goes through the writer's string call.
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
  // The lookup sees top-level names only: "storageStats.size" would not reach into the embedded
  // document.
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
    // A copy of the iterator is counted first so that the vector is allocated once. Counting stops
    // at 1,025, however long the document is, and the reserve is capped at 1,024.
    bson_iter_t counter = member;
    std::size_t count = 0;
    while (count <= kMaxIndexes && bson_iter_next(&counter)) ++count;
    indexes.reserve(std::min(count, kMaxIndexes));
    while (bson_iter_next(&member)) {
      // Tested before the push: the 1,024th index is stored, and a 1,025th fails the row instead
      // of being dropped silently.
      if (indexes.size() == kMaxIndexes) return fail(kIndexLimit);
      std::string name(bson_iter_key(&member), bson_iter_key_len(&member));
      if (!bson_value::valid_utf8(name)) return fail(kCouldNotRead);
      // An index whose size breaks the integer rule keeps its name and gets an empty size.
      indexes.push_back({std::move(name), integer_at(&member)});
    }
    // bson_iter_next returns false at the end and on damaged data alike; a non-zero err_off marks
    // the damage.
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
  // Presence alone decides: even a null "timeseries" member sets the flag.
  out.timeseries = members.at(Members::Timeseries) != nullptr;
  return out;
}
// The fragments carry the punctuation: the first opens the object and the later ones begin with a
// comma, so a call moved to the front or left out breaks the JSON.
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
  // null says that the row had no "indexSizes" document; an empty document gives [] instead.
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
  // Only a server error carries a code that the cases below can read; the other kinds get the
  // general text.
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
      return read_failures::describe(error,
                                     {kCouldNotRead, "Could not read collection statistics", {}});
  }
}

// Builds [{$collStats: {storageStats: {scale: 1}, count: {}}}, {$project: ...}]. The keys "0" and
// "1" are array positions, as BSON stores an array as a document. A child is written into its
// parent's buffer, so each one must be ended before the parent is appended to again.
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
  // Members::read can find only what this projection lets through: a member added there must be
  // listed here too, or it stays absent.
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
Result<std::string> read_rows(mongoc_cursor_t* cursor) {
  std::string out = R"({"rows":[)";
  std::size_t rows = 0;
  std::size_t row_bytes = 0;
  const bson_t* document = nullptr;
  while (mongoc_cursor_next(cursor, &document)) {
    auto row = parse(*document);
    if (!row) return row.take_error();
    if (rows > 0) out.push_back(',');
    // The row is written straight into the reply, and refused as soon as
    // the rows' own bytes pass the limit.
    const std::size_t start = out.size();
    // The sink's limit is a total length of `out`, so `start` is added to what is left: after
    // 1,000 row bytes this row may grow to start + 1,047,576. The subtraction relies on finish()
    // refusing a row beyond the limit, which keeps row_bytes at or below kMaxRowBytes.
    StringSink sink(out, start + (kMaxRowBytes - row_bytes), kDisplayLimit);
    bson_value::JsonWriter writer(sink);
    row->write_json(writer);
    if (Status written = writer.finish(); !written) return fail(kDisplayLimit);
    row_bytes += out.size() - start;
    // Checked with a further row in hand: 128 rows pass, and a 129th fails the reply.
    if (rows == kMaxRows) return fail(kDisplayLimit);
    ++rows;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  // mongoc_cursor_next returns false at the end and on failure alike, and this call tells them
  // apart. It comes before the test for no rows, so that a failed aggregate is not reported as an
  // empty one.
  if (mongoc_cursor_error_document(cursor, &error, &reply))
    return fail(describe(driver::Error::from(error, reply)));
  if (rows == 0) return fail(kNoRows);
  out.append("]}");
  return out;
}

Result<std::string> read_now(const driver::ClientHandle& client, const std::string& database,
                             const std::string& collection) {
  // The collection and the cursor below are made from this client, so it is declared first and
  // outlives both.
  auto popped = client->pop();
  if (!popped) return fail(describe(popped.error()));
  mongoc_collection_t* coll =
      mongoc_client_get_collection((*popped)->get(), database.c_str(), collection.c_str());
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_INT32(&opts, "batchSize", kBatchSize);
  // The server stops after 5 seconds, inside the 10 that collection_statistics allows for the
  // whole operation, which leaves time for its own timeout error to arrive.
  BSON_APPEND_INT32(&opts, "maxTimeMS", kServerLimitMs);
  const driver::Document stages = pipeline();
  Result<std::string> out = fail(kCouldNotRead);
  {
    // The aggregate returns a cursor even when it fails, so its errors surface in read_rows. The
    // inner block destroys the cursor before the collection it came from.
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
    // The job copies both names and does not refer to the captures of `body`, so it does not
    // depend on how long `body` lives.
    auto job = [client = std::move(client), database, collection] {
      return collection_stats::read_now(client, database, collection);
    };
    return runtime::on_driver(std::move(job));
  };
  co_return co_await operation<std::string>(std::move(id), collection_stats::kLimit,
                                            collection_stats::kTimedOut, std::move(body));
}

}  // namespace velnor
