// The Node.js peer of the paging benchmark (bench/query_paging.mjs runs it):
// the MongoDB Node.js driver reading the same sessions as the program, each
// document written with EJSON.stringify (relaxed) ("node"), or only handed to
// JavaScript as the driver's objects ("node-objects", the peer of documents
// delivered to the page). Prints one JSON line of measurements.
import { createRequire } from 'node:module';
import { parseArgs } from 'node:util';

const require = createRequire(new URL('../scripts/tools/', import.meta.url));
const { MongoClient } = require('mongodb');
const { EJSON } = require('bson');

const { values: o } = parseArgs({
  options: {
    side: { type: 'string' },
    uri: { type: 'string' },
    db: { type: 'string' },
    coll: { type: 'string' },
    documents: { type: 'string' },
    session: { type: 'string', default: '10000' },
  },
});
const total = Number(o.documents);
const session = Number(o.session);
const stringify = o.side === 'node';

const client = new MongoClient(o.uri);
await client.connect();
const coll = client.db(o.db).collection(o.coll);

const cpu0 = process.cpuUsage();
const start = performance.now();
let mark = start;
let first = 0;
let documents = 0;
let bytes = 0;
let inBatch = 0;
const batches = [];
const endBatch = () => {
  const now = performance.now();
  if (batches.length === 0) first = now - start;
  batches.push(now - mark);
  mark = now;
  inBatch = 0;
};
let keep = 0;
while (documents < total) {
  const limit = Math.min(session, total - documents);
  // The program's find: empty filter, sort and projection, batches of 100,
  // a server time limit of 5 seconds.
  const cursor = coll.find({}, { sort: {}, projection: {}, skip: 0, limit, batchSize: 100, maxTimeMS: 5000 });
  let read = 0;
  for await (const doc of cursor) {
    if (stringify) bytes += EJSON.stringify(doc, { relaxed: true }).length;
    else keep ^= doc === null ? 1 : 0;
    documents++;
    read++;
    if (++inBatch === 100) endBatch();
  }
  if (inBatch > 0) endBatch();
  if (read < limit) throw new Error('the collection holds fewer documents than a session reads');
}
const wall = performance.now() - start;
const cpu = process.cpuUsage(cpu0);
const sorted = [...batches].sort((a, b) => a - b);
const pick = (p) => sorted[Math.min(sorted.length - 1, Math.round(p * (sorted.length - 1)))] / 1000;
console.log(
  JSON.stringify({
    side: o.side,
    documents,
    bytes,
    cpu: (cpu.user + cpu.system) / 1e6,
    wall: wall / 1000,
    first: first / 1000,
    p50: pick(0.5),
    p95: pick(0.95),
    batches: batches.length,
    rssKib: process.resourceUsage().maxRSS,
    keep,
  }),
);
await client.close();
