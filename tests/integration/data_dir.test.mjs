// Where the working files live: --data-dir names the folder on every platform; the
// Windows build (run under Wine when BRIVANTA_WIN_SERVER is set) defaults to
// %LOCALAPPDATA%\Brivanta and moves there what an earlier version left beside the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, existsSync, readFileSync, readdirSync, cpSync, writeFileSync, mkdirSync } from 'node:fs';
import { tmpdir, userInfo } from 'node:os';
import { join, dirname } from 'node:path';
import { startServer } from './lib/server.mjs';

const CONFIG = '{\n  "hide_wizard": true,\n  "default_instrument": "EUR_USD"\n}';
const tempDir = (tag) => mkdtempSync(join(tmpdir(), `brivanta-${tag}-`));

test('--data-dir chooses the data folder on every platform', async () => {
  const cwd = tempDir('cwd');
  const data = join(tempDir('data'), 'nested', 'Brivanta');
  const srv = await startServer({ cwd, args: ['--data-dir', data] });
  try {
    assert.ok(existsSync(join(data, 'backtests')) && existsSync(join(data, 'exports')), 'folders made in the data folder');
    assert.equal((await srv.post('/api/config/save', { hide_wizard: true })).status, 200);
    assert.equal(JSON.parse(readFileSync(join(data, 'config.json'), 'utf8')).hide_wizard, true);
    assert.deepEqual(readdirSync(cwd), [], 'nothing written in the working directory');
    assert.equal((await srv.get('/frontend/index.html')).status, 200, 'the page is still served');
  } finally {
    await srv.stop();
  }
  // A second start reads the configuration the first one saved there.
  const again = await startServer({ cwd, args: ['--data-dir', data] });
  try {
    assert.equal((await again.get('/api/config/status')).json.hide_wizard, true);
  } finally {
    await again.stop();
    rmSync(cwd, { recursive: true, force: true });
    rmSync(dirname(dirname(data)), { recursive: true, force: true });
  }
});

const WIN_SERVER = process.env.BRIVANTA_WIN_SERVER;

test('on Windows the data folder is the local application data, and files beside the program move there',
  { skip: !(WIN_SERVER && process.env.WINEPREFIX) && 'Windows build only (under Wine)' }, async () => {
    // A program folder as an earlier version left it: the working files beside the program.
    const program = tempDir('program');
    cpSync(WIN_SERVER, join(program, 'brivanta-server.exe'));
    cpSync(join(dirname(WIN_SERVER), 'frontend'), join(program, 'frontend'), { recursive: true });
    writeFileSync(join(program, 'config.json'), CONFIG);
    writeFileSync(join(program, 'session.json'), '{"tab": "replay"}');
    mkdirSync(join(program, 'backtests'));
    writeFileSync(join(program, 'backtests', 'old.json'), '{}');
    // Wine sets %LOCALAPPDATA% from its prefix's user profile, whatever the environment says.
    const data = join(process.env.WINEPREFIX, 'drive_c', 'users', userInfo().username, 'AppData', 'Local', 'Brivanta');
    rmSync(data, { recursive: true, force: true });
    // An earlier move already made this one: the data folder's own copy stays.
    mkdirSync(join(data, 'drawings'), { recursive: true });
    writeFileSync(join(data, 'drawings', 'kept.json'), '[]');
    mkdirSync(join(program, 'drawings'));
    const cwd = tempDir('cwd');
    const srv = await startServer({
      cwd,
      env: { BRIVANTA_WIN_SERVER: join(program, 'brivanta-server.exe'), BRIVANTA_WIN_DEFAULT_DATA_DIR: '1' },
    });
    try {
      assert.equal((await srv.get('/api/config/status')).json.hide_wizard, true, 'the moved configuration is read');
      assert.equal(readFileSync(join(data, 'config.json'), 'utf8'), CONFIG);
      assert.equal(readFileSync(join(data, 'session.json'), 'utf8'), '{"tab": "replay"}');
      assert.ok(existsSync(join(data, 'backtests', 'old.json')));
      assert.ok(existsSync(join(data, 'drawings', 'kept.json')));
      assert.deepEqual(readdirSync(program).sort(), ['brivanta-server.exe', 'drawings', 'frontend']);
      assert.ok(existsSync(join(data, 'exports')));
      assert.deepEqual(readdirSync(cwd), [], 'nothing written in the working directory');
      assert.equal((await srv.get('/frontend/index.html')).status, 200, 'the page comes from beside the program');
      assert.ok(srv.lines.some((l) => /^\[SERVER\] Moved .*config\.json to /.test(l)), srv.lines.join('\n'));
    } finally {
      await srv.stop();
      for (const d of [program, data, cwd]) rmSync(d, { recursive: true, force: true });
    }
  });
