// A loopback proxy in front of the test server that answers chosen commands
// itself. FerretDB refuses the filter a document save sends (it matches the
// stored document by its exact BSON types), so a save can only succeed or
// conflict in a test when something answers as MongoDB 7.0 would: this proxy
// reads the program's OP_MSG requests, lets everything through except the
// commands it was told to answer, and answers those with the reply document
// the test gives (or holds them until the test answers them or lets them go
// on to the server). It can also pass a command on only after a delay, and
// make the server's hello report an older wire version.
import net from 'node:net';

const OP_MSG = 2013;

/** The name of an OP_MSG command: the first key of its body section. */
function commandName(message) {
  if (message.readInt32LE(12) !== OP_MSG) return undefined;
  let offset = 20; // header, flag bits
  while (offset < message.length) {
    const kind = message[offset];
    offset += 1;
    if (kind === 0) {
      const end = message.indexOf(0, offset + 5);
      return message.toString('utf8', offset + 5, end);
    }
    offset += message.readInt32LE(offset);
  }
  return undefined;
}

/** A BSON document of int32, int64 (BigInt), double, boolean, string, null, date, document and array members, in order. */
function bson(fields) {
  const parts = [];
  for (const [name, value] of Object.entries(fields)) {
    const key = Buffer.from(`${name}\0`, 'utf8');
    if (typeof value === 'string') {
      const text = Buffer.from(`${value}\0`, 'utf8');
      const length = Buffer.alloc(4);
      length.writeInt32LE(text.length);
      parts.push(Buffer.from([0x02]), key, length, text);
    } else if (typeof value === 'boolean') {
      parts.push(Buffer.from([0x08]), key, Buffer.from([value ? 1 : 0]));
    } else if (typeof value === 'bigint') {
      const number = Buffer.alloc(8);
      number.writeBigInt64LE(value);
      parts.push(Buffer.from([0x12]), key, number);
    } else if (value === null) {
      parts.push(Buffer.from([0x0a]), key);
    } else if (value instanceof Date) {
      const number = Buffer.alloc(8);
      number.writeBigInt64LE(BigInt(value.getTime()));
      parts.push(Buffer.from([0x09]), key, number);
    } else if (Array.isArray(value)) {
      parts.push(Buffer.from([0x04]), key, bson(Object.fromEntries(value.map((element, index) => [String(index), element]))));
    } else if (typeof value === 'object') {
      parts.push(Buffer.from([0x03]), key, bson(value));
    } else if (Number.isInteger(value) && !Object.is(value, -0) && name !== 'ok') {
      const number = Buffer.alloc(4);
      number.writeInt32LE(value);
      parts.push(Buffer.from([0x10]), key, number);
    } else {
      const number = Buffer.alloc(8);
      number.writeDoubleLE(value);
      parts.push(Buffer.from([0x01]), key, number);
    }
  }
  const body = Buffer.concat(parts);
  const length = Buffer.alloc(4);
  length.writeInt32LE(body.length + 5);
  return Buffer.concat([length, body, Buffer.from([0])]);
}

const WIRE_VERSION = Buffer.from('\x10maxWireVersion\0', 'latin1');

/** The server's reply with the wire version its hello reports replaced by `version` (an int32 in place: same length). */
function withWireVersion(message, version) {
  const at = message.indexOf(WIRE_VERSION);
  if (at < 0) return message;
  const out = Buffer.from(message);
  out.writeInt32LE(version, at + WIRE_VERSION.length);
  return out;
}

function reply(requestId, document) {
  const body = bson(document);
  const header = Buffer.alloc(21);
  header.writeInt32LE(21 + body.length, 0);
  header.writeInt32LE(Math.floor(Math.random() * 0x7fffffff), 4);
  header.writeInt32LE(requestId, 8);
  header.writeInt32LE(OP_MSG, 12);
  header.writeUInt32LE(0, 16);
  header[20] = 0; // section kind 0
  return Buffer.concat([header, body]);
}

/**
 * Starts the proxy. `answers` maps a command name to the reply document to
 * send instead of the server's, to "hold": held requests wait until
 * `release(document)` answers them, or to "cut": the connection is closed as
 * soon as such a request arrives, so it was sent and never answered.
 */
export function mongoProxy(target, { wireVersion } = {}) {
  const sockets = new Set();
  const answers = new Map();
  const delays = new Map();
  const held = [];
  const seen = [];
  const server = net.createServer((client) => {
    const upstream = net.connect(target.port, target.host);
    sockets.add(client).add(upstream);
    let pending = Buffer.alloc(0);
    client.on('data', (data) => {
      pending = Buffer.concat([pending, data]);
      while (pending.length >= 4 && pending.length >= pending.readInt32LE(0)) {
        const size = pending.readInt32LE(0);
        const message = pending.subarray(0, size);
        pending = pending.subarray(size);
        const name = commandName(message);
        if (name !== undefined) seen.push(name);
        const answer = name === undefined ? undefined : answers.get(name);
        const requestId = message.readInt32LE(4);
        if (answer === 'cut') {
          // The request reached the server's side; the connection drops before any answer.
          client.destroy();
          upstream.destroy();
          return;
        }
        if (answer === 'hold') {
          const late = Buffer.from(message);
          held.push({
            name,
            answer: (document) => client.write(reply(requestId, document)),
            // The server runs it now and its own reply goes back.
            forward: () => upstream.write(late),
          });
        } else if (answer !== undefined) client.write(reply(requestId, answer));
        else if (delays.has(name)) {
          // A driver sends the next request on a connection only once this one is answered.
          const late = Buffer.from(message);
          setTimeout(() => upstream.write(late), delays.get(name));
        } else upstream.write(message);
      }
    });
    let replies = Buffer.alloc(0);
    upstream.on('data', (data) => {
      if (wireVersion === undefined) {
        client.write(data);
        return;
      }
      replies = Buffer.concat([replies, data]);
      while (replies.length >= 4 && replies.length >= replies.readInt32LE(0)) {
        const size = replies.readInt32LE(0);
        const message = replies.subarray(0, size);
        replies = replies.subarray(size);
        client.write(withWireVersion(message, wireVersion));
      }
    });
    for (const socket of [client, upstream]) {
      socket.on('error', () => {});
      socket.on('close', () => {
        client.destroy();
        upstream.destroy();
      });
    }
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () =>
      resolve({
        uri: `mongodb://127.0.0.1:${server.address().port}/`,
        /** Answers `command` with `document` from now on ("hold" keeps it waiting, "cut" drops the connection; undefined passes it on). */
        answer(command, document) {
          if (document === undefined) answers.delete(command);
          else answers.set(command, document);
        },
        /** Passes `command` on to the server only `ms` after it arrives, from now on (undefined: at once). */
        delay(command, ms) {
          if (ms === undefined) delays.delete(command);
          else delays.set(command, ms);
        },
        /** Commands seen so far, by name. */
        seen,
        held: () => held.length,
        /** Answers the oldest held request (of the command `name`, when given). */
        release(document, name) {
          const at = held.findIndex((entry) => name === undefined || entry.name === name);
          if (at >= 0) held.splice(at, 1)[0].answer(document);
        },
        /** Lets the oldest held request of the command `name` go on to the server, which answers it. */
        forward(name) {
          const at = held.findIndex((entry) => entry.name === name);
          if (at >= 0) held.splice(at, 1)[0].forward();
        },
        /** The commands held, oldest first. */
        heldNames: () => held.map((entry) => entry.name),
        close() {
          for (const socket of sockets) socket.destroy();
          server.close();
        },
      }),
    );
  });
}

/**
 * A proxy in front of the server at the connection string `uri`; with
 * `wireVersion`, every hello the server answers reports that wire version
 * instead of its own (9 is MongoDB 4.4).
 */
export function proxyTo(uri, options) {
  const target = new URL(uri);
  return mongoProxy({ host: target.hostname, port: Number(target.port) }, options);
}
