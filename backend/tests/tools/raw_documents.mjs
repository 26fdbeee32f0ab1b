// Prints the documents of one collection as the MongoDB Node.js driver reads
// them, in _id order: each document's BSON bytes in hexadecimal, one a line.
// Usage: node raw_documents.mjs URI DATABASE COLLECTION
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../../scripts/tools/', import.meta.url));
const { MongoClient } = require('mongodb');

const [uri, database, collection] = process.argv.slice(2);
const client = new MongoClient(uri, { serverSelectionTimeoutMS: 5000 });
try {
  const cursor = client.db(database).collection(collection).find({}, { sort: { _id: 1 }, raw: true });
  for await (const bytes of cursor) process.stdout.write(`${Buffer.from(bytes).toString('hex')}\n`);
} finally {
  await client.close();
}
