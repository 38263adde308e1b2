// Reclaiming licence slots as the operator does it: from the dashboard to the
// Reclaim page, tick the largest candidate, type DELETE, and see the counted
// IPs drop by exactly the figure the page showed. Runs on a fresh estate.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchBrowser, shot, simState, simReset, parseNum, figure, saveSettings, auditRecords } from './lib.mjs';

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

test('tick enough: the shortest run from the top, its exact figure, and the server under the licence as promised', async () => {
  await page.goto(`${env.app}/reclaim`);
  const state = await simState();
  const before = await figure(page, 'Counted IPs');
  assert.equal(before, state.total_ips);
  const licensed = state.licensed_ips;

  // No inner scroll box: the candidates table grows with the page.
  const box = await page.locator('#reclaim-candidates').evaluate((el) => {
    const s = getComputedStyle(el);
    return { maxHeight: s.maxHeight, scrolls: el.scrollHeight > el.clientHeight + 1 };
  });
  assert.equal(box.maxHeight, 'none');
  assert.equal(box.scrolls, false);

  const rows = page.locator('tr.candidate');
  const cumulative = await rows.evaluateAll((trs) => trs.map((tr) => Number(tr.dataset.cumulative)));
  assert.ok(cumulative.length > 0);
  const enough = page.locator('#tick-enough');
  await enough.waitFor();
  const n = Number(await enough.getAttribute('data-count'));
  const over = before - licensed;
  assert.ok(over > 0, 'the estate is over its licence');
  const reaches = cumulative[n - 1] >= over;
  if (reaches) {
    assert.ok(n === 1 || cumulative[n - 2] < over, 'the shortest prefix that gets under');
  } else {
    assert.equal(n, cumulative.length, 'all of them when none is enough');
  }
  await enough.click();

  const ticked = await rows.evaluateAll((trs) => trs.map((tr) => tr.querySelector('input[data-candidate]').checked));
  assert.deepEqual(ticked, cumulative.map((_, i) => i < n));
  const ids = await page.locator('input[name="ids"]:checked').evaluateAll((els) => els.map((e) => Number(e.value)));
  const freed = await simFreed(ids);
  assert.equal(freed, cumulative[n - 1], 'the row figure is the server\'s count for that prefix');

  const line = await page.locator('#reclaim-selection').innerText();
  assert.doesNotMatch(line, /or more/);
  assert.match(line, new RegExp(`free up to ${freed.toLocaleString('en')} licence slots`));
  assert.match(line, new RegExp(`counted IPs ${(before - freed).toLocaleString('en')} against`));
  if (reaches) assert.match(line, /within the licence/);
  assert.equal(await page.locator('#reclaim-promised').inputValue(), String(freed));

  // Unticking one run of a ticked scan gives the figure of exactly what stays ticked.
  const firstRun = page.locator('tr.candidate input[data-run]:checked').first();
  if (await firstRun.count()) {
    const run = page.locator(`tr.candidate input[data-run][value="${await firstRun.getAttribute('value')}"]`);
    // The runs are folded under their count: shown on demand.
    await run.locator('xpath=ancestor::details[1]/summary').click();
    await run.uncheck();
    const rest = await page.locator('input[name="ids"]:checked').evaluateAll((els) => els.map((e) => Number(e.value)));
    const restFreed = await simFreed(rest);
    assert.match(await page.locator('#reclaim-selection').innerText(),
      new RegExp(`free up to ${restFreed.toLocaleString('en')} licence slots`));
    await run.check();
  }
  await shot(page, '62-reclaim-enough');
  await page.getByLabel('Type DELETE to confirm').fill('DELETE');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/reclaim' && u.searchParams.has('bulk_ok')),
    page.locator('#reclaim-form button[type="submit"]').click(),
  ]);
  const record = (await auditRecords()).filter((r) => r.action === 'scan_result_bulk_delete').pop();
  assert.deepEqual([...record.result_ids].sort(), [...ids].sort());
  assert.equal(record.deleted_fail, 0);
  assert.equal(record.counted_before, before);
  assert.equal(record.slots_promised, freed);
  const after = (await simState()).total_ips;
  assert.equal(record.counted_after, after);
  assert.equal(after, before - freed);
  if (reaches) assert.ok(after <= licensed, 'under the licence as promised');
  const outcome = page.locator('#reclaim-outcome');
  assert.equal(parseNum(await outcome.locator('[data-figure="after"]').innerText()), after);
  assert.equal(parseNum(await outcome.locator('[data-figure="dropped"]').innerText()), freed);
  assert.equal(await figure(page, 'Counted IPs'), after);
});
