// The export worker: the query or pipeline streamed document by document
// into a hidden owner-only temporary file beside the destination, synced,
// then published under the destination name without replacing anything.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/export_file.hpp"
#include "db/transfer_steps.hpp"
#include "db/transfers.hpp"

namespace velnor::transfers {

namespace {

constexpr std::string_view kOpenTimedOut = "Opening the export query timed out.";
constexpr std::string_view kOpenFailed = "Could not open the export query.";
constexpr std::string_view kCreateFailed = "Could not create the output file.";
constexpr std::string_view kReadTimedOut = "Reading the export query timed out.";
constexpr std::string_view kReadFailed = "Could not read the export query.";
constexpr std::string_view kDecodeFailed = "Could not decode an exported BSON document.";
constexpr std::string_view kSyncFailed = "Could not flush the output file to disk.";
constexpr std::string_view kPublishFailed =
    "Could not publish the output file; it may already exist.";

constexpr std::int32_t kPipelineMaxTimeMs = 30000;

Error text(std::string_view message) { return fail(std::string(message)); }

// The cursor and what it needs, owned together and destroyed on a driver
// thread (closing a cursor talks to the server): the cursor first, then the
// collection, then the popped client.
struct Source {
  static std::shared_ptr<Source> create() {
    return std::shared_ptr<Source>(new Source(), runtime::OnDriverThread<Source>{});
  }
  ~Source() {
    cursor.reset();
    if (collection != nullptr) mongoc_collection_destroy(collection);
  }

  lifecycle::Client client;
  native::Document filter;
  native::Document pipeline;  // the stages as an array document
  native::Document opts;
  bool aggregate = false;
  std::string database;
  std::string collection_name;

  driver::PooledClientPtr popped;
  mongoc_collection_t* collection = nullptr;
  driver::CursorPtr cursor;
  const bson_t* current = nullptr;

 private:
  Source() = default;
};

enum class Advance { Document, End, Error };

// Whether every name and text of the document is well-formed UTF-8 (NUL
// allowed inside strings): a file must never carry what its readers refuse.
// libbson's own check lets some malformed sequences through.
bool utf8_throughout(bson_iter_t& iter, int depth = 0) {
  using bson_value::valid_utf8;
  while (bson_iter_next(&iter)) {
    if (!valid_utf8(bson_iter_key(&iter))) return false;
    std::uint32_t length = 0;
    switch (bson_iter_type(&iter)) {
      case BSON_TYPE_UTF8: {
        const char* text = bson_iter_utf8(&iter, &length);
        if (!valid_utf8({text, length})) return false;
        break;
      }
      case BSON_TYPE_CODE: {
        const char* text = bson_iter_code(&iter, &length);
        if (!valid_utf8({text, length})) return false;
        break;
      }
      case BSON_TYPE_SYMBOL: {
        const char* text = bson_iter_symbol(&iter, &length);
        if (!valid_utf8({text, length})) return false;
        break;
      }
      case BSON_TYPE_REGEX: {
        const char* options = nullptr;
        const char* pattern = bson_iter_regex(&iter, &options);
        if (!valid_utf8(pattern) || !valid_utf8(options)) return false;
        break;
      }
      case BSON_TYPE_DOCUMENT:
      case BSON_TYPE_ARRAY: {
        bson_iter_t child;
        if (depth > 200 || !bson_iter_recurse(&iter, &child) || !utf8_throughout(child, depth + 1))
          return false;
        break;
      }
      default:
        break;
    }
  }
  return true;
}

bool decodable(const bson_t* document) {
  bson_iter_t iter;
  if (document == nullptr || !bson_iter_init(&iter, document)) return false;
  return utf8_throughout(iter) && !iter.err_off;
}

Advance advance(Source& source) {
  if (mongoc_cursor_next(source.cursor.get(), &source.current)) return Advance::Document;
  source.current = nullptr;
  bson_error_t error;
  return mongoc_cursor_error(source.cursor.get(), &error) ? Advance::Error : Advance::End;
}

// The documents of one read step. Advancing inside a batch the driver already
// holds costs no round trip, so a step advances through the rest of the
// current batch (at most about 1 MiB of documents) rather than paying two
// thread switches per document; the step's limit still covers every advance
// it makes. Steps end where the server's batches end, so what one batch
// brought is written before the next is asked for.
struct Chunk {
  std::vector<native::Document> documents;
  Advance last = Advance::Document;  // End or Error when the cursor stopped inside it
};

constexpr std::size_t kChunkBytes = std::size_t{1} << 20;

Chunk read_chunk(Source& source, std::size_t most) {
  Chunk chunk;
  chunk.documents.reserve(most);
  std::size_t bytes = 0;
  while (chunk.documents.size() < most && bytes < kChunkBytes) {
    const Advance next = advance(source);
    if (next != Advance::Document) {
      chunk.last = next;
      break;
    }
    chunk.documents.emplace_back(bson_copy(source.current));
    bytes += source.current->len;
  }
  return chunk;
}

// Builds the cursor and advances it once: the driver sends the find or the
// aggregate only then, so the first advance belongs to opening.
Advance open(Source& source) {
  auto popped = source.client->pop();
  if (!popped) return Advance::Error;
  source.popped = std::move(*popped);
  source.collection = mongoc_client_get_collection(source.popped->get(), source.database.c_str(),
                                                   source.collection_name.c_str());
  if (source.aggregate) {
    source.cursor = driver::own_cursor(mongoc_collection_aggregate(
        source.collection, MONGOC_QUERY_NONE, source.pipeline.get(), source.opts.get(), nullptr));
  } else {
    source.cursor = driver::own_cursor(mongoc_collection_find_with_opts(
        source.collection, source.filter.get(), source.opts.get(), nullptr));
  }
  if (!source.cursor) return Advance::Error;
  return advance(source);
}

// The sort of a find export: ties broken by _id unless the sort names a
// top-level _id itself.
native::Document export_sort(const bson_t& sort) {
  native::Document out(bson_copy(&sort));
  bson_iter_t it;
  if (!bson_iter_init_find(&it, &sort, "_id")) BSON_APPEND_INT32(out.get(), "_id", 1);
  return out;
}

std::shared_ptr<Source> source_for(const TransferRequest& request, const lifecycle::Client& client,
                                   const Prepared& prepared, std::int32_t batch_size) {
  auto source = Source::create();
  source->client = client;
  source->database = request.database;
  source->collection_name = request.collection;
  bson_t* opts = source->opts.get();
  if (prepared.pipeline) {
    source->aggregate = true;
    bson_t* stages = source->pipeline.get();
    std::size_t index = 0;
    for (const auto& stage : *prepared.pipeline) {
      const std::string key = std::to_string(index++);
      bson_append_document(stages, key.c_str(), static_cast<int>(key.size()), stage.get());
    }
    BSON_APPEND_INT32(opts, "batchSize", batch_size);
    BSON_APPEND_INT32(opts, "maxTimeMS", kPipelineMaxTimeMs);
  } else {
    source->filter = prepared.filter.copy();
    native::Document sort = export_sort(*prepared.sort.get());
    BSON_APPEND_DOCUMENT(opts, "sort", sort.get());
    if (!bson_empty(prepared.projection.get()))
      BSON_APPEND_DOCUMENT(opts, "projection", prepared.projection.get());
    BSON_APPEND_INT32(opts, "batchSize", batch_size);
  }
  return source;
}

using export_file::TempFile;

Status write_all(Context& context, const std::shared_ptr<Source>& source, TempFile& file,
                 bool primed) {
  const TransferRequest& request = context.request();
  auto output = transfer_format::Output::create(transfer_format::BufferedWriter(file.fd()),
                                                request.format, request.typed_csv, request.columns);
  if (!output) return output.take_error();
  const Limits limits = context.limits();
  if (!limits.csv_record_flush) output->buffer_csv_records();
  const auto limit = limits.export_step;
  const auto write_one = [&](const bson_t* document) -> Status {
    if (auto ok = context.check(); !ok) return ok;
    if (!decodable(document)) return text(kDecodeFailed);
    if (auto written = output->document(*document); !written) return written;
    context.confirmed(1);
    return {};
  };
  // The document the opening advance read is written first.
  if (primed) {
    if (auto written = write_one(source->current); !written) return written;
  }
  const std::size_t most = static_cast<std::size_t>(std::max(limits.export_batch, 1));
  Advance last = primed ? Advance::Document : Advance::End;
  std::size_t read = primed ? 1 : 0;
  while (last == Advance::Document) {
    if (auto ok = context.check(); !ok) return ok;
    // Batches of `most` documents, the first included: the rest of this one.
    const std::size_t rest = most - read % most;
    auto step = [source, rest] { return read_chunk(*source, rest); };
    auto stepped = steps::run(std::move(step), limit, &context.stop_flag());
    if (stepped.ended == steps::Ended::Stopped) return text(kCancelled);
    if (stepped.ended == steps::Ended::TimedOut) return text(kReadTimedOut);
    if (!stepped.value) return text(kReadFailed);
    // What was read before an error or the end is written like any other
    // document, so the counts stay exact.
    read += stepped.value->documents.size();
    for (const auto& document : stepped.value->documents) {
      if (auto written = write_one(document.get()); !written) return written;
    }
    last = stepped.value->last;
    if (last == Advance::Error) return text(kReadFailed);
  }
  if (auto ok = context.check(); !ok) return ok;
  return std::move(*output).finish();
}

}  // namespace

Status export_(Context& context, const lifecycle::Client& client, const Prepared& prepared) {
  auto source = source_for(context.request(), client, prepared, context.limits().export_batch);
  auto opening = [source] { return open(*source); };
  auto opened = steps::run(std::move(opening), context.limits().export_step, &context.stop_flag());
  if (opened.ended == steps::Ended::Stopped) return text(kCancelled);
  if (opened.ended == steps::Ended::TimedOut) return text(kOpenTimedOut);
  if (!opened.value || *opened.value == Advance::Error) return text(kOpenFailed);
  auto file = TempFile::create(prepared.path, kCreateFailed);
  if (!file) return file.take_error();
  const bool primed = *opened.value == Advance::Document;
  if (auto written = write_all(context, source, *file, primed); !written) return written;
  // A stop or a connection change during the last read still keeps the
  // file from being published.
  if (auto ok = context.check(); !ok) return ok;
  if (!file->sync()) return text(kSyncFailed);
  if (!file->publish(prepared.path)) return text(kPublishFailed);
  return {};
}

}  // namespace velnor::transfers
