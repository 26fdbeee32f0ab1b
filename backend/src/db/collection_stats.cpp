#include "db/collection_stats.hpp"

#include <boost/asio.hpp>
#include <charconv>
#include <cmath>

#include "db/date.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor::collection_stats {

namespace {

constexpr double kMaxExactDouble = 9'007'199'254'740'991.0;

std::string digits(std::uint64_t value) {
  char buffer[24];
  return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

std::optional<std::string> integer_at(const bson_iter_t& it) {
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_INT32: {
      const std::int32_t v = bson_iter_int32(&it);
      if (v < 0) return std::nullopt;
      return digits(static_cast<std::uint64_t>(v));
    }
    case BSON_TYPE_INT64: {
      const std::int64_t v = bson_iter_int64(&it);
      if (v < 0) return std::nullopt;
      return digits(static_cast<std::uint64_t>(v));
    }
    case BSON_TYPE_DOUBLE: {
      const double v = bson_iter_double(&it);
      // -0.0 is not below zero and has no fraction: it is 0.
      if (!std::isfinite(v) || v < 0 || v > kMaxExactDouble || std::trunc(v) != v)
        return std::nullopt;
      return digits(static_cast<std::uint64_t>(v));
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> text_of(const bson_t& document, const char* member) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &document, member) || !BSON_ITER_HOLDS_UTF8(&it))
    return std::nullopt;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  std::string out(text, length);
  // A text that is not UTF-8 cannot travel as JSON text.
  if (!bson_value::valid_utf8(out)) return std::nullopt;
  return out;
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
  return integer_at(it);
}

Result<StorageStatistics> parse(const bson_t& row) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &row, "storageStats") || !BSON_ITER_HOLDS_DOCUMENT(&it))
    return fail(kCouldNotRead);
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  bson_t stats;
  if (!bson_init_static(&stats, data, length)) return fail(kCouldNotRead);

  StorageStatistics out;
  bson_iter_t sizes;
  if (bson_iter_init_find(&sizes, &stats, "indexSizes") && BSON_ITER_HOLDS_DOCUMENT(&sizes)) {
    bson_iter_t member;
    if (!bson_iter_recurse(&sizes, &member)) return fail(kCouldNotRead);
    std::vector<IndexSize> indexes;
    bson_iter_t counter = member;
    std::size_t members = 0;
    while (members <= kMaxIndexes && bson_iter_next(&counter)) ++members;
    indexes.reserve(std::min(members, kMaxIndexes));
    while (bson_iter_next(&member)) {
      if (indexes.size() == kMaxIndexes) return fail(kIndexLimit);
      std::string name(bson_iter_key(&member), bson_iter_key_len(&member));
      if (!bson_value::valid_utf8(name)) return fail(kCouldNotRead);
      indexes.push_back({std::move(name), integer_at(member)});
    }
    if (member.err_off != 0) return fail(kCouldNotRead);
    out.indexes = std::move(indexes);
  }

  out.shard = text_of(row, "shard");
  out.host = text_of(row, "host");
  bson_iter_t time;
  if (bson_iter_init_find(&time, &row, "localTime") && BSON_ITER_HOLDS_DATE_TIME(&time)) {
    char buffer[date::kMaxIsoLength];
    const std::size_t written = date::write_iso(buffer, bson_iter_date_time(&time));
    if (written != 0) out.local_time = std::string(buffer, written);
  }
  out.count = integer(row, "count");
  out.size = integer(stats, "size");
  out.storage_size = integer(stats, "storageSize");
  out.free_storage_size = integer(stats, "freeStorageSize");
  out.total_index_size = integer(stats, "totalIndexSize");
  out.total_size = integer(stats, "totalSize");
  out.nindexes = integer(stats, "nindexes");
  bson_iter_t capped;
  if (bson_iter_init_find(&capped, &stats, "capped") && BSON_ITER_HOLDS_BOOL(&capped))
    out.capped = bson_iter_bool(&capped);
  bson_iter_t timeseries;
  out.timeseries = bson_iter_init_find(&timeseries, &stats, "timeseries");
  return out;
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
    StringSink sink(out, start + (kMaxRowBytes - row_bytes), kDisplayLimit);
    bson_value::JsonWriter writer(sink);
    row->write_json(writer);
    if (Status written = writer.finish(); !written) return fail(kDisplayLimit);
    row_bytes += out.size() - start;
    if (rows == kMaxRows) return fail(kDisplayLimit);
    ++rows;
  }
  bson_error_t error;
  const bson_t* reply = nullptr;
  if (mongoc_cursor_error_document(cursor, &error, &reply))
    return fail(describe(driver::Error::from(error, reply)));
  if (rows == 0) return fail(kNoRows);
  out.append("]}");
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
