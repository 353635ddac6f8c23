// The other player, for the relay tests and benchmarks: Debian's chromium
// (never a downloaded browser) driven by playwright-core, showing
// player.html from a small loopback server of its own.
//
//   node player.mjs [--pages N]
//
// Lines of JSON on standard input go to a page's window.fromHost (the
// member "page" picks the page, 0 when absent); what a page hands to
// window.toHost comes out on standard output as one JSON line with its
// "page". Commands to this script itself: {"t":"__close_page","page":n}
// closes that tab at once (no goodbye from the page), {"t":"__quit"} ends.
// The first line out is {"t":"__ready","pages":N,"page":0} once every page is loaded.
import { chromium } from 'playwright-core';
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import os from 'node:os';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const args = process.argv.slice(2);
const pages = Number(args[args.indexOf('--pages') + 1] || 1) || 1;

const out = (obj) => process.stdout.write(JSON.stringify(obj) + '\n');

const server = http.createServer((req, res) => {
  const file = req.url.split('?')[0] === '/' ? 'player.html' : req.url.split('?')[0].slice(1);
  if (!/^[a-z_]+\.(html|js)$/.test(file)) {
    res.writeHead(404).end();
    return;
  }
  fs.readFile(path.join(here, file), (err, body) => {
    if (err) return res.writeHead(404).end();
    res.writeHead(200, { 'Content-Type': file.endsWith('.js') ? 'text/javascript' : 'text/html' }).end(body);
  });
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const url = `http://127.0.0.1:${server.address().port}/`;

const profile = fs.mkdtempSync(path.join(process.env.PLAYER_TMP || os.tmpdir(), 'quarnel-player-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: false,
  args: [
    '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--disable-default-apps', '--disable-extensions', '--disable-features=Translate,MediaRouter',
    // Host candidates: a media permission (fake devices) and loopback allowed.
    '--use-fake-ui-for-media-stream', '--use-fake-device-for-media-stream',
    '--allow-loopback-in-peer-connection',
  ],
});

const tabs = [];
for (let i = 0; i < pages; i++) {
  const page = i === 0 && context.pages().length ? context.pages()[0] : await context.newPage();
  page.on('console', (m) => process.stderr.write(`[page ${i}] ${m.text()}\n`));
  page.on('pageerror', (e) => process.stderr.write(`[page ${i}] error: ${e}\n`));
  await page.exposeFunction('toHost', (msg) => out({ ...msg, page: i }));
  await page.goto(url);
  tabs.push(page);
}
out({ t: '__ready', pages, page: 0 });

let quitting = false;
async function quit() {
  if (quitting) return;
  quitting = true;
  await context.close().catch(() => {});
  server.close();
  fs.rmSync(profile, { recursive: true, force: true });
  process.exit(0);
}

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', async (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  const page = tabs[msg.page || 0];
  if (msg.t === '__quit') return quit();
  if (msg.t === '__close_page') {
    // Abrupt: the tab goes without running anything of the page.
    await page.close({ runBeforeUnload: false }).catch(() => {});
    out({ t: '__page_closed', page: msg.page || 0 });
    return;
  }
  await page.evaluate((m) => window.fromHost(m), msg).catch((e) => process.stderr.write(`evaluate: ${e}\n`));
});
rl.on('close', quit);
process.on('SIGTERM', quit);
