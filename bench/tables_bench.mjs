// Script time of sorting and filtering a table in Chromium: the IP list of
// 5 000 rows and the stale list of more than 100 000 rows (every address of
// 120 000 examined). Each figure is tables.js's own performance measure of
// the handler (sort or filter over every row, then the page of rows built);
// until_frame_ms adds style, layout and paint up to the next frame.
//
//   node bench/tables_bench.mjs [--build DIR] [--runs N] [--out FILE]
// Needs tests/browser/node_modules (tests/browser/run.sh installs it) and
// /usr/bin/chromium.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(path.join(root, 'tests/browser/package.json'));
const { chromium } = require('playwright-core');

const args = process.argv.slice(2);
const opt = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : fallback;
};
const build = path.resolve(opt('--build', path.join(root, 'build')));
const runs = Number(opt('--runs', '5'));
const out = opt('--out', path.join(root, 'bench/results/tables.json'));
const children = [];

function waitForUrl(child) {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error('did not start')), 30_000);
    child.stdout.on('data', (d) => {
      text += d;
      const m = text.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) { clearTimeout(timer); resolve(m[0]); }
    });
  });
}

function start(exe, argv, env = {}) {
  const child = spawn(path.join(build, exe), argv, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stderr.resume();
  children.push(child);
  return child;
}

async function estate(repos, hosts) {
  const sim = await waitForUrl(start('tallywick-sim', ['--port', '0', '--repos', String(repos), '--hosts', String(hosts),
    '--access-key', 'bench-access', '--secret-key', 'bench-secret']));
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-bench-'));
  const dir = path.join(home, '.sembrel', 'tallywick');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'sc.json'), JSON.stringify({
    url: sim, access_key: 'bench-access', secret_key: 'bench-secret', verify_tls: true, note: '',
  }), { mode: 0o600 });
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  return waitForUrl(start('tallywick', ['--serve', '--port', String(20000 + Math.floor(Math.random() * 30000))], {
    HOME: home, PATH: `${bin}:${process.env.PATH}`, SEMBREL_PORTABLE: '', TALLYWICK_PORTABLE: '',
  }));
}

const median = (xs) => { const s = [...xs].sort((a, b) => a - b); return s[Math.floor(s.length / 2)]; };

// One action in the page: its script time (the handler's measure) and the
// time until the next frame has been drawn.
async function timeAction(page, table, action) {
  return page.evaluate(async ({ table, action }) => {
    const t = document.querySelector(table);
    performance.clearMeasures();
    const started = performance.now();
    let name;
    if (action.sort) {
      name = 'tw-sort';
      const th = [...t.tHead.rows[0].cells].find((c) => c.textContent.trim() === action.sort);
      th.querySelector('button').click();
    } else {
      name = 'tw-filter';
      const input = t.closest('section, main').querySelector('.table-filter input');
      input.value = action.filter;
      input.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    }
    const script = performance.getEntriesByName(name).pop().duration;
    await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    return { script, frame: performance.now() - started };
  }, { table, action });
}

async function measure(page, url, table, actions) {
  await page.goto(url, { timeout: 300_000 });
  await page.locator(`${table}[data-ready]`).waitFor({ state: 'attached', timeout: 300_000 });
  const rows = await page.evaluate((t) => {
    const el = document.querySelector(t);
    return JSON.parse(document.getElementById(el.getAttribute('data-rows')).textContent).rows.length;
  }, table);
  const results = [];
  for (const action of actions) {
    const script = [], frame = [];
    for (let i = 0; i < runs; i++) {
      const r = await timeAction(page, table, action);
      script.push(r.script);
      frame.push(r.frame);
      if (action.filter) await timeAction(page, table, { filter: '' });
    }
    results.push({
      action: action.sort ? `sort by ${action.sort}` : `filter "${action.filter}"`,
      script_ms: { median: median(script), max: Math.max(...script), runs: script },
      until_frame_ms: { median: median(frame), max: Math.max(...frame) },
    });
  }
  return { url: url.replace(/^http:\/\/[^/]+/, ''), rows, results };
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu'] });
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const small = await estate(1, 5000);
  const big = await estate(2, 60000);
  const tables = [
    await measure(page, `${small}/repos/1`, 'table.ips-table',
      [{ sort: 'IP address' }, { sort: 'Score' }, { sort: 'Operating system' }, { filter: '10.0.1' }, { filter: 'windows' }]),
    await measure(page, `${big}/stale?days=1&all=1`, 'table[data-rows="stale-data"]',
      [{ sort: 'IP address' }, { sort: 'Days since scan' }, { sort: 'Repository' }, { filter: '10.0.1' }, { filter: 'windows' }]),
  ];
  const report = {
    benchmark: 'tables',
    started: Math.floor(Date.now() / 1000),
    load_average_start: os.loadavg()[0],
    cores: os.cpus().length,
    chromium: browser.version(),
    runs,
    goal: 'script time of a sort or a filter under 100 ms at 5 000 rows and under 300 ms at 100 000',
    note: 'script_ms: tables.js\'s own measure of one click or Enter (sort or filter over every row, then the 200 rows of the first page built and put in place); until_frame_ms: from the click until the next frame is drawn (script, style, layout, paint). The first sort of a column also computes that column\'s keys; the first filter builds each row\'s text.',
    tables,
  };
  fs.mkdirSync(path.dirname(out), { recursive: true });
  fs.writeFileSync(out, JSON.stringify(report, null, 2) + '\n');
  for (const t of tables) {
    console.log(`${t.url}: ${t.rows} rows`);
    for (const r of t.results)
      console.log(`  ${r.action.padEnd(28)} script median ${r.script_ms.median.toFixed(1)} ms (max ${r.script_ms.max.toFixed(1)}), until frame ${r.until_frame_ms.median.toFixed(1)} ms`);
  }
} finally {
  await browser.close();
  for (const c of children) c.kill();
}
