// The pages around a deletion say what they know, against a simulator with
// recent imports: what each recent result brought, exact or "up to"; what each
// group of the scan results page frees, the page's own deletion landing at
// exactly that; and arrivals again once the older runs are gone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchWithSettings, shot, simState, parseNum } from './lib.mjs';

let browser, page;

before(async () => {
  browser = await launchWithSettings();
  page = browser.page;
});

after(async () => {
  await browser?.close();
});

async function simArrivals() {
  const res = await fetch(`${env.sim}/_sim/arrivals`);
  assert.equal(res.status, 200);
  return new Map((await res.json()).results.map((r) => [r.id, r]));
}

// Each listed arrival: id, figure, kind.
async function arrivalsShown() {
  await page.goto(`${env.app}/arrivals`, { timeout: 180_000 });
  await page.locator('#arrivals-table').waitFor();
  const rows = await page.locator('#arrivals-table tbody tr').evaluateAll((trs) => trs.map((tr) => ({
    id: Number(tr.dataset.resultId),
    figure: Number(tr.querySelector('[data-new]').dataset.new),
    kind: tr.querySelector('[data-kind]').dataset.kind,
  })));
  const exact = parseNum(await page.locator('[data-figure="exact"]').innerText());
  return { rows, exact };
}

// Whether a stored run of the same scan, into the same repository, finished before `id`.
function hasEarlierRun(id, state, own) {
  const mine = state.scan_results.find((r) => r.id === id);
  if (!mine || mine.scan_id <= 0) return false;
  return state.scan_results.some((r) => r.id !== id && r.scan_id === mine.scan_id &&
    r.repository_id === mine.repository_id && own.get(r.id) && own.get(r.id).finish < own.get(id).finish);
}

let exactBefore;

test('arrivals: the sweep on top with the simulator\'s count, each figure exact or "up to" as its baseline says', async () => {
  const { rows, exact } = await arrivalsShown();
  await shot(page, '90-arrivals');
  const own = await simArrivals();
  const state = await simState();
  assert.ok(rows.length > 2);
  const top = rows[0];
  assert.match(await page.locator('#arrivals-table tbody tr').first().innerText(), /Discovery Sweep 10\.250\.0\.0\/16/);
  assert.equal(top.figure, own.get(top.id).new_addresses, 'the simulator\'s own count');
  assert.equal(top.kind, 'up to', 'the sweep is its scan\'s only run');
  for (const r of rows) {
    assert.equal(r.figure, own.get(r.id).new_addresses, `result ${r.id}`);
    assert.equal(r.kind, hasEarlierRun(r.id, state, own) ? 'exact' : 'up to', `result ${r.id}`);
  }
  assert.equal(await page.locator('#arrivals-unread').count(), 0, 'nothing failed: no warning');
  exactBefore = exact;
});

async function groupsOnPage() {
  await page.goto(`${env.app}/scan-results`, { timeout: 180_000 });
  await page.locator('#all-head').waitFor();
  return page.locator('details.dup-group').evaluateAll((ds) => ds.map((d, i) => {
    const badge = d.querySelector('[data-frees]');
    return { index: i, frees: badge ? Number(badge.dataset.frees) : null,
      checked: d.querySelectorAll('input[name="ids"]:checked').length };
  }));
}

// Deletes what the group's form comes with checked, through the page itself.
async function deleteGroup(index) {
  const group = page.locator('details.dup-group').nth(index);
  await group.locator('summary').click();
  await group.getByLabel('Type DELETE to confirm').fill('DELETE');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/scan-results' && u.searchParams.has('bulk_ok'), { timeout: 180_000 }),
    group.locator('button[type="submit"]').click(),
  ]);
}

test('scan results: a group that frees N says N, and deleting it from this page frees exactly N', async () => {
  const groups = await groupsOnPage();
  await shot(page, '91-scan-results-frees');
  assert.ok(groups.some((g) => g.frees === 0), 'some groups free nothing');
  for (const g of groups) assert.equal(g.checked > 0, g.frees > 0, `group ${g.index}: checked only when it frees something`);
  const freeing = groups.find((g) => g.frees > 0);
  assert.ok(freeing, 'a group frees something');
  const before = (await simState()).total_ips;
  await deleteGroup(freeing.index);
  assert.equal((await simState()).total_ips, before - freeing.frees);
});

test('scan results: once no group frees anything, none is checked and the page says so', async () => {
  for (let round = 0; round < 40; round++) {
    const groups = await groupsOnPage();
    const freeing = groups.find((g) => g.frees > 0);
    if (!freeing) break;
    await deleteGroup(freeing.index);
  }
  const groups = await groupsOnPage();
  await shot(page, '92-scan-results-free-nothing');
  assert.ok(groups.length > 0, 'duplicated scans remain');
  for (const g of groups) assert.equal(g.frees, 0);
  assert.equal(await page.locator('details.dup-group input[name="ids"]:checked').count(), 0);
  await page.locator('#groups-free-nothing').waitFor();
});

test('arrivals after the older runs went: the exact sum does not grow, and runs without an earlier stored run read "up to"', async () => {
  const { rows, exact } = await arrivalsShown();
  await shot(page, '93-arrivals-after');
  assert.ok(exact <= exactBefore, `${exact} exact after, ${exactBefore} before`);
  const own = await simArrivals();
  const state = await simState();
  for (const r of rows) {
    assert.equal(r.figure, own.get(r.id).new_addresses, `result ${r.id}`);
    if (!hasEarlierRun(r.id, state, own)) assert.equal(r.kind, 'up to', `result ${r.id}`);
  }
  assert.match(await page.locator('#arrivals-table tbody tr').first().innerText(), /Discovery Sweep 10\.250\.0\.0\/16/);
});
