#include "db/query_batches.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

#include "db/aggregation.hpp"
#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/native.hpp"
#include "deadlines.hpp"
#include "runtime.hpp"

namespace velnor::query_sessions {

namespace asio = boost::asio;
namespace json = boost::json;

std::string budget_text() {
  return "query result budget must be between 1 and " + std::to_string(kMaxBudgetMib);
}

namespace {

constexpr std::string_view kStopReason = ",\"stopReason\":\"byteLimit\"";
constexpr std::string_view kEnvelopeTail = "],\"hasMore\":false}";
constexpr std::string_view kBeyondPage = ",\"beyondPage\":true";
constexpr std::string_view kBefore = ",\"before\":";
constexpr std::string_view kAfter = ",\"after\":";
// The two never stand on one reply, and every document is added only when
// the reply keeps room for the stop reason: the shorter member fits too.
static_assert(kBeyondPage.size() <= kStopReason.size());

query::Instant utc_now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// The text of a failed advance: a diagnostic for an aggregation, the plain
// text for a find.
std::string advance_failure(mongoc_cursor_t* cursor, const std::vector<std::string>* stages,
                            std::string_view phase) {
  bson_error_t error;
  const bson_t* reply = nullptr;
  mongoc_cursor_error_document(cursor, &error, &reply);
  if (stages == nullptr) return read_failures::describe(error, reply, documents::kFindFailure);
  return Diagnostic::driver(error, reply, *stages, phase).encode();
}

bool is_aggregation(const Progress& progress) { return progress.aggregate; }

// A page's edge document as "before" and "after" name it: its `_id` alone
// when it has one (what the page compares, and small), else the document as
// projected. Nothing when it cannot be written within a quarter of a reply:
// the edge is then unknown, which the page takes as unchecked.
std::optional<std::string> edge_json(const bson_t& document) {
  bson_iter_t iter;
  bson_t only_id = BSON_INITIALIZER;
  const bool has_id =
      bson_iter_init_find(&iter, &document, "_id") && bson_append_iter(&only_id, "_id", -1, &iter);
  std::string out;
  StringSink sink(out, bson_value::kReplyByteLimit / 4, kDocumentTooLarge);
  const bool written = static_cast<bool>(native::write_json(has_id ? only_id : document, sink));
  bson_destroy(&only_id);
  if (!written) return std::nullopt;
  return out;
}

// Whether a document follows the page just completed. A failed read says
// nothing: the page itself is whole. `edge` receives that document as
// "after" names it, when the caller asks.
bool document_follows(Progress& progress, std::optional<std::string>* edge) {
  if (progress.carried) return true;
  if (progress.exhausted) return false;
  const bson_t* document = nullptr;
  const bool follows = mongoc_cursor_next(progress.cursor.cursor.get(), &document);
  progress.exhausted = true;
  if (follows && edge != nullptr) *edge = edge_json(*document);
  return follows;
}

}  // namespace

Status prime(Progress& progress) {
  mongoc_cursor_t* cursor = progress.cursor.cursor.get();
  const bson_t* document = nullptr;
  if (mongoc_cursor_next(cursor, &document)) {
    progress.primed = true;
    return {};
  }
  bson_error_t error;
  if (mongoc_cursor_error(cursor, &error)) {
    return fail(advance_failure(
        cursor, is_aggregation(progress) ? &progress.cursor.stages : nullptr, "start"));
  }
  progress.exhausted = true;
  return {};
}

Result<Collected> collect_now(const std::string& id, std::shared_ptr<Progress> held) {
  Progress& progress = *held;
  constexpr std::size_t kLimit = bson_value::kReplyByteLimit;
  // The reply is written as it grows: the envelope's head, then each
  // document's JSON straight from its BSON, then the tail.
  std::string out = "{\"queryId\":";
  {
    StringSink head(out);
    bson_value::JsonWriter writer(head);
    writer.string(id);
    if (!writer.finish()) return fail(kCouldNotQuery);
  }
  // The document before the page goes with the first reply only.
  if (progress.before) {
    out.append(kBefore);
    out.append(*progress.before);
    progress.before.reset();
  }
  out.append(",\"documents\":[");
  const std::uint64_t bare = out.size() + kEnvelopeTail.size();  // B
  const std::uint64_t stop = kStopReason.size();                 // S
  const std::uint64_t full = bare + stop;                        // F
  std::uint64_t running = bare;                                  // R
  QueryBatch batch;
  const std::vector<std::string>* stages =
      is_aggregation(progress) ? &progress.cursor.stages : nullptr;

  while (batch.documents < kBatchDocuments && progress.remaining > 0) {
    const std::size_t mark = out.size();
    if (batch.documents > 0) out.push_back(',');
    const std::size_t start = out.size();
    if (progress.carried) {
      out.append(*progress.carried);
      progress.carried.reset();
    } else {
      if (progress.exhausted) break;
      const bson_t* document = nullptr;
      if (progress.primed) {
        document = mongoc_cursor_current(progress.cursor.cursor.get());
        progress.primed = false;
      } else if (!mongoc_cursor_next(progress.cursor.cursor.get(), &document)) {
        bson_error_t error;
        if (mongoc_cursor_error(progress.cursor.cursor.get(), &error))
          return fail(advance_failure(progress.cursor.cursor.get(), stages, "batch"));
        progress.exhausted = true;
        out.resize(mark);
        break;
      }
      // A document alone may take at most a whole reply.
      StringSink sink(out, start + kLimit, kDocumentTooLarge);
      if (auto written = native::write_json(*document, sink); !written) {
        if (sink.exhausted()) return fail(kDocumentTooLarge);
        if (written.error() == native::kMalformed) return fail(kCouldNotQuery);
        return fail(kUnsupportedValues);
      }
    }
    const std::uint64_t size = out.size() - start;  // D
    if (full + size > kLimit) return fail(kDocumentTooLarge);
    const std::uint64_t next = running + size + (batch.documents > 0 ? 1 : 0);  // N
    const std::uint64_t with_stop = next + stop;                                // P
    if (progress.delivered + with_stop > progress.budget) {
      batch.byte_limit = true;
      out.resize(mark);
      break;
    }
    if (with_stop > kLimit) {
      progress.carried.emplace(out, start);
      out.resize(mark);
      batch.has_more = true;
      break;
    }
    running = next;
    ++batch.documents;
    --progress.remaining;
  }
  if (batch.documents == kBatchDocuments && progress.remaining > 0) batch.has_more = true;
  if (batch.has_more && progress.delivered + running + full > progress.budget)
    batch.byte_limit = true;
  if (batch.byte_limit) {
    batch.has_more = false;
    running += stop;
  }
  std::optional<std::string> after;
  if (!batch.byte_limit && progress.peek && progress.remaining == 0 && batch.documents > 0 &&
      document_follows(progress, progress.after ? &after : nullptr)) {
    batch.beyond_page = true;
    running += kBeyondPage.size();
    // Named only when the reply keeps room for it; else the edge is unknown.
    if (after && running + kAfter.size() + after->size() <= kLimit)
      running += kAfter.size() + after->size();
    else
      after.reset();
  }
  progress.delivered += running;
  out.append(batch.has_more ? "],\"hasMore\":true" : "],\"hasMore\":false");
  if (batch.byte_limit) out.append(kStopReason);
  if (batch.beyond_page) out.append(kBeyondPage);
  if (after) {
    out.append(kAfter);
    out.append(*after);
  }
  out.push_back('}');
  batch.json = std::move(out);
  return Collected{std::move(batch), std::move(held)};
}

// ---- sort and projection ----

namespace {

bool bad_option_field(const std::string& name) {
  if (name.find('\0') != std::string::npos) return true;
  std::size_t begin = 0;
  while (true) {
    const std::size_t dot = name.find('.', begin);
    const std::string_view segment =
        std::string_view(name).substr(begin, dot == std::string::npos ? dot : dot - begin);
    if (segment.empty() || segment.front() == '$') return true;
    if (dot == std::string::npos) return false;
    begin = dot + 1;
  }
}

std::optional<double> number_of(const BsonValue& value, bool projection) {
  if (const auto* v = value.get_if<BsonValue::Int32>()) return v->value;
  if (const auto* v = value.get_if<BsonValue::Double>()) return v->value;
  if (const auto* v = value.get_if<BsonValue::Long>()) return std::stod(v->value);
  if (projection) {
    if (const auto* v = value.get_if<BsonValue::Boolean>()) return v->value ? 1.0 : 0.0;
  }
  return std::nullopt;
}

}  // namespace

Result<BsonValue> options_at(std::string_view text, bool projection, query::Instant now) {
  auto parsed = documents::parse_filter_value_at(text, now);
  if (!parsed) return parsed.take_error();
  const auto& fields = parsed->value.get_if<BsonValue::Object>()->fields;
  std::optional<double> first_flag;
  for (const auto& field : fields) {
    if (bad_option_field(field.name)) return fail(kInvalidOptionField);
    auto number = number_of(field.value, projection);
    if (!number) return fail(kInvalidOptionValue);
    if (!projection) {
      if (*number != 1.0 && *number != -1.0) return fail(kSortDirection);
      continue;
    }
    if (*number != 0.0 && *number != 1.0) return fail(kProjectionFlags);
    if (field.name == "_id") continue;
    if (!first_flag) {
      first_flag = *number;
    } else if (*first_flag != *number) {
      return fail(kProjectionMix);
    }
  }
  return std::move(parsed->value);
}

Result<BsonValue> options(std::string_view text, bool projection) {
  return options_at(text, projection, utc_now());
}

BsonValue page_sort(const BsonValue& sort, bool from_end) {
  BsonValue out = sort;
  auto& fields = out.get_if<BsonValue::Object>()->fields;
  if (fields.empty()) {
    if (from_end) fields.push_back(BsonField{"$natural", BsonValue::Int32{-1}});
    return out;
  }
  bool has_id = false;
  for (const auto& field : fields) has_id = has_id || field.name == "_id";
  if (!has_id) fields.push_back(BsonField{"_id", BsonValue::Int32{1}});
  if (from_end) {
    for (auto& field : fields) {
      const double direction = number_of(field.value, false).value_or(1.0);
      field.value = BsonValue::Int32{direction > 0 ? -1 : 1};
    }
  }
  return out;
}

// ---- query equivalence ----

namespace {

struct Comparison {
  std::string filter, sort, projection;
};

Result<std::string> encoded(const BsonValue& value) {
  auto document = native::to_document(value);
  if (!document) return fail(kInvalidQuery);
  return std::string(document->bytes());
}

Result<Comparison> parsed(const QueryDefinition& draft, query::Instant now) {
  if (draft.limit < 1 || draft.limit > aggregation::kMaxLimit) return fail(kInvalidQueryLimit);
  auto filter = documents::parse_filter_value_at(draft.filter, now);
  if (!filter) return filter.take_error();
  auto sort = options(draft.sort, false);
  if (!sort) return sort.take_error();
  auto projection = options(draft.projection, true);
  if (!projection) return projection.take_error();
  Comparison out;
  for (auto [value, slot] : {std::pair{&filter->value, &out.filter}, std::pair{&*sort, &out.sort},
                             std::pair{&*projection, &out.projection}}) {
    auto bytes = encoded(*value);
    if (!bytes) return bytes.take_error();
    *slot = std::move(*bytes);
  }
  return out;
}

}  // namespace

Result<bool> equivalent_queries(const QueryDefinition& original, const QueryDefinition& current) {
  const query::Instant now = utc_now();
  auto a = parsed(original, now);
  if (!a) return a.take_error();
  auto b = parsed(current, now);
  if (!b) return b.take_error();
  return original.limit == current.limit && a->filter == b->filter && a->sort == b->sort &&
         a->projection == b->projection;
}

// ---- the batch race ----

namespace {

// Drops the progress of a session that its last batch ended. On a driver
// thread, and when the server holds no cursor of it any more (so that the
// drop sends nothing), it goes here, before the answer: its pooled client is
// back in the pool when the page asks for the next session, which then pops
// that client instead of connecting another one. (Every connection of a pool
// keeps a read buffer as large as the largest reply it ever read.) Anything
// else goes to the disposal threads.
void drop_ended(std::shared_ptr<Progress> progress) {
  if (runtime::on_driver_thread() && progress.use_count() == 1 &&
      (!progress->cursor.cursor || mongoc_cursor_get_id(progress->cursor.cursor.get()) == 0)) {
    progress.reset();
    return;
  }
  runtime::dispose(std::move(progress));
}

// Gives a finished batch's progress back to its session, or removes the
// session after its last batch; a session ended while the batch ran gets
// nothing back. Takes the store's lock briefly.
Result<QueryBatch> store_back(QuerySessions& store, const std::string& id, const CancelWatch& watch,
                              Collected done) {
  std::shared_ptr<Progress> progress = std::move(done.progress);
  std::shared_ptr<Progress> ended;
  const bool keep = done.batch.has_more;
  auto stored = store.with_inner(
      [&](Inner& inner, Instant now, std::vector<ProgressSlot>& dropped) -> Status {
        auto found = inner.sessions.find(id);
        if (found == inner.sessions.end() || watch.cancelled() ||
            !watch.same_channel(found->second.cancel_signal)) {
          dropped.push_back(std::move(progress));
          return fail(kCancelledOrExpired);
        }
        if (keep) {
          found->second.progress = std::move(progress);
          found->second.last_used = now;
        } else {
          ended = std::move(progress);
          inner.sessions.erase(found);
        }
        return {};
      });
  if (ended) drop_ended(std::move(ended));
  // Left over only when the store refused before the step ran.
  if (progress) runtime::dispose(std::move(progress));
  if (!stored) return stored.take_error();
  if (!*stored) return stored->take_error();
  return std::move(done.batch);
}

struct Taken {
  std::shared_ptr<Progress> progress;
  CancelWatch watch;
};

// Takes a live, idle session's progress out of the store for one batch.
Result<Taken> take_progress(QuerySessions& store, const std::string& id) {
  if (auto valid = validate_id(id); !valid) return valid.take_error();
  auto taken = store.with_inner(
      [&](Inner& inner, Instant now, std::vector<ProgressSlot>& dropped) -> Result<Taken> {
        inner.purge(now, dropped);
        auto found = inner.sessions.find(id);
        if (found == inner.sessions.end()) return fail(kCancelledOrExpired);
        Entry& entry = found->second;
        if (!entry.progress) return fail(kBatchInProgress);
        entry.last_used = now;
        auto progress = std::static_pointer_cast<Progress>(std::move(entry.progress));
        entry.progress.reset();
        return Taken{std::move(progress), CancelWatch(entry.cancel_signal)};
      });
  if (!taken) return taken.take_error();
  return std::move(*taken);
}

// One batch raced without a coroutine: the work runs on a driver thread and
// answers from there, the deadlines fire on a command thread and the
// cancellation on the thread that cancels. Whichever comes first settles the
// race; the others find it settled, and work not begun yet is skipped. The
// lease is always used up (ended or disarmed) before the answer leaves, so
// that a request made on seeing the answer finds the session as the answer
// says. A next batch races its collection; a start races its checks, its
// connection operation (with that operation's own deadline) and its first
// collection.
class BatchRace : public std::enable_shared_from_this<BatchRace> {
 public:
  BatchRace(std::shared_ptr<QuerySessions> store, std::string id, CancelWatch watch,
            BatchAnswer answer)
      : store_(store),
        id_(id),
        watch_(watch),
        lease_(std::in_place, std::move(id), std::move(store), watch),
        answer_(std::move(answer)) {}

  // Watches the session's cancellation and fixes the 10-second deadline.
  // False when the session had already ended: the race has answered.
  bool begin() {
    // Runs under the store's lock (the session is being ended): it answers
    // and hands on, nothing more.
    auto waiter = watch_.on_cancel([weak = weak_from_this()] {
      if (auto race = weak.lock()) race->cancelled();
    });
    if (!waiter) {
      settle();
      finish(fail(kCancelledOrExpired));
      return false;
    }
    const auto deadline =
        runtime::at_deadline(kBatchLimit, [self = shared_from_this()] { self->timed_out(); });
    {
      std::lock_guard lock(mutex_);
      if (!settled_) {
        waiter_ = *waiter;
        deadline_ = deadline;
        return true;
      }
    }
    // Cancelled in between: that branch has answered.
    watch_.forget(*waiter);
    runtime::cancel_deadline(deadline);
    return false;
  }

  // Collects the next batch on a driver thread, which answers from there.
  // The job owns the progress: when the race is settled first, the late
  // result (and the cursor in it) is dropped on the driver thread.
  void collect(std::shared_ptr<Progress> progress) {
    runtime::driver_pool().post_answering(
        [self = shared_from_this(), progress = std::move(progress)]() mutable {
          self->collect_here(std::move(progress));
        });
  }

  void collect_here(std::shared_ptr<Progress> progress) {
    Result<Collected> collected = fail(kCouldNotQuery);
    try {
      collected = collect_now(id_, std::move(progress));
    } catch (...) {
    }
    finished(std::move(collected));
  }

  // Whether the race is settled: work not begun need not begin.
  bool over() {
    std::lock_guard lock(mutex_);
    return settled_;
  }

  // The connection operation of a start begins: its own deadline, fixed
  // now, answers `timeout_text`. False when the race is already settled.
  bool begin_operation(std::string timeout_text) {
    {
      std::lock_guard lock(mutex_);
      if (settled_) return false;
      operation_text_ = std::move(timeout_text);
      operation_due_ = std::chrono::steady_clock::now() + kBatchLimit;
    }
    const auto deadline = runtime::at_deadline(
        kBatchLimit, [self = shared_from_this()] { self->operation_timed_out(); });
    {
      std::lock_guard lock(mutex_);
      if (!settled_) {
        operation_ = deadline;
        return true;
      }
    }
    runtime::cancel_deadline(deadline);
    return false;
  }

  // The operation ended in time. False when the race was settled meanwhile:
  // what the operation made is then the caller's to drop.
  bool end_operation() {
    std::optional<runtime::DeadlineId> deadline;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return false;
      operation_due_.reset();
      deadline.swap(operation_);
    }
    if (deadline) runtime::cancel_deadline(*deadline);
    return true;
  }

  // The work ended: with a batch and the progress to keep, or with its
  // failure (its progress already dropped).
  void finished(Result<Collected> result) {
    if (!settle()) return;
    stop_waiting();
    // The cancellation is looked at first, also when it came together with
    // the last document.
    if (watch_.cancelled()) {
      finish(fail(kCancelledOrExpired));
      return;
    }
    if (!result) {
      finish(result.take_error());
      return;
    }
    auto stored = store_back(*store_, id_, watch_, std::move(*result));
    if (stored) lease_->disarm();
    finish(std::move(stored));
  }

  void failed(Error error) { finished(std::move(error)); }

 private:
  // Claims the race for one branch; false when another branch settled it.
  bool settle() {
    std::lock_guard lock(mutex_);
    if (settled_) return false;
    settled_ = true;
    return true;
  }

  void stop_waiting() {
    std::optional<std::uint64_t> waiter;
    std::optional<runtime::DeadlineId> deadline;
    std::optional<runtime::DeadlineId> operation;
    {
      std::lock_guard lock(mutex_);
      waiter.swap(waiter_);
      deadline.swap(deadline_);
      operation.swap(operation_);
    }
    if (waiter) watch_.forget(*waiter);
    if (deadline) runtime::cancel_deadline(*deadline);
    if (operation) runtime::cancel_deadline(*operation);
  }

  void cancelled() {
    if (!settle()) return;
    std::optional<runtime::DeadlineId> deadline;
    std::optional<runtime::DeadlineId> operation;
    {
      std::lock_guard lock(mutex_);
      deadline.swap(deadline_);
      operation.swap(operation_);
    }
    if (deadline) runtime::cancel_deadline(*deadline);
    if (operation) runtime::cancel_deadline(*operation);
    // The session is being ended by whoever sent the signal: the lease has
    // nothing left to end (and must not take the lock that sender holds).
    lease_->disarm();
    lease_.reset();
    // Answered from a command thread: the sender holds the store's lock, and
    // an answer may run a caller's code.
    asio::post(runtime::io(),
               [self = shared_from_this()] { self->answer_(fail(kCancelledOrExpired)); });
  }

  void timed_out() {
    std::string text = kBatchTimedOut;
    {
      std::lock_guard lock(mutex_);
      if (settled_) return;
      settled_ = true;
      // A running operation's own deadline is looked at first: reached at
      // this same wake-up, it answers with its own text.
      if (operation_due_ && std::chrono::steady_clock::now() >= *operation_due_)
        text = operation_text_;
    }
    stop_waiting();
    finish(fail(std::move(text)));
  }

  void operation_timed_out() {
    if (!settle()) return;
    stop_waiting();
    finish(fail(operation_text_));
  }

  // Ends the lease (the session, when still armed), then answers.
  void finish(Result<QueryBatch> outcome) {
    lease_.reset();
    answer_(std::move(outcome));
  }

  std::shared_ptr<QuerySessions> store_;
  const std::string id_;
  const CancelWatch watch_;
  std::optional<Lease> lease_;
  BatchAnswer answer_;
  std::mutex mutex_;
  bool settled_ = false;
  std::optional<std::uint64_t> waiter_;
  std::optional<runtime::DeadlineId> deadline_;
  // The connection operation of a start, while it runs.
  std::optional<runtime::DeadlineId> operation_;
  std::optional<std::chrono::steady_clock::time_point> operation_due_;
  std::string operation_text_;
};

}  // namespace

void next(std::shared_ptr<QuerySessions> store, std::string id, BatchAnswer answer) {
  auto taken = take_progress(*store, id);
  if (!taken) {
    answer(taken.take_error());
    return;
  }
  auto race =
      std::make_shared<BatchRace>(std::move(store), std::move(id), taken->watch, std::move(answer));
  if (!race->begin()) {
    runtime::dispose(std::move(taken->progress));
    return;
  }
  race->collect(std::move(taken->progress));
}

// ---- starts ----

namespace {

struct Destroy {
  void operator()(mongoc_collection_t* collection) const { mongoc_collection_destroy(collection); }
};
using CollectionPtr = std::unique_ptr<mongoc_collection_t, Destroy>;

// What a start sends, shared with its driver job.
struct StartSpec {
  std::string database;
  std::string collection;
  native::Document filter;    // finds
  native::Document pipeline;  // aggregations: the stages as an array
  native::Document opts;
  std::vector<std::string> stages;
  bool aggregate = false;
  // Finds asked for their boundary: the cursor begins at the document
  // before the page, or the document after the page is named.
  bool before = false;
  bool after = false;
  std::uint32_t limit = 0;
  std::uint64_t budget = 0;
};
using Spec = std::shared_ptr<const StartSpec>;

// Opens the cursor and reads its first document: a refusal of the find or
// the aggregate shows here rather than in a later batch.
Result<std::shared_ptr<Progress>> open_cursor(const lifecycle::Client& client,
                                              const StartSpec& spec) {
  auto popped = client->pop();
  auto progress = Progress::create();
  if (!popped) {
    if (!spec.aggregate) return fail(kCouldNotQuery);
    bson_error_t error;
    bson_set_error(&error, MONGOC_ERROR_SERVER_SELECTION, MONGOC_ERROR_SERVER_SELECTION_FAILURE,
                   "%s", popped.error().message.c_str());
    return fail(Diagnostic::driver(error, nullptr, spec.stages, "start").encode());
  }
  progress->client = std::move(popped.value());
  CollectionPtr collection(mongoc_client_get_collection(
      progress->client->get(), spec.database.c_str(), spec.collection.c_str()));
  if (spec.aggregate) {
    progress->cursor.cursor = driver::own_cursor(mongoc_collection_aggregate(
        collection.get(), MONGOC_QUERY_NONE, spec.pipeline.get(), spec.opts.get(), nullptr));
    progress->cursor.stages = spec.stages;
    progress->aggregate = true;
  } else {
    progress->cursor.cursor = driver::own_cursor(mongoc_collection_find_with_opts(
        collection.get(), spec.filter.get(), spec.opts.get(), nullptr));
  }
  progress->budget = spec.budget;
  progress->remaining = spec.limit;
  progress->peek = !spec.aggregate;
  progress->after = spec.after;
  if (auto primed = prime(*progress); !primed) return primed.take_error();
  if (spec.before) {
    // The cursor begins one document early: that one is the page's edge.
    if (progress->primed) {
      progress->primed = false;
      progress->before = edge_json(*mongoc_cursor_current(progress->cursor.cursor.get()));
    } else {
      progress->before = "null";
    }
  }
  return progress;
}

// On a driver thread: the rest of the connection operation (opening the
// cursor, then the check that the connection is unchanged), then the first
// batch, answered from here.
void open_here(const std::shared_ptr<BatchRace>& race, const ConnectionLifecycle& lifecycle,
               const std::string& connection, const ConnectionLifecycle::Taken& taken,
               const StartSpec& spec) {
  if (race->over()) return;
  lifecycle::Client client = taken.client->for_limit(kBatchLimit);
  Result<std::shared_ptr<Progress>> opened = fail(kCouldNotQuery);
  try {
    opened = open_cursor(client, spec);
  } catch (...) {
  }
  Status check = lifecycle.unchanged(connection, taken.token);
  // Settled meanwhile: the cursor, if any, is dropped on this thread.
  if (!race->end_operation()) return;
  if (!check) {
    // Its closing talks to the server: not before the answer.
    if (opened) runtime::dispose(std::move(*opened));
    race->failed(check.take_error());
    return;
  }
  if (!opened) {
    race->failed(opened.take_error());
    return;
  }
  race->collect_here(std::move(*opened));
}

// The connection operation and the first batch: the client is taken on the
// calling thread, everything else is one driver-pool job.
void open_and_collect(std::shared_ptr<BatchRace> race,
                      std::shared_ptr<const ConnectionLifecycle> lifecycle, std::string connection,
                      Spec spec, std::string timeout_text) {
  if (!race->begin_operation(std::move(timeout_text))) return;
  auto& owner = *lifecycle;
  owner.take_client(
      connection, [race, lifecycle = std::move(lifecycle), connection,
                   spec = std::move(spec)](Result<ConnectionLifecycle::Taken> taken) mutable {
        if (!taken) {
          race->failed(taken.take_error());
          return;
        }
        // The job owns what it touches; what it leaves goes with it, on the
        // driver thread.
        runtime::driver_pool().post_answering(
            [race = std::move(race), lifecycle = std::move(lifecycle),
             connection = std::move(connection), spec = std::move(spec),
             taken = std::move(*taken)] { open_here(race, *lifecycle, connection, taken, *spec); });
      });
}

Result<Spec> find_spec(const FindRequest& request) {
  if (auto valid = documents::validate_request(request.database, request.collection, 1); !valid)
    return valid.take_error();
  if (request.limit < 1 || request.limit > aggregation::kMaxLimit) return fail(kInvalidLimit);
  // The server takes a signed 64-bit skip: a larger one must not wrap.
  if (request.skip > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return fail(kInvalidSkip);
  const bool before = request.boundary == "before";
  if (request.boundary &&
      ((!before && *request.boundary != "after") || (before && request.skip == 0)))
    return fail(kInvalidBoundary);
  auto filter = documents::parse_filter_at(request.filter, utc_now());
  if (!filter) return filter.take_error();
  auto sort = options(request.sort, false);
  if (!sort) return sort.take_error();
  auto sent_sort = native::to_document(page_sort(*sort, request.from_end));
  if (!sent_sort) return fail(kCouldNotQuery);
  auto projection = options(request.projection, true);
  if (!projection) return projection.take_error();
  auto sent_projection = native::to_document(*projection);
  if (!sent_projection) return fail(kCouldNotQuery);

  auto spec = std::make_shared<StartSpec>();
  spec->database = request.database;
  spec->collection = request.collection;
  spec->filter = std::move(*filter);
  bson_t* opts = spec->opts.get();
  BSON_APPEND_DOCUMENT(opts, "sort", sent_sort->get());
  BSON_APPEND_DOCUMENT(opts, "projection", sent_projection->get());
  // One more than the page, which the page never shows: see Progress::peek;
  // and for the boundary before the page, the one document before it.
  const std::int64_t early = before ? 1 : 0;
  BSON_APPEND_INT64(opts, "skip", static_cast<std::int64_t>(request.skip) - early);
  BSON_APPEND_INT64(opts, "limit", static_cast<std::int64_t>(request.limit) + 1 + early);
  BSON_APPEND_INT64(opts, "batchSize", static_cast<std::int64_t>(kBatchDocuments));
  BSON_APPEND_INT64(opts, "maxTimeMS", 5000);
  spec->limit = request.limit;
  spec->budget = static_cast<std::uint64_t>(request.budget_mib) * 1'048'576;
  spec->before = before;
  spec->after = request.boundary == "after";
  return Spec(std::move(spec));
}

Result<Spec> aggregation_spec(const AggregationRequest& request) {
  if (auto valid = documents::validate_request(request.database, request.collection, 1); !valid)
    return valid.take_error();
  auto stages = aggregation::execution_pipeline(request.pipeline, request.through, request.limit);
  if (!stages) return stages.take_error();
  auto spec = std::make_shared<StartSpec>();
  spec->aggregate = true;
  spec->database = request.database;
  spec->collection = request.collection;
  // The appended $limit is not one of the user's stages.
  std::vector<native::Document> named;
  for (std::size_t i = 0; i + 1 < stages->size(); ++i) named.push_back((*stages)[i].copy());
  spec->stages = aggregation::stage_names(named);
  native::Document array = aggregation::to_array(*stages);
  spec->pipeline = native::Document(bson_new());
  BSON_APPEND_ARRAY(spec->pipeline.get(), "pipeline", array.get());
  BSON_APPEND_INT64(spec->opts.get(), "batchSize", static_cast<std::int64_t>(kBatchDocuments));
  BSON_APPEND_INT64(spec->opts.get(), "maxTimeMS", 5000);
  spec->limit = request.limit;
  spec->budget = static_cast<std::uint64_t>(request.budget_mib) * 1'048'576;
  return Spec(std::move(spec));
}

// The start shared by finds and aggregations: the session is claimed before
// any work, so that a cancel arriving during the first batch finds it, and
// the race's deadline is fixed before the checks that need no server.
template <typename Request>
void start(std::shared_ptr<const ConnectionLifecycle> lifecycle, const Request& request,
           const std::string& budget_error, Result<Spec> (*spec_of)(const Request&),
           const char* timeout_text, BatchAnswer answer) {
  if (auto valid = validate_id(request.request_id); !valid) {
    answer(valid.take_error());
    return;
  }
  if (request.budget_mib < 1 || request.budget_mib > kMaxBudgetMib) {
    answer(fail(budget_error));
    return;
  }
  auto store = lifecycle->query_sessions();
  auto watch = store->claim(request.request_id, request.id);
  if (!watch) {
    answer(watch.take_error());
    return;
  }
  auto race =
      std::make_shared<BatchRace>(std::move(store), request.request_id, *watch, std::move(answer));
  if (!race->begin()) return;
  Result<Spec> spec = fail(kCouldNotQuery);
  try {
    spec = spec_of(request);
  } catch (...) {
  }
  if (!spec) {
    race->failed(spec.take_error());
    return;
  }
  open_and_collect(std::move(race), std::move(lifecycle), request.id, std::move(*spec),
                   timeout_text);
}

}  // namespace

void start_query(std::shared_ptr<const ConnectionLifecycle> lifecycle, FindRequest request,
                 BatchAnswer answer) {
  start(std::move(lifecycle), request, budget_text(), &find_spec, kBatchTimedOut,
        std::move(answer));
}

void start_aggregation(std::shared_ptr<const ConnectionLifecycle> lifecycle,
                       AggregationRequest request, BatchAnswer answer) {
  start(std::move(lifecycle), request, kAggregationBudget, &aggregation_spec, kAggregationTimedOut,
        std::move(answer));
}

}  // namespace velnor::query_sessions
