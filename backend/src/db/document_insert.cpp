#include "db/document_insert.hpp"

#include <bson/bson.h>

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
  if (!bson_iter_init_find(&id, document.get(), "_id")) {
    bson_oid_t oid;
    bson_oid_init(&oid, nullptr);
    native::Document with_id;
    if (!bson_append_oid(with_id.get(), "_id", 3, &oid) ||
        !bson_concat(with_id.get(), document.get())) {
      return fail(document_edit::kInvalid);
    }
    document = std::move(with_id);
    bson_iter_init_find(&id, document.get(), "_id");
  }
  // The conversion's own message would name a BSON type the user never typed.
  auto inserted_id = native::from_native(*bson_iter_value(&id));
  if (!inserted_id) return fail(kUnsupportedId);
  return Prepared{std::move(document), std::move(*inserted_id)};
}

std::string InsertDocumentResult::to_json() const {
  std::string out;
  switch (status) {
    case Status::Inserted:
      out = "{\"status\":\"inserted\",\"insertedId\":";
      out += bson_value::to_json(inserted_id);
      break;
    case Status::Rejected:
      out = "{\"status\":\"rejected\",\"message\":";
      bson_value::append_json_string(out, message);
      break;
    case Status::Unknown:
      out = "{\"status\":\"unknown\",\"insertedId\":";
      out += bson_value::to_json(inserted_id);
      break;
  }
  out += '}';
  return out;
}

InsertDocumentResult outcome(const driver::Error* failure, const BsonValue& inserted_id) {
  using S = InsertDocumentResult::Status;
  if (failure == nullptr) return {S::Inserted, inserted_id.clone(), {}};
  const auto rejected = [](const char* text) {
    return InsertDocumentResult{S::Rejected, {}, text};
  };
  if (failure->kind == driver::Error::Kind::Server) {
    switch (failure->code) {
      case 11000:
      case 11001:
        return rejected(kDuplicate);
      case 121:
        return rejected(kValidation);
      case 166:
        return rejected(kView);
      case 13:
        return rejected(kUnauthorized);
      case 2:
      case 9:
      case 52:
      case 53:
      case 66:
        return rejected(kRefusedDocument);
      default:
        break;
    }
    // Any other code that proves the insert was refused outright: the
    // server's own reason.
    if (write_outcome::refused_code(failure->code)) {
      return InsertDocumentResult{S::Rejected, {}, write_outcome::bounded(failure->message)};
    }
  }
  return InsertDocumentResult::unknown(inserted_id.clone());
}

InsertDocumentResult insert_outcome(mongoc_collection_t* collection, const bson_t& document,
                                    const BsonValue& inserted_id) {
  bson_t opts = BSON_INITIALIZER;
  document_edit::append_write_options(&opts, true);
  bson_t reply;
  bson_error_t error;
  const bool ok = mongoc_collection_insert_one(collection, &document, &opts, &reply, &error);
  bson_destroy(&opts);
  if (ok) {
    bson_destroy(&reply);
    return outcome(nullptr, inserted_id);
  }
  const driver::Error failure = driver::Error::from(error, &reply);
  bson_destroy(&reply);
  return outcome(&failure, inserted_id);
}

}  // namespace velnor::document_insert
