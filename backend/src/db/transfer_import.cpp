// The import worker: records read one by one, completed with an _id, and
// inserted in ordered batches of at most 200 documents or about 4 MiB, each
// confirmed by a majority before the next is read on.
#include <bson/bson.h>
#include <mongoc/mongoc.h>

#include "db/driver.hpp"
#include "db/transfer_input.hpp"
#include "db/transfer_steps.hpp"
#include "db/transfers.hpp"
#include "db/write_outcome.hpp"
#include "db/write_outcome_many.hpp"

namespace velnor::transfers {

namespace {

constexpr std::size_t kBatchDocuments = 200;
constexpr std::size_t kBatchBytes = 4194304;
constexpr std::size_t kMaxDocumentBytes = 16777216;
constexpr std::int32_t kWriteTimeoutMs = 10000;

constexpr std::string_view kDuplicate =
    "A duplicate _id or unique indexed value stopped the import.";
constexpr std::string_view kValidation = "Collection validation rejected a document.";
constexpr std::string_view kRejected = "MongoDB rejected a document in the import batch.";

std::string record_text(std::uint64_t n, std::string_view rest) {
  return "Record " + std::to_string(n) + std::string(rest);
}

// One batch as the insert owns it: a call abandoned at its time limit still
// runs on its driver thread and must not reach into the worker.
struct Batch {
  std::vector<native::Document> documents;
  std::size_t bytes = 0;
};

struct Sent {
  lifecycle::Client client;
  std::string database;
  std::string collection;
  std::vector<native::Document> documents;
};

// What one batch's insert came to, as the one reader decides it, and the
// reply whose write errors say how much of a refused batch was inserted.
struct Reply {
  WriteOutcome outcome;
  driver::Document reply;
  // False when no client could be taken for the insert.
  bool popped = true;
};

Reply insert_batch(const Sent& sent) {
  Reply out;
  auto popped = sent.client->pop();
  if (!popped) {
    // No client could be taken for the insert: nothing was sent.
    out.outcome = WriteOutcome::not_sent(popped.error().message);
    out.popped = false;
    return out;
  }
  mongoc_collection_t* collection = mongoc_client_get_collection(
      (*popped)->get(), sent.database.c_str(), sent.collection.c_str());
  // A plain array: bson_t is over-aligned, which a template argument drops.
  const std::size_t count = sent.documents.size();
  auto** pointers = static_cast<const bson_t**>(bson_malloc(sizeof(const bson_t*) * count));
  for (std::size_t i = 0; i < count; ++i) pointers[i] = sent.documents[i].get();
  bson_t opts = BSON_INITIALIZER;
  BSON_APPEND_BOOL(&opts, "ordered", true);
  mongoc_write_concern_t* concern = mongoc_write_concern_new();
  mongoc_write_concern_set_wmajority(concern, kWriteTimeoutMs);
  mongoc_write_concern_append(concern, &opts);
  bson_error_t error{};
  const bool ok =
      mongoc_collection_insert_many(collection, pointers, count, &opts, out.reply.mut(), &error);
  out.outcome = ok ? WriteOutcome::applied() : write_outcome::read_many(error, &out.reply.get());
  bson_free(pointers);
  mongoc_write_concern_destroy(concern);
  bson_destroy(&opts);
  mongoc_collection_destroy(collection);
  return out;
}

// The first write error of an insert reply, when the reply holds write
// errors and no write-concern error: the record's index within the batch,
// why, in this program's sentence with the server's code and words, and the
// server's answer itself.
struct WriteError {
  std::uint64_t index = 0;
  std::string reason;
  WriteOutcome outcome;
};
std::optional<WriteError> first_write_error(const bson_t& reply) {
  bson_iter_t iter, errors;
  if (bson_iter_init_find(&iter, &reply, "writeConcernErrors") && BSON_ITER_HOLDS_ARRAY(&iter)) {
    bson_iter_t concern;
    if (bson_iter_recurse(&iter, &concern) && bson_iter_next(&concern)) return std::nullopt;
  }
  if (!bson_iter_init_find(&iter, &reply, "writeErrors") || !BSON_ITER_HOLDS_ARRAY(&iter) ||
      !bson_iter_recurse(&iter, &errors)) {
    return std::nullopt;
  }
  struct First {
    std::uint64_t index;
    std::int64_t code;
    std::string name;
    std::string message;
  };
  std::optional<First> first;
  while (bson_iter_next(&errors)) {
    bson_iter_t entry, field;
    if (!BSON_ITER_HOLDS_DOCUMENT(&errors) || !bson_iter_recurse(&errors, &entry)) continue;
    std::optional<std::int64_t> index, code;
    std::string name, message;
    while (bson_iter_next(&entry)) {
      field = entry;
      const std::string_view key = bson_iter_key(&field);
      if ((key == "index" || key == "code") && BSON_ITER_HOLDS_NUMBER(&field))
        (key == "index" ? index : code) = bson_iter_as_int64(&field);
      if ((key == "errmsg" || key == "codeName") && BSON_ITER_HOLDS_UTF8(&field)) {
        std::uint32_t length = 0;
        const char* text = bson_iter_utf8(&field, &length);
        (key == "errmsg" ? message : name).assign(text, length);
      }
    }
    if (!index || *index < 0) continue;
    if (!first || static_cast<std::uint64_t>(*index) < first->index)
      first = First{static_cast<std::uint64_t>(*index), code.value_or(0), std::move(name),
                    std::move(message)};
  }
  if (!first) return std::nullopt;
  const std::int64_t code = first->code;
  // A server that sends a write error's code without its name (FerretDB)
  // is named as every other answer is.
  if (first->name.empty()) first->name = write_outcome::listed_code_name(code);
  std::string reason(code == 11000 || code == 11001 ? kDuplicate
                     : code == 121                  ? kValidation
                                                    : kRejected);
  reason.pop_back();  // its full stop, after the server's words now
  if (code != 0 && code >= INT32_MIN && code <= INT32_MAX)
    reason =
        write_outcome::with_code(std::move(reason), static_cast<std::int32_t>(code), first->name);
  if (!first->message.empty()) reason += ": " + write_outcome::bounded(first->message);
  if (reason.back() != '.') reason += '.';
  // The documents before it were inserted: part of the batch ran.
  WriteOutcome said;
  said.state = first->index > 0 ? WriteOutcome::State::Partial : WriteOutcome::State::Rejected;
  if (code >= INT32_MIN && code <= INT32_MAX) {
    said.code = static_cast<std::int32_t>(code);
    said.code_name = first->name;
  }
  said.message = write_outcome::bounded(first->message);
  return WriteError{first->index, std::move(reason), std::move(said)};
}

// The text ended with a full stop.
std::string sentence(std::string text) {
  if (text.empty() || text.back() != '.') text += '.';
  return text;
}

// The start of the refusal of a batch the driver would not send: the first
// record of the batch the driver refuses to encode, found with the checks it
// applies to every document of an insert.
std::string not_sent(const Sent& sent, std::uint64_t last) {
  const std::uint64_t first = last + 1 - sent.documents.size();
  for (std::size_t i = 0; i < sent.documents.size(); ++i) {
    bson_error_t error;
    if (!bson_validate_with_error(
            sent.documents[i].get(),
            static_cast<bson_validate_flags_t>(BSON_VALIDATE_UTF8 | BSON_VALIDATE_UTF8_ALLOW_NULL |
                                               BSON_VALIDATE_EMPTY_KEYS),
            &error)) {
      return "Record " + std::to_string(first + i) + " was refused before sending: ";
    }
  }
  return "The batch ending at record " + std::to_string(last) + " was refused before sending: ";
}

class Importer {
 public:
  Importer(Context& context, const lifecycle::Client& client)
      : context_(context), client_(client) {}

  Status run(const Prepared& prepared) {
    const TransferRequest& request = context_.request();
    auto input = transfer_format::Input::open(prepared.path, request.format, request.typed_csv,
                                              request.legacy_uuid, &context_.stop_flag());
    if (!input) return input.take_error();
    if (auto ok = context_.check(); !ok) return ok;
    for (;;) {
      auto next = input->next_document();
      if (!next) {
        if (context_.stopped()) return fail(std::string(kCancelled));
        return fail(record_text(accepted_ + 1, ": " + next.error()));
      }
      if (!*next) break;
      if (auto added = add(std::move(**next)); !added) return added;
    }
    if (!batch_.documents.empty()) {
      if (auto sent = send(); !sent) return sent;
    }
    return {};
  }

 private:
  Status add(native::Document document) {
    const std::uint64_t n = accepted_ + 1;
    bson_iter_t iter;
    if (!bson_iter_init_find(&iter, document.get(), "_id")) {
      bson_oid_t oid;
      bson_oid_init(&oid, nullptr);
      if (!BSON_APPEND_OID(document.get(), "_id", &oid))
        return fail(record_text(n, " cannot be encoded as BSON."));
    }
    const std::size_t size = document.get()->len;
    if (size > kMaxDocumentBytes)
      return fail(record_text(n, " exceeds MongoDB's 16 MiB document limit."));
    batch_.documents.push_back(std::move(document));
    ++accepted_;
    if (batch_.documents.size() == kBatchDocuments) return send();
    batch_.bytes += size;
    if (batch_.bytes >= kBatchBytes) return send();
    return {};
  }

  Status send() {
    if (auto ok = context_.check(); !ok) return ok;
    context_.target_changed();
    const std::uint64_t last = accepted_;
    const std::uint64_t count = batch_.documents.size();
    auto sent = std::make_shared<Sent>();
    sent->client = client_;
    sent->database = context_.request().database;
    sent->collection = context_.request().collection;
    sent->documents = std::move(batch_.documents);
    batch_ = Batch{};
    auto job = [sent] { return insert_batch(*sent); };
    // A stop does not cut an insert short: the batch is confirmed first.
    auto outcome = steps::run(std::move(job), context_.limits().insert);
    const std::string where = " the batch ending at record " + std::to_string(last);
    if (outcome.ended == steps::Ended::TimedOut) {
      context_.ended_by(WriteOutcome::unknown());
      return fail("The batch ending at record " + std::to_string(last) +
                  " timed out; some or all of it may have been inserted.");
    }
    const std::string unconfirmed = "The batch ending at record " + std::to_string(last) +
                                    " could not be confirmed; some or all of it may have been "
                                    "inserted.";
    if (!outcome.value) {
      context_.ended_by(WriteOutcome::unknown());
      return fail(unconfirmed);
    }
    const WriteOutcome& read = outcome.value->outcome;
    if (!read.is(WriteOutcome::State::Applied)) {
      // Write errors of an ordered insert say how far it got.
      auto failed = first_write_error(outcome.value->reply.get());
      context_.ended_by(failed ? failed->outcome : read);
      if (read.is(WriteOutcome::State::NotSent)) {
        const std::string lead =
            outcome.value->popped
                ? not_sent(*sent, last)
                : "The batch ending at record " + std::to_string(last) + " was not sent: ";
        return fail(sentence(lead + read.message) + " Nothing of that batch was sent.");
      }
      if (failed) {
        context_.confirmed(std::min<std::uint64_t>(failed->index, count));
        return fail(failed->reason + " Stopped in" + where + ".");
      }
      if (read.is(WriteOutcome::State::Rejected)) {
        return fail(
            sentence(write_outcome::refusal_text(
                "MongoDB rejected the batch ending at record " + std::to_string(last), read)) +
            " Nothing of that batch was inserted.");
      }
      return fail(unconfirmed);
    }
    context_.confirmed(count);
    return context_.check();
  }

  Context& context_;
  const lifecycle::Client& client_;
  Batch batch_;
  std::uint64_t accepted_ = 0;
};

}  // namespace

Status import_(Context& context, const lifecycle::Client& client, const Prepared& prepared) {
  Importer importer(context, client);
  return importer.run(prepared);
}

}  // namespace velnor::transfers
