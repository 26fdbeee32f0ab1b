// The automation log's cut of a bridge message: no password, secret or
// connection string survives in whole or in part, wherever the cut falls.
import { describe, expect, it } from 'vitest';
import { traceText } from '../src/app/diagnostics/automationTrace';

const secret = 'Qz7Xv9Kp2Wm4Jt6';
const messages = [
  JSON.stringify({ cmd: 'change_access', args: { edit: { kind: 'user', name: 'ana', password: secret } } }),
  JSON.stringify({ cmd: 'create_connection', args: { draft: { name: 'x', uri: `mongodb://ana:${secret}@h:1/` } } }),
  JSON.stringify({ cmd: 'query_documents', args: { filter: `{ note: "mongodb+srv://ana:${secret}@h/" }` } }),
  JSON.stringify({ cmd: 'save_secret', args: { secret: `with \\"quote ${secret}` } }),
];

describe('the automation log', () => {
  it.each(messages)('keeps no part of a secret of %s at any cut', (message) => {
    for (let limit = 1; limit <= message.length + 1; limit++) {
      const kept = traceText(message, limit);
      for (let start = 0; start + 4 <= secret.length; start++) expect(kept).not.toContain(secret.slice(start, start + 4));
    }
  });

  it('keeps the rest of a message and says how long a cut one was', () => {
    expect(traceText('{"cmd":"parse_document_edit","args":{"source":"{ privileges: {} }"}}')).toBe(
      '{"cmd":"parse_document_edit","args":{"source":"{ privileges: {} }"}}',
    );
    expect(traceText('x'.repeat(1000), 10)).toBe('xxxxxxxxxx… (1000 chars)');
  });
});
