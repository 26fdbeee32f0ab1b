// Every command of the program: its mode, the managed objects it takes and its
// arguments in reading order. What a command does belongs to its module; the
// bodies are bound in dispatcher.cpp.
#include <algorithm>

#include "bridge/command.hpp"
#include "bridge/connection_commands.hpp"
#include "bridge/diagnostic_commands.hpp"
#include "bridge/index_commands.hpp"
#include "bridge/query_commands.hpp"
#include "bridge/value_readers.hpp"
#include "bridge/write_protection_commands.hpp"
#include "db/access.hpp"
#include "db/backups.hpp"
#include "db/collection_copy.hpp"
#include "db/shell.hpp"
#include "db/transfers.hpp"
#include "db/views.hpp"

namespace velnor::bridge {

namespace {

using M = Managed;

// The helpers fill ArgSpec in field order: key, type, optional, reader. Those without `opt_` leave
// `optional` false, so a call that lacks the key is refused before the body runs. The name of the
// helper also tells which accessor the body has to use: an argument declared with text() is read
// by Invocation::text, one declared with opt_text() by Invocation::opt_text.
ArgSpec text(std::string key) { return ArgSpec{std::move(key), ArgType::Text}; }
ArgSpec opt_text(std::string key) { return ArgSpec{std::move(key), ArgType::Text, true}; }
ArgSpec boolean(std::string key) { return ArgSpec{std::move(key), ArgType::Boolean}; }
ArgSpec opt_boolean(std::string key) { return ArgSpec{std::move(key), ArgType::Boolean, true}; }
// Accepts 0 to 4294967295; a limit on top of that, such as a largest page size, has to be checked
// by the command itself.
ArgSpec u32(std::string key) { return ArgSpec{std::move(key), ArgType::U32}; }
ArgSpec u64(std::string key) { return ArgSpec{std::move(key), ArgType::U64}; }
ArgSpec opt_u64(std::string key) { return ArgSpec{std::move(key), ArgType::U64, true}; }
// Lets negative integers through to the command, where opt_u64 would refuse them while the
// arguments are read.
ArgSpec opt_i64(std::string key) { return ArgSpec{std::move(key), ArgType::I64, true}; }
ArgSpec text_list(std::string key) { return ArgSpec{std::move(key), ArgType::TextList}; }
// The call sends a string and the body receives the number in it, through Invocation::channel.
ArgSpec channel(std::string key) { return ArgSpec{std::move(key), ArgType::Channel}; }

// A record whose typed reader belongs to its module; until one is bound the
// argument is kept as its JSON value.
RecordReader json_record() {
  // The std::any then holds a boost::json::value, so the body has to ask for
  // record<boost::json::value>; another type makes the cast throw.
  return [](const boost::json::value& value) -> Result<std::any> { return std::any(value); };
}
// As the argument is required, a null in the call reaches the reader, which decides whether to
// accept it.
ArgSpec record(std::string key, RecordReader reader = json_record()) {
  return ArgSpec{std::move(key), ArgType::Record, false, std::move(reader)};
}
// A missing or null argument is skipped before the reader runs, so the reader does not see a
// top-level null, and opt_record gives the body a nullptr.
ArgSpec opt_record(std::string key, RecordReader reader = json_record()) {
  return ArgSpec{std::move(key), ArgType::Record, true, std::move(reader)};
}
// A required argument read as a BSON value. Null is not taken for absent here: it goes to the
// reader like other values.
ArgSpec value(std::string key) { return record(std::move(key), bson_value_reader()); }

// Marks a change whose outcome is kept until a page has handled it.
constexpr bool kKept = true;

// Each row fills a CommandSpec in field order: name, sync, managed objects, arguments, kept. The
// row of `start_backup`, for instance, is not sync, needs Registry and BackupJobs to be present,
// and has its one argument `request` converted by backups::read_request. A row that ends without
// kKept leaves `kept` false. The order of the arguments decides which failure the page is told:
// `query_documents` called without `database` and with a `limit` of -1 reports the missing
// `database`, because that comes first.
std::vector<CommandSpec> build_table() {
  // The three specs that many rows share, copied into each argument list. Their keys are part of
  // what a page has to send, so changing one here changes the call of each command that uses it.
  const auto id = text("id");
  const auto db = text("database");
  const auto coll = text("collection");
  // Rows may stand in any order, but a name must occur once: with two equal names find_command
  // would return whichever the sort placed first, and the other row would be out of reach. The
  // managed list has to name each object the body dereferences, since read_arguments checks only
  // what is listed and Invocation::state() hands out the pointers unchecked. Keys here must also
  // match the ones the body asks for, as the compiler cannot compare them and a mismatch shows
  // only when the command is called.
  std::vector<CommandSpec> t = {
      // Application shell.
      {"application_info", true, {}, {}},
      {"open_community", true, {M::App}, {}},
      {"open_documentation", true, {M::App}, {}},
      {"open_downloads", true, {M::App}, {}},
      // Value model.
      {"parse_aggregation", false, {}, {text("source")}},
      // Connection store and write protection.
      {"allow_writes_temporarily",
       false,
       {M::Registry},
       {record("scope", scope_reader()), u32("minutes")}},
      {"copy_connection_name", false, {M::App, M::Registry}, {id}},
      {"copy_connection_uri", false, {M::App, M::Registry}, {id}},
      {"create_connection",
       false,
       {M::Registry},
       {record("draft", connection_draft_reader()),
        opt_record("appearance", connection_appearance_reader()), opt_boolean("protect")}},
      {"get_connection_uri", false, {M::Registry}, {id}},
      {"list_connections", false, {M::Registry}, {}},
      {"match_connection_uri", false, {M::Registry}, {text("uri")}},
      {"read_connection_clipboard", false, {M::App}, {}},
      {"remove_connection", false, {M::Registry}, {id}},
      {"revoke_write_allowance", true, {M::Registry}, {id, opt_text("allowanceId")}},
      {"set_connection_color", false, {M::Registry}, {id, opt_text("color")}},
      {"set_write_protection",
       false,
       {M::Registry},
       {id, record("protection", protection_reader()), opt_boolean("replaceUnreadable")}},
      {"test_connection_draft", false, {}, {text("uri")}},
      {"update_connection",
       false,
       {M::Registry},
       {id, record("draft", connection_update_draft_reader()),
        opt_record("appearance", connection_appearance_reader())}},
      {"validate_connection_uri", false, {}, {text("uri")}},
      {"write_protection_status",
       false,
       {M::Registry},
       {opt_record("scopes", scope_list_reader())}},
      // Connection lifecycle.
      {"collection_identity", false, {M::Registry}, {id, db, coll}},
      {"connect_connection", false, {M::Registry}, {id}},
      {"disconnect_connection", false, {M::Registry}, {id}},
      {"list_collections", false, {M::Registry}, {id, db}},
      {"list_connection_states", false, {M::Registry}, {}},
      {"list_databases", false, {M::Registry}, {id}},
      {"reconnect_connection", false, {M::Registry}, {id}},
      {"replica_set_status", false, {M::Registry}, {id}},
      {"server_info", false, {M::Registry}, {id}},
      {"test_connection", false, {M::Registry}, {id}},
      // Query sessions.
      {"cancel_query", true, {M::Registry}, {text("queryId")}},
      {"count_query", false, {M::Registry}, {id, db, coll, text("filter")}},
      {"equivalent_queries",
       false,
       {},
       {record("original", query_definition_reader()),
        record("current", query_definition_reader())}},
      {"next_query_batch", false, {M::Registry}, {text("queryId")}},
      {"query_documents", false, {M::Registry}, {id, db, coll, text("filter"), u32("limit")}},
      {"start_aggregation",
       false,
       {M::Registry},
       {id, db, coll, text("pipeline"), opt_u64("through"), u32("limit"), u32("budgetMib"),
        text("requestId")}},
      {"start_query",
       false,
       {M::Registry},
       {id, db, coll, text("filter"), text("sort"), text("projection"), u32("limit"), u64("skip"),
        boolean("fromEnd"), u32("budgetMib"), text("requestId"), opt_text("boundary")}},
      // Document editing.
      {"bulk_rename",
       false,
       {M::Registry},
       {id, db, coll, opt_text("filter"), text_list("path"), text("name")},
       kKept},
      {"bulk_update",
       false,
       {M::Registry},
       {id, db, coll, opt_text("filter"), text_list("path"), value("value")},
       kKept},
      {"count_bulk_rename",
       false,
       {M::Registry},
       {id, db, coll, opt_text("filter"), text_list("path"), text("name")}},
      {"count_bulk_update",
       false,
       {M::Registry},
       {id, db, coll, opt_text("filter"), text_list("path")}},
      {"delete_document", false, {M::Registry}, {id, db, coll, value("original")}, kKept},
      {"insert_document", false, {M::Registry}, {id, db, coll, text("source")}, kKept},
      {"parse_document_edit", true, {}, {text("source")}},
      {"save_document",
       false,
       {M::Registry},
       {id, db, coll, value("original"), value("replacement")},
       kKept},
      // Database administration.
      {"access_info",
       false,
       {M::Registry},
       {id, db, record("kind", record_reader(&access::read_kind)), opt_text("name")}},
      {"analyze_schema", false, {M::Registry}, {id, db, coll, u32("sampleSize")}},
      {"change_access",
       false,
       {M::Registry},
       {id, db, record("edit", record_reader(&access::read_edit))}},
      {"change_view",
       false,
       {M::Registry, M::Claims},
       {record("request", record_reader(&views::read_request))},
       kKept},
      {"collection_statistics", false, {M::Registry}, {id, db, coll}},
      {"create_collection", false, {M::Registry}, {id, db, coll}, kKept},
      {"create_database", false, {M::Registry}, {id, db, coll}, kKept},
      {"create_index",
       false,
       {M::Registry},
       {id, db, coll, record("definition", index_definition_reader())},
       kKept},
      {"drop_collection",
       false,
       {M::Claims, M::Registry},
       {id, db, coll, text("confirmation")},
       kKept},
      {"drop_database", false, {M::Claims, M::Registry}, {id, db, text("confirmation")}, kKept},
      {"drop_index", false, {M::Registry}, {id, db, coll, text("name")}, kKept},
      {"get_view", false, {M::Registry}, {id, db, text("name")}},
      {"list_indexes", false, {M::Registry}, {id, db, coll}},
      {"list_view_names", false, {M::Registry}, {id, db}},
      {"modify_index",
       false,
       {M::Registry},
       {id, db, coll, text("name"), opt_boolean("hidden"), opt_i64("expireAfterSeconds")},
       kKept},
      {"rebuild_index",
       false,
       {M::Registry},
       {id, db, coll, text("name"), record("definition", index_definition_reader())},
       kKept},
      {"rename_collection",
       false,
       {M::Registry, M::Claims},
       {id, db, coll, text("newName")},
       kKept},
      // Document transfer.
      {"cancel_document_transfer", true, {M::TransferJobs}, {text("jobId")}},
      {"choose_transfer_file",
       false,
       {M::App},
       {boolean("importing"), record("format", record_reader(&transfers::read_format))}},
      {"document_transfer_status", true, {M::TransferJobs}, {}},
      {"export_aggregation_results",
       false,
       {M::App},
       {record("documents", bson_value_list_reader()),
        record("format", record_reader(&transfers::read_format)), text_list("columns"),
        boolean("typedCsv")}},
      {"forget_document_transfer", true, {M::TransferJobs}, {text("jobId")}},
      {"start_document_transfer",
       false,
       {M::Registry, M::TransferJobs},
       {record("request", record_reader(&transfers::read_request))}},
      // Backups and restores.
      {"backup_status", true, {M::BackupJobs}, {}},
      {"cancel_backup", true, {M::BackupJobs}, {text("jobId")}},
      {"forget_backup", true, {M::BackupJobs}, {text("jobId")}},
      {"start_backup",
       false,
       {M::Registry, M::BackupJobs},
       {record("request", record_reader(&backups::read_request))}},
      // Collection copy.
      {"cancel_collection_copy", true, {M::CopyJobs}, {text("jobId")}},
      {"collection_copy_status", true, {M::CopyJobs}, {}},
      {"forget_collection_copy", true, {M::CopyJobs}, {text("jobId")}},
      {"start_collection_copy",
       false,
       {M::Registry, M::CopyJobs},
       {record("request", record_reader(&collection_copy::read_request))}},
      // Interactive shell.
      {"cancel_shell", true, {M::ShellJobs}, {text("requestId")}},
      {"shell_status", true, {M::ShellJobs}, {opt_text("requestId")}},
      {"shell_targets", false, {M::Registry}, {id}},
      {"start_shell",
       true,
       {M::Registry, M::ShellJobs},
       {record("request", record_reader(&shell::read_request))}},
      // Application services.
      {"check_for_update", false, {M::App, M::Pending}, {}},
      {"download_update", false, {M::Pending}, {channel("progress")}},
      {"install_update", false, {M::App, M::Pending}, {}},
      {"list_themes", false, {M::App}, {}},
      {"open_crash_reports", true, {M::App, M::Diagnostics}, {}},
      {"open_themes_folder", true, {M::App}, {}},
      // Outcomes kept until a page has handled them.
      {"forget_kept_outcomes", true, {M::Kept}, {text_list("ids"), opt_u64("dropped")}},
      {"kept_outcomes", true, {M::App, M::Kept}, {channel("channel")}},
      {"record_diagnostic",
       true,
       {M::Diagnostics},
       {record("event", diagnostic_event_reader()), text_list("locations"),
        opt_record("errorType", error_type_reader())}},
  };
  // find_command does a binary search, which needs the rows in ascending order by name; without
  // this sort it would miss commands that are in the table. Both places compare with the `<` of
  // std::string and std::string_view, which agree, so a change to one comparison has to be made in
  // the other too.
  std::sort(t.begin(), t.end(),
            [](const CommandSpec& a, const CommandSpec& b) { return a.name < b.name; });
  return t;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
  // Built on the first call. The language runs the initialiser of a local static once even if
  // several threads arrive together, and the table is const afterwards, so it can be read from
  // different threads without a lock.
  static const std::vector<CommandSpec> table = build_table();
  return table;
}

const CommandSpec* find_command(std::string_view name) {
  const auto& table = command_table();
  // Finds the first row whose name is not less than `name`, which need not be an equal one.
  auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  // A search for `cancel` stops at `cancel_backup`, the first name not below it, and the
  // comparison turns that into nullptr. A name after the last row gives end(), which must be
  // tested first because it cannot be dereferenced.
  if (it == table.end() || it->name != name) return nullptr;
  // Points into the static table, so the caller does not own it, and it stays valid for as long as
  // the table does.
  return &*it;
}

}  // namespace velnor::bridge
