// The privilege actions a custom role can grant through the visual editor,
// grouped as the editor lists them, with the server version that introduced
// each one and the kind of resource it applies to.

export type ResourceKind = 'namespace' | 'database' | 'cluster';
export type PrivilegeScope = 'collection' | 'database' | 'allDatabases' | 'cluster' | 'anyResource';

export interface CatalogueAction {
  name: string;
  label: string;
  description: string;
  /** major.minor of the first server that knows the action. */
  since?: string;
  group: string;
  kind: ResourceKind;
}

export const SCOPES: readonly { scope: PrivilegeScope; label: string }[] = [
  { scope: 'collection', label: 'Collection' },
  { scope: 'database', label: 'Database / all normal collections' },
  { scope: 'allDatabases', label: 'All normal collections across databases' },
  { scope: 'cluster', label: 'Cluster' },
  { scope: 'anyResource', label: 'Any resource (broad access)' },
];

type Entry = [name: string, label: string, description: string, since?: string];

const groups: [group: string, kind: ResourceKind, entries: Entry[]][] = [
  [
    'Read data',
    'namespace',
    [
      ['find', 'Find documents', 'Read documents and run read-only queries.'],
      ['changeStream', 'Watch changes', 'Open change streams; also requires find on the resource.', '3.6'],
    ],
  ],
  [
    'Write data',
    'namespace',
    [
      ['insert', 'Insert documents', 'Add new documents.'],
      ['update', 'Update documents', 'Change existing documents.'],
      ['remove', 'Delete documents', 'Remove documents.'],
      ['bypassDocumentValidation', 'Bypass document validation', 'Allow supported writes to bypass schema validation.', '3.2'],
    ],
  ],
  [
    'Indexes and collections',
    'namespace',
    [
      ['listIndexes', 'List indexes', 'Read the index definitions of collections.'],
      ['createIndex', 'Create indexes', 'Build new indexes.'],
      ['dropIndex', 'Drop indexes', 'Remove indexes.'],
      ['createCollection', 'Create collections', 'Create collections explicitly.'],
      ['dropCollection', 'Drop collections', 'Remove collections with all their documents.'],
      ['collMod', 'Modify collections', 'Change collection options such as validation rules.'],
      ['convertToCapped', 'Convert to capped', 'Turn collections into capped collections.'],
      ['compact', 'Compact collections', 'Defragment collection data and indexes.'],
      ['validate', 'Validate collections', 'Check collection data and index structures.'],
    ],
  ],
  [
    'Database administration',
    'database',
    [
      ['listCollections', 'List collections', 'List the collections and views of databases.'],
      ['dropDatabase', 'Drop databases', 'Remove databases with all their collections.'],
      ['enableProfiler', 'Configure the profiler', 'Change database profiling levels.'],
      [
        'renameCollectionSameDB',
        'Rename collections',
        'Rename collections within a database; additional source/destination permissions may be required.',
      ],
    ],
  ],
  [
    'Users and roles',
    'database',
    [
      ['viewUser', 'View users', 'Read user definitions.'],
      ['createUser', 'Create users', 'Add users to the database.'],
      ['dropUser', 'Drop users', 'Remove users from the database.'],
      ['changePassword', 'Change passwords', 'Change the password of any user.'],
      ['changeOwnPassword', 'Change own password', 'Let users change their own password.'],
      ['changeCustomData', 'Change custom data', 'Change the custom data of any user.'],
      ['changeOwnCustomData', 'Change own custom data', 'Let users change their own custom data.'],
      ['viewRole', 'View roles', 'Read role definitions.'],
      ['createRole', 'Create roles', 'Define new roles.'],
      ['dropRole', 'Drop roles', 'Remove roles.'],
      ['grantRole', 'Grant roles', 'Assign roles to users and roles.'],
      ['revokeRole', 'Revoke roles', 'Remove role assignments from users and roles.'],
      [
        'setAuthenticationRestriction',
        'Set authentication restrictions',
        'Set client/server address restrictions on users and roles.',
        '3.6',
      ],
    ],
  ],
  [
    'Monitoring',
    'namespace',
    [
      ['collStats', 'Collection statistics', 'Read storage statistics of collections.'],
      ['indexStats', 'Index statistics', 'Read index usage statistics.'],
      ['dbHash', 'Collection hashes', 'Compute hashes of collection contents.'],
      ['planCacheRead', 'Read plan cache', 'Read cached query plans.'],
      ['planCacheWrite', 'Write plan cache', 'Clear or change cached query plans.'],
    ],
  ],
  ['Monitoring', 'database', [['dbStats', 'Database statistics', 'Read storage statistics of databases.']]],
  [
    'Monitoring and cluster administration',
    'cluster',
    [
      ['listDatabases', 'List databases', 'List every database of the deployment.'],
      ['serverStatus', 'Server status', 'Read server status and metrics.'],
      ['inprog', 'View operations', 'List the operations in progress.'],
      ['killop', 'Kill operations', 'Stop operations in progress.'],
      ['getLog', 'Read logs', 'Read recent server log messages.'],
      ['getParameter', 'Read parameters', 'Read server parameters.'],
      ['setParameter', 'Set parameters', 'Change server parameters.'],
      ['hostInfo', 'Host information', 'Read details of the host system.'],
      ['top', 'Usage by collection', 'Read per-collection usage counters.'],
      ['replSetGetStatus', 'Replica set status', 'Read the status of replica set members.'],
      ['replSetGetConfig', 'Replica set configuration', 'Read the replica set configuration.'],
      ['listShards', 'List shards', 'List the shards of a sharded cluster.'],
      ['getClusterParameter', 'Read cluster parameters', 'Read cluster-wide configuration parameters.', '6.0'],
      ['moveCollection', 'Move collections', 'Move collections between shards.', '8.0'],
      ['unshardCollection', 'Unshard collections', 'Move a sharded collection onto one shard.', '8.0'],
    ],
  ],
];

export const ACTION_CATALOGUE: readonly CatalogueAction[] = groups.flatMap(([group, kind, entries]) =>
  entries.map(([name, label, description, since]) => ({
    name,
    label,
    description,
    group,
    kind,
    ...(since === undefined ? {} : { since }),
  })),
);

const byName = new Map(ACTION_CATALOGUE.map((action) => [action.name, action]));

export function catalogueAction(name: string): CatalogueAction | undefined {
  return byName.get(name);
}

const positions = new Map(ACTION_CATALOGUE.map((action, index) => [action.name, index]));

/** The position of an action in the catalogue; unknown names sort last. */
export const catalogueIndex = (name: string) => positions.get(name) ?? Number.MAX_SAFE_INTEGER;

/** Whether an action can be granted on a resource of this scope. */
export function appliesToScope(action: CatalogueAction, scope: PrivilegeScope): boolean {
  switch (scope) {
    case 'anyResource':
      return true;
    case 'cluster':
      return action.kind === 'cluster';
    case 'allDatabases':
    case 'database':
      return action.kind !== 'cluster';
    case 'collection':
      return action.kind === 'namespace';
  }
}

const VERSION = /^(\d+)\.(\d+)/;

/** Whether a server of `version` knows the action; an absent or unreadable version knows all. */
export function availableIn(action: CatalogueAction, version: string | null | undefined): boolean {
  if (action.since === undefined || version == null) return true;
  const server = VERSION.exec(version);
  const since = VERSION.exec(action.since);
  if (!server || !since) return true;
  const [major, minor] = [Number(server[1]), Number(server[2])];
  const [sinceMajor, sinceMinor] = [Number(since[1]), Number(since[2])];
  return major > sinceMajor || (major === sinceMajor && minor >= sinceMinor);
}

/** Catalogue entries grouped under their headings in catalogue order; groups sharing a heading merge. */
export function groupByHeading<T extends { group: string }>(entries: readonly T[]): { group: string; entries: T[] }[] {
  const out: { group: string; entries: T[] }[] = [];
  for (const entry of entries) {
    const known = out.find((candidate) => candidate.group === entry.group);
    if (known) known.entries.push(entry);
    else out.push({ group: entry.group, entries: [entry] });
  }
  return out;
}

/** The small print of an action: description, since note and scope or version warnings. */
export function actionNote(action: CatalogueAction, scope: PrivilegeScope, version: string | null | undefined): string {
  let text = action.description;
  if (action.since !== undefined) text += ` MongoDB ${action.since}+.`;
  if (!appliesToScope(action, scope)) text += ' Not applicable to this scope.';
  if (!availableIn(action, version)) text += ' Not available in this server version.';
  return text;
}
