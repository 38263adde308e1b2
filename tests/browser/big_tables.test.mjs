// A table of more than 100 000 rows in Chromium: the stale list of an estate
// of 120 000 addresses, every address examined. Sorting and filtering act on
// every row, not the page shown; pages move through the rest; without script
// the page shows its first rows and the CSV link. Runs its own simulator and
// Tallywick, so the shared ones keep their smaller estate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { env, launchBrowser, shot, fmt, parseNum } from './lib.mjs';

const build = process.env.TW_BUILD_DIR;
const children = [];
let app, browser, page, data;

function waitForUrl(child, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 30_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
    });
  });
}

function start(exe, args, extraEnv = {}) {
  const child = spawn(path.join(build, exe), args, {
    env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  child.stderr.resume();
  return child;
}

const TABLE = 'table[data-rows="stale-data"]';
const PAGE_URL = '/stale?days=1&all=1';

before(async () => {
  // Four repositories: how many addresses are a day old or more depends on the
  // hour against the simulator's scan times, and at worst half of them are.
  const sim = await waitForUrl(start('tallywick-sim', ['--port', '0', '--repos', '4', '--hosts', '60000',
    '--access-key', env.access, '--secret-key', env.secret]), 'simulator');
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-big-'));
  const dir = path.join(home, '.sembrel', 'tallywick');
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(dir, 'sc.json'), JSON.stringify({
    url: sim, access_key: env.access, secret_key: env.secret, verify_tls: true, note: '',
  }), { mode: 0o600 });
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  app = await waitForUrl(start('tallywick', ['--serve', '--port', String(20000 + Math.floor(Math.random() * 30000))], {
    HOME: home, PATH: `${bin}:${process.env.PATH}`, SEMBREL_PORTABLE: '', TALLYWICK_PORTABLE: '',
  }), 'tallywick');
  browser = await launchBrowser();
  page = browser.page;
  await page.goto(`${app}${PAGE_URL}`);
  await page.locator(`${TABLE}[data-ready]`).waitFor({ state: 'attached', timeout: 120_000 });
  data = await page.evaluate(() => JSON.parse(document.getElementById('stale-data').textContent));
});

after(async () => {
  await browser?.close();
  for (const c of children) c.kill();
});

const col = (name) => data.fields.indexOf(name);

function shownColumn(index) {
  return page.locator(`${TABLE} tbody tr`).evaluateAll(
    (trs, c) => trs.map((tr) => tr.cells[c].textContent.trim()), index);
}

function pagerText() {
  return page.locator('.table-pager .pager-text').first().innerText();
}

test('the page carries every row and lays out only the first page', async () => {
  // Every stale address, up to the 100 000 stalest the page hands the script;
  // beyond that the page says so and the CSV holds the rest.
  const total = parseNum(await page.locator('.figure').filter({ hasText: /Stale IPs/ }).locator('.value').innerText());
  assert.equal(data.rows.length, Math.min(total, 100_000));
  if (total > 100_000) {
    assert.match(await page.locator('.alert.info').first().innerText(),
      new RegExp(`sorts and filters the 100,000 stalest of the ${fmt(total)} addresses`));
  }
  assert.ok(data.rows.length >= 100_000, `${data.rows.length} rows, too few for this test`);
  assert.equal(await page.locator(`${TABLE} tbody tr`).count(), 200);
  assert.equal(await pagerText(), `Rows 1\u2013200 of ${fmt(data.rows.length)}`);
  assert.equal(await page.locator('#stale-note').isVisible(), false, 'the pager replaces the note');
  await shot(page, '70-big-stale');
});

test('a numeric column sorts largest first on the first click, over every row', async () => {
  const days = data.rows.map((r) => r[col('days_stale')]);
  const heading = page.locator(`${TABLE} thead th`).filter({ hasText: 'Days since scan' }).getByRole('button');
  await heading.click();
  await page.locator(`${TABLE} th[aria-sort="descending"]`).waitFor();
  const shown = (await shownColumn(4)).map(parseNum);
  assert.equal(shown[0], Math.max(...days));
  for (let i = 1; i < shown.length; i++) assert.ok(shown[i - 1] >= shown[i], `order at row ${i}`);

  await heading.click();
  await page.locator(`${TABLE} th[aria-sort="ascending"]`).waitFor();
  const up = (await shownColumn(4)).map(parseNum);
  assert.equal(up[0], Math.min(...days));
  for (let i = 1; i < up.length; i++) assert.ok(up[i - 1] <= up[i], `order at row ${i}`);

  // Addresses by value across the whole list: the first page holds the lowest.
  await page.locator(`${TABLE} thead th`).filter({ hasText: 'IP address' }).getByRole('button').click();
  const ipNumber = (ip) => ip.split('.').reduce((n, p) => n * 256 + Number(p), 0);
  const lowest = data.rows.map((r) => r[col('ip')]).sort((a, b) => ipNumber(a) - ipNumber(b)).slice(0, 200);
  const firstIps = await shownColumn(0);
  assert.deepEqual(firstIps.map(ipNumber), lowest.map(ipNumber));
  await shot(page, '71-big-stale-sorted');
});

test('the filter finds a row far beyond the first pages and counts over every row', async () => {
  const far = data.rows[data.rows.length - 7];
  const ip = far[col('ip')];
  const expected = data.rows.filter((r) => r.some((v) => typeof v === 'string' && v.toLowerCase().includes(ip))).length;
  const filter = page.getByLabel('Filter the rows of this table').first();
  await filter.fill(ip);
  await filter.press('Enter');
  await page.locator('.filter-count').first().filter({ hasText: ` of ${fmt(data.rows.length)} rows` }).waitFor();
  assert.equal(await page.locator('.filter-count').first().innerText(), `${fmt(expected)} of ${fmt(data.rows.length)} rows`);
  assert.ok((await shownColumn(0)).includes(ip), `${ip} is shown`);

  // A repository's name matches about half the rows: far more than one page.
  const repo = data.rows[0][col('repo_name')];
  const byRepo = data.rows.filter((r) => r.some((v) => typeof v === 'string' && v.toLowerCase().includes(repo.toLowerCase()))).length;
  await filter.fill(repo);
  await filter.press('Enter');
  await page.locator('.filter-count').first().filter({ hasText: `${fmt(byRepo)} of` }).waitFor();
  assert.equal(await pagerText(), `Rows 1\u2013200 of ${fmt(byRepo)} (filtered from ${fmt(data.rows.length)})`);
  await shot(page, '72-big-stale-filtered');

  await filter.fill('');
  await filter.press('Enter');
  assert.equal(await pagerText(), `Rows 1\u2013200 of ${fmt(data.rows.length)}`);
});

test('pages move through the rest of the list and back', async () => {
  const n = data.rows.length;
  const firstPage = await shownColumn(0);
  await page.getByRole('button', { name: 'Next page' }).first().click();
  assert.equal(await pagerText(), `Rows 201\u2013400 of ${fmt(n)}`);
  const second = await shownColumn(0);
  assert.equal(second.length, 200);
  assert.ok(!second.some((ip) => firstPage.includes(ip)), 'the second page holds other rows');

  await page.getByRole('button', { name: 'Last page' }).first().click();
  const lastFrom = Math.floor((n - 1) / 200) * 200 + 1;
  assert.equal(await pagerText(), `Rows ${fmt(lastFrom)}\u2013${fmt(n)} of ${fmt(n)}`);
  assert.equal((await shownColumn(0)).length, n - lastFrom + 1);
  assert.equal(await page.getByRole('button', { name: 'Next page' }).first().isDisabled(), true);

  await page.getByRole('button', { name: 'First page' }).first().click();
  assert.deepEqual(await shownColumn(0), firstPage);
  // A built row reads as the page's own HTML rows do: a link to its address.
  const href = await page.locator(`${TABLE} tbody tr`).first().locator('a').first().getAttribute('href');
  assert.match(href, /^\/repos\/\d+\/ip\/[\d.]+$/);
});

test('without script the page shows its first rows and the CSV link', async () => {
  const html = await (await fetch(`${app}${PAGE_URL}`)).text();
  const section = html.slice(html.indexOf('id="stale-head"'), html.indexOf('id="stale-row"'));
  assert.equal(section.match(/<tr>/g).length - 1, 200, 'the heading row and 200 rows');
  const total = parseNum(section.match(/count-note">([\d,]+) addresses/)[1]);
  assert.ok(total >= data.rows.length);
  assert.match(section, new RegExp(`The first 200 of ${fmt(total)} are shown here; <a href="[^"]*format=csv" download>Download CSV</a>`));
});
