// Starting a program under test and reading its standard output line by line.

import { spawn } from 'node:child_process';
import readline from 'node:readline';

// Starts `binary` and waits for a stdout line matching `ready`. Resolves with
// { child, match, lines, stderr, waitForLine, stop }.
export function startProcess(binary, args, { cwd, env, ready, timeoutMs = 15000, name = binary } = {}) {
  if (!binary) throw new Error(`no binary given for ${name}`);
  const child = spawn(binary, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  const lines = [];
  const stderr = [];
  const watchers = new Set();
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    lines.push(line);
    for (const w of [...watchers]) w(line);
  });
  readline.createInterface({ input: child.stderr }).on('line', (line) => stderr.push(line));
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));

  // A line matching `pattern` (RegExp or substring) at position `from` or later.
  function waitForLine(pattern, { timeoutMs: t = 5000, from = 0 } = {}) {
    const test = (line) => (pattern instanceof RegExp ? pattern.test(line) : line.includes(pattern));
    for (let i = from; i < lines.length; ++i) if (test(lines[i])) return Promise.resolve(lines[i]);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        watchers.delete(watch);
        reject(new Error(`${name}: no line matching ${pattern} within ${t} ms; output:\n${lines.join('\n')}`));
      }, t);
      function watch(line) {
        if (!test(line)) return;
        clearTimeout(timer);
        watchers.delete(watch);
        resolve(line);
      }
      watchers.add(watch);
    });
  }

  // SIGTERM, then the exit status ({ code, signal }); SIGKILL after a grace period.
  async function stop(graceMs = 5000) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const timer = setTimeout(() => child.kill('SIGKILL'), graceMs);
      const result = await exited;
      clearTimeout(timer);
      return result;
    }
    return exited;
  }

  const started = Promise.race([
    waitForLine(ready, { timeoutMs }),
    exited.then(({ code, signal }) => {
      throw new Error(`${name} exited (code ${code}, signal ${signal}) before it was ready:\n` +
                      `${lines.join('\n')}\n${stderr.join('\n')}`);
    }),
  ]);
  return started.then(
    (line) => ({ child, match: line.match(ready), lines, stderr, exited, waitForLine, stop }),
    async (err) => {
      child.kill('SIGKILL');
      throw err;
    });
}
