/*
 * Vets the target of an insert, turns typed source into a document whose _id is already known, and
 * sends it in one driver call. The caller runs check_namespace, then prepare, then insert_outcome
 * on the driver's thread. Since the _id is settled before sending, InsertAnswer can name it even
 * when the outcome is unknown.
 */
#include "db/document_insert.hpp"

#include <bson/bson.h>

#include <boost/json.hpp>

#include "db/document_edit.hpp"
#include "db/documents.hpp"
#include "db/indexes.hpp"
#include "db/namespaces.hpp"
#include "db/write_outcome.hpp"

namespace velnor::document_insert {

Status check_namespace(std::string_view database, std::string_view collection) {
  if (auto status = documents::validate_request(database, collection, 1); !status) return status;
  for (std::string_view internal : {"admin", "local", "config"}) {
    if (namespaces::equals_ascii_folded(database, internal)) return fail(kInternalNamespace);
  }
  // A match at position 0 only: "system.views" is refused, "my.system.x" passes.
  if (collection.rfind("system.", 0) == 0) return fail(kInternalNamespace);
  return {};
}

Result<Prepared> prepare(std::string_view source) {
  auto value = document_edit::parse_document_edit(source);
  if (!value) return value.take_error();
  auto parsed = document_edit::document(std::move(*value));
  if (!parsed) return parsed.take_error();
  native::Document document = std::move(*parsed);

  bson_iter_t id;
  // Looks at top-level fields only, so an "_id" inside a nested object still gets a new ObjectId
  // here.
  if (!bson_iter_init_find(&id, document.get(), "_id")) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    native::Document with_id;
    if (!bson_append_oid(with_id.get(), "_id", 3, &oid) ||
        !bson_concat(with_id.get(), document.get())) {
      return fail(document_edit::kInvalid);
    }
    document = std::move(with_id);
    // The first search found nothing, so the iterator must be set again, on the document that now
    // holds the _id.
    bson_iter_init_find(&id, document.get(), "_id");
  }
  // The conversion's own message would name a BSON type the user never typed.
  auto inserted_id = native::from_native(*bson_iter_value(&id));
  if (!inserted_id) return fail(kUnsupportedId);
  return Prepared{std::move(document), std::move(*inserted_id)};
}

std::string InsertAnswer::to_json() const {
  if (!outcome.is(WriteOutcome::State::Applied) && !outcome.is(WriteOutcome::State::Unknown)) {
    return outcome.to_json();
  }
  // Parsed back so that the id is embedded as JSON, not as a quoted string.
  return outcome.to_json({{"insertedId", boost::json::parse(bson_value::to_json(inserted_id))}});
}

WriteOutcome insert_outcome(mongoc_collection_t* collection, const bson_t& document) {
  bson_t opts = BSON_INITIALIZER;
  document_edit::append_write_options(&opts, true);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(collection, &document, &opts, &reply, &error);
  bson_destroy(&opts);
  // The driver sets up the reply on success and failure alike; it is read here before being
  // destroyed.
  WriteOutcome outcome = ok ? WriteOutcome::applied() : write_outcome::read(error, &reply);
  bson_destroy(&reply);
  return outcome;
}

}  // namespace velnor::document_insert
