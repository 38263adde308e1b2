// A slow server: the page shows at once that it is working and how far it has
// come, then the content, which reads exactly as the same page from a quick
// server. Runs its own pair of simulators (same estate, one slow) and Tallywicks.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { env, launchBrowser, shot } from './lib.mjs';

const build = process.env.TW_BUILD_DIR;
const children = [];
let slowApp, quickApp, browser, page;

function waitForUrl(child, what) {
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => reject(new Error(`${what} did not start`)), 15_000);
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/http:\/\/127\.0\.0\.1:\d+/);
      if (m) {
        clearTimeout(timer);
        resolve(m[0]);
      }
      // Keeps reading after the address, so the pipe never fills.
    });
  });
}

function start(exe, args, extraEnv = {}) {
  const child = spawn(path.join(build, exe), args, {
    env: { ...process.env, ...extraEnv }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  children.push(child);
  child.stderr.resume();  // drained, or a full pipe would stall the process
  return child;
}

// A Tallywick with its own data directory, already connected to `simUrl`.
async function tallywickFor(simUrl) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-progress-'));
  const data = path.join(home, '.sembrel', 'tallywick');
  fs.mkdirSync(data, { recursive: true, mode: 0o700 });
  fs.writeFileSync(path.join(data, 'sc.json'), JSON.stringify({
    url: simUrl, access_key: env.access, secret_key: env.secret, verify_tls: true, note: '',
  }), { mode: 0o600 });
  const bin = path.join(home, 'bin');
  fs.mkdirSync(bin);
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nexit 0\n', { mode: 0o755 });
  const app = start('tallywick', ['--serve', '--port', String(20000 + Math.floor(Math.random() * 30000))], {
    HOME: home, PATH: `${bin}:${process.env.PATH}`, SEMBREL_PORTABLE: '', TALLYWICK_PORTABLE: '',
  });
  return waitForUrl(app, 'tallywick');
}

before(async () => {
  const estate = ['--port', '0', '--repos', '12', '--hosts', '1500', '--access-key', env.access, '--secret-key', env.secret];
  const slowSim = await waitForUrl(start('tallywick-sim', [...estate, '--latency-ms', '120']), 'slow simulator');
  const quickSim = await waitForUrl(start('tallywick-sim', estate), 'quick simulator');
  slowApp = await tallywickFor(slowSim);
  quickApp = await tallywickFor(quickSim);
  browser = await launchBrowser();
  page = browser.page;
});

after(async () => {
  await browser?.close();
  for (const c of children) c.kill();
});

test('a slow page shows its progress first, then content equal to the quick page', async () => {
  const started = Date.now();
  await page.goto(`${slowApp}/stale`, { waitUntil: 'commit' });
  const notice = page.locator('.working');
  await notice.waitFor({ state: 'visible', timeout: 5_000 });
  const shownAfter = Date.now() - started;
  assert.ok(shownAfter < 3_000, `the notice took ${shownAfter} ms`);
  // The newest line is the one on top, where the operator reads it.
  await page.locator('.working-step').first().waitFor({ state: 'visible' });
  const { top, newest } = await page.evaluate(() => {
    const steps = document.querySelectorAll('.working-step');
    const box = steps[0].getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + 5, box.top + box.height / 2)?.closest('.working-step');
    return { top: hit?.innerText, newest: steps[steps.length - 1].innerText };
  });
  assert.equal(top, newest);
  assert.match(top ?? '', /^Reading the addresses of every repository: \d+ of 12 repositories read, [\d,]+ rows? so far$/);
  assert.equal(await page.locator('#stale-head').count(), 0, 'the content came before the notice');
  await shot(page, 'progress-working');

  await page.locator('#stale-head').waitFor({ state: 'attached', timeout: 60_000 });
  await page.waitForLoadState('load');
  assert.equal(await notice.isVisible(), false, 'the notice stays after the content');
  const slowText = await page.locator('main').innerText();
  assert.doesNotMatch(slowText, /Reading the server/);

  await page.goto(`${quickApp}/stale`);
  const quickText = await page.locator('main').innerText();
  assert.equal(slowText, quickText);
});

test('without the notice a quick page shows no trace of one', async () => {
  await page.goto(`${quickApp}/scan-zones`);
  assert.equal(await page.locator('.working').count(), 0);
});
