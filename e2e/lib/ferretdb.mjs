// A FerretDB server of a test's own, on a free loopback port, for what the
// shared server of scripts/test-env.sh is not started with (a replica-set
// name, user management). Its data lives in a temporary directory that
// `stop()` removes.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { freePort, until } from './app.mjs';

const accepts = (port) =>
  new Promise((resolve) => {
    const socket = net.connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });

/** Starts FerretDB with `extra` arguments; resolves once it accepts connections. */
export async function startFerretDb(extra = []) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velnor-ferretdb-'));
  const port = await freePort();
  const program = path.join(process.env.GOPATH ?? path.join(process.env.HOME, 'go'), 'bin', 'ferretdb');
  const child = spawn(
    program,
    [
      '--handler=sqlite',
      `--sqlite-url=file:${dir}/`,
      `--listen-addr=127.0.0.1:${port}`,
      '--debug-addr=-',
      '--telemetry=disable',
      '--log-level=error',
      `--state-dir=${dir}`,
      ...extra,
    ],
    { stdio: 'ignore' },
  );
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill();
      await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
    }
    rmSync(dir, { recursive: true, force: true });
  };
  try {
    await until(
      async () => {
        if (child.exitCode !== null) throw new Error(`ferretdb exited with ${child.exitCode}`);
        return accepts(port);
      },
      { timeout: 30000, message: 'FerretDB to accept connections' },
    );
  } catch (error) {
    await stop();
    throw error;
  }
  return { uri: `mongodb://127.0.0.1:${port}/`, host: '127.0.0.1', port, stop };
}
