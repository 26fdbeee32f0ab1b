// A virtual display of a test's own, so that it can be taken away from the
// program that runs on it.
import { spawn } from 'node:child_process';

/** Starts Xvfb on a free display number; resolves { display, server }. */
export async function startDisplay() {
  const server = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1280x900x24'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  let text = '';
  const number = await new Promise((resolve, reject) => {
    server.stdio[3].on('data', (data) => {
      text += data;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}`)));
  });
  return { display: `:${number}`, server };
}
