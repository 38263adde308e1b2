// Reclaiming licence slots as the operator does it: from the dashboard to the
// Reclaim page, tick the largest candidate, type DELETE, and see the counted
// IPs drop by exactly the figure the page showed. Runs on a fresh estate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchBrowser, shot, simState, simReset, parseNum, figure, saveSettings } from './lib.mjs';

let browser, page;

before(async () => {
  await simReset();
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
});

after(async () => {
  await browser?.close();
});

async function simFreed(ids) {
  const res = await fetch(`${env.sim}/_sim/freed?ids=${ids.join(',')}`);
  assert.equal(res.status, 200);
  return (await res.json()).freed;
}

test('dashboard to Reclaim: the largest candidate, deleted, frees exactly what it said', async () => {
  const initial = await simState();
  await page.goto(`${env.app}/`);
  await page.locator('main a[href="/reclaim"]').first().click();
  await page.waitForURL(`${env.app}/reclaim`);
  await shot(page, '60-reclaim');

  const before = await figure(page, 'Counted IPs');
  assert.equal(before, initial.total_ips);
  const rows = page.locator('tr.candidate');
  assert.ok(await rows.count() > 0, 'the estate offers candidates');
  const slots = await rows.evaluateAll((trs) => trs.map((tr) => Number(tr.dataset.slots)));
  assert.deepEqual(slots, [...slots].sort((a, b) => b - a), 'ranked largest first');
  const first = rows.first();
  const shown = parseNum(await first.locator('.slots').innerText());
  assert.equal(shown, slots[0]);
  assert.ok(shown > 0);
  assert.match(await first.locator('.slots').innerText(), /^up to /);

  // One box ticks every run of the candidate.
  await first.locator('input[data-candidate]').check();
  const ids = await page.locator('input[name="ids"]:checked').evaluateAll((els) => els.map((e) => Number(e.value)));
  assert.ok(ids.length >= 1);
  assert.equal(await simFreed(ids), shown, 'the figure is what the server says those results alone hold');

  const submit = page.locator('#reclaim-form button[type="submit"]');
  assert.ok(await submit.isDisabled(), 'no deletion before DELETE is typed');
  await page.getByLabel('Type DELETE to confirm').fill('DELETE');
  assert.ok(await submit.isEnabled());
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/reclaim' && u.searchParams.has('bulk_ok')),
    submit.click(),
  ]);
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('bulk_ok'), String(ids.length));
  assert.equal(url.searchParams.get('before'), String(before));

  const outcome = page.locator('#reclaim-outcome');
  assert.equal(parseNum(await outcome.locator('[data-figure="before"]').innerText()), before);
  assert.equal(parseNum(await outcome.locator('[data-figure="after"]').innerText()), before - shown);
  assert.equal(parseNum(await outcome.locator('[data-figure="dropped"]').innerText()), shown);
  assert.equal(await figure(page, 'Counted IPs'), before - shown);
  assert.equal((await simState()).total_ips, before - shown);
  await shot(page, '61-reclaim-deleted');

  await page.goto(`${env.app}/license`);
  assert.equal(await figure(page, 'Counted IPs'), before - shown);
});
