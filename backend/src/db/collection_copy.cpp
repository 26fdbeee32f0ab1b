/*
 * Copies one MongoDB collection into another as a background job whose progress is kept in a
 * registry. CopyJobs::start validates the request, asks for write permission, claims both
 * namespaces, registers a status record and spawns copy_job. That runs phases, which inspects both
 * sides and creates the collection to write; run_loop then alternates between reading and writing
 * a batch, builds the indexes and, for a replace, renames the result over the target. Driver
 * errors become a Failure, and step turns a Failure into a Stop carrying the user's message and
 * final status. Blocking driver calls run on pool threads and share clients and cursors through
 * Link.
 */
#include "db/collection_copy.hpp"

#include <boost/json.hpp>
#include <exception>
#include <functional>

#include "db/documents.hpp"
#include "db/lifecycle.hpp"
#include "db/namespaces.hpp"
#include "db/write_policy.hpp"
#include "ids.hpp"
#include "json_strict.hpp"
#include "runtime.hpp"

namespace velnor {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

using Duration = std::chrono::steady_clock::duration;

// Batches written earlier are not rolled back when a later write fails, so write_batch ends its
// write failures with this sentence.
constexpr const char* kRemain = "Documents written before the failure remain in the target.";

}  // namespace

namespace collection_copy {

namespace {

// Indexed by the numeric value of Mode in both directions: word() casts the enumerator to an index
// and read_request casts the index back. The order must therefore match the enumerators, and a new
// word also needs the loop bound of 3 and the "expected one of" text changed. The same holds for
// kRuleWords and OnDuplicate.
constexpr std::string_view kModeWords[] = {"new", "replace", "append"};
constexpr std::string_view kRuleWords[] = {"overwrite", "skip", "newId"};

// The singular is used for exactly 1, so zero reads "0 documents".
std::string count_phrase(std::uint64_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}

// Code points of valid UTF-8; a stray byte counts as one.
std::size_t code_point_end(std::string_view text, std::size_t limit) {
  // The result is a byte offset that never passes the end of the text and, in valid UTF-8, never
  // falls inside a character, so short_ can cut there.
  std::size_t index = 0;
  std::size_t points = 0;
  while (index < text.size() && points < limit) {
    const auto lead = static_cast<unsigned char>(text[index]);
    // The high bits of the lead byte give the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes; 0xE2
    // >> 4 is 0xE, so 3; 0xF0 >> 3 is 0x1E, so 4. A continuation byte such as 0x80 matches none of
    // them and counts as 1, which keeps the loop moving forward.
    std::size_t width = lead < 0x80           ? 1
                        : (lead >> 5) == 0x6  ? 2
                        : (lead >> 4) == 0xE  ? 3
                        : (lead >> 3) == 0x1E ? 4
                                              : 1;
    // A sequence cut short by the end of the text is stepped over byte by byte; otherwise index
    // could pass text.size().
    if (index + width > text.size()) width = 1;
    index += width;
    ++points;
  }
  return index;
}

// Leaves `out` untouched when the key is missing or holds another type, so a caller's default
// survives. The text is copied by its stored length, which keeps any NUL inside it.
bool find_text(const bson_t& doc, const char* key, std::string& out) {
  bson_iter_t iter;
  if (!bson_iter_init_find(&iter, &doc, key) || !BSON_ITER_HOLDS_UTF8(&iter)) return false;
  std::uint32_t length = 0;
  const char* text = bson_iter_utf8(&iter, &length);
  out.assign(text, length);
  return true;
}

}  // namespace

std::string_view word(Mode mode) { return kModeWords[static_cast<int>(mode)]; }
std::string_view word(OnDuplicate rule) { return kRuleWords[static_cast<int>(rule)]; }

// Stops at the first problem: the six texts, then mode, then onDuplicate. Members with other names
// are ignored. Whether the mode and the duplicate rule fit together is not decided here but in
// validate().
Result<CopyRequest> read_request(const json::value& value) {
  if (!value.is_object()) return fail(json_strict::type_mismatch(value, "struct CopyRequest"));
  const json::object& object = value.get_object();
  CopyRequest request;
  // The order of this table is also the order in which a missing or wrongly typed member is
  // reported.
  const std::pair<const char*, std::string*> texts[] = {
      {"sourceId", &request.source_id},
      {"sourceDatabase", &request.source_database},
      {"sourceCollection", &request.source_collection},
      {"targetId", &request.target_id},
      {"targetDatabase", &request.target_database},
      {"targetCollection", &request.target_collection},
  };
  for (const auto& [key, out] : texts) {
    const json::value* member = object.if_contains(key);
    if (member == nullptr) return fail(json_strict::missing_field(key));
    auto text = json_strict::read_text(*member);
    if (!text) return std::move(text).take_error();
    *out = std::move(*text);
  }
  const json::value* mode = object.if_contains("mode");
  if (mode == nullptr) return fail(json_strict::missing_field("mode"));
  auto mode_text = json_strict::read_text(*mode);
  if (!mode_text) return std::move(mode_text).take_error();
  bool known = false;
  for (int i = 0; i < 3; ++i) {
    if (*mode_text == kModeWords[i]) {
      request.mode = static_cast<Mode>(i);
      known = true;
    }
  }
  if (!known) {
    return fail("unknown variant `" + *mode_text + "`, expected one of `new`, `replace`, `append`");
  }
  // A missing member and one read as no text both leave on_duplicate untouched. An unknown word is
  // an error, never a silent fallback to some rule.
  if (const json::value* rule = object.if_contains("onDuplicate"); rule != nullptr) {
    auto rule_text = json_strict::read_optional_text(*rule);
    if (!rule_text) return std::move(rule_text).take_error();
    if (*rule_text) {
      known = false;
      for (int i = 0; i < 3; ++i) {
        if (**rule_text == kRuleWords[i]) {
          request.on_duplicate = static_cast<OnDuplicate>(i);
          known = true;
        }
      }
      if (!known) {
        return fail("unknown variant `" + **rule_text +
                    "`, expected one of `overwrite`, `skip`, `newId`");
      }
    }
  }
  return request;
}

// onDuplicate and estimatedTotal are written as null when unset, so their keys are present either
// way, while outcome is left out altogether.
json::object CopyStatus::to_json() const {
  json::object out;
  out["jobId"] = job_id;
  out["sourceId"] = source_id;
  out["targetId"] = target_id;
  out["sourceNamespace"] = source_namespace;
  out["targetNamespace"] = target_namespace;
  out["mode"] = word(mode);
  if (on_duplicate) {
    out["onDuplicate"] = word(*on_duplicate);
  } else {
    out["onDuplicate"] = nullptr;
  }
  out["status"] = status;
  out["message"] = message;
  out["elapsedSeconds"] = elapsed_seconds;
  if (estimated_total) {
    out["estimatedTotal"] = *estimated_total;
  } else {
    out["estimatedTotal"] = nullptr;
  }
  json::object c;
  c["read"] = counts.read;
  c["inserted"] = counts.inserted;
  c["overwritten"] = counts.overwritten;
  c["skipped"] = counts.skipped;
  c["rekeyed"] = counts.rekeyed;
  out["counts"] = std::move(c);
  out["targetChanged"] = target_changed;
  // The outcome serializes itself to text, so it is parsed back here to nest as an object instead
  // of a quoted string.
  if (outcome) out["outcome"] = json::parse(outcome->to_json());
  return out;
}

std::string to_json(const std::vector<CopyStatus>& statuses) {
  json::array out;
  for (const auto& status : statuses) out.push_back(status.to_json());
  return json::serialize(out);
}

// Checks what can be told from the request alone, without asking a server; the first failing rule
// gives the message. The state of the two collections is examined later, in phases.
Status validate(const CopyRequest& r) {
  if (!documents::validate_request(r.source_database, r.source_collection, 1)) {
    return fail("The source collection name is not valid.");
  }
  if (r.source_collection.starts_with("system.")) {
    return fail("system.* collections cannot be copied.");
  }
  if (!namespaces::validate(r.target_database, r.target_collection, std::nullopt)) {
    return fail(
        "Choose a valid target collection name: no spaces, $ or control characters, not "
        "system.*, and not in the admin, local or config databases.");
  }
  // Equal names under different connection ids pass here, although both connections may reach the
  // same deployment. phases settles that case by comparing collection UUIDs with same_collection.
  if (r.source_id == r.target_id && r.source_database == r.target_database &&
      r.source_collection == r.target_collection) {
    return fail("Choose a different name to copy a collection within the same database.");
  }
  // A rule must be present exactly when appending. Append without a rule gives true != false and
  // is refused; new or replace with a rule gives false != true and is refused as well.
  if ((r.mode == Mode::Append) != r.on_duplicate.has_value()) {
    return fail("Choose what to do with duplicate _id values when appending.");
  }
  return {};
}

// The source is claimed for reading and the target for writing. start() acquires this before the
// job is registered, and copy_job lets it go before it publishes the final status.
Claim claim(const CopyRequest& r) {
  Claim out;
  out.reads.push_back(Resource::namespace_(r.source_id, r.source_database, r.source_collection));
  out.writes.push_back(Resource::namespace_(r.target_id, r.target_database, r.target_collection));
  return out;
}

// Builds the completion message from counts that do not overlap: write_batch takes duplicates out
// of `inserted` before it counts them elsewhere. An append of 10 documents with 3 duplicates under
// newId reads "Copied 7 documents into shop.items. Inserted 3 documents with a new ObjectId _id
// because theirs already existed."
std::string summary(const CopyRequest& r, const CopyCounts& counts, std::size_t indexes) {
  std::string out = "Copied " + count_phrase(counts.inserted, "document", "documents") + " into " +
                    r.target_database + "." + r.target_collection + ".";
  if (r.mode == Mode::Append) {
    if (counts.skipped != 0) {
      out += " Skipped " + count_phrase(counts.skipped, "document", "documents") +
             " whose _id already existed.";
    }
    if (counts.overwritten != 0) {
      out += " Overwrote " +
             count_phrase(counts.overwritten, "existing document", "existing documents") + ".";
    }
    if (counts.rekeyed != 0) {
      out += " Inserted " + count_phrase(counts.rekeyed, "document", "documents") +
             " with a new ObjectId _id because theirs already existed.";
    }
    return out;
  }
  out += " Copied the collection options and " + count_phrase(indexes, "index", "indexes") + ".";
  // Outside append there is no duplicate rule: write_batch counts a repeated _id as skipped, and
  // here that is put down to the source cursor returning a document twice.
  if (counts.skipped != 0) {
    out += " " + count_phrase(counts.skipped, "document was", "documents were") +
           " returned twice while the source changed and copied once.";
  }
  return out;
}

// For a server error, the reply's own errmsg replaces the driver's message and codeName is kept
// for describe(). Errors of other kinds keep the kind a Failure starts with.
Failure Failure::from(const driver::Error& error) {
  Failure out;
  out.message = error.message;
  if (error.kind == driver::Error::Kind::Server) {
    out.kind = Kind::Command;
    if (error.reply) {
      find_text(error.reply->get(), "codeName", out.code_name);
      std::string errmsg;
      if (find_text(error.reply->get(), "errmsg", errmsg)) out.message = errmsg;
    }
  }
  return out;
}

// Server text is shown for commands and single writes; anything else gets one fixed sentence. The
// result has no full stop, because the callers add their own.
std::string describe(const Failure& failure) {
  switch (failure.kind) {
    case Failure::Kind::Command: {
      std::string out = short_(failure.message);
      if (!failure.code_name.empty()) out += " (" + failure.code_name + ")";
      return out;
    }
    case Failure::Kind::SingleWrite:
      return short_(failure.message);
    case Failure::Kind::Other:
      break;
  }
  return "the server or network reported an error";
}

// The limit is 300 code points, not bytes. A text of exactly 300 characters comes back whole, even
// when they take 900 bytes; one of 301 keeps its first 300 and gains an ellipsis.
std::string short_(std::string_view text) {
  const std::size_t end = code_point_end(text, 300);
  if (end >= text.size()) return std::string(text);
  return std::string(text.substr(0, end)) + "…";
}

// For stops that carry no write outcome; a refusal by write protection goes through blocked()
// instead.
Stop failed(std::string message) { return Stop{std::move(message), "failed", std::nullopt}; }

// The status is "failed", and the attached outcome is what tells a refusal from other failures.
// The note must stay at the very end of the message, since phases recognises a message that
// already has it by its ending.
Stop blocked(std::string_view refusal, std::string_view note) {
  std::string message = write_policy::reason(refusal);
  if (!note.empty()) {
    message += ' ';
    message += note;
  }
  return Stop{std::move(message), "failed", WriteOutcome::blocked(refusal)};
}

// Reads cursor.firstBatch and sends no getMore, so it suits replies that fit one batch, such as a
// listing filtered to one name. A reply of another shape gives an empty vector, and array items
// that are not documents are passed over.
std::vector<driver::Document> first_batch(const bson_t& reply) {
  std::vector<driver::Document> out;
  bson_iter_t iter;
  bson_iter_t batch;
  if (!bson_iter_init_find(&iter, &reply, "cursor") || !BSON_ITER_HOLDS_DOCUMENT(&iter)) return out;
  if (!bson_iter_recurse(&iter, &batch) || !bson_iter_find(&batch, "firstBatch") ||
      !BSON_ITER_HOLDS_ARRAY(&batch)) {
    return out;
  }
  bson_iter_t item;
  if (!bson_iter_recurse(&batch, &item)) return out;
  while (bson_iter_next(&item)) {
    if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
    std::uint32_t length = 0;
    const std::uint8_t* data = nullptr;
    bson_iter_document(&item, &length, &data);
    bson_t doc;
    // bson_init_static borrows the bytes inside `reply` and allocates nothing, so `doc` needs no
    // bson_destroy. It returns false when the length does not match the data, and that entry is
    // left out.
    if (bson_init_static(&doc, data, length)) out.emplace_back(doc);
  }
  return out;
}

// An entry without a type counts as an ordinary collection. phases accepts just that word and
// turns views, time series and unknown kinds away.
std::string kind(const bson_t& entry) {
  std::string out;
  if (!find_text(entry, "type", out)) return "collection";
  return out;
}

namespace {

// The value of info.uuid, when there is one.
// {v: info.uuid}, when the entry has one.
bool info_uuid(const bson_t& entry, bson_t* out) {
  bson_iter_t iter;
  bson_iter_t info;
  if (!bson_iter_init_find(&iter, &entry, "info") || !BSON_ITER_HOLDS_DOCUMENT(&iter)) {
    return false;
  }
  if (!bson_iter_recurse(&iter, &info) || !bson_iter_find(&info, "uuid")) return false;
  // Stored under the fixed key "v" with its BSON type, so two results can be compared or printed
  // as whole documents, whichever entry they came from.
  return bson_append_iter(out, "v", 1, &info);
}

// The lengths are compared first, so memcmp never reads past the shorter document.
bool same_value(const bson_t& a, const bson_t& b) {
  // Equal type and value: compare the single-member documents byte for byte.
  return a.len == b.len && memcmp(bson_get_data(&a), bson_get_data(&b), a.len) == 0;
}

}  // namespace

// An entry without info.uuid makes the answer false: two collections count as the same only when
// both UUIDs are present and equal. Both buffers are initialised up front so they can be destroyed
// whichever test fails.
bool same_collection(const bson_t& a, const bson_t& b) {
  bson_t one = BSON_INITIALIZER;
  bson_t two = BSON_INITIALIZER;
  const bool same = info_uuid(a, &one) && info_uuid(b, &two) && same_value(one, two);
  bson_destroy(&one);
  bson_destroy(&two);
  return same;
}

// The hex text covers the whole {v: uuid} document, with its length, type and key bytes, not the
// bare UUID. For a 16-byte binary UUID that is 29 bytes, so 58 characters. Compare it with other
// results of this function, not with a UUID printed elsewhere. No UUID gives nullopt.
std::optional<std::string> identity(const bson_t& entry) {
  bson_t found = BSON_INITIALIZER;
  std::optional<std::string> text;
  if (info_uuid(entry, &found)) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const std::uint8_t* data = bson_get_data(&found);
    text.emplace();
    text->reserve(found.len * 2);
    for (std::uint32_t at = 0; at < found.len; ++at) {
      // High half first, then the low half: the byte 0x1f becomes "1" and "f".
      text->push_back(kDigits[data[at] >> 4]);
      text->push_back(kDigits[data[at] & 0x0f]);
    }
  }
  bson_destroy(&found);
  return text;
}

asio::awaitable<Result<std::optional<std::string>>> identity_of(
    const ConnectionLifecycle& lifecycle, std::string id, std::string database,
    std::string collection) {
  // The collection's name as well as the database's: a NUL would cut the
  // name the listing filters by, and answer another collection's identity.
  if (Status valid = documents::validate_request(database, collection, 1); !valid) {
    co_return fail(valid.error());
  }
  // The listing returns a vector, so "no such collection" and "no UUID" both come back as an empty
  // one and end as nullopt, while a driver error stays an error. The names are moved into the
  // closure because it may run after this frame has given up its own copies.
  ConnectionLifecycle::Listing listing =
      [database = std::move(database), collection = std::move(collection)](
          const lifecycle::Client& client) -> Result<std::vector<std::string>, driver::Error> {
    auto popped = client->pop();
    if (!popped) return popped.error();
    mongoc_database_t* db = mongoc_client_get_database((*popped)->get(), database.c_str());
    bson_t opts = BSON_INITIALIZER;
    bson_t filter;
    BSON_APPEND_DOCUMENT_BEGIN(&opts, "filter", &filter);
    BSON_APPEND_UTF8(&filter, "name", collection.c_str());
    bson_append_document_end(&opts, &filter);
    mongoc_cursor_t* cursor = mongoc_database_find_collections_with_opts(db, &opts);
    // The cursor keeps its own copy of the options, so they can be freed before the first read.
    bson_destroy(&opts);
    std::vector<std::string> found;
    const bson_t* entry = nullptr;
    if (mongoc_cursor_next(cursor, &entry)) {
      if (auto text = identity(*entry)) found.push_back(std::move(*text));
    }
    bson_error_t error;
    // mongoc_cursor_next returns false both at the end of the results and on a failure. Without
    // this question a failed listing would look like a collection that does not exist.
    const bool failed = mongoc_cursor_error(cursor, &error);
    // The cursor and the database handle go before the function returns, while the popped client
    // they belong to is still held.
    mongoc_cursor_destroy(cursor);
    mongoc_database_destroy(db);
    if (failed) return driver::Error::from(error);
    return found;
  };
  auto listed = co_await lifecycle.metadata(std::move(id), std::move(listing));
  if (!listed) co_return fail(listed.error());
  if (listed->empty()) co_return std::optional<std::string>();
  co_return std::optional<std::string>(std::move(listed->front()));
}

// Prepares listIndexes entries for use in createIndexes on another collection. The _id_ index is
// dropped because the server builds it with the collection, and a clustered entry because it comes
// from the collection's options. "ns" is removed because it names the source.
std::vector<driver::Document> copyable_indexes(const std::vector<driver::Document>& specs) {
  std::vector<driver::Document> out;
  for (const auto& spec : specs) {
    std::string name;
    if (find_text(spec.get(), "name", name) && name == "_id_") continue;
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, &spec.get(), "clustered") && BSON_ITER_HOLDS_BOOL(&iter) &&
        bson_iter_bool(&iter)) {
      continue;
    }
    driver::Document kept;
    bson_copy_to_excluding_noinit(&spec.get(), kept.mut(), "ns", nullptr);
    out.push_back(std::move(kept));
  }
  return out;
}

// Code 11000 is raised by any unique index, so the message has to tell which one. "index: _id_ dup
// key" matches, "index: email_1 dup key" does not, and the trailing space keeps out an index whose
// name merely begins with _id_, such as _id_1.
bool duplicate_id(std::int64_t code, std::string_view message) {
  return code == 11000 && message.find("index: _id_ ") != std::string_view::npos;
}

// Rebuilds the document field by field with a fresh ObjectId in the place of the first _id: {a: 1,
// _id: 5, b: 2} becomes {a: 1, _id: ObjectId, b: 2}. The input is left as it is.
Result<driver::Document, Stop> with_new_id(const bson_t& document) {
  bson_iter_t iter;
  // Validated first because an iterator simply stops at corrupt data, and the copy would then lose
  // the remaining fields without any error.
  if (!bson_validate(&document, BSON_VALIDATE_NONE, nullptr) || !bson_iter_init(&iter, &document)) {
    return failed("A document could not be read to give it a new _id.");
  }
  bson_oid_t oid;
  bson_oid_init(&oid, nullptr);
  driver::Document out;
  bool placed = false;
  bool encoded = true;
  while (bson_iter_next(&iter)) {
    if (std::string_view(bson_iter_key(&iter)) == "_id") {
      // A decoded document holds one _id: later repeats are gone with it.
      if (placed) continue;
      // Once one append fails, `encoded` stays false and the later appends are skipped, so a
      // document that grew too large is reported once, after the loop.
      encoded = encoded && bson_append_oid(out.mut(), "_id", 3, &oid);
      placed = true;
    } else {
      encoded = encoded && bson_append_iter(out.mut(), nullptr, 0, &iter);
    }
  }
  // A document without any _id gets the new one as its last field.
  if (!placed) encoded = encoded && bson_append_oid(out.mut(), "_id", 3, &oid);
  if (!encoded) return failed("A document could not be encoded with a new _id.");
  return out;
}

}  // namespace collection_copy

// ------------------------------------------------------------------ registry

using collection_copy::CopyCounts;
using collection_copy::CopyRequest;
using collection_copy::CopyStatus;
using collection_copy::Failure;
using collection_copy::Limits;
using collection_copy::Mode;
using collection_copy::OnDuplicate;
using collection_copy::Stop;

using job_model::StopSignal;

// Held by shared_ptr in CopyJobs and in each running job, so a job can still write its record
// after the CopyJobs object is gone. The mutex guards `limits`; the registry is reached through
// its own methods and never under this mutex.
struct CopyJobs::State {
  job_model::Registry<CopyStatus> jobs{std::string(collection_copy::kUnavailable)};
  // The limits below.
  std::mutex mutex;
  Limits limits;
};

CopyJobs::CopyJobs(std::shared_ptr<JobClaims> claims)
    : claims_(std::move(claims)), state_(std::make_shared<State>()) {}

// Affects jobs started afterwards: start() copies the limits once, and a running job keeps its
// copy.
void CopyJobs::set_limits(Limits limits) const {
  std::lock_guard lock(state_->mutex);
  state_->limits = limits;
}

void CopyJobs::poison_for_test() const { state_->jobs.damage(); }

Result<std::vector<CopyStatus>> CopyJobs::status() const { return state_->jobs.list(); }

// Two failures are told apart: the registry itself returning an error, and no job to cancel under
// this id. A running job notices the request at its next Guard::check, so a call already sent to
// the server is not interrupted.
Status CopyJobs::cancel(const std::string& job_id) const {
  auto found = state_->jobs.cancel(job_id);
  if (!found) return found.take_error();
  if (!*found) return fail(std::string(collection_copy::kNotFound));
  return {};
}

Status CopyJobs::forget(const std::string& job_id) const { return state_->jobs.forget(job_id); }

namespace {

using StatePtr = std::shared_ptr<CopyJobs::State>;

// One change to a job's record; nothing when the job is gone or the registry
// is damaged.
void update(const StatePtr& state, const std::string& job_id,
            const std::function<void(CopyStatus&)>& change) {
  state->jobs.change(job_id, change);
}

// ------------------------------------------------------------------ driver side

// A client popped from one connection's pool for the job's calls on one side,
// and the source cursor. Whatever a call touches is owned here, so a call
// abandoned at its time limit finishes on its thread with everything alive;
// destroyed on a driver thread, the cursor before the client it came from.
struct Link {
  explicit Link(lifecycle::Client pool) : pool(std::move(pool)) {}
  // The cursor needs its client and the client needs its pool. The first two are reset here in
  // that order, and `pool`, a member, is released after this body.
  ~Link() {
    cursor.reset();
    popped.reset();
  }
  lifecycle::Client pool;
  driver::PooledClientPtr popped;
  driver::CursorPtr cursor;

  // Pops a client on first use and keeps it, so a cursor opened by one call can be read by the
  // next. A mongoc client must not be used by two threads at once, so calls on one Link have to
  // follow one another; work that may overlap needs a Link of its own. Popping may block, so call
  // this on a pool thread.
  Result<mongoc_client_t*, Failure> client() {
    if (!popped) {
      auto taken = pool->pop();
      if (!taken) return Failure::from(taken.error());
      popped = std::move(*taken);
    }
    return popped->get();
  }
};
using LinkPtr = std::shared_ptr<Link>;

// The last reference may be dropped by a coroutine, where the blocking clean-up does not belong;
// the custom deleter moves the destruction to a driver thread.
LinkPtr new_link(lifecycle::Client pool) {
  return LinkPtr(new Link(std::move(pool)), runtime::OnDriverThread<Link>{});
}

// Owns the handle for the length of one call. Copying is disabled because two owners would destroy
// the same handle twice.
struct Collection {
  mongoc_collection_t* handle;
  Collection(mongoc_client_t* client, const std::string& db, const std::string& name)
      : handle(mongoc_client_get_collection(client, db.c_str(), name.c_str())) {}
  ~Collection() { mongoc_collection_destroy(handle); }
  Collection(const Collection&) = delete;
  Collection& operator=(const Collection&) = delete;
};

// Options of every insert and replace of a copy.
void append_write_options(bson_t* opts) {
  // wtimeout bounds the wait for the majority, not the write itself: when it runs out, the
  // documents may already be in the target. insert_many therefore flags a write concern error
  // separately from rejected documents.
  bson_t concern;
  BSON_APPEND_DOCUMENT_BEGIN(opts, "writeConcern", &concern);
  BSON_APPEND_UTF8(&concern, "w", "majority");
  BSON_APPEND_INT64(&concern, "wtimeout", collection_copy::kWriteTimeoutMs);
  bson_append_document_end(opts, &concern);
  // The documents are copied as they are: the server checks them, the driver
  // does not rewrite or refuse keys the server accepts.
  BSON_APPEND_BOOL(opts, "validate", false);
}

Result<driver::Document, Failure> run_command(Link& link, const std::string& database,
                                              const driver::Document& command) {
  auto client = link.client();
  if (!client) return client.take_error();
  driver::Document reply;
  // mongoc_client_command_simple initialises the reply itself, on failure too, and overwrites what
  // was there. The empty document is destroyed first so that nothing it holds is lost, and the
  // reply can be read on both paths below.
  bson_destroy(reply.mut());
  bson_error_t error;
  if (!mongoc_client_command_simple(*client, database.c_str(), &command.get(), nullptr, reply.mut(),
                                    &error)) {
    return Failure::from(driver::Error::from(error, &reply.get()));
  }
  return reply;
}

// std::function needs a copyable callable, which is why operations capture links and batches by
// shared_ptr. run_loop relies on the copying too: it passes the same `fill` on every turn.
template <typename T>
using Op = std::function<Result<T, Failure>()>;

// A database step of a copy: at most `limit`, no retry.
template <typename T>
asio::awaitable<Result<T, Stop>> step(std::string phase, Op<T> op, Duration limit,
                                      runtime::ElasticPool& pool = runtime::driver_pool()) {
  // Three endings become a Stop: the deadline gives "timed out", a Failure is put into words by
  // describe(), and an exception counts as a Failure without details. The deadline only stops the
  // waiting; the call may still be running on its thread, so `op` must own everything it touches.
  auto job = [op = std::move(op)]() { return op(); };
  std::optional<Result<T, Failure>> outcome;
  try {
    auto running = runtime::on_pool(pool, std::move(job));
    auto raced = co_await runtime::race_deadline(std::move(running), limit);
    if (!raced) co_return collection_copy::failed(phase + " timed out.");
    outcome.emplace(std::move(*raced));
  } catch (const std::exception&) {
    outcome.emplace(Failure{});
  }
  if (!*outcome) {
    co_return collection_copy::failed(
        phase + " failed: " + collection_copy::describe(outcome->error()) + ".");
  }
  co_return std::move(outcome->value());
}

asio::awaitable<Result<driver::Document, Stop>> command_step(std::string phase, LinkPtr link,
                                                             std::string database,
                                                             driver::Document command,
                                                             Duration limit) {
  // Capturing the link by value keeps the client alive for a command abandoned at its limit.
  Op<driver::Document> op = [link, database = std::move(database), command = std::move(command)]() {
    return run_command(*link, database, command);
  };
  co_return co_await step<driver::Document>(std::move(phase), std::move(op), limit);
}

// ------------------------------------------------------------------ the job

const char* note_of(Mode mode) {
  // Tells the user what a stopped copy leaves behind. The Replace text is also compared against
  // the end of a message in phases, so the note should be attached unchanged.
  switch (mode) {
    case Mode::New:
      return "The target contains a partial copy.";
    case Mode::Replace:
      return "The existing collection may be unchanged; inspect the target and any velnor_copy_ "
             "temporary collection before retrying.";
    case Mode::Append:
      return "Documents appended before stopping remain in the target.";
  }
  return "";
}

// What must still hold before the job writes again. The tokens are those handed out with the two
// clients at the start, so a connection that has since been replaced under the same id no longer
// counts as current.
struct Guard {
  WritePermit permit;
  std::shared_ptr<const ConnectionLifecycle> lifecycle;
  std::string source_id;
  std::string target_id;
  std::shared_ptr<StopSignal> stop;
  lifecycle::Token source_token;
  lifecycle::Token target_token;
  std::string note;

  // nullopt means go on. A requested stop is looked at first, so a user who cancels and then
  // disconnects is told that the copy stopped. Both of these end as "cancelled", while a withdrawn
  // permit ends as "failed" with a blocked outcome.
  asio::awaitable<std::optional<Stop>> check() const {
    if (stop->requested()) co_return Stop{"Copy stopped. " + note, "cancelled", std::nullopt};
    const bool source = co_await lifecycle->backup_target_current(source_id, source_token);
    const bool target = co_await lifecycle->backup_target_current(target_id, target_token);
    if (!source || !target) {
      co_return Stop{"A connection changed or disconnected, so the copy stopped. " + note,
                     "cancelled", std::nullopt};
    }
    if (auto allowed = permit.check(); !allowed) {
      co_return collection_copy::blocked(allowed.error(), note);
    }
    co_return std::nullopt;
  }
};

// What the job phases hand the document loop.
struct Run {
  StatePtr state;
  std::string job_id;
  // `request`, `guard` and `target_changed` point into the callers' frames. They stay valid
  // because phases awaits run_loop to its end before it returns.
  const CopyRequest* request;
  Limits limits;
  LinkPtr source;
  // A client of its own, because an estimate abandoned at its limit may still be using it while
  // the source link is already reading.
  LinkPtr counter;
  LinkPtr target;
  std::string write_name;  // the collection to write
  const Guard* guard;
  bool* target_changed;
  std::vector<driver::Document> indexes;
  std::string target_namespace;
  // The loop's calls, one after another on one thread of their own. Spread
  // over the shared driver threads, each batch's documents, the driver's
  // insert buffer and its cursor reply were carved from whichever malloc
  // arena that thread had, and every arena kept its largest batch: the
  // process grew with the number of batches. The estimated count stays off
  // this thread: a count held up must not hold up the reads behind it.
  std::shared_ptr<runtime::ElasticPool> lane = std::make_shared<runtime::ElasticPool>(1, true);
};

// `exhausted` can be set together with documents, so the last batch must be written before the
// flag ends the loop. `bytes` is the sum of the documents' BSON lengths.
struct Batch {
  std::vector<driver::Document> documents;
  std::size_t bytes = 0;
  bool exhausted = false;
};

// `index` is the document's position in the list passed to the insert; write_batch uses it to find
// the document again.
struct WriteError {
  std::uint32_t index = 0;
  std::int64_t code = 0;
  std::string message;
};

// Of the failures, write_batch can continue from one: write_errors present, no write concern
// error, and all of the entries duplicates of _id.
struct InsertOutcome {
  bool ok = false;
  bool write_concern_error = false;
  std::optional<std::vector<WriteError>> write_errors;  // set when the reply lists them
  Failure failure;
};

InsertOutcome insert_many(Link& link, const std::string& database, const std::string& name,
                          const std::vector<driver::Document>& documents) {
  InsertOutcome out;
  auto client = link.client();
  if (!client) {
    out.failure = client.error();
    return out;
  }
  Collection collection(*client, database, name);
  bson_t opts = BSON_INITIALIZER;
  // Unordered, so the server tries the remaining documents after a duplicate and lists all the
  // rejected ones. An ordered insert would stop at the first and leave the rest of the batch
  // unwritten.
  BSON_APPEND_BOOL(&opts, "ordered", false);
  append_write_options(&opts);
  bson_t reply;
  bson_error_t error;
  // Pointers to the batch's documents, as the driver takes them.
  std::vector<const void*> list;
  list.reserve(documents.size());
  for (const auto& doc : documents) list.push_back(&doc.get());
  out.ok = mongoc_collection_insert_many(collection.handle,
                                         reinterpret_cast<const bson_t**>(list.data()), list.size(),
                                         &opts, &reply, &error);
  bson_destroy(&opts);
  if (!out.ok) {
    driver::Error driver_error = driver::Error::from(error, &reply);
    out.failure = Failure::from(driver_error);
    // Makes describe() answer with its general sentence here. The server's words about single
    // documents travel in write_errors instead.
    out.failure.kind = Failure::Kind::Other;
    bson_iter_t iter;
    // A write concern problem can show in the reply next to write errors, or as the kind of the
    // driver's error; either sets the flag.
    if (bson_iter_init_find(&iter, &reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&iter)) {
      bson_iter_t item;
      if (bson_iter_recurse(&iter, &item) && bson_iter_next(&item)) out.write_concern_error = true;
    }
    if (driver_error.kind == driver::Error::Kind::WriteConcern) out.write_concern_error = true;
    if (bson_iter_init_find(&iter, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&iter)) {
      std::vector<WriteError> errors;
      bson_iter_t item;
      bson_iter_recurse(&iter, &item);
      while (bson_iter_next(&item)) {
        if (!BSON_ITER_HOLDS_DOCUMENT(&item)) continue;
        bson_iter_t field;
        bson_iter_recurse(&item, &field);
        // Fields missing from an entry stay 0 or empty. A code of 0 is not 11000, so such an entry
        // is never taken for a duplicate and ends the copy.
        WriteError one;
        while (bson_iter_next(&field)) {
          const std::string_view key = bson_iter_key(&field);
          if (key == "index" && BSON_ITER_HOLDS_NUMBER(&field)) {
            one.index = static_cast<std::uint32_t>(bson_iter_as_int64(&field));
          } else if (key == "code" && BSON_ITER_HOLDS_NUMBER(&field)) {
            one.code = bson_iter_as_int64(&field);
          } else if (key == "errmsg" && BSON_ITER_HOLDS_UTF8(&field)) {
            one.message = bson_iter_utf8(&field, nullptr);
          }
        }
        errors.push_back(std::move(one));
      }
      // An empty list is left unset, so write_batch treats the failure as a general one and not as
      // a batch with zero duplicates.
      if (!errors.empty()) out.write_errors = std::move(errors);
    }
  }
  bson_destroy(&reply);
  return out;
}

// A duplicate's replacement: whether it matched an existing document.
Result<bool, Failure> overwrite(Link& link, const std::string& database, const std::string& name,
                                const driver::Document& filter, const driver::Document& document) {
  auto client = link.client();
  if (!client) return client.take_error();
  Collection collection(*client, database, name);
  bson_t opts = BSON_INITIALIZER;
  // With upsert, a document that vanished from the target after the insert reported it as a
  // duplicate is inserted instead of lost. matchedCount is then 0, the result is false, and
  // write_batch counts it as inserted.
  BSON_APPEND_BOOL(&opts, "upsert", true);
  append_write_options(&opts);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_replace_one(collection.handle, &filter.get(), &document.get(),
                                                &opts, &reply, &error);
  bson_destroy(&opts);
  Result<bool, Failure> out = false;
  if (!ok) {
    driver::Error driver_error = driver::Error::from(error, &reply);
    Failure failure = Failure::from(driver_error);
    bson_iter_t iter;
    bson_iter_t item;
    bson_iter_t field;
    // A rejection of this one document carries its own errmsg, which describe() may show. Without
    // one, a server error keeps the form Failure::from gave it, and anything else becomes Other.
    if (bson_iter_init_find(&iter, &reply, "writeErrors") && BSON_ITER_HOLDS_ARRAY(&iter) &&
        bson_iter_recurse(&iter, &item) && bson_iter_next(&item) &&
        BSON_ITER_HOLDS_DOCUMENT(&item) && bson_iter_recurse(&item, &field) &&
        bson_iter_find(&field, "errmsg") && BSON_ITER_HOLDS_UTF8(&field)) {
      failure.kind = Failure::Kind::SingleWrite;
      failure.message = bson_iter_utf8(&field, nullptr);
    } else if (driver_error.kind != driver::Error::Kind::Server) {
      failure.kind = Failure::Kind::Other;
    }
    out = std::move(failure);
  } else {
    bson_iter_t iter;
    out = bson_iter_init_find(&iter, &reply, "matchedCount") && BSON_ITER_HOLDS_NUMBER(&iter) &&
          bson_iter_as_int64(&iter) > 0;
  }
  bson_destroy(&reply);
  return out;
}

// {_id: value} from the first element named exactly "_id".
std::optional<driver::Document> id_filter(const bson_t& document) {
  // The _id is copied with its BSON type, so the filter compares the very value the insert
  // collided on. Without an _id there is no filter, and write_batch ends the copy.
  bson_iter_t iter;
  if (!bson_iter_init(&iter, &document)) return std::nullopt;
  while (bson_iter_next(&iter)) {
    if (std::string_view(bson_iter_key(&iter)) != "_id") continue;
    driver::Document filter;
    if (!bson_append_iter(filter.mut(), "_id", 3, &iter)) return std::nullopt;
    return filter;
  }
  return std::nullopt;
}

// `documents` is shared with the insert: an abandoned insert still reads
// them after this frame has moved on.
asio::awaitable<std::optional<Stop>> write_batch(
    Run& run, std::shared_ptr<const std::vector<driver::Document>> documents, CopyCounts& counts) {
  const CopyRequest& request = *run.request;
  const std::vector<driver::Document>& batch = *documents;
  // `counts` is run_loop's working copy. If the batch fails, these increments are discarded and
  // the job's record keeps the totals of the last complete batch.
  counts.read += batch.size();
  // Asked again although run_loop has just called Guard::check: this is the last point before the
  // documents are sent.
  if (auto allowed = run.guard->permit.check(); !allowed) {
    co_return collection_copy::blocked(allowed.error());
  }
  auto job = [link = run.target, database = request.target_database, name = run.write_name,
              documents]() { return insert_many(*link, database, name, *documents); };
  std::optional<InsertOutcome> outcome;
  try {
    auto running = runtime::on_pool(*run.lane, std::move(job));
    auto raced = co_await runtime::race_deadline(std::move(running), run.limits.step);
    if (!raced) {
      co_return collection_copy::failed(
          "Writing documents timed out. Documents written before the failure remain in the "
          "target.");
    }
    outcome.emplace(std::move(*raced));
  } catch (const std::exception&) {
    // An empty outcome has ok false and no write_errors, so an exception takes the general failure
    // path below.
    outcome.emplace();
  }
  std::vector<WriteError> duplicates;
  if (!outcome->ok) {
    // A write concern error ends the copy even when the rejected documents are all duplicates: the
    // rest of the batch was not confirmed by a majority, so it cannot be counted as copied.
    if (outcome->write_concern_error || !outcome->write_errors) {
      co_return collection_copy::failed(
          "Writing documents failed: " + collection_copy::describe(outcome->failure) + ". " +
          kRemain);
    }
    for (auto& error : *outcome->write_errors) {
      // One error other than a duplicate _id fails the whole job, for instance a clash on another
      // unique index. The bound check protects the batch[error.index] lookups further down.
      if (!collection_copy::duplicate_id(error.code, error.message) ||
          error.index >= batch.size()) {
        co_return collection_copy::failed("A document could not be written: " +
                                          collection_copy::short_(error.message) + ". " + kRemain);
      }
    }
    duplicates = std::move(*outcome->write_errors);
  }
  // Because the insert is unordered, whatever is not listed as rejected was written: 1000
  // documents with 3 duplicates add 997.
  counts.inserted += batch.size() - duplicates.size();
  if (duplicates.empty()) co_return std::nullopt;

  if (request.mode != Mode::Append || request.on_duplicate == OnDuplicate::Skip) {
    counts.skipped += duplicates.size();
    co_return std::nullopt;
  }
  if (request.on_duplicate == OnDuplicate::NewId) {
    // Time has passed since the insert, so the permit is checked again before the second write.
    if (auto allowed = run.guard->permit.check(); !allowed) {
      co_return collection_copy::blocked(allowed.error());
    }
    // Shared with the insert for the same reason as `documents`: a call abandoned at its limit may
    // still be reading it.
    auto renewed = std::make_shared<std::vector<driver::Document>>();
    for (const auto& error : duplicates) {
      auto fresh = collection_copy::with_new_id(batch[error.index].get());
      if (!fresh) co_return fresh.take_error();
      renewed->push_back(std::move(*fresh));
    }
    Op<bool> op = [link = run.target, database = request.target_database, name = run.write_name,
                   renewed]() -> Result<bool, Failure> {
      auto inserted = insert_many(*link, database, name, *renewed);
      // There is no second round: an error here, even another duplicate, ends the copy.
      if (!inserted.ok) return inserted.failure;
      return true;
    };
    auto reinserted = co_await step<bool>("Inserting documents with new _id values", std::move(op),
                                          run.limits.step, *run.lane);
    if (!reinserted) {
      co_return collection_copy::failed(reinserted.error().message + " " + kRemain);
    }
    counts.rekeyed += renewed->size();
    co_return std::nullopt;
  }
  // Overwrite, one document at a time in the order the server listed them.
  for (const auto& error : duplicates) {
    // Checked before each replacement, so protection switched on halfway through a long list takes
    // effect at the next document. A cancel request is looked at by run_loop between batches, not
    // here.
    if (auto allowed = run.guard->permit.check(); !allowed) {
      co_return collection_copy::blocked(allowed.error());
    }
    // A reference into the batch, which this frame keeps alive; the operation below captures its
    // own copy of the document.
    const driver::Document& document = batch[error.index];
    auto filter = id_filter(document.get());
    if (!filter) co_return collection_copy::failed("A document's _id could not be read.");
    Op<bool> op = [link = run.target, database = request.target_database, name = run.write_name,
                   filter = std::move(*filter),
                   document]() { return overwrite(*link, database, name, filter, document); };
    auto replaced =
        co_await step<bool>("Overwriting a document", std::move(op), run.limits.step, *run.lane);
    if (!replaced) co_return collection_copy::failed(replaced.error().message + " " + kRemain);
    // true means an existing document was replaced, false that the upsert inserted it.
    if (*replaced) {
      ++counts.overwritten;
    } else {
      ++counts.inserted;
    }
  }
  co_return std::nullopt;
}

// Runs strictly in sequence: estimate, open the cursor, batches, indexes, rename. The next batch
// is not read before the previous one is written, which limits how many documents are held in
// memory. Returns the totals, or the Stop of the first step that failed.
asio::awaitable<Result<CopyCounts, Stop>> run_loop(Run& run) {
  const CopyRequest& request = *run.request;
  CopyCounts counts;

  // The estimate is only shown: a slow or failing count leaves it out.
  Op<std::uint64_t> count_op =
      [link = run.counter, database = request.source_database, name = request.source_collection,
       limit_ms = std::chrono::duration_cast<std::chrono::milliseconds>(run.limits.count).count()]()
      -> Result<std::uint64_t, Failure> {
    auto client = link->client();
    if (!client) return client.take_error();
    Collection collection(*client, database, name);
    bson_t opts = BSON_INITIALIZER;
    // MongoDB reads a maxTimeMS of 0 as no limit. A limit under one millisecond is cut to 0 by the
    // cast, so it is raised to 1.
    BSON_APPEND_INT64(&opts, "maxTimeMS", std::max<std::int64_t>(1, limit_ms));
    bson_error_t error;
    const std::int64_t n = mongoc_collection_estimated_document_count(collection.handle, &opts,
                                                                      nullptr, nullptr, &error);
    bson_destroy(&opts);
    if (n < 0) return Failure::from(driver::Error::from(error));
    return static_cast<std::uint64_t>(n);
  };
  auto counted =
      co_await step<std::uint64_t>("Counting documents", std::move(count_op), run.limits.count);
  std::optional<std::uint64_t> estimate;
  if (counted) estimate = *counted;
  // The job counts as running from here whether or not the estimate succeeded; without one,
  // estimated_total stays empty.
  update(run.state, run.job_id, [&](CopyStatus& s) {
    s.status = "running";
    s.message = "Copying documents…";
    s.estimated_total = estimate;
  });

  constexpr const char* kReading = "Reading the source collection";
  Op<bool> open = [link = run.source, database = request.source_database,
                   name = request.source_collection]() -> Result<bool, Failure> {
    auto client = link->client();
    if (!client) return client.take_error();
    Collection collection(*client, database, name);
    bson_t filter = BSON_INITIALIZER;
    bson_t opts = BSON_INITIALIZER;
    BSON_APPEND_INT32(&opts, "batchSize",
                      static_cast<std::int32_t>(collection_copy::kBatchDocuments));
    // Creating the cursor sends nothing yet; the query goes out with the first mongoc_cursor_next,
    // so a failing find shows up in `fill`. The cursor is stored in the Link because it must
    // outlive this call, together with its client.
    link->cursor = driver::own_cursor(
        mongoc_collection_find_with_opts(collection.handle, &filter, &opts, nullptr));
    bson_destroy(&filter);
    bson_destroy(&opts);
    return true;
  };
  auto opened = co_await step<bool>(kReading, std::move(open), run.limits.step, *run.lane);
  if (!opened) co_return opened.take_error();

  // One batch is filled by one call on the driver's thread: with the cursor's
  // batch size equal to the batch limit, that is one server round trip, and
  // the documents never wait for a thread hop each.
  Op<Batch> fill = [link = run.source]() -> Result<Batch, Failure> {
    Batch batch;
    batch.documents.reserve(collection_copy::kBatchDocuments);
    const bson_t* doc = nullptr;
    // The size is tested before the next document is read, so a batch can exceed kBatchBytes by
    // part of its last document. That document is kept, not put back.
    while (batch.documents.size() < collection_copy::kBatchDocuments &&
           batch.bytes < collection_copy::kBatchBytes) {
      // false means either the end or an error. Setting `exhausted` without asking which would
      // turn a broken read into a copy that looks complete.
      if (!mongoc_cursor_next(link->cursor.get(), &doc)) {
        bson_error_t error;
        const bson_t* reply = nullptr;
        if (mongoc_cursor_error_document(link->cursor.get(), &error, &reply)) {
          return Failure::from(driver::Error::from(error, reply));
        }
        batch.exhausted = true;
        break;
      }
      // The document belongs to the cursor and is valid only until the next read, so the batch
      // takes its own Document.
      batch.documents.emplace_back(*doc);
      batch.bytes += doc->len;
    }
    return batch;
  };
  for (;;) {
    auto filled = co_await step<Batch>(kReading, fill, run.limits.step, *run.lane);
    if (!filled) co_return filled.take_error();
    // When a full batch ended exactly at the last document, the next fill brings none and only
    // sets `exhausted`; there is nothing to check or write then.
    if (!filled->documents.empty()) {
      if (auto stop = co_await run.guard->check()) co_return std::move(*stop);
      *run.target_changed = true;
      // Counted on a copy that replaces the totals once the batch has succeeded.
      CopyCounts next = counts;
      auto documents =
          std::make_shared<const std::vector<driver::Document>>(std::move(filled->documents));
      if (auto stop = co_await write_batch(run, std::move(documents), next)) {
        co_return std::move(*stop);
      }
      counts = next;
      update(run.state, run.job_id, [&](CopyStatus& s) { s.counts = counts; });
    }
    // Only the documents were moved out of `filled`, so the flag is still readable.
    if (filled->exhausted) break;
  }

  // Built after the documents are in, so the inserts do not have to maintain them. The list is
  // empty for an append, because phases does not read the source's indexes in that mode.
  if (!run.indexes.empty()) {
    if (auto stop = co_await run.guard->check()) co_return std::move(*stop);
    update(run.state, run.job_id, [](CopyStatus& s) { s.message = "Creating indexes…"; });
    driver::Document command;
    BSON_APPEND_UTF8(command.mut(), "createIndexes", run.write_name.c_str());
    bson_t list;
    BSON_APPEND_ARRAY_BEGIN(command.mut(), "indexes", &list);
    for (std::size_t i = 0; i < run.indexes.size(); ++i) {
      // BSON arrays are documents keyed "0", "1", "2" and so on.
      const std::string key = std::to_string(i);
      BSON_APPEND_DOCUMENT(&list, key.c_str(), &run.indexes[i].get());
    }
    bson_append_array_end(command.mut(), &list);
    auto created = co_await command_step("Creating indexes", run.target, request.target_database,
                                         std::move(command), run.limits.step);
    if (!created) {
      co_return collection_copy::failed(created.error().message + " All " +
                                        std::to_string(counts.inserted) +
                                        " documents were copied, but the indexes were not.");
    }
  }

  // The copy was written to a temporary collection, and the old target stays in place until this
  // rename with dropTarget puts the new one over it. A failure before this point therefore leaves
  // the old documents alone.
  if (request.mode == Mode::Replace) {
    if (auto stop = co_await run.guard->check()) co_return std::move(*stop);
    update(run.state, run.job_id,
           [](CopyStatus& s) { s.message = "Replacing the target collection…"; });
    driver::Document command;
    const std::string from = request.target_database + "." + run.write_name;
    BSON_APPEND_UTF8(command.mut(), "renameCollection", from.c_str());
    BSON_APPEND_UTF8(command.mut(), "to", run.target_namespace.c_str());
    BSON_APPEND_BOOL(command.mut(), "dropTarget", true);
    // The server accepts renameCollection on the admin database only, hence the full namespaces in
    // both fields.
    auto renamed = co_await command_step("Replacing the target collection", run.target, "admin",
                                         std::move(command), run.limits.step);
    if (!renamed) co_return renamed.take_error();
  }
  co_return counts;
}

// The entry of one collection, none when it does not exist.
asio::awaitable<Result<std::optional<driver::Document>, Stop>> collection_info(LinkPtr link,
                                                                               std::string database,
                                                                               std::string name,
                                                                               Duration limit) {
  // Filtering by exact name gives one entry at most. An empty batch means the collection does not
  // exist, which is an answer and not an error.
  driver::Document command;
  BSON_APPEND_INT32(command.mut(), "listCollections", 1);
  bson_t filter;
  BSON_APPEND_DOCUMENT_BEGIN(command.mut(), "filter", &filter);
  BSON_APPEND_UTF8(&filter, "name", name.c_str());
  bson_append_document_end(command.mut(), &filter);
  auto reply = co_await command_step("Listing collections", std::move(link), std::move(database),
                                     std::move(command), limit);
  if (!reply) co_return reply.take_error();
  auto batch = collection_copy::first_batch(reply->get());
  if (batch.empty()) co_return std::optional<driver::Document>();
  co_return std::optional<driver::Document>(std::move(batch.front()));
}

// Held by value in copy_job's frame, so the job depends on nothing in start(), which has returned
// by the time most of it runs.
struct JobInput {
  std::shared_ptr<const ConnectionLifecycle> lifecycle;
  StatePtr state;
  CopyRequest request;
  std::string job_id;
  std::shared_ptr<StopSignal> stop;
  Limits limits;
};

// Steps 1 to 14: the completion message, or the stop.
asio::awaitable<Result<std::string, Stop>> phases(const JobInput& in, bool& target_changed) {
  const CopyRequest& r = in.request;
  auto source = co_await in.lifecycle->job_client(r.source_id);
  if (!source) co_return collection_copy::failed(source.error());
  auto target = co_await in.lifecycle->job_client(r.target_id);
  if (!target) co_return collection_copy::failed(target.error());

  // A replace also creates, renames and may drop a temporary collection, so it asks for the whole
  // database; the other modes ask for the target collection alone. start() asks the same question,
  // and the two must agree.
  auto permit_job = [policy = in.lifecycle->write_policy(), r]() {
    return r.mode == Mode::Replace
               ? policy.permit(r.target_id, r.target_database)
               : policy.permit(r.target_id, r.target_database, r.target_collection);
  };
  std::optional<Result<WritePermit>> permit;
  try {
    permit.emplace(co_await runtime::on_blocking(std::move(permit_job)));
  } catch (const std::exception&) {
    co_return collection_copy::failed(std::string(collection_copy::kUnavailable));
  }
  if (!*permit) co_return collection_copy::blocked(permit->error());
  // The tokens come from the same answers as the clients, so the guard watches exactly the
  // connections this job writes and reads through.
  const Guard guard{std::move(**permit), in.lifecycle,  r.source_id,    r.target_id, in.stop,
                    source->token,       target->token, note_of(r.mode)};

  LinkPtr source_link = new_link(source->client);
  LinkPtr target_link = new_link(target->client);
  const Duration limit = in.limits.step;

  auto source_entry =
      co_await collection_info(source_link, r.source_database, r.source_collection, limit);
  if (!source_entry) co_return source_entry.take_error();
  if (!*source_entry) co_return collection_copy::failed("The source collection no longer exists.");
  const std::string source_kind = collection_copy::kind((*source_entry)->get());
  if (source_kind == "view") {
    co_return collection_copy::failed(
        "Views cannot be copied. Copy the collections the view reads from instead.");
  }
  if (source_kind == "timeseries") {
    co_return collection_copy::failed(
        "Time-series collections cannot be copied here. Use Export and Import instead.");
  }
  // Any kind not known by name is refused too, so a new server type is not copied as if it were a
  // plain collection.
  if (source_kind != "collection") {
    co_return collection_copy::failed("This kind of collection cannot be copied.");
  }
  driver::Document options;
  {
    bson_iter_t iter;
    if (bson_iter_init_find(&iter, &(*source_entry)->get(), "options") &&
        BSON_ITER_HOLDS_DOCUMENT(&iter)) {
      std::uint32_t length = 0;
      const std::uint8_t* data = nullptr;
      bson_iter_document(&iter, &length, &data);
      bson_t found;
      if (bson_init_static(&found, data, length)) {
        if (bson_has_field(&found, "encryptedFields")) {
          co_return collection_copy::failed(
              "Collections using Queryable Encryption cannot be copied.");
        }
        // These options are later appended to a command that already begins with its own "create"
        // field, so a field of that name is left out.
        bson_copy_to_excluding_noinit(&found, options.mut(), "create", nullptr);
      }
    }
  }

  std::vector<driver::Document> indexes;
  // An append keeps the target's own indexes, so the source's are not even listed.
  if (r.mode != Mode::Append) {
    driver::Document command;
    BSON_APPEND_UTF8(command.mut(), "listIndexes", r.source_collection.c_str());
    auto listed = co_await command_step("Listing indexes", source_link, r.source_database,
                                        std::move(command), limit);
    if (!listed) co_return listed.take_error();
    indexes = collection_copy::copyable_indexes(collection_copy::first_batch(listed->get()));
  }

  const std::string target_text = r.target_database + "." + r.target_collection;
  auto target_entry =
      co_await collection_info(target_link, r.target_database, r.target_collection, limit);
  if (!target_entry) co_return target_entry.take_error();
  // The user chose the mode from an earlier view of the target. If the collection has appeared or
  // gone since, the job ends here instead of silently changing what the choice means.
  if (r.mode == Mode::New) {
    if (*target_entry) {
      co_return collection_copy::failed(
          target_text + " now exists. Paste again to choose whether to append or replace.");
    }
  } else {
    if (!*target_entry) {
      co_return collection_copy::failed(
          target_text + " no longer exists. Paste again to copy it as a new collection.");
    }
    if (collection_copy::kind((*target_entry)->get()) != "collection") {
      co_return collection_copy::failed(
          target_text + " is a view or time-series collection and cannot receive a copy.");
    }
    if (collection_copy::same_collection((*source_entry)->get(), (*target_entry)->get())) {
      co_return collection_copy::failed(
          "The target is the source collection itself, reached through another connection. "
          "Choose a different name.");
    }
  }

  // Up to here the job has only read; from here on it may write.
  if (auto stop = co_await guard.check()) co_return std::move(*stop);

  std::string write_name = r.target_collection;
  if (r.mode == Mode::Replace) {
    // A UUID without its 4 hyphens leaves 32 hex digits, so the name has 44 characters and does
    // not meet the leftovers of another run. The note for Replace mentions this prefix; change the
    // two together.
    std::string hex = ids::new_uuid_v4();
    std::erase(hex, '-');
    write_name = "velnor_copy_" + hex;
  }

  if (r.mode != Mode::Append) {
    if (auto stop = co_await guard.check()) co_return std::move(*stop);
    driver::Document command;
    BSON_APPEND_UTF8(command.mut(), "create", write_name.c_str());
    bson_concat(command.mut(), &options.get());
    // Set before the command is sent, because a create that times out may still take effect on the
    // server.
    target_changed = true;
    auto created = co_await command_step("Creating the target collection", target_link,
                                         r.target_database, std::move(command), limit);
    if (!created) co_return created.take_error();
  }

  // Taken now because `indexes` is moved into the Run just below.
  const std::size_t index_count = indexes.size();
  Run run{in.state,        in.job_id,          &r,
          in.limits,       source_link,        new_link(source->client),
          target_link,     write_name,         &guard,
          &target_changed, std::move(indexes), target_text};
  auto counts = co_await run_loop(run);
  if (counts) co_return collection_copy::summary(r, *counts, index_count);

  // Only a replace cleans up, since its temporary collection is of no use to the user. A partial
  // copy in new mode stays where it is.
  Stop stop = counts.take_error();
  if (r.mode == Mode::Replace) {
    // The clean-up is a write as well, so it needs a current connection and a valid permit. If
    // either is gone, the temporary collection stays and the note names its prefix.
    const bool current = co_await in.lifecycle->backup_target_current(r.target_id, target->token);
    if (current && guard.permit.check()) {
      driver::Document command;
      // Sent over a fresh Link, because a call abandoned at its limit may still be using the
      // client of target_link.
      BSON_APPEND_UTF8(command.mut(), "drop", write_name.c_str());
      // Its outcome is not looked at: the note already tells the user where
      // to look.
      auto dropped =
          co_await command_step("Dropping the temporary collection", new_link(target->client),
                                r.target_database, std::move(command), in.limits.drop);
      (void)dropped;
    }
    const std::string note = note_of(Mode::Replace);
    // Stops that come from Guard::check already end with this note, so the ending is compared to
    // avoid saying it twice. "Reading the source collection timed out." lacks it and gets it
    // added.
    const bool from_guard =
        stop.message.size() >= note.size() &&
        stop.message.compare(stop.message.size() - note.size(), note.size(), note) == 0;
    if (stop.status == "failed" && !from_guard) stop.message += " " + note;
  }
  co_return stop;
}

// Parameters are taken by value because the coroutine runs detached. start() has moved its own
// reference to `held` in here, so the reset below really releases the claim.
asio::awaitable<void> copy_job(JobInput in, std::shared_ptr<Held> held) {
  bool target_changed = false;
  std::optional<Result<std::string, Stop>> outcome;
  // Whatever a phase throws, the job ends failed, never stays running.
  try {
    // Called inside the try, so whatever the hook throws ends the job the same way as an exception
    // from a phase.
    if (in.limits.fault) in.limits.fault();
    outcome.emplace(co_await phases(in, target_changed));
  } catch (...) {
    outcome.emplace(collection_copy::failed(std::string(collection_copy::kStoppedUnexpectedly)));
  }
  // The claim first, then the target's query sessions, then the status: a
  // finished status never blocks another job or shows stale results.
  held.reset();
  // Also done after a failed or cancelled copy, since some documents may already have been
  // written.
  if (target_changed) in.lifecycle->query_sessions()->invalidate(in.request.target_id);
  update(in.state, in.job_id, [&](CopyStatus& s) {
    if (*outcome) {
      s.status = "completed";
      s.message = **outcome;
    } else {
      s.status = outcome->error().status;
      s.message = outcome->error().message;
      s.outcome = outcome->error().outcome;
    }
    s.target_changed = target_changed;
  });
}

}  // namespace

// Answers with the JSON of the job's first status record, not with the result of the copy; the
// caller follows progress through status(). Errors returned here mean that no job was started.
asio::awaitable<Result<std::string>> CopyJobs::start(
    std::shared_ptr<const ConnectionLifecycle> lifecycle, CopyRequest request) const {
  if (auto valid = collection_copy::validate(request); !valid) co_return valid.take_error();
  std::string job_id = ids::new_uuid_v4();
  CopyStatus first;
  first.job_id = job_id;
  first.source_id = request.source_id;
  first.target_id = request.target_id;
  first.source_namespace = request.source_database + "." + request.source_collection;
  first.target_namespace = request.target_database + "." + request.target_collection;
  first.mode = request.mode;
  first.on_duplicate = request.on_duplicate;
  first.status = job_model::kStarting;
  first.message = "Checking the source and target…";
  using Jobs = job_model::Registry<CopyStatus>;
  {
    // Only asked here: the job takes its own permit when it runs.
    auto permit_job = [policy = lifecycle->write_policy(), request]() -> Status {
      auto permit = request.mode == Mode::Replace
                        ? policy.permit(request.target_id, request.target_database)
                        : policy.permit(request.target_id, request.target_database,
                                        request.target_collection);
      if (!permit) return permit.take_error();
      return {};
    };
    std::optional<Status> permitted;
    try {
      permitted.emplace(co_await runtime::on_blocking(std::move(permit_job)));
    } catch (const std::exception&) {
      co_return fail(std::string(collection_copy::kUnavailable));
    }
    if (!*permitted) {
      // Refused by write protection: a copy that ended before it began, its
      // outcome "blocked", as a job stopped by protection later records it.
      // Nothing is claimed and nothing runs.
      const Stop stopped = collection_copy::blocked(permitted->error());
      first.status = stopped.status;
      first.message = stopped.message;
      first.outcome = stopped.outcome;
      // Serialized before the record is moved into the registry below.
      const std::string answer = json::serialize(first.to_json());
      auto added = state_->jobs.locked([&](std::vector<Jobs::Entry>& jobs) {
        Jobs::trim(jobs);
        state_->jobs.add(jobs, std::move(first), std::make_shared<StopSignal>());
      });
      if (!added) co_return added.take_error();
      co_return answer;
    }
  }
  auto stop = std::make_shared<StopSignal>();
  // Acquired before the job is registered, so a conflict leaves no record behind. On the early
  // returns after this the claim is released with shared_held.
  auto held = claims_->acquire(job_id, collection_copy::claim(request));
  if (!held) co_return held.take_error();
  auto shared_held = std::make_shared<Held>(std::move(*held));

  Limits limits;
  {
    std::lock_guard lock(state_->mutex);
    limits = state_->limits;
  }
  // The record must exist before the job is spawned, because update() does nothing for an unknown
  // id. The same `stop` goes to the registry and to the job, which is how a cancel reaches it.
  auto added = state_->jobs.locked([&](std::vector<Jobs::Entry>& jobs) {
    Jobs::trim(jobs);
    state_->jobs.add(jobs, std::move(first), stop);
  });
  if (!added) co_return added.take_error();

  // Read back so that the caller gets the record the registry really holds. `mine` points into
  // this local list and must not outlive it.
  auto listed = status();
  if (!listed) co_return listed.take_error();
  auto mine = std::find_if(listed->begin(), listed->end(),
                           [&](const CopyStatus& s) { return s.job_id == job_id; });
  if (mine == listed->end()) co_return fail(std::string(collection_copy::kJobUnavailable));

  JobInput input{std::move(lifecycle), state_, std::move(request), job_id, stop, limits};
  auto job = copy_job(std::move(input), std::move(shared_held));
  // Nobody awaits the job: it reports through its registry record alone. A strand of its own keeps
  // its steps in order without holding up other work.
  asio::co_spawn(runtime::new_strand(), std::move(job), asio::detached);
  co_return json::serialize(mine->to_json());
}

}  // namespace velnor
