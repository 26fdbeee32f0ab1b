// The back end's command table as the page sees it: every command with its
// argument keys, in reading order, and their wire types; optional keys are
// marked with '?'. Written by the back-end test CommandTableFrontEnd, which
// fails while this file and the table differ. Do not edit by hand: run
//   VELNOR_WRITE_COMMAND_TABLE=1 build/velnor_tests --gtest_filter='CommandTableFrontEnd.*'

export interface CommandArgumentTable {
  access_info: { id: 'text'; database: 'text'; kind: 'record'; name?: 'text' };
  allow_writes_temporarily: { scope: 'record'; minutes: 'u32' };
  analyze_schema: { id: 'text'; database: 'text'; collection: 'text'; sampleSize: 'u32' };
  application_info: {};
  backup_status: {};
  bulk_rename: { id: 'text'; database: 'text'; collection: 'text'; filter?: 'text'; path: 'textList'; name: 'text' };
  bulk_update: { id: 'text'; database: 'text'; collection: 'text'; filter?: 'text'; path: 'textList'; value: 'record' };
  cancel_backup: { jobId: 'text' };
  cancel_collection_copy: { jobId: 'text' };
  cancel_document_transfer: { jobId: 'text' };
  cancel_query: { queryId: 'text' };
  cancel_shell: { requestId: 'text' };
  change_access: { id: 'text'; database: 'text'; edit: 'record' };
  change_view: { request: 'record' };
  check_for_update: {};
  choose_transfer_file: { importing: 'boolean'; format: 'record' };
  collection_copy_status: {};
  collection_identity: { id: 'text'; database: 'text'; collection: 'text' };
  collection_statistics: { id: 'text'; database: 'text'; collection: 'text' };
  connect_connection: { id: 'text' };
  copy_connection_name: { id: 'text' };
  copy_connection_uri: { id: 'text' };
  count_bulk_rename: { id: 'text'; database: 'text'; collection: 'text'; filter?: 'text'; path: 'textList'; name: 'text' };
  count_bulk_update: { id: 'text'; database: 'text'; collection: 'text'; filter?: 'text'; path: 'textList' };
  count_query: { id: 'text'; database: 'text'; collection: 'text'; filter: 'text' };
  create_collection: { id: 'text'; database: 'text'; collection: 'text' };
  create_connection: { draft: 'record'; appearance?: 'record'; protect?: 'boolean' };
  create_database: { id: 'text'; database: 'text'; collection: 'text' };
  create_index: { id: 'text'; database: 'text'; collection: 'text'; definition: 'record' };
  delete_document: { id: 'text'; database: 'text'; collection: 'text'; original: 'record' };
  disconnect_connection: { id: 'text' };
  document_transfer_status: {};
  download_update: { progress: 'channel' };
  drop_collection: { id: 'text'; database: 'text'; collection: 'text'; confirmation: 'text' };
  drop_database: { id: 'text'; database: 'text'; confirmation: 'text' };
  drop_index: { id: 'text'; database: 'text'; collection: 'text'; name: 'text' };
  equivalent_queries: { original: 'record'; current: 'record' };
  export_aggregation_results: { documents: 'record'; format: 'record'; columns: 'textList'; typedCsv: 'boolean' };
  forget_backup: { jobId: 'text' };
  forget_collection_copy: { jobId: 'text' };
  forget_document_transfer: { jobId: 'text' };
  forget_kept_outcomes: { ids: 'textList'; dropped?: 'u64' };
  get_connection_uri: { id: 'text' };
  get_view: { id: 'text'; database: 'text'; name: 'text' };
  insert_document: { id: 'text'; database: 'text'; collection: 'text'; source: 'text' };
  install_update: {};
  kept_outcomes: { channel: 'channel' };
  list_collections: { id: 'text'; database: 'text' };
  list_connection_states: {};
  list_connections: {};
  list_databases: { id: 'text' };
  list_indexes: { id: 'text'; database: 'text'; collection: 'text' };
  list_themes: {};
  list_view_names: { id: 'text'; database: 'text' };
  match_connection_uri: { uri: 'text' };
  modify_index: { id: 'text'; database: 'text'; collection: 'text'; name: 'text'; hidden?: 'boolean'; expireAfterSeconds?: 'i64' };
  next_query_batch: { queryId: 'text' };
  open_community: {};
  open_crash_reports: {};
  open_documentation: {};
  open_downloads: {};
  open_themes_folder: {};
  parse_aggregation: { source: 'text' };
  parse_document_edit: { source: 'text' };
  query_documents: { id: 'text'; database: 'text'; collection: 'text'; filter: 'text'; limit: 'u32' };
  read_connection_clipboard: {};
  rebuild_index: { id: 'text'; database: 'text'; collection: 'text'; name: 'text'; definition: 'record' };
  reconnect_connection: { id: 'text' };
  record_diagnostic: { event: 'record'; locations: 'textList'; errorType?: 'record' };
  remove_connection: { id: 'text' };
  rename_collection: { id: 'text'; database: 'text'; collection: 'text'; newName: 'text' };
  replica_set_status: { id: 'text' };
  revoke_write_allowance: { id: 'text'; allowanceId?: 'text' };
  save_document: { id: 'text'; database: 'text'; collection: 'text'; original: 'record'; replacement: 'record' };
  server_info: { id: 'text' };
  set_connection_color: { id: 'text'; color?: 'text' };
  set_write_protection: { id: 'text'; protection: 'record'; replaceUnreadable?: 'boolean' };
  shell_status: { requestId?: 'text' };
  shell_targets: { id: 'text' };
  start_aggregation: { id: 'text'; database: 'text'; collection: 'text'; pipeline: 'text'; through?: 'u64'; limit: 'u32'; budgetMib: 'u32'; requestId: 'text' };
  start_backup: { request: 'record' };
  start_collection_copy: { request: 'record' };
  start_document_transfer: { request: 'record' };
  start_query: { id: 'text'; database: 'text'; collection: 'text'; filter: 'text'; sort: 'text'; projection: 'text'; limit: 'u32'; skip: 'u64'; fromEnd: 'boolean'; budgetMib: 'u32'; requestId: 'text'; boundary?: 'text' };
  start_shell: { request: 'record' };
  test_connection: { id: 'text' };
  test_connection_draft: { uri: 'text' };
  update_connection: { id: 'text'; draft: 'record'; appearance?: 'record' };
  validate_connection_uri: { uri: 'text' };
  write_protection_status: { scopes?: 'record' };
}

/** Commands that run to completion on the program's main thread. */
export const synchronousCommands = [
  'application_info',
  'backup_status',
  'cancel_backup',
  'cancel_collection_copy',
  'cancel_document_transfer',
  'cancel_query',
  'cancel_shell',
  'collection_copy_status',
  'document_transfer_status',
  'forget_backup',
  'forget_collection_copy',
  'forget_document_transfer',
  'forget_kept_outcomes',
  'kept_outcomes',
  'open_community',
  'open_crash_reports',
  'open_documentation',
  'open_downloads',
  'open_themes_folder',
  'parse_document_edit',
  'record_diagnostic',
  'revoke_write_allowance',
  'shell_status',
  'start_shell',
] as const;

export const commandNames = [
  'access_info',
  'allow_writes_temporarily',
  'analyze_schema',
  'application_info',
  'backup_status',
  'bulk_rename',
  'bulk_update',
  'cancel_backup',
  'cancel_collection_copy',
  'cancel_document_transfer',
  'cancel_query',
  'cancel_shell',
  'change_access',
  'change_view',
  'check_for_update',
  'choose_transfer_file',
  'collection_copy_status',
  'collection_identity',
  'collection_statistics',
  'connect_connection',
  'copy_connection_name',
  'copy_connection_uri',
  'count_bulk_rename',
  'count_bulk_update',
  'count_query',
  'create_collection',
  'create_connection',
  'create_database',
  'create_index',
  'delete_document',
  'disconnect_connection',
  'document_transfer_status',
  'download_update',
  'drop_collection',
  'drop_database',
  'drop_index',
  'equivalent_queries',
  'export_aggregation_results',
  'forget_backup',
  'forget_collection_copy',
  'forget_document_transfer',
  'forget_kept_outcomes',
  'get_connection_uri',
  'get_view',
  'insert_document',
  'install_update',
  'kept_outcomes',
  'list_collections',
  'list_connection_states',
  'list_connections',
  'list_databases',
  'list_indexes',
  'list_themes',
  'list_view_names',
  'match_connection_uri',
  'modify_index',
  'next_query_batch',
  'open_community',
  'open_crash_reports',
  'open_documentation',
  'open_downloads',
  'open_themes_folder',
  'parse_aggregation',
  'parse_document_edit',
  'query_documents',
  'read_connection_clipboard',
  'rebuild_index',
  'reconnect_connection',
  'record_diagnostic',
  'remove_connection',
  'rename_collection',
  'replica_set_status',
  'revoke_write_allowance',
  'save_document',
  'server_info',
  'set_connection_color',
  'set_write_protection',
  'shell_status',
  'shell_targets',
  'start_aggregation',
  'start_backup',
  'start_collection_copy',
  'start_document_transfer',
  'start_query',
  'start_shell',
  'test_connection',
  'test_connection_draft',
  'update_connection',
  'validate_connection_uri',
  'write_protection_status',
] as const satisfies readonly (keyof CommandArgumentTable)[];
