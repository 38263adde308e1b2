// Shared pieces of the browser tests: the servers that run.sh started, a
// Chromium that playwright-core drives, screenshots, and the simulator's view.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

function need(name) {
  const v = process.env[name];
  if (!v) throw new Error(`${name} is not set: run the browser tests through tests/browser/run.sh`);
  return v;
}

export const env = {
  app: need('TW_APP_URL').replace(/\/$/, ''),
  sim: need('TW_SIM_URL').replace(/\/$/, ''),
  dataDir: need('TW_DATA_DIR'),
  artifacts: need('TW_ARTIFACTS'),
  chromium: process.env.TW_CHROMIUM || '/usr/bin/chromium',
  access: need('TW_SIM_ACCESS'),
  secret: need('TW_SIM_SECRET'),
  // The simulator's reply shapes: 'current', '5.8' as a Tenable.sc 5.8 server answers, or '6' as a 6.x one.
  shape: process.env.TW_SHAPE || 'current',
};

export const VIEWPORT = { width: 1280, height: 820 };

// A fresh profile every time; nothing may reach beyond the loopback.
export async function launchBrowser() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'tw-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: env.chromium,
    headless: true,
    viewport: VIEWPORT,
    acceptDownloads: true,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
    ],
  });
  context.setDefaultTimeout(60_000);
  context.setDefaultNavigationTimeout(120_000);
  const page = context.pages()[0] ?? (await context.newPage());
  return {
    context,
    page,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

export async function shot(page, name) {
  fs.mkdirSync(env.artifacts, { recursive: true });
  await page.screenshot({ path: path.join(env.artifacts, `${name}.png`) });
}

export async function simState() {
  const res = await fetch(`${env.sim}/_sim/state`);
  if (!res.ok) throw new Error(`/_sim/state answered ${res.status}`);
  return res.json();
}

export async function simReset() {
  const res = await fetch(`${env.sim}/_sim/reset`, { method: 'POST' });
  if (!res.ok) throw new Error(`/_sim/reset answered ${res.status}`);
}

// "4,800" -> 4800
export function parseNum(text) {
  const digits = String(text).replace(/[^0-9-]/g, '');
  if (digits === '') throw new Error(`no number in "${text}"`);
  return Number(digits);
}

export function fmt(n) {
  return Number(n).toLocaleString('en-US');
}

export function escapeRe(text) {
  return String(text).replace(/[.*+?^$()|[\]{}\\]/g, '\\$&');
}

function exactly(text) {
  return new RegExp('^\\s*' + escapeRe(text) + '\\s*$', 'i');
}

// The number shown in the figure box labelled `label`.
export async function figure(page, label) {
  const box = page.locator('.figure').filter({ has: page.locator('.label', { hasText: exactly(label) }) });
  const n = await box.count();
  if (n !== 1) throw new Error(`${n} figures labelled "${label}" on ${page.url()}`);
  return parseNum(await box.locator('.value').innerText());
}

// The cells of a table row by column heading: { 'Counted IPs': '800', ... }.
export async function rowsByHeading(table) {
  const heads = (await table.locator('thead th').allTextContents()).map((s) => s.trim());
  const rows = await table.locator('tbody tr').evaluateAll((trs) =>
    trs.map((tr) => Array.from(tr.cells, (td) => td.innerText.trim())));
  return rows.map((cells) => Object.fromEntries(heads.map((h, i) => [h, cells[i]])));
}

// Saves the connection through the settings form, as the operator does.
export async function saveSettings(page, { url = env.sim, access = env.access, secret = env.secret } = {}) {
  await page.goto(`${env.app}/settings`);
  await page.getByLabel('Server URL').fill(url);
  await page.getByLabel('Access key').fill(access);
  await page.getByLabel('Secret key').fill(secret);
  await newDocumentAfter(page, () => page.getByRole('button', { name: /test connection and save/i }).click());
}

export async function auditRecords() {
  const file = path.join(env.dataDir, 'audit.jsonl');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Runs `act` and waits until the browser shows a new, fully loaded document:
// needed where a form leads back to the very address the page already has.
export async function newDocumentAfter(page, act) {
  await page.evaluate(() => { window.__twOldDocument = true; });
  const result = await act();
  await page.waitForFunction(() => !window.__twOldDocument && document.readyState === 'complete');
  return result;
}

// A browser whose Tallywick has the simulator's settings saved, as most tests start.
export async function launchWithSettings() {
  const browser = await launchBrowser();
  await saveSettings(browser.page);
  await browser.page.locator('.alert.success').waitFor();
  return browser;
}
