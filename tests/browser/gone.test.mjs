// A deletion's outcome outlives the server: the simulator exits once the
// first DELETE is answered, and Reclaim still names what was deleted, from
// its audit record, with the count after it said to be unreadable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchWithSettings, shot, auditRecords } from './lib.mjs';

let browser, page;

before(async () => {
  browser = await launchWithSettings();
  page = browser.page;
});

after(async () => {
  await browser?.close();
});

test('the server stops after the first deletion: the page names what was deleted', async () => {
  await page.goto(`${env.app}/reclaim`, { timeout: 180_000 });
  const boxes = page.locator('tr.candidate input[data-candidate]');
  assert.ok(await boxes.count() >= 2, 'two candidates to tick');
  await boxes.nth(0).check();
  await boxes.nth(1).check();
  await page.getByLabel('Type DELETE to confirm').fill('DELETE');
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/reclaim' && u.searchParams.has('bulk_ok'), { timeout: 180_000 }),
    page.locator('#reclaim-form button[type="submit"]').click(),
  ]);
  const outcome = page.locator('#reclaim-outcome');
  await outcome.waitFor();
  await shot(page, '95-reclaim-server-gone');
  const text = await outcome.innerText();
  assert.match(text, /1 scan result\(s\) deleted, \d+ failed/);
  assert.match(text, /The count after the deletion could not be read/);
  const done = (await auditRecords()).filter((r) => r.action === 'scan_result_bulk_delete');
  assert.equal(done.length, 1);
  const deleted = done[0].results.filter((r) => !done[0].failed_ids.includes(r.id));
  assert.equal(deleted.length, 1);
  const listed = await page.locator('#deleted-results li').allInnerTexts();
  assert.equal(listed.length, 1);
  assert.match(listed[0], new RegExp(`#${deleted[0].id}\\b`));
  assert.equal(await page.locator('.alert.error').count(), 1, 'one message for the server that went away');
});
