// document_insert: the rules of inserting one typed document: which
// namespaces take inserts here, and the _id settled before the write, so that
// the answer always names the document that was, or may have been, stored.
#pragma once

#include <mongoc/mongoc.h>

#include <chrono>
#include <string>
#include <string_view>

#include "db/bson_value.hpp"
#include "db/driver.hpp"
#include "db/native.hpp"
#include "db/write_attempt.hpp"
#include "db/write_outcome.hpp"
#include "result.hpp"

namespace velnor::document_insert {

inline constexpr const char* kInternalNamespace =
    "Documents cannot be inserted into internal namespaces here.";
inline constexpr const char* kUnsupportedId = "Unsupported document _id.";
inline const std::string kTimedOut = lifecycle::gave_up_waiting("insert");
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

// What an insert came to, and the _id of the document that was, or may have
// been, stored: {"status", "code"?, "codeName"?, "message"?, "insertedId"?},
// the id only when the insert was applied or its outcome is unknown.
struct InsertAnswer {
  WriteOutcome outcome;
  BsonValue inserted_id;
  std::string to_json() const;
};

// The single-document insert with the write concern of every
// single-document write and no other option; its failure is what the one
// reader of driver errors makes of it. Blocking.
WriteOutcome insert_outcome(mongoc_collection_t* collection, const bson_t& document);

}  // namespace velnor::document_insert
