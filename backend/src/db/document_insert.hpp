// document_insert: the rules of inserting one typed document: which
// namespaces take inserts here, the _id settled before the write (so that the
// answer always names the document that was, or may have been, stored), and
// how what came back from the server becomes the outcome the user sees.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/native.hpp"
#include "result.hpp"

namespace velnor::document_insert {

inline constexpr const char* kInternalNamespace =
    "Documents cannot be inserted into internal namespaces here.";
inline constexpr const char* kUnsupportedId = "Unsupported document _id.";
inline constexpr const char* kTimedOut = "Document insert timed out before attempt.";
inline constexpr const char* kDuplicate =
    "A document with this _id or another unique indexed value already exists. Change the "
    "conflicting value before inserting.";
inline constexpr const char* kValidation =
    "The document does not satisfy this collection's validation rules.";
inline constexpr const char* kView = "Documents cannot be inserted into a view.";
inline constexpr const char* kUnauthorized =
    "You are not authorized to insert into this collection.";
inline constexpr const char* kRefusedDocument =
    "MongoDB rejected the document or its _id. Review its fields and BSON types.";

// The whole insert, from the client fetch to the generation check.
inline constexpr std::chrono::seconds kOperationLimit{12};
// How long the insert itself is awaited once handed to the driver.
inline constexpr std::chrono::seconds kInsertLimit{10};

// The shared name checks, then no "admin", "local" or "config" database in
// any ASCII case and no collection starting with "system." exactly.
Status check_namespace(std::string_view database, std::string_view collection);

struct Prepared {
  native::Document document;
  BsonValue inserted_id;
};

// The source through the document-edit gate; a document without a top-level
// "_id" gets a new ObjectId as its first field, one with an "_id" keeps it
// where it stands.
Result<Prepared> prepare(std::string_view source);

struct InsertDocumentResult {
  enum class Status { Inserted, Rejected, Unknown };
  Status status = Status::Unknown;
  BsonValue inserted_id;  // Inserted and Unknown
  std::string message;    // Rejected
  std::string to_json() const;

  static InsertDocumentResult unknown(BsonValue id) { return {Status::Unknown, std::move(id), {}}; }
};

// What the insert's failure (or nullptr for its acknowledgement) means for
// the user. Only a command or write error carries a code that can reject; a
// write-concern error, a network failure or anything unlisted is unknown.
InsertDocumentResult outcome(const driver::Error* failure, const BsonValue& inserted_id);

// The single-document insert with the write concern of every
// single-document write and no other option, and its outcome. Blocking.
InsertDocumentResult insert_outcome(mongoc_collection_t* collection, const bson_t& document,
                                    const BsonValue& inserted_id);

}  // namespace velnor::document_insert
