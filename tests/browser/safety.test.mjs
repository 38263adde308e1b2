// What a page from another origin can do to Tallywick through the operator's
// browser: post its forms (refused, nothing happens) and frame it (blank).
// The other origin is a small server on another loopback port.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { env, launchBrowser, shot, simState, simReset, saveSettings, auditRecords } from './lib.mjs';

let browser, page, other, otherUrl;
const pages = new Map();   // path on the other origin -> HTML

function escapeHtml(s) {
  return String(s).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

// A page that posts a form to the app as soon as it loads.
function autoPost(action, fields) {
  const inputs = fields.map(([k, v]) => `<input type="hidden" name="${escapeHtml(k)}" value="${escapeHtml(v)}">`).join('');
  return `<!doctype html><html><body onload="document.forms[0].submit()">
<h1>Win a prize</h1><form method="post" action="${escapeHtml(env.app + action)}">${inputs}</form></body></html>`;
}

before(async () => {
  other = http.createServer((req, res) => {
    const html = pages.get(req.url);
    res.writeHead(html ? 200 : 404, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(html ?? 'not here');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  otherUrl = `http://127.0.0.1:${other.address().port}`;
  await simReset();
  browser = await launchBrowser();
  page = browser.page;
  // Complete settings, so that a request that got through would really act.
  await saveSettings(page);
  await page.locator('.alert.success').waitFor();
});

after(async () => {
  await browser?.close();
  other?.closeAllConnections();
  await new Promise((resolve) => (other ? other.close(resolve) : resolve()));
});

async function scanResultsSeenInApp() {
  await page.goto(`${env.app}/scan-results`);
  const box = page.locator('.figure', { has: page.locator('.label', { hasText: /^\s*Scan results stored\s*$/i }) });
  return Number((await box.locator('.value').innerText()).replace(/[^0-9]/g, ''));
}

test('forms posted from another origin are refused with 403 and change nothing', async () => {
  const before = await simState();
  const dup = before.duplicated_scans.find((d) => d.ids.length > 1);
  assert.ok(dup, 'the estate has a duplicated scan');
  const shownBefore = await scanResultsSeenInApp();
  const auditBefore = await auditRecords();

  const cases = [
    { name: 'bulk delete', path: '/bulk', action: '/scan-results/bulk-delete',
      fields: [['confirm', 'DELETE'], ...dup.ids.map((id) => ['ids', String(id)])] },
    { name: 'single delete', path: '/single', action: `/scan-results/delete/${dup.ids[0]}`,
      fields: [['confirm', 'DELETE']] },
    { name: 'settings clear', path: '/settings', action: '/settings/clear', fields: [['confirm', 'DELETE']] },
    { name: 'audit clear', path: '/audit', action: '/audit/clear', fields: [['confirm', 'DELETE']] },
  ];
  for (const c of cases) {
    pages.set(c.path, autoPost(c.action, c.fields));
    const [answer] = await Promise.all([
      page.waitForResponse((r) => r.url() === env.app + c.action && r.request().method() === 'POST'),
      page.goto(otherUrl + c.path),
    ]);
    assert.equal(answer.status(), 403, `${c.name}: status`);
    await page.waitForURL(env.app + c.action);
    assert.match(await page.locator('body').innerText(), /refused/i, `${c.name}: the browser shows the refusal`);
    if (c.name === 'bulk delete') await shot(page, '30-cross-origin-post-refused');
  }

  const after = await simState();
  assert.deepEqual(after.deleted_scan_results, [], 'the simulator deleted something');
  assert.deepEqual(after.scan_results.map((r) => r.id), before.scan_results.map((r) => r.id));
  assert.equal(await scanResultsSeenInApp(), shownBefore, 'the app lists fewer scan results');

  const auditAfter = await auditRecords();
  const touched = auditAfter.slice(auditBefore.length)
    .filter((r) => /delete|clear/.test(r.action));
  assert.deepEqual(touched, [], 'a refused post left an audit record');
  assert.ok(auditAfter.length >= auditBefore.length, 'the audit log was cleared');

  await page.goto(`${env.app}/`);
  await page.getByRole('heading', { name: 'Connection settings stored' }).waitFor();
});

test('a page on another origin that frames the app shows nothing of it', async () => {
  pages.set('/frame', `<!doctype html><html><body><h1>Framed</h1>
<iframe id="f" src="${escapeHtml(env.app)}/repos" width="1000" height="600"></iframe></body></html>`);
  const [framed] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${env.app}/repos`),
    page.goto(`${otherUrl}/frame`),
  ]);
  const headers = framed.headers();
  assert.equal(headers['x-frame-options'], 'DENY');
  assert.match(headers['content-security-policy'] ?? '', /frame-ancestors 'none'/);

  await page.waitForLoadState('load');
  await page.waitForTimeout(500);
  const child = page.frames().find((f) => f !== page.mainFrame());
  assert.ok(child, 'the frame exists');
  // Chromium replaces a refused frame by its own error page: nothing of the app is in it.
  assert.ok(!child.url().startsWith(env.app), `the frame shows the app (${child.url()})`);
  let text = '';
  try {
    text = await child.locator('body').innerText({ timeout: 2000 });
  } catch {
    text = '';
  }
  assert.doesNotMatch(text, /Tallywick|Repositories|Counted/i, 'app content inside the frame');
  await shot(page, '31-framed-by-another-origin');
});

test('a page on another origin cannot make the browser read the app in the background', async () => {
  const auditBefore = await auditRecords();
  pages.set('/img', `<!doctype html><html><body><h1>Cats</h1>
<img src="${escapeHtml(env.app)}/stale" alt=""></body></html>`);
  // The browser may hide the refused answer from the page (opaque response
  // blocking), so the request is followed to its end either way.
  const ended = new Promise((resolve, reject) => {
    const seen = (req) => { if (req.url() === `${env.app}/stale`) resolve(req); };
    page.on('requestfinished', seen);
    page.on('requestfailed', seen);
    setTimeout(() => reject(new Error('the image request never ended')), 20000);
  });
  await page.goto(`${otherUrl}/img`);
  const img = await ended;
  const answer = await img.response();
  if (answer) assert.equal(answer.status(), 403);
  const read = (await auditRecords()).slice(auditBefore.length).filter((r) => r.action === 'stale_scan');
  assert.deepEqual(read, [], 'the background request read the server');

  // Following a link from that page still opens the app, with its own styles.
  pages.set('/link', `<!doctype html><html><body><a id="go" href="${escapeHtml(env.app)}/">Open Tallywick</a></body></html>`);
  await page.goto(`${otherUrl}/link`);
  const [opened, css] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${env.app}/`),
    page.waitForResponse((r) => r.url() === `${env.app}/static/tallywick.css`),
    page.click('#go'),
  ]);
  assert.equal(opened.status(), 200);
  assert.equal(css.status(), 200);
  await page.getByRole('heading', { name: 'Connection settings stored' }).waitFor();
});

// Chromium sends a WebSocket handshake with the other port's Origin and no
// fetch metadata; a script's fetch() carries its Origin too. Neither may run a page.
test('a WebSocket or a fetch from another local port reads nothing from the server', async () => {
  const auditBefore = await auditRecords();
  const target = `${env.app.replace('http://', 'ws://')}/stale?all=1&format=csv`;
  pages.set('/socket', `<!doctype html><html><body><h1>Sockets</h1><p id="out">…</p><script>
const results = [];
const done = () => { document.getElementById('out').textContent = results.join(' '); };
let left = 3;
for (let i = 0; i < 3; i++) {
  const ws = new WebSocket(${JSON.stringify(target)});
  ws.onopen = () => { results.push('open'); if (--left === 0) done(); };
  ws.onerror = () => { results.push('error'); if (--left === 0) done(); };
}
</script></body></html>`);
  pages.set('/fetch', `<!doctype html><html><body><h1>Fetch</h1><p id="out">…</p><script>
Promise.allSettled([
  fetch(${JSON.stringify(env.app + '/stale?all=1&format=csv')}, { mode: 'no-cors' }),
  fetch(${JSON.stringify(env.app + '/stale')}, { mode: 'no-cors', credentials: 'include' }),
  fetch(${JSON.stringify(env.app + '/scan-results/bulk-delete')}, { method: 'POST', mode: 'no-cors',
    headers: { 'Content-Type': 'application/x-www-form-urlencoded' }, body: 'confirm=DELETE&ids=1' }),
]).then((r) => { document.getElementById('out').textContent = r.map((x) => x.status).join(' '); });
</script></body></html>`);
  const answers = [];
  const onResponse = (r) => { if (r.url().startsWith(env.app)) answers.push(r.status()); };
  page.on('response', onResponse);

  await page.goto(`${otherUrl}/socket`);
  await page.waitForFunction(() => document.getElementById('out').textContent !== '…', null, { timeout: 20000 });
  const sockets = await page.locator('#out').innerText();
  assert.doesNotMatch(sockets, /open/, 'a WebSocket was opened');

  await page.goto(`${otherUrl}/fetch`);
  await page.waitForFunction(() => document.getElementById('out').textContent !== '…', null, { timeout: 20000 });
  page.off('response', onResponse);
  for (const status of answers) assert.equal(status, 403, 'a background request was answered');

  const read = (await auditRecords()).slice(auditBefore.length)
    .filter((r) => r.action === 'stale_scan' || /delete/.test(r.action));
  assert.deepEqual(read, [], 'a request from another port read the server or deleted');
  assert.deepEqual((await simState()).deleted_scan_results, []);
});
