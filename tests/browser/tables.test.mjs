// The IP list of 5000 rows in Chromium: sorting by a column heading, the
// filter field, and the CSV download holding the same addresses.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { env, launchBrowser, shot, simState, saveSettings, fmt } from './lib.mjs';

let browser, page, repo;

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
  repo = (await simState()).repositories[0];
  await page.goto(`${env.app}/repos/${repo.id}`);
});

after(async () => {
  await browser?.close();
});

// The text of one column of the IP table, in the order shown (visible rows only).
function columnTexts(col) {
  return page.locator('main table.ips-table tbody tr:not([hidden])').evaluateAll(
    (trs, c) => trs.map((tr) => tr.cells[c].textContent.trim()), col);
}

function ipNumber(ip) {
  return ip.split('.').reduce((n, part) => n * 256 + Number(part), 0);
}

// RFC 4180 lines without quoted line breaks are enough for the IP column.
function csvColumn(text, name) {
  const lines = text.split('\r\n').filter(Boolean);
  const head = lines[0].split(',');
  const k = head.indexOf(name);
  return lines.slice(1).map((l) => l.split(',')[k]);
}

test('the IP list sorts by its column headings, numbers and addresses by value', async () => {
  const rows = page.locator('main table.ips-table tbody tr');
  assert.equal(await rows.count(), Math.min(repo.ip_count, 5000));
  const heading = (name) => page.locator('main table.ips-table thead th').filter({ hasText: name }).getByRole('button');

  let started = Date.now();
  await heading('IP address').click();
  await page.locator('main table.ips-table th[aria-sort="ascending"]').waitFor();
  console.log(`# sorting 5000 rows by address took ${Date.now() - started} ms`);
  const ips = await columnTexts(0);
  const sorted = [...ips].sort((a, b) => ipNumber(a) - ipNumber(b));
  assert.deepEqual(ips, sorted, 'ascending by address value, 10.0.0.9 before 10.0.0.10');

  await heading('IP address').click();
  await page.locator('main table.ips-table th[aria-sort="descending"]').waitFor();
  assert.deepEqual(await columnTexts(0), [...sorted].reverse());

  started = Date.now();
  await heading('Score').click();
  console.log(`# sorting 5000 rows by score took ${Date.now() - started} ms`);
  const scores = (await columnTexts(6)).map((s) => Number(s.replace(/,/g, '')));
  for (let i = 1; i < scores.length; i++) assert.ok(scores[i - 1] <= scores[i], `score order at row ${i}`);

  // Last seen sorts by the time behind "3 days ago", not by its words.
  await heading('Last seen').click();
  const times = await page.locator('main table.ips-table tbody tr').evaluateAll(
    (trs) => trs.map((tr) => Number(tr.cells[5].dataset.sort)));
  for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] <= times[i], `time order at row ${i}`);
  await shot(page, '60-ips-sorted');
});

test('the filter field narrows the 5000 rows and clearing it brings them back', async () => {
  const all = await page.locator('main table.ips-table tbody tr').count();
  const ips = await columnTexts(0);
  const probe = ips[Math.floor(ips.length / 2)];
  const prefix = probe.split('.').slice(0, 3).join('.') + '.';
  const expected = await page.locator('main table.ips-table tbody tr').evaluateAll(
    (trs, q) => trs.filter((tr) => tr.textContent.replace(/\s+/g, ' ').toLowerCase().includes(q)).length, prefix);

  const filter = page.getByLabel('Filter the rows of this table');
  const started = Date.now();
  await filter.fill(prefix);
  await page.waitForFunction((n) => document.querySelectorAll('table.ips-table tbody tr:not([hidden])').length === n, expected);
  console.log(`# filtering 5000 rows took ${Date.now() - started} ms (150 ms of it waiting for typing to pause)`);
  const shown = await columnTexts(0);
  assert.equal(shown.length, expected);
  assert.ok(shown.filter((ip) => ip.startsWith(prefix)).length >= 1);
  assert.ok(shown.includes(probe));
  assert.match(await page.locator('.filter-count').innerText(), new RegExp(`^${fmt(shown.length)} of ${fmt(all)} rows$`));
  await shot(page, '61-ips-filtered');

  await filter.fill('');
  await page.waitForFunction((n) => document.querySelectorAll('table.ips-table tbody tr:not([hidden])').length === n, all);
});

test('Download CSV hands over every address of the list', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download CSV' }).click(),
  ]);
  assert.match(download.suggestedFilename(), new RegExp(`^tallywick-repo-${repo.id}-ips-\\d{8}-\\d{6}\\.csv$`));
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(text.startsWith('ip,repository_id,repository,'), 'header row first');
  const csvIps = csvColumn(text, 'ip');
  const shown = await columnTexts(0);
  assert.equal(csvIps.length, shown.length);
  assert.deepEqual([...csvIps].sort(), [...shown].sort());
  assert.ok(csvColumn(text, 'repository_id').every((id) => id === String(repo.id)));
});
