// The index listing: every index of a collection with its stored definition
// and build state, and the sizes and usage of two statistics aggregates that
// may fail or run late without spoiling the list.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "db/date.hpp"
#include "db/documents.hpp"
#include "db/indexes.hpp"
#include "db/lifecycle.hpp"
#include "db/native.hpp"
#include "db/write_outcome.hpp"
#include "runtime.hpp"

// Every job below is bound to a name before it is awaited: GCC 12 destroys a
// lambda temporary of a co_await expression twice.

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace indexes {

namespace {

// Codes with a sentence of their own, after which a plain retry cannot help.
constexpr std::uint32_t kUnauthorized = 13;
constexpr std::uint32_t kNamespaceNotFound = 26;
constexpr std::uint32_t kCommandNotSupportedOnView = 166;
// A larger answer leaves its cursor open on the server, which stats reports as an incomplete
// batch.
constexpr std::int32_t kStatsBatch = 1000;
constexpr std::int32_t kStatsMaxTimeMs = 4000;

// Nothing for a member that is not a document, or whose bytes libbson refuses as one. The static
// view only borrows the iterator's bytes.
std::optional<driver::Document> sub_document(const bson_iter_t& it) {
  if (!BSON_ITER_HOLDS_DOCUMENT(&it)) return std::nullopt;
  std::uint32_t length = 0;
  const std::uint8_t* data = nullptr;
  bson_iter_document(&it, &length, &data);
  bson_t view;
  if (!bson_init_static(&view, data, length)) return std::nullopt;
  return driver::Document(view);
}

// A number as the merges count it: integers as they are, doubles truncated
// toward zero and clamped, NaN as 0; nothing for other types.
std::optional<std::int64_t> count_of(const bson_iter_t& it) {
  if (BSON_ITER_HOLDS_INT32(&it)) return bson_iter_int32(&it);
  if (BSON_ITER_HOLDS_INT64(&it)) return bson_iter_int64(&it);
  if (BSON_ITER_HOLDS_DOUBLE(&it)) {
    const double value = bson_iter_double(&it);
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double, while the largest int64 is not, so the upper test is >= and the
    // lower one is a strict <: -2^63 itself still fits. Thus 1e19 gives the maximum, 2.9 gives 2
    // and -2.9 gives -2. Casting a value outside the range would be undefined behaviour.
    constexpr double kTop = 9223372036854775808.0;  // 2^63
    if (value >= kTop) return std::numeric_limits<std::int64_t>::max();
    if (value < -kTop) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(std::trunc(value));
  }
  return std::nullopt;
}

// A saturating sum. Overflow needs both operands to have the same sign, so the sign of b alone
// tells which end was passed: the maximum plus 1 stays the maximum, the minimum plus -1 stays the
// minimum.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

// The member `inner` of the document member `outer` of `document`.
bool find_in(const bson_t& document, const char* outer, const char* inner, bson_iter_t* found) {
  // On success found stands on the inner member, whose type is not checked here; callers test it
  // before reading. On failure found must not be read.
  bson_iter_t it;
  return bson_iter_init_find(&it, &document, outer) && BSON_ITER_HOLDS_DOCUMENT(&it) &&
         bson_iter_recurse(&it, found) && bson_iter_find(found, inner);
}

// With build_state the server may wrap an entry as a "spec" beside a "buildUUID", which specs
// takes apart again.
driver::Document list_command(const std::string& collection, bool build_state) {
  driver::Document command;
  BSON_APPEND_UTF8(command.mut(), "listIndexes", collection.c_str());
  if (build_state) BSON_APPEND_BOOL(command.mut(), "includeBuildUUIDs", true);
  return command;
}

void write_optional(std::string& out, const std::optional<std::int64_t>& value) {
  out += value ? std::to_string(*value) : "null";
}

}  // namespace

// Empty when the definition has no "name" or it is not a string.
std::string name_of(const bson_t& definition) {
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &definition, "name") || !BSON_ITER_HOLDS_UTF8(&it)) return {};
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&it, &length);
  return std::string(text, length);
}

// Nothing means that the reply has no batch array; an empty vector means that the batch was there
// and had no documents. Callers depend on the difference.
std::optional<std::vector<driver::Document>> first_batch(const bson_t& reply) {
  bson_iter_t it;
  bson_iter_t element;
  if (!find_in(reply, "cursor", "firstBatch", &it) || !BSON_ITER_HOLDS_ARRAY(&it) ||
      !bson_iter_recurse(&it, &element)) {
    return std::nullopt;
  }
  std::vector<driver::Document> out;
  while (bson_iter_next(&element)) {
    // Elements that are not documents are skipped and do not fail the batch.
    if (auto document = sub_document(element)) out.push_back(std::move(*document));
  }
  return out;
}

std::vector<Listed> specs(std::vector<driver::Document> entries) {
  std::vector<Listed> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    bson_iter_t spec;
    // An entry counts as building only with both a "buildUUID" and a document under "spec"; then
    // the inner definition replaces the wrapper. Anything else is kept whole as a finished index,
    // so no entry is lost.
    if (bson_has_field(&entry.get(), "buildUUID") &&
        bson_iter_init_find(&spec, &entry.get(), "spec")) {
      if (auto definition = sub_document(spec)) {
        out.push_back(Listed{std::move(*definition), true});
        continue;
      }
    }
    out.push_back(Listed{std::move(entry), false});
  }
  return out;
}

std::string list_error(const driver::Error& error) {
  // Codes are compared only for errors the server itself reported; other kinds get the general
  // text.
  if (error.kind != driver::Error::Kind::Server) return std::string(kListFailed);
  switch (error.code) {
    case kUnauthorized:
      return std::string(kListForbidden);
    case kNamespaceNotFound:
      return std::string(kListGone);
    case kCommandNotSupportedOnView:
      return std::string(kListView);
    default:
      return "Could not list indexes: " + write_outcome::server_message(error);
  }
}

// On a driver error the caller gets the readable text as the result and, if failure is not null,
// the error itself through it. A reply without a batch sets no failure, since the driver reported
// none.
Result<std::vector<Listed>> list_on(const driver::PooledClient& client, const std::string& database,
                                    const std::string& collection,
                                    std::optional<driver::Error>* failure) {
  const auto failed = [&](const driver::Error& error) {
    if (failure != nullptr) *failure = error;
    return fail(list_error(error));
  };
  auto reply = client.command(database.c_str(), list_command(collection, true).get());
  if (!reply) {
    // This reference points into reply, so it must not be used once the retry below overwrites
    // reply.
    const driver::Error& error = reply.error();
    // Only a server error can mean an unknown option. A missing right, a missing collection or a
    // view would answer the same the second time, so these return at once.
    const bool retry = error.kind == driver::Error::Kind::Server && error.code != kUnauthorized &&
                       error.code != kNamespaceNotFound && error.code != kCommandNotSupportedOnView;
    if (!retry) return failed(error);
    // A server that does not know the build-state option still lists.
    reply = client.command(database.c_str(), list_command(collection, false).get());
    if (!reply) return failed(reply.error());
  }
  // A reply without its batch is no listing: an empty list would claim that
  // the collection has no indexes at all.
  auto entries = first_batch(reply->get());
  if (!entries) return fail(std::string(kListFailed));
  return specs(std::move(*entries));
}

asio::awaitable<Result<std::vector<Listed>>> listed(
    Database database, std::string collection,
    std::shared_ptr<std::optional<driver::Error>> failure) {
  // The job shares the error's holder: it may outlive a step given up at
  // its time limit.
  auto job = [client = database.client, name = database.name, collection = std::move(collection),
              failure = std::move(failure)]() -> Result<std::vector<Listed>> {
    // Popped inside the job, so that a wait for a free client happens where the job runs and not
    // in the coroutine. The popped client stays held until list_on returns.
    auto popped = client->pop();
    if (!popped) return fail(std::string(kListFailed));
    return list_on(**popped, name, collection, failure ? failure.get() : nullptr);
  };
  auto ran = runtime::on_driver(std::move(job));
  co_return co_await std::move(ran);
}

// Runs an aggregate of one stage and gives nothing for every way it can fail: no client, a refused
// command, a reply without a batch, the time limit or an exception. The caller can therefore treat
// statistics as optional.
asio::awaitable<std::optional<Batch>> stats(driver::ClientHandle client, std::string database,
                                            std::string collection, driver::Document stage,
                                            std::chrono::steady_clock::duration limit) {
  driver::Document command;
  BSON_APPEND_UTF8(command.mut(), "aggregate", collection.c_str());
  bson_t pipeline;
  BSON_APPEND_ARRAY_BEGIN(command.mut(), "pipeline", &pipeline);
  // BSON arrays are documents keyed by position, so the single stage has the key "0".
  BSON_APPEND_DOCUMENT(&pipeline, "0", &stage.get());
  // A parent must not be appended to while a child is open, so the pipeline is closed before the
  // cursor begins.
  bson_append_array_end(command.mut(), &pipeline);
  bson_t cursor;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "cursor", &cursor);
  BSON_APPEND_INT32(&cursor, "batchSize", kStatsBatch);
  bson_append_document_end(command.mut(), &cursor);
  // Bounds the work on the server; limit separately bounds how long the coroutine waits here.
  BSON_APPEND_INT32(command.mut(), "maxTimeMS", kStatsMaxTimeMs);
  // A client of its own: a popped client serves one thread at a time, and
  // the two statistics reads run together.
  auto job = [client = std::move(client), database = std::move(database),
              command = std::move(command)]() -> std::optional<Batch> {
    auto popped = client->pop();
    if (!popped) return std::nullopt;
    auto reply = (*popped)->command(database.c_str(), command.get());
    if (!reply) return std::nullopt;
    auto rows = first_batch(reply->get());
    if (!rows) return std::nullopt;
    bson_iter_t id;
    // A cursor id of 0 means that the server has nothing more to send. With 1500 rows the first
    // batch holds at most 1000, the id is not 0 and complete is false. A missing or non-integer id
    // counts as complete.
    const bool complete = !find_in(reply->get(), "cursor", "id", &id) ||
                          !(BSON_ITER_HOLDS_INT64(&id) || BSON_ITER_HOLDS_INT32(&id)) ||
                          bson_iter_as_int64(&id) == 0;
    return Batch{std::move(*rows), complete};
  };
  auto sent = runtime::on_driver(std::move(job));
  // Exceptions become an empty result because the caller joins two of these reads with &&, where
  // an exception from one would cancel the other.
  try {
    // The outer optional is empty when the limit passed first; the inner one is the job's own
    // answer.
    auto done = co_await runtime::race_deadline(std::move(sent), limit);
    if (!done) co_return std::nullopt;
    co_return std::move(*done);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
}

// Adds up sizes by index name over all rows, since a sharded collection answers with one row per
// shard: 4096 and 8192 for the same index give 12288.
SizeMap merge_sizes(const std::vector<driver::Document>& rows) {
  SizeMap out;
  for (const auto& row : rows) {
    bson_iter_t sizes;
    bson_iter_t member;
    if (!find_in(row.get(), "storageStats", "indexSizes", &sizes) ||
        !BSON_ITER_HOLDS_DOCUMENT(&sizes) || !bson_iter_recurse(&sizes, &member)) {
      // A row without index sizes adds nothing, and the other rows still count.
      continue;
    }
    while (bson_iter_next(&member)) {
      auto size = count_of(member);
      // A size that is not a number is skipped, so an index with no numeric size in any row stays
      // out of the map and is later shown as null, not 0.
      if (!size) continue;
      const std::string_view name(bson_iter_key(&member), bson_iter_key_len(&member));
      auto [at, inserted] = out.try_emplace(std::string(name), *size);
      if (!inserted) at->second = add(at->second, *size);
    }
  }
  return out;
}

// Rows are merged by index name, as several servers may each report the same index. Counts are
// added and the earliest start is kept: 5 and 7 operations give 12, since the older of the two
// dates.
UsageMap merge_usage(const std::vector<driver::Document>& rows) {
  UsageMap out;
  for (const auto& row : rows) {
    bson_iter_t name;
    bson_iter_t accesses;
    if (!bson_iter_init_find(&name, &row.get(), "name") || !BSON_ITER_HOLDS_UTF8(&name)) continue;
    if (!bson_iter_init_find(&accesses, &row.get(), "accesses") ||
        !BSON_ITER_HOLDS_DOCUMENT(&accesses)) {
      continue;
    }
    std::uint32_t length = 0;
    const char* text = bson_iter_utf8(&name, &length);
    // Reached only for rows with a name and an "accesses" document. The entry is made even if
    // "ops" is missing or not a number, which then adds 0.
    Usage& usage = out[std::string(text, length)];
    bson_iter_t member;
    if (find_in(row.get(), "accesses", "ops", &member)) {
      usage.count = add(usage.count, count_of(member).value_or(0));
    }
    if (find_in(row.get(), "accesses", "since", &member) && BSON_ITER_HOLDS_DATE_TIME(&member)) {
      const std::int64_t since = bson_iter_date_time(&member);
      if (!usage.since || since < *usage.since) usage.since = since;
    }
  }
  return out;
}

// Joins definitions with statistics by index name, in the order of the listing. An absent map or a
// name not found in it leaves the fields unset, which to_json writes as null.
Result<std::vector<IndexInfo>> infos(std::vector<Listed> listed,
                                     const std::optional<SizeMap>& sizes,
                                     const std::optional<UsageMap>& usage) {
  std::vector<IndexInfo> out;
  out.reserve(listed.size());
  for (auto& entry : listed) {
    bson_t* definition = entry.definition.mut();
    bson_t without = BSON_INITIALIZER;
    // The copy leaves out "ns", so the shown definition does not carry the namespace. This libbson
    // variant appends to a document that is already initialized, hence BSON_INITIALIZER above;
    // nullptr ends the list of excluded names.
    bson_copy_to_excluding_noinit(definition, &without, "ns", nullptr);
    auto spec = native::from_native(without);
    IndexInfo info;
    info.name = name_of(without);
    // Name and spec are both taken before the copy is freed, and the error check follows so that
    // its return does not leak the copy.
    bson_destroy(&without);
    // One definition that cannot be converted fails the whole listing, so no index goes missing
    // from it silently.
    if (!spec) return fail(std::string(kUnsupportedDefinition));
    info.spec = std::move(*spec);
    info.building = entry.building;
    if (sizes) {
      if (auto found = sizes->find(info.name); found != sizes->end()) info.size = found->second;
    }
    if (usage) {
      if (auto found = usage->find(info.name); found != usage->end()) {
        info.accesses = found->second.count;
        if (found->second.since) {
          // A date that cannot be formatted leaves only the start unset; the access count above is
          // kept.
          if (auto text = date::format_date(*found->second.since)) {
            info.accesses_since = std::move(*text);
          }
        }
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

std::string to_json(const std::vector<IndexInfo>& infos) {
  std::string out = "[";
  for (const auto& info : infos) {
    // Anything beyond the opening bracket means that an element was already written. An empty list
    // gives [].
    if (out.size() > 1) out += ",";
    out += "{\"name\":";
    // Serialized as a JSON string so that quotes and control characters in an index name are
    // escaped.
    out += json::serialize(json::string(info.name));
    out += ",\"spec\":";
    out += bson_value::to_json(info.spec);
    out += ",\"building\":";
    out += info.building ? "true" : "false";
    out += ",\"size\":";
    write_optional(out, info.size);
    out += ",\"accesses\":";
    write_optional(out, info.accesses);
    out += ",\"accessesSince\":";
    out += info.accesses_since ? json::serialize(json::string(*info.accesses_since)) : "null";
    out += "}";
  }
  out += "]";
  return out;
}

}  // namespace indexes

// The list comes first and decides success; only then are the two statistics read side by side.
// Their failures leave sizes or usage null in an otherwise complete answer.
asio::awaitable<Result<std::vector<indexes::IndexInfo>>> ConnectionLifecycle::list_indexes(
    std::string id, std::string database, std::string collection) const {
  if (Status valid = documents::validate_request(database, collection, 1); !valid) {
    co_return fail(valid.error());
  }
  auto body =
      [database, collection](
          lifecycle::Client client) -> asio::awaitable<Result<std::vector<indexes::IndexInfo>>> {
    using namespace asio::experimental::awaitable_operators;
    // The limits and the change attempt stay empty, since this is a read and listed uses just the
    // client and the database name.
    auto read = indexes::listed(indexes::Database{client, database, {}, {}}, collection);
    auto listed = co_await std::move(read);
    if (!listed) co_return fail(listed.error());
    const bson_t empty = BSON_INITIALIZER;
    driver::Document usage_stage;
    BSON_APPEND_DOCUMENT(usage_stage.mut(), "$indexStats", &empty);
    driver::Document size_stage;
    bson_t options;
    bson_t storage;
    // Builds {"$collStats": {"storageStats": {}}}; the inner document must be closed before the
    // outer one.
    BSON_APPEND_DOCUMENT_BEGIN(size_stage.mut(), "$collStats", &options);
    BSON_APPEND_DOCUMENT_BEGIN(&options, "storageStats", &storage);
    bson_append_document_end(&options, &storage);
    bson_append_document_end(size_stage.mut(), &options);
    // These calls only create the awaitables. Asio starts them when the && expression below is
    // awaited, which is what makes the two reads overlap.
    auto usage_read = indexes::stats(client, database, collection, std::move(usage_stage));
    auto size_read = indexes::stats(client, database, collection, std::move(size_stage));
    // Waits for both and gives both results. A failed read is an empty optional, which && counts
    // as a normal completion, so the other read goes on.
    auto [usage_rows, size_rows] = co_await (std::move(usage_read) && std::move(size_read));
    std::optional<indexes::UsageMap> usage;
    // A first batch that is not the whole answer would undercount: no usage
    // rather than a wrong one.
    if (usage_rows && usage_rows->complete) usage = indexes::merge_usage(usage_rows->rows);
    std::optional<indexes::SizeMap> sizes;
    if (size_rows) sizes = indexes::merge_sizes(size_rows->rows);
    co_return indexes::infos(std::move(*listed), sizes, usage);
  };
  // The operation's limit covers the listing and both statistics reads together.
  co_return co_await operation<std::vector<indexes::IndexInfo>>(
      std::move(id), indexes::kListLimit, std::string(indexes::kListTimedOut), std::move(body));
}

}  // namespace velnor
