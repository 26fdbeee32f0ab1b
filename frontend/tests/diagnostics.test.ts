import { afterEach, describe, expect, it } from 'vitest';
import { createClient } from '../src/app/bridge';
import { installDiagnosticHooks, reportDiagnostic, scriptLocations } from '../src/app/diagnostics/diagnostics';

const frame = (n: number, origin = 'velnor://localhost') => `f${n}@${origin}/assets/index-Ab_9-${n}.js:${n}:${n + 1}`;

describe('scriptLocations', () => {
  it('keeps the place of each script frame below an allowed origin, at most 20', () => {
    const stack = Array.from({ length: 25 }, (_, i) => frame(i)).join('\n');
    const found = scriptLocations(stack);
    expect(found).toHaveLength(20);
    expect(found[0]).toBe('assets/index-Ab_9-0.js:0:1');
    expect(found[19]).toBe('assets/index-Ab_9-19.js:19:20');
  });

  it('passes only http, https and the program scheme with script files', () => {
    const stack = [
      frame(1, 'https://example.org:8080'),
      frame(2, 'http://127.0.0.1'),
      frame(3, 'file://host'),
      'g@velnor://localhost/assets/style-1.css:1:2',
      'h@velnor://localhost/assets/a b.js:1:2',
      'i@velnor://localhost/other/x.js:1:2',
      'j@velnor://localhost/assets/x.js:1',
      'k@velnor:///assets/x.js:1:2',
    ].join('\n');
    expect(scriptLocations(stack)).toEqual(['assets/index-Ab_9-1.js:1:2', 'assets/index-Ab_9-2.js:2:3']);
    expect(scriptLocations(undefined)).toEqual([]);
    expect(scriptLocations(42)).toEqual([]);
  });
});

type Sent = { command: string; args: unknown };
const recording = (sent: Sent[], fail = false) =>
  createClient(async (command, args) => {
    sent.push({ command, args });
    if (fail) throw new Error('refused');
    return null;
  });

describe('reportDiagnostic', () => {
  it('sends the class and the locations of an error, nothing of its message', async () => {
    const sent: Sent[] = [];
    const client = recording(sent);
    const error = new TypeError('secret text');
    error.stack = `${frame(1)}\n${frame(2)}`;
    await reportDiagnostic('frontend-error', error, { client, native: true });
    class CustomError extends Error {
      override name = 'CustomError';
    }
    await reportDiagnostic('frontend-error', new CustomError('x'), { client, native: true });
    await reportDiagnostic('unhandled-rejection', 'plain text reason', { client, native: true });
    await reportDiagnostic('documents', undefined, { client, native: true });
    expect(sent[0]).toEqual({
      command: 'record_diagnostic',
      args: {
        event: 'frontend-error',
        locations: ['assets/index-Ab_9-1.js:1:2', 'assets/index-Ab_9-2.js:2:3'],
        errorType: 'TypeError',
      },
    });
    expect(JSON.stringify(sent)).not.toContain('secret');
    expect((sent[1].args as { errorType: unknown }).errorType).toBeNull();
    expect(sent[2].args).toEqual({ event: 'unhandled-rejection', locations: [], errorType: null });
    expect(sent[3].args).toEqual({ event: 'documents', locations: [], errorType: null });
  });

  it('sends nothing outside the desktop program and swallows every failure', async () => {
    const sent: Sent[] = [];
    await reportDiagnostic('frontend-error', new Error('x'), { client: recording(sent), native: false });
    expect(sent).toEqual([]);
    await expect(
      reportDiagnostic('frontend-error', new Error('x'), { client: recording(sent, true), native: true }),
    ).resolves.toBeUndefined();
    const throwing = createClient(() => {
      throw new Error('synchronous');
    });
    await expect(reportDiagnostic('documents', undefined, { client: throwing, native: true })).resolves.toBeUndefined();
    // Without a desktop program and without the native option: the page's own detection.
    await expect(reportDiagnostic('documents', undefined, { client: createClient() })).resolves.toBeUndefined();
  });
});

describe('installDiagnosticHooks', () => {
  let remove: (() => void) | undefined;
  afterEach(() => remove?.());

  it('reports the window errors and unhandled rejections', async () => {
    const sent: Sent[] = [];
    // A target of its own: the test runner treats error events of its window as failures.
    const target = new EventTarget();
    remove = installDiagnosticHooks({ client: recording(sent), native: true, target });
    const error = new RangeError('boom');
    error.stack = frame(7);
    target.dispatchEvent(new ErrorEvent('error', { error }));
    const rejection = new Event('unhandledrejection') as Event & { reason: unknown };
    rejection.reason = new Error('late');
    target.dispatchEvent(rejection);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent.map((s) => s.args)).toEqual([
      { event: 'frontend-error', locations: ['assets/index-Ab_9-7.js:7:8'], errorType: 'RangeError' },
      { event: 'unhandled-rejection', locations: [], errorType: 'Error' },
    ]);
    remove();
    remove = undefined;
    target.dispatchEvent(new ErrorEvent('error', { error }));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(sent).toHaveLength(2);
  });
});
