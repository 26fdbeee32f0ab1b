// The documents the paging and result-grid benchmarks read, built with the
// MongoDB Node.js driver's BSON types (installed with the project's tools).
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
export const toolsRequire = createRequire(path.join(root, 'scripts/tools/'));
const { ObjectId, Long, Double } = toolsRequire('mongodb');

/** `n` characters of words, with quotes, tabs, line breaks and non-ASCII among them. */
export const text = (n, seed) => {
  const words = ['alpha', 'beta', 'gamma', 'delta', 'Zürich', 'quote"d', 'tab\there', 'line\nbreak'];
  let out = '';
  for (let i = 0; out.length < n; i++) out += words[(seed + i) % words.length] + ' ';
  return out.slice(0, n);
};

export const smallDocument = (i) => ({
  _id: new ObjectId(),
  name: `Customer ${i}`,
  email: `customer${i}@example.com`,
  age: 20 + (i % 60),
  balance: Long.fromNumber(1000000 * i),
  score: new Double(i * 0.37),
  active: i % 2 === 0,
  created: new Date(1700000000000 + i * 1000),
  city: 'Springfield',
});

/** A nested document of about 4 KiB of BSON. */
export const nestedDocument = (i) => ({
  _id: new ObjectId(),
  customer: {
    name: `Customer "${i}"`,
    address: { street: '42 Long Street\nSecond line', city: 'Zürich', zip: 8000 + (i % 100) },
    tags: ['gold', 'early', 'newsletter'],
  },
  created: new Date(1700000000000 + i * 1000),
  total: new Double(i * 1.25),
  orders: Array.from({ length: 24 }, (_, k) => ({
    item: k,
    sku: `SKU-${i}-${k}`,
    price: new Double(9.99 * (k + 1)),
    quantity: Long.fromNumber(k + 1),
    shipped: k % 3 === 0,
    note: text(60, i + k),
    at: new Date(1700000000000 + k * 60000),
  })),
});

export const largeDocument = (i) => ({
  _id: new ObjectId(),
  name: `Blob ${i}`,
  created: new Date(1700000000000 + i * 1000),
  body: text(1024 * 1024 - 200, i),
});
