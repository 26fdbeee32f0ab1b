// The product's release history, newest first, in the release-notes format
// (releaseNotes.ts). Written anew for every release.
export const RELEASE_HISTORY = `## 0.7.0 — 2026-12-01

Named workspaces, write protection and a faster result grid.

### Highlights

#### Named workspaces
Gather the collections of several connections in one workspace, give it a name and come back to its tabs later.

#### Write protection
Protect a connection, a database or a collection from writes. Allow writes for a while when you need to, and Velnor puts the protection back by itself.

### New
- Relations between collections: follow a referenced document from the result grid.
- Replica set status dialog with the health of every member.
- Collection statistics and index listings in the explorer.
- Custom themes: drop a theme file into the themes folder and pick it in Settings.

### Improved
- The result grid keeps scrolling smoothly with thousands of loaded documents.
- The explorer marks views and lists large databases faster.
- The filter editor completes field names and query operators.

### Fixed
- Editing a document whose \`_id\` is a binary value no longer loses its subtype.
- A query that is still loading is cancelled when its tab closes.

## 0.6.0 — 2026-09-15

Aggregation pipelines and typed document editing.

### New
- Aggregation tab with a visual stage editor and a stage catalogue.
- Document editor with typed values: dates, decimals, binary data and object ids keep their types.
- Bulk updates of the documents a filter matches, with a confirmation that names the count.

### Improved
- The connection manager tests a connection before saving it.
- Dates are shown in your time zone, with the stored value one click away.

### Fixed
- Sorting by a field that is missing in some documents keeps the order stable.

## 0.5.0 — 2026-06-30

The first public preview.

### New
- Connect to MongoDB deployments with passwords kept in the system's secret store.
- Browse databases and collections, and run queries with filter, sort and projection.
- Tree, table and raw JSON views of query results.
`;
