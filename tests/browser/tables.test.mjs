// The IP list of every row in Chromium: sorting by a column heading and the
// filter field act on every row, one page of rows is laid out, and the CSV
// download holds the same addresses.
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

// The text of one column of the IP table, in the order shown (the page laid out).
function columnTexts(col) {
  return page.locator('main table.ips-table tbody tr:not([hidden])').evaluateAll(
    (trs, c) => trs.map((tr) => tr.cells[c].textContent.trim()), col);
}

// Every row of the list, as the page carries it for the script.
async function listData() {
  const data = await page.evaluate(() => JSON.parse(document.getElementById('ips-data').textContent));
  return data.rows.map((r) => Object.fromEntries(data.fields.map((f, i) => [f, r[i]])));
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

test('the IP list sorts every row by its column headings, numbers and addresses by value', async () => {
  await page.locator('main table.ips-table[data-ready]').waitFor({ state: 'attached' });
  const rows = await listData();
  assert.equal(rows.length, repo.ip_count);  // every address by default
  assert.equal(await page.locator('main table.ips-table tbody tr').count(), Math.min(rows.length, 200), 'one page laid out');
  const heading = (name) => page.locator('main table.ips-table thead th').filter({ hasText: name }).getByRole('button');

  await heading('IP address').click();
  await page.locator('main table.ips-table th[aria-sort="ascending"]').waitFor();
  const sorted = rows.map((r) => r.ip).sort((a, b) => ipNumber(a) - ipNumber(b));
  assert.deepEqual(await columnTexts(0), sorted.slice(0, 200), 'ascending by address value, 10.0.0.9 before 10.0.0.10');

  await heading('IP address').click();
  await page.locator('main table.ips-table th[aria-sort="descending"]').waitFor();
  assert.deepEqual(await columnTexts(0), [...sorted].reverse().slice(0, 200));

  // A number column: largest first on the first click, over the whole list.
  await heading('Score').click();
  await page.locator('main table.ips-table th[aria-sort="descending"]').filter({ hasText: 'Score' }).waitFor();
  const scores = (await columnTexts(6)).map((s) => Number(s.replace(/,/g, '')));
  assert.equal(scores[0], Math.max(...rows.map((r) => r.score)));
  for (let i = 1; i < scores.length; i++) assert.ok(scores[i - 1] >= scores[i], `score order at row ${i}`);

  // Last seen sorts by the time behind "3 days ago", not by its words: newest first.
  await heading('Last seen').click();
  const ips = await columnTexts(0);
  const seen = new Map(rows.map((r) => [r.ip, r.last_seen]));
  const times = ips.map((ip) => seen.get(ip));
  assert.equal(times[0], Math.max(...rows.map((r) => r.last_seen)));
  for (let i = 1; i < times.length; i++) assert.ok(times[i - 1] >= times[i], `time order at row ${i}`);
  await shot(page, '60-ips-sorted');
});

test('the filter narrows every row of the list and clearing it brings them back', async () => {
  const rows = await listData();
  const probe = rows[rows.length - 3].ip;  // far beyond the first page
  const prefix = probe.split('.').slice(0, 3).join('.') + '.';
  const text = (r) => [r.ip, r.dns, r.netbios, r.macAddress, r.os, r.os_name].join(' ').toLowerCase();
  const expected = rows.filter((r) => text(r).includes(prefix)).length;

  const filter = page.getByLabel('Filter the rows of this table');
  await filter.fill(prefix);
  await page.locator('.filter-count').filter({ hasText: ` of ${fmt(rows.length)} rows` }).waitFor();
  assert.equal(await page.locator('.filter-count').innerText(), `${fmt(expected)} of ${fmt(rows.length)} rows`);
  const shown = await columnTexts(0);
  assert.equal(shown.length, Math.min(expected, 200));
  assert.ok(shown.every((ip) => ip.startsWith(prefix)));
  await filter.fill(probe);
  await filter.press('Enter');
  assert.ok((await columnTexts(0)).includes(probe));
  await shot(page, '61-ips-filtered');

  await filter.fill('');
  await filter.press('Enter');
  assert.equal(await page.locator('main table.ips-table tbody tr').count(), Math.min(rows.length, 200));
});

test('Download CSV hands over every address of the list', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.locator('.page-head').getByRole('link', { name: 'Download CSV' }).click(),
  ]);
  assert.match(download.suggestedFilename(), new RegExp(`^tallywick-repo-${repo.id}-ips-\\d{8}-\\d{6}\\.csv$`));
  const text = fs.readFileSync(await download.path(), 'utf8');
  assert.ok(text.startsWith('ip,repository_id,repository,'), 'header row first');
  const csvIps = csvColumn(text, 'ip');
  const listed = (await listData()).map((r) => r.ip);
  assert.equal(csvIps.length, listed.length);
  assert.deepEqual([...csvIps].sort(), [...listed].sort());
  assert.ok(csvColumn(text, 'repository_id').every((id) => id === String(repo.id)));
});

test('DHCP churn: every host of the list is found by the filter, its addresses linked and the latest marked', async () => {
  await page.goto(`${env.app}/churn?all=1`);
  const data = await page.evaluate(() => {
    const el = document.getElementById('churn-data');
    return el ? JSON.parse(el.textContent) : null;
  });
  assert.ok(data && data.rows.length > 0, 'the simulator has hosts on several addresses');
  const rows = data.rows.map((r) => Object.fromEntries(data.fields.map((f, i) => [f, r[i]])));
  const last = rows[rows.length - 1];
  const filter = page.getByLabel('Filter the rows of this table');
  await filter.fill(last.hostname);
  await filter.press('Enter');
  const shown = page.locator('main table.churn-table tbody tr:not([hidden])', { hasText: last.hostname }).first();
  await shown.waitFor();
  const chips = await shown.locator('.chips a').evaluateAll((as) => as.map((a) => ({
    ip: a.querySelector('bdi').textContent, href: a.getAttribute('href'), latest: a.classList.contains('latest'),
    mark: !!a.querySelector('.latest-mark'),
  })));
  assert.deepEqual(chips.map((c) => c.ip), last.ips);
  for (const c of chips) {
    assert.equal(c.href, `/repos/${last.repository_id}/ip/${encodeURIComponent(c.ip)}`);
    assert.equal(c.latest, c.ip === last.latest, `${c.ip} marked as latest only if it is`);
    assert.equal(c.mark, c.ip === last.latest);
  }
  await shot(page, '62-churn-filtered');
});
