// The licence report as the operator mails it: written by `tallywick report`,
// opened from a file in Chromium. Every section is there, and nothing is
// fetched from anywhere but the file itself.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { env, launchBrowser, shot, simState, saveSettings, parseNum } from './lib.mjs';

const run = promisify(execFile);
let browser, page, dir;

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-report-'));
});

after(async () => {
  await browser?.close();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

test('the report opened from a file: every section, no request leaves the file', async () => {
  const file = path.join(dir, 'licence-report.html');
  const childEnv = { ...process.env, HOME: process.env.TW_HOME };
  delete childEnv.SEMBREL_PORTABLE;
  delete childEnv.TALLYWICK_PORTABLE;
  const { stdout } = await run(path.join(process.env.TW_BUILD_DIR, 'tallywick'),
    ['report', file, '--csv', dir], { env: childEnv, timeout: 300_000 });
  assert.match(stdout, /^Report written to /);

  const requests = [];
  page.on('request', (req) => requests.push(req.url()));
  const url = `file://${file.split(path.sep).map(encodeURIComponent).join('/')}`;
  await page.goto(url);
  await shot(page, '90-report');

  for (const id of ['report-licence', 'report-trend', 'forecast', 'report-breakdown', 'report-reclaim']) {
    assert.ok(await page.locator(`#${id}`).isVisible(), `section ${id}`);
  }
  // Each section says when it was read.
  for (const id of ['report-licence', 'report-breakdown', 'report-reclaim']) {
    assert.match(await page.locator(`#${id}`).innerText(), /Read at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00/, id);
  }
  assert.ok(await page.locator('#report-trend svg.trend-chart polyline.counted').count() === 1, 'the trend is drawn');
  const state = await simState();
  assert.equal(parseNum(await page.locator('#counted').innerText()), state.total_ips);
  assert.equal(await page.locator('#report-breakdown tbody tr').count(), 6, 'the six causes');
  assert.ok(await page.locator('#report-reclaim tbody tr').count() > 0, 'the top candidates');
  // Styled by the stylesheet inside the file.
  const radius = await page.locator('.card').first().evaluate((el) => getComputedStyle(el).borderRadius);
  assert.notEqual(radius, '0px');

  assert.deepEqual(requests, [url], 'the document only');
  const csvs = fs.readdirSync(dir).filter((f) => f.endsWith('.csv')).sort();
  assert.equal(csvs.length, 2);
  assert.match(csvs[0], /^tallywick-breakdown-\d{8}-\d{6}\.csv$/);
  assert.match(csvs[1], /^tallywick-reclaim-\d{8}-\d{6}\.csv$/);
});
