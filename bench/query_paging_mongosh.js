// The MongoDB Shell's peer of the paging benchmark (bench/query_paging.mjs
// runs it as `mongosh --quiet --norc URI --file this`): the same sessions as
// the program, every document printed as JSON (relaxed Extended JSON) on
// standard output. Its measurements go to the file named by
// PAGING_RESULT, as one JSON object.
(() => {
  const env = process.env;
  const total = Number(env.PAGING_DOCUMENTS);
  const session = Number(env.PAGING_SESSION);
  const coll = db.getSiblingDB(env.PAGING_DB).getCollection(env.PAGING_COLL);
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
  while (documents < total) {
    const limit = Math.min(session, total - documents);
    const cursor = coll.find({}, {}).sort({}).skip(0).limit(limit).batchSize(100).maxTimeMS(5000);
    let read = 0;
    while (cursor.hasNext()) {
      const text = EJSON.stringify(cursor.next(), { relaxed: true });
      print(text);
      bytes += text.length;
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
  require('fs').writeFileSync(
    env.PAGING_RESULT,
    JSON.stringify({
      side: 'mongosh',
      documents,
      bytes,
      cpu: (cpu.user + cpu.system) / 1e6,
      wall: wall / 1000,
      first: first / 1000,
      p50: pick(0.5),
      p95: pick(0.95),
      batches: batches.length,
      rssKib: process.resourceUsage().maxRSS,
    }),
  );
})();
