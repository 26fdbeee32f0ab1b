// The product's release history, newest first, in the release-notes format
// (releaseNotes.ts). Written anew for every release.
export const RELEASE_HISTORY = `## 0.7.0 — 2026-12-01

The first preview: connections, queries, editing, pipelines, transfers, backups and the MongoDB Shell in one window.

### Highlights

#### One window for your deployments
Save connections with their passwords in the desktop's secret store, connect to standalone servers, replica sets and sharded clusters, and keep the collections of several connections in one named workspace.

#### Write protection
Protect a connection, a database or a collection from writes. Allow writes for a while when you need to, and Velnor puts the protection back by itself.

### New
- Queries with filter, sort and projection, page by page, in a result grid that stays smooth with thousands of documents, with trees and raw JSON.
- Document editing with typed values: dates, decimals, binary data and object ids keep their types.
- Aggregation tab with a visual stage editor.
- Relations between collections: follow a referenced document from the result grid.
- Import and export of JSON, JSON Lines, CSV and Excel workbooks, followed in the background jobs panel.
- Backups and restores with the MongoDB Database Tools, and copies of collections between connections.
- A MongoDB Shell tab for scripts against the connected server.
- Replica set status with the health of every member.
- Custom themes: drop a theme file into the themes folder and pick it in Settings.
`;
