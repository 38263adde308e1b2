// The settings form never loses the stored secret by accident: a save that
// changes only the note keeps it (and is still tested), and a form without a
// URL saves nothing.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { env, launchBrowser, shot, saveSettings, auditRecords, newDocumentAfter } from './lib.mjs';

let browser, page;
const scJson = path.join(env.dataDir, 'sc.json');

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
});

after(async () => {
  await browser?.close();
});

async function submit() {
  await newDocumentAfter(page, () => page.getByRole('button', { name: /test connection and save/i }).click());
}

test('changing only the note keeps the stored secret and tests the connection again', async () => {
  await page.goto(`${env.app}/settings`);
  assert.equal(await page.getByLabel('Secret key', { exact: true }).inputValue(), '');
  assert.match(await page.locator('#secret-hint').innerText(), /Leave this field empty to keep the stored secret key/);
  const auditBefore = (await auditRecords()).length;

  await page.getByLabel(/^Note/).fill('rack 4, second floor');
  await submit();
  await page.locator('.alert.success').waitFor();
  assert.match(await page.locator('.alert.success').innerText(), /^Connected/);
  await page.locator('#secret-kept').waitFor();
  await shot(page, '60-settings-note-only-save');

  const stored = JSON.parse(fs.readFileSync(scJson, 'utf8'));
  assert.equal(stored.secret_key, env.secret, 'the stored secret was lost');
  assert.equal(stored.note, 'rack 4, second floor');
  const added = (await auditRecords()).slice(auditBefore);
  assert.deepEqual(added.map((r) => [r.action, r.result, r.secret_key_kept]), [['settings_save', 'ok', true]]);
  assert.ok(!(await page.content()).includes(env.secret));

  // Still connected: a server page reads the server.
  await page.goto(`${env.app}/repos`);
  assert.equal(new URL(page.url()).pathname, '/repos');
});

test('a form without a URL saves nothing and says what is missing', async () => {
  await page.goto(`${env.app}/settings`);
  const fileBefore = fs.readFileSync(scJson, 'utf8');
  const auditBefore = (await auditRecords()).length;
  await page.getByLabel('Server URL').fill('');
  await submit();
  const alert = page.locator('.alert.error');
  await alert.waitFor();
  assert.match(await alert.innerText(), /URL, Access Key and Secret Key are all required\./);
  assert.match(await page.locator('#missing-fields').innerText(), /Missing: Server URL\. Nothing was saved\./);
  await shot(page, '61-settings-without-url');
  assert.equal(fs.readFileSync(scJson, 'utf8'), fileBefore, 'sc.json changed');
  assert.equal((await auditRecords()).length, auditBefore, 'an audit record was written');

  await page.goto(`${env.app}/`);
  await page.getByRole('heading', { name: 'Connection settings stored' }).waitFor();
});
