# Read by ctest after the discovered cases. A case here makes the test server
# read tens of megabytes within the find's maxTimeMS of 5 s: it runs alone in
# its ctest run, so that the cases beside it do not push the server past the
# limit on a small, loaded machine (SchemaCommand's case needs more than the
# 32 MiB analysis budget from the server: 1.5 s on a quiet machine, past 5 s
# beside other work).
set_tests_properties(SchemaCommand.StopsBeforeTheDocumentThatPassesThirtyTwoMebibytes
  PROPERTIES RUN_SERIAL TRUE)

