// Every page as a whole at 1280x820: the same navigation everywhere, one
// heading, no sideways scrolling, labelled controls, long tables that keep
// their column heads in view, and forms that work from the keyboard alone.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchBrowser, shot, simState, saveSettings, newDocumentAfter } from './lib.mjs';

const NAV = ['Dashboard', 'Repositories', 'Licence', 'Breakdown', 'Reclaim', 'Stale IPs', 'DHCP churn', 'Subnets', 'Scan results',
  'Scan zones', 'Audit log', 'Diagnostics', 'Settings'];

let browser, page, pages;

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
  const state = await simState();
  const repo = state.repositories[0];
  await page.goto(`${env.app}/repos/${repo.id}`);
  const ip = (await page.locator('main table tbody tr td a').first().innerText()).trim();
  await page.goto(`${env.app}/cidr`);
  const bucket = (await page.locator('main table tbody tr td a').first().innerText()).trim();
  // [address, navigation entry marked as current (null: none), file name]
  pages = [
    ['/', 'Dashboard', '40-dashboard'],
    ['/repos', 'Repositories', '41-repos'],
    [`/repos/${repo.id}`, 'Repositories', '42-repo-ips'],
    [`/repos/${repo.id}/ip/${encodeURIComponent(ip)}`, 'Repositories', '43-ip-detail'],
    ['/license', 'Licence', '44-license'],
    ['/breakdown', 'Breakdown', '44-breakdown'],
    ['/reclaim', 'Reclaim', '44-reclaim'],
    ['/stale?days=30', 'Stale IPs', '45-stale'],
    ['/churn', 'DHCP churn', '46-churn'],
    ['/cidr', 'Subnets', '47-cidr'],
    [`/cidr?within=${encodeURIComponent(bucket)}`, 'Subnets', '48-cidr-within'],
    ['/age-out', 'Licence', '48-age-out'],
    ['/arrivals', 'Licence', '48-arrivals'],
    ['/scan-results', 'Scan results', '49-scan-results'],
    ['/scan-zones', 'Scan zones', '50-scan-zones'],
    ['/audit', 'Audit log', '51-audit'],
    ['/diagnostics', 'Diagnostics', '52-diagnostics'],
    ['/settings', 'Settings', '53-settings'],
  ];
});

after(async () => {
  await browser?.close();
});

test('every page: one navigation, one heading, no sideways scrolling, labelled controls', async () => {
  for (const [path, current, name] of pages) {
    const answer = await page.goto(env.app + path);
    assert.equal(answer.status(), 200, `${path}: status`);
    assert.match(await page.title(), /^.+ · Quorvant Tallywick$/, `${path}: title`);

    const nav = page.getByRole('navigation', { name: 'Main' });
    assert.deepEqual((await nav.getByRole('link').allInnerTexts()).map((s) => s.trim()), NAV, `${path}: navigation`);
    const marked = await nav.locator('[aria-current="page"]').allInnerTexts();
    assert.deepEqual(marked.map((s) => s.trim()), current ? [current] : [], `${path}: current page in the navigation`);

    assert.equal(await page.locator('h1:visible').count(), 1, `${path}: one visible h1`);

    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
    assert.ok(overflow <= 0, `${path}: the page scrolls sideways by ${overflow}px`);

    const unlabelled = await page.evaluate(() =>
      Array.from(document.querySelectorAll('input, select, textarea, button'))
        .filter((el) => el.type !== 'hidden' && !el.hidden)
        .filter((el) => {
          const named = el.labels?.length || el.getAttribute('aria-label') || el.getAttribute('aria-labelledby') || el.title;
          const text = el.tagName === 'BUTTON' && el.textContent.trim();
          return !named && !text;
        })
        .map((el) => el.outerHTML.slice(0, 120)));
    assert.deepEqual(unlabelled, [], `${path}: controls without a label`);

    // A table of more than a screenful scrolls inside its frame, and its heads stay on top.
    const longTables = await page.evaluate(() =>
      Array.from(document.querySelectorAll('main table'))
        .filter((t) => t.tBodies[0] && t.tBodies[0].rows.length > 20)
        .map((t) => {
          const wrap = t.closest('.table-wrap');
          const th = t.querySelector('thead th');
          return {
            rows: t.tBodies[0].rows.length,
            framed: !!wrap && getComputedStyle(wrap).maxHeight !== 'none',
            sticky: !!th && getComputedStyle(th).position === 'sticky',
          };
        }));
    for (const t of longTables) {
      assert.ok(t.framed && t.sticky, `${path}: a table of ${t.rows} rows without a scrolling frame or sticky heads`);
    }
    await shot(page, name);
  }
});

test('keyboard only: the settings form in tab order, then Enter saves and tests', async () => {
  await page.goto(`${env.app}/settings`);
  await page.getByLabel('Server URL').focus();
  const order = [];
  for (let i = 0; i < 5; i++) {
    order.push(await page.evaluate(() => {
      const el = document.activeElement;
      return el.labels?.[0]?.innerText.trim() || el.innerText?.trim() || el.name;
    }));
    await page.keyboard.press('Tab');
  }
  assert.deepEqual(order.map((s) => s.split('\n')[0]),
    ['Server URL', 'Access key', 'Secret key', "Verify the server's TLS certificate", 'Note (optional)']);

  await page.getByLabel('Server URL').focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type(env.sim);
  await page.keyboard.press('Tab');
  await page.keyboard.press('Control+A');
  await page.keyboard.type(env.access);
  await page.keyboard.press('Tab');
  await page.keyboard.type(env.secret);
  await newDocumentAfter(page, () => page.keyboard.press('Enter'));
  assert.match(await page.locator('.alert.success').innerText(), /^Connected — SC /);
});

test('keyboard only: the stale page takes another number of days with Enter', async () => {
  await page.goto(`${env.app}/stale`);
  await page.getByLabel('Not scanned for at least').focus();
  await page.keyboard.press('Control+A');
  await page.keyboard.type('90');
  await newDocumentAfter(page, () => page.keyboard.press('Enter'));
  assert.equal(new URL(page.url()).searchParams.get('days'), '90');
  await page.getByRole('heading', { name: 'Not scanned for 90 days or more' }).waitFor();
});
