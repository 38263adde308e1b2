// The operator's journey, page by page, as seen in Chromium: what is on the
// screen after each step, checked against what the simulated server holds.
// The steps build on each other (settings first, the deletion before the
// recount), so they run in order against one browser page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import {
  env, launchBrowser, shot, simState, simReset, parseNum, fmt, figure, saveSettings, auditRecords,
  rowsByHeading, escapeRe, newDocumentAfter,
} from './lib.mjs';

const MSG_401 =
  '401 Unauthorized — API key invalid or user lacks permission. Check Access Key + Secret Key in Settings.';
// A 6.x server refuses wrong keys with a 403 (error_code 0, no words of its own).
const MSG_403 =
  "403 Forbidden — your SC user account doesn't have the required permission for this operation. " +
  "For Repos overview you need 'Repositories - View'; for IP enumeration you need 'Repository - View Vulnerabilities'.";

let browser, page;
let initial;        // the simulator's state before anything was deleted
let deletedGroup;   // { name, keep, older, onlyIps } of the duplicated scan we clean up

async function simApi(pathAndQuery) {
  const res = await fetch(`${env.sim}${pathAndQuery}`, {
    headers: { 'X-ApiKey': `accesskey=${env.access}; secretkey=${env.secret}` },
  });
  assert.equal(res.status, 200, `${pathAndQuery} on the simulator`);
  return (await res.json()).response;
}

before(async () => {
  await simReset();
  initial = await simState();
  browser = await launchBrowser();
  page = browser.page;
});

after(async () => {
  await browser?.close();
});

test('a fresh Tallywick is not connected and sends the operator to the settings', async () => {
  await page.goto(`${env.app}/`);
  await assert.doesNotReject(page.getByRole('heading', { name: 'Not connected' }).waitFor());
  await shot(page, '01-dashboard-not-connected');

  await page.goto(`${env.app}/repos`);
  assert.equal(new URL(page.url()).pathname, '/settings');
  await page.getByRole('heading', { name: 'Settings', level: 1 }).waitFor();
});

test('wrong keys: the connection test fails with the server\'s refusal and nothing is stored', async () => {
  await saveSettings(page, { secret: 'wrong-secret-key' });
  const alert = page.getByRole('alert');
  assert.equal((await alert.innerText()).trim(), `Connection failed: ${env.shape === '6' ? MSG_403 : MSG_401}`);
  // What the server said stands beside the message; a 6.x refusal of bad keys says nothing.
  const words = page.locator('.server-words');
  if (env.shape === '6') {
    assert.equal(await words.count(), 0, 'a refusal without words shows none');
  } else {
    assert.equal((await words.innerText()).trim(),
      'The server said: “Invalid login credentials: the API key was not accepted” (error 74)');
  }
  // The form keeps what was entered, except the secret, which no page shows.
  assert.equal(await page.getByLabel('Server URL').inputValue(), env.sim);
  assert.equal(await page.getByLabel('Access key').inputValue(), env.access);
  assert.equal(await page.getByLabel('Secret key', { exact: true }).inputValue(), '');
  assert.ok(!(await page.content()).includes('wrong-secret-key'), 'the secret key appears in the page');
  await shot(page, '02-settings-connection-failed');

  assert.ok(!fs.existsSync(`${env.dataDir}/sc.json`), 'a failed test stored settings');
  await page.goto(`${env.app}/`);
  await page.getByRole('heading', { name: 'Not connected' }).waitFor();
});

test('right keys: "Connected — SC ..." and the dashboard opens connected', async () => {
  const system = await simApi('/rest/system');
  const user = await simApi('/rest/currentUser');
  await saveSettings(page);
  const status = page.locator('.alert.success');
  assert.equal(
    (await status.innerText()).trim(),
    `Connected — SC ${system.version} as ${user.username} (${user.firstname} ${user.lastname}).`,
  );
  assert.ok(!(await page.content()).includes(env.secret), 'the secret key appears in the page');
  await shot(page, '03-settings-connected');

  const stat = fs.statSync(`${env.dataDir}/sc.json`);
  assert.equal(stat.mode & 0o777, 0o600, 'sc.json must be readable by its owner only');

  await page.getByRole('link', { name: 'Dashboard' }).click();
  await page.getByRole('heading', { name: 'Connection settings stored' }).waitFor();
  assert.match(await page.locator('main').innerText(), new RegExp(escapeRe(env.sim)));
  await shot(page, '04-dashboard');
});

test('repository overview: reported beside counted IPs, ranked, with both totals', async () => {
  await page.getByRole('link', { name: 'Repositories', exact: true }).first().click();
  await page.waitForURL(`${env.app}/repos`);
  const table = page.locator('main table');
  const rows = await rowsByHeading(table);
  assert.equal(rows.length, initial.repositories.length);

  const counted = rows.map((r) => parseNum(r['Counted IPs']));
  assert.deepEqual(counted, [...counted].sort((a, b) => b - a), 'ranked by counted IPs, largest first');

  for (const repo of initial.repositories) {
    const mine = rows.filter((r) => r.Repository.split('\n')[0].trim() === repo.name);
    assert.equal(mine.length, 1, `one row for ${repo.name}`);
    assert.equal(parseNum(mine[0]['Reported IPs']), repo.reported_ip_count, `${repo.name}: reported IPs`);
    assert.equal(parseNum(mine[0]['Counted IPs']), repo.ip_count, `${repo.name}: counted IPs`);
  }
  const reportedSum = initial.repositories.reduce((s, r) => s + r.reported_ip_count, 0);
  assert.equal(await figure(page, 'IPs reported by the server'), reportedSum);
  assert.equal(await figure(page, 'IPs counted'), initial.total_ips);
  const totals = await table.locator('tfoot tr').innerText();
  assert.match(totals, new RegExp(`Total\\s+${fmt(reportedSum)}\\s+${fmt(initial.total_ips)}\\b`));
  await shot(page, '05-repos');
});

test('one repository\'s IPs: every row in pages of 200, and the column heads stay in view while scrolling', async () => {
  const repo = initial.repositories[0];
  const [answer] = await Promise.all([
    page.waitForResponse(`${env.app}/repos/${repo.id}`),
    page.getByRole('link', { name: repo.name, exact: true }).click(),
  ]);
  await page.waitForURL(`${env.app}/repos/${repo.id}`);
  // Brotli at the HTTP library's setting took seconds per page of this size; gzip is cheap.
  assert.notEqual(answer.headers()['content-encoding'], 'br');
  assert.match(await page.locator('h1').innerText(), new RegExp(repo.name));

  const expected = repo.ip_count;  // every address by default
  const rows = page.locator('main table tbody tr');
  assert.equal(await rows.count(), Math.min(expected, 200), 'one page of rows laid out');
  assert.equal(await figure(page, 'Addresses listed'), expected);
  assert.equal(await page.locator('.table-pager .pager-text').innerText(), `Rows 1\u2013200 of ${fmt(expected)}`);
  await shot(page, '06-repo-ips');

  // The last row of the page, scrolled into view: the header row must still be visible above it.
  const last = rows.last();
  await last.scrollIntoViewIfNeeded();
  const head = await page.locator('main table thead th').first().boundingBox();
  const lastBox = await last.boundingBox();
  assert.ok(head && lastBox, 'header and last row are laid out');
  assert.ok(head.y >= 0 && head.y + head.height <= 820, `column heads scrolled out of view (y=${head.y})`);
  assert.ok(lastBox.y > head.y && lastBox.y + lastBox.height <= 820 + 1, 'the last row is in view below the heads');
  await shot(page, '07-repo-ips-scrolled');
});

test('an IP\'s detail: host facts and its findings grouped by scan', async () => {
  const repo = initial.repositories[0];
  await page.goto(`${env.app}/repos/${repo.id}`);
  // The first address with findings.
  const listed = await rowsByHeading(page.locator('main table'));
  const withFindings = listed.find((r) => parseNum(r.Total) > 0);
  assert.ok(withFindings, 'an address with findings');
  const ip = withFindings['IP address'];
  await page.locator('main table tbody').getByRole('link', { name: ip, exact: true }).first().click();
  await page.waitForURL((u) => u.pathname === `/repos/${repo.id}/ip/${encodeURIComponent(ip)}`);
  assert.match(await page.locator('h1').innerText(), new RegExp(escapeRe(ip)));
  await page.getByRole('heading', { name: 'Host' }).waitFor();

  const groups = await rowsByHeading(page.locator('main table.groups-table'));
  const groupCount = groups.length;
  assert.ok(groupCount >= 1, 'at least one scan group');
  const grouped = groups.reduce((s, g) => s + parseNum(g.Findings), 0);
  const findings = await page.locator('main table.findings-table tbody tr').count();
  assert.equal(grouped, findings, 'every finding is in exactly one scan group');
  const glance = await page.locator('section', { has: page.getByRole('heading', { name: 'Findings at a glance' }) }).innerText();
  assert.match(glance, new RegExp(`Findings\\s+${fmt(findings)}\\b`));
  assert.match(glance, new RegExp(`Scans\\s+${groupCount}\\b`));
  const host = await page.locator('section', { has: page.getByRole('heading', { name: 'Host' }) }).innerText();
  if (env.shape === '5.8') {
    // No scanID on the findings, no lastSeen in ipInfo: said as what they are.
    assert.equal(groupCount, 1);
    assert.equal(groups[0].Scan, 'scan not named by the server');
    assert.match(host, /Last scan\s/);
    assert.match(host, /from the server's lastScan/);
  } else {
    // By its stored result's name with its id, or by its id alone when no stored result has it.
    assert.ok(groups.every((g) => /^.+ \(scan \d+\)$|^scan \d+ \(no stored result of this id\)$/.test(g.Scan)),
      `every group names its scan: ${groups.map((g) => g.Scan).join(' | ')}`);
    assert.match(host, /Last seen\s/);
  }
  await shot(page, '08-ip-detail');
});

test('licence: licensed IPs beside the IPs counted over every repository', async () => {
  await page.getByRole('link', { name: 'Licence' }).first().click();
  await page.waitForURL(`${env.app}/license`);
  assert.equal(await figure(page, 'Licensed IPs'), initial.licensed_ips);
  assert.equal(await figure(page, 'Counted IPs'), initial.total_ips);
  assert.match(await page.locator('.figure', { hasText: 'Counted IPs' }).innerText(),
    new RegExp(`over ${initial.repositories.length} repositories`));
  if (initial.total_ips > initial.licensed_ips) {
    assert.equal(await figure(page, 'Over the licence by'), initial.total_ips - initial.licensed_ips);
  }
  // The server's own count beside the sum, and where the licensed number came from.
  assert.equal(await figure(page, "The server's own count"), initial.active_ips);
  await page.locator('#server-count-note').waitFor();
  const licensedBox = await page.locator('.figure', { hasText: 'Licensed IPs' }).innerText();
  const system = await simApi('/rest/system');
  if (env.shape === '5.8') {
    assert.equal(system.licensedIPs, undefined, 'a 5.8 system record states no licence number');
    assert.match(licensedBox, /from the server's status record/);
  } else {
    assert.doesNotMatch(licensedBox, /status record/);
  }
  await page.getByText("The server's whole system record").click();
  const raw = page.locator('pre.json');
  await raw.waitFor();
  assert.match(await raw.innerText(), new RegExp(`"version": "${escapeRe(system.version)}"`));
  await shot(page, '09-license');
});

test('stale IPs: another number of days narrows the list', async () => {
  await page.getByRole('link', { name: 'Stale IPs' }).first().click();
  await page.waitForURL(`${env.app}/stale`);
  assert.equal(await page.getByLabel('Not scanned for at least').inputValue(), '60');
  const at60 = await figure(page, 'Stale IPs, 60+ days');
  assert.ok(at60 > 0, 'the estate has stale addresses');
  // Half the age of the oldest: the oldest address stays in the list, younger ones drop out.
  const oldest = await figure(page, 'Oldest last scan');
  const days = Math.max(61, Math.floor(oldest / 2));
  await shot(page, '10-stale');

  await page.getByLabel('Not scanned for at least').fill(String(days));
  await page.getByRole('button', { name: 'Show' }).click();
  await page.waitForURL((u) => u.pathname === '/stale' && u.searchParams.get('days') === String(days));
  assert.equal(await page.getByLabel('Not scanned for at least').inputValue(), String(days));
  await page.getByRole('heading', { name: `Not scanned for ${days} days or more` }).waitFor();
  const atDays = await figure(page, `Stale IPs, ${days}+ days`);
  assert.ok(atDays > 0 && atDays <= at60, `${days} days: ${atDays} stale, 60 days: ${at60}`);
  const staleRows = await rowsByHeading(
    page.locator('section', { has: page.getByRole('heading', { name: /^Not scanned for/ }) }).locator('table'));
  assert.equal(staleRows.length, Math.min(atDays, 200));
  const ages = staleRows.map((r) => parseNum(r['Days since scan']));
  assert.ok(ages.every((d) => d >= days), `every listed address is at least ${days} days old`);
  assert.deepEqual(ages, [...ages].sort((a, b) => b - a), 'oldest first');
  assert.equal(ages[0], oldest);
  await shot(page, '11-stale-other-days');
});

test('DHCP churn: hostnames spread over several addresses', async () => {
  await page.getByRole('link', { name: 'DHCP churn' }).first().click();
  await page.waitForURL(`${env.app}/churn`);
  const table = page.locator('main table');
  const groups = await rowsByHeading(table);
  assert.ok(groups.length > 0, 'the estate has churning hosts');
  assert.ok((await figure(page, 'Hosts on several IPs')) >= groups.length);
  const slots = groups.map((g) => parseNum(g.Slots));
  assert.deepEqual(slots, [...slots].sort((a, b) => b - a), 'largest first');
  const chips = await table.locator('tbody tr').evaluateAll((trs) => trs.map((tr) => tr.querySelectorAll('.chip').length));
  slots.forEach((n, i) => {
    assert.ok(n >= 2, 'a churn group spans two addresses or more');
    assert.equal(chips[i], n, `${groups[i].Host}: one address per slot`);
  });
  await shot(page, '12-churn');
});

function ipToInt(ip) {
  return ip.split('.').reduce((acc, o) => acc * 256 + Number(o), 0);
}

test('subnets: a bucket opened with within breaks down two prefix bits finer', async () => {
  await page.getByRole('link', { name: 'Subnets' }).first().click();
  await page.waitForURL(`${env.app}/cidr`);
  assert.equal(await page.getByLabel('Prefix length').inputValue(), '24');
  const buckets = await rowsByHeading(page.locator('main table'));
  assert.ok(buckets.length > 0);
  const counts = buckets.map((b) => parseNum(b.IPs));
  assert.deepEqual(counts, [...counts].sort((a, b) => b - a), 'largest first');
  const bucket = buckets[0].Subnet;
  const bucketIps = counts[0];
  assert.match(bucket, /^\d+\.\d+\.\d+\.\d+\/24$/);
  await shot(page, '13-cidr');

  await page.locator('main table tbody').getByRole('link', { name: bucket, exact: true }).click();
  await page.waitForURL((u) => u.pathname === '/cidr' && u.searchParams.get('within') === bucket);
  assert.equal(await page.getByLabel('Only inside network').inputValue(), bucket);
  const inner = await rowsByHeading(page.locator('main table'));
  assert.ok(inner.length >= 1 && inner.length <= 4, `a /24 splits into at most four /26 (got ${inner.length})`);
  const base = ipToInt(bucket.split('/')[0]);
  let sum = 0;
  for (const b of inner) {
    const [net, len] = b.Subnet.split('/');
    assert.equal(len, '26', `${b.Subnet} is counted per /26`);
    const start = ipToInt(net);
    assert.ok(start >= base && start < base + 256, `${b.Subnet} lies inside ${bucket}`);
    sum += parseNum(b.IPs);
  }
  assert.equal(sum, bucketIps, 'the finer subnets hold exactly the bucket\'s IPs');
  await shot(page, '14-cidr-within');
});

test('scan results: the older runs of a duplicated scan go only after typing DELETE', async () => {
  // The duplicated scan whose older runs alone hold the most addresses.
  const dup = [...initial.duplicated_scans].sort((a, b) => b.older_runs_only_ips - a.older_runs_only_ips)[0];
  assert.ok(dup && dup.older_runs_only_ips > 0, 'the estate has a duplicated scan that bloats the count');

  await page.getByRole('link', { name: 'Scan results' }).first().click();
  await page.waitForURL(`${env.app}/scan-results`);
  assert.equal(await figure(page, 'Scan results stored'), initial.scan_results.length);
  await shot(page, '15-scan-results');

  const group = page.locator('details.dup-group').filter({ has: page.locator('summary', { hasText: dup.name }) });
  assert.equal(await group.count(), 1, `a duplicate group for ${dup.name}`);
  await group.locator('summary').click();
  const older = await group.locator('input[name="ids"]:checked').evaluateAll((els) => els.map((e) => Number(e.value)));
  const all = await group.locator('input[name="ids"]').evaluateAll((els) => els.map((e) => Number(e.value)));
  const keep = all.filter((id) => !older.includes(id));
  assert.equal(keep.length, 1, 'one run (the newest) is kept');
  assert.deepEqual([...all].sort((a, b) => a - b), [...dup.ids].sort((a, b) => a - b));
  deletedGroup = { name: dup.name, keep: keep[0], older, onlyIps: dup.older_runs_only_ips };

  // Anything but DELETE: the button stays disabled, and a post that gets through anyway is refused.
  const confirm = group.getByLabel('Type DELETE to confirm');
  const submit = group.locator('button[type="submit"]');
  await confirm.fill('delete');
  assert.ok(await submit.isDisabled(), 'the delete button is enabled without DELETE');
  await shot(page, '16-scan-results-group-open');
  const [refused] = await newDocumentAfter(page, () => Promise.all([
    page.waitForResponse((r) => r.url() === `${env.app}/scan-results/bulk-delete`),
    group.locator('form').evaluate((f) => f.submit()),
  ]));
  assert.equal(refused.status(), 302);
  assert.equal(refused.headers().location, '/scan-results');
  assert.equal(page.url(), `${env.app}/scan-results`);
  assert.equal(await figure(page, 'Scan results stored'), initial.scan_results.length);
  assert.equal(await page.locator('.alert.success').count(), 0);
  const unchanged = await simState();
  assert.deepEqual(unchanged.deleted_scan_results, []);
  assert.equal(unchanged.scan_results.length, initial.scan_results.length);

  // Now with DELETE.
  await group.locator('summary').click();
  await confirm.fill('DELETE');
  assert.ok(await submit.isEnabled());
  await Promise.all([
    page.waitForURL((u) => u.pathname === '/scan-results' && u.searchParams.has('bulk_ok')),
    submit.click(),
  ]);
  const url = new URL(page.url());
  assert.equal(url.searchParams.get('bulk_ok'), String(older.length));
  assert.equal(url.searchParams.get('bulk_fail'), '0');
  assert.match(await page.locator('.alert.success').innerText(), new RegExp(`^${older.length} scan result\\(s\\) deleted\\.`));
  assert.equal(await figure(page, 'Scan results stored'), initial.scan_results.length - older.length);
  assert.equal(await page.locator('details.dup-group summary', { hasText: dup.name }).count(), 0,
    'the scan is no longer duplicated');
  const after = await simState();
  assert.deepEqual([...after.deleted_scan_results].map((r) => (typeof r === 'object' ? r.id : r)).sort((a, b) => a - b),
    [...older].sort((a, b) => a - b));
  assert.ok(after.scan_results.some((r) => r.id === deletedGroup.keep), 'the newest run is kept');
  await shot(page, '17-scan-results-deleted');
});

test('after the deletion the counted IPs drop on the repositories and licence pages', async () => {
  assert.ok(deletedGroup, 'the deletion step ran');
  const expected = initial.total_ips - deletedGroup.onlyIps;
  assert.equal((await simState()).total_ips, expected);

  await page.goto(`${env.app}/repos`);
  assert.equal(await figure(page, 'IPs counted'), expected);
  await page.goto(`${env.app}/license`);
  assert.equal(await figure(page, 'Counted IPs'), expected);
  await shot(page, '18-license-after-deletion');
});

// How Tallywick splits a zone's ipList: one entry per line; a single line is
// split at its commas (semicolons count as commas).
function zoneRanges(ipList) {
  const text = String(ipList ?? '').trim();
  if (!text) return [];
  const lines = text.replaceAll(';', ',').split(/\r\n|\r|\n/).map((l) => l.trim()).filter(Boolean);
  if (lines.length === 1 && lines[0].includes(',')) return lines[0].split(',').map((p) => p.trim()).filter(Boolean);
  return lines;
}

test('scan zones: every zone with its scanners and ranges', async () => {
  const zones = await simApi('/rest/zone?fields=id,name,description,ipList,scanners');
  await page.getByRole('link', { name: 'Scan zones' }).first().click();
  await page.waitForURL(`${env.app}/scan-zones`);
  const cards = page.locator('section.zone');
  assert.equal(await cards.count(), zones.length);
  for (const z of zones) {
    const card = cards.filter({ has: page.getByRole('heading', { name: z.name, exact: true }) });
    assert.equal(await card.count(), 1, `a card for zone ${z.name}`);
    const ranges = zoneRanges(z.ipList);
    const shown = (await card.locator('.zone-ranges tbody td.mono').allInnerTexts()).map((s) => s.trim());
    assert.deepEqual(shown, ranges, `ranges of ${z.name}`);
  }
  await shot(page, '19-scan-zones');
});

test('audit log: the journey\'s records, the download and the clearing', async () => {
  await page.getByRole('link', { name: 'Audit log' }).click();
  await page.waitForURL(`${env.app}/audit`);
  const onDisk = fs.readFileSync(`${env.dataDir}/audit.jsonl`, 'utf8');
  const lines = onDisk.split('\n').filter(Boolean);
  assert.equal(await figure(page, 'Lines in the log'), lines.length);

  const actions = (await rowsByHeading(page.locator('main table'))).map((r) => r.Action);
  assert.equal(actions[0], 'scan_zones', 'newest first');
  for (const a of ['settings_save', 'list_repos', 'list_ips', 'ip_detail', 'license_view', 'stale_scan',
    'churn_scan', 'cidr_breakdown', 'scan_results_list', 'scan_result_bulk_delete', 'scan_zones']) {
    assert.ok(actions.includes(a), `the audit page shows ${a}`);
  }
  const failed = page.locator('main table tbody tr', { hasText: 'settings_save' }).filter({ hasText: 'fail' });
  assert.equal(await failed.count(), 1, 'the failed connection test is on record');
  await shot(page, '20-audit');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: /download/i }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^tallywick-audit-\d{8}-\d{6}\.jsonl$/);
  const body = fs.readFileSync(await download.path(), 'utf8');
  fs.writeFileSync(`${env.artifacts}/audit-download.jsonl`, body);
  assert.equal(body, onDisk, 'the download is the log file, unchanged');
  const records = body.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const bulk = records.find((r) => r.action === 'scan_result_bulk_delete');
  assert.deepEqual(
    { requested: bulk.requested, deleted_ok: bulk.deleted_ok, deleted_fail: bulk.deleted_fail },
    { requested: deletedGroup.older.length, deleted_ok: deletedGroup.older.length, deleted_fail: 0 });
  assert.ok(!body.includes(env.secret) && !body.includes('wrong-secret-key'), 'a key in the audit log');

  // Clearing needs DELETE as well.
  await page.getByLabel('Type DELETE to confirm').fill('Delete');
  await newDocumentAfter(page, () => page.getByRole('button', { name: 'Clear the log' }).click());
  assert.equal(page.url(), `${env.app}/audit`);
  assert.equal(await figure(page, 'Lines in the log'), (await auditRecords()).length);
  assert.ok((await auditRecords()).length >= lines.length, 'the log survived a wrong confirmation');

  await page.getByLabel('Type DELETE to confirm').fill('DELETE');
  await newDocumentAfter(page, () => page.getByRole('button', { name: 'Clear the log' }).click());
  assert.equal(page.url(), `${env.app}/audit`);
  assert.equal(await figure(page, 'Lines in the log'), 1);
  const left = (await rowsByHeading(page.locator('main table'))).map((r) => r.Action);
  assert.deepEqual(left, ['audit_log_cleared']);
  await shot(page, '21-audit-cleared');
});

test('diagnostics: a live probe and a report, neither holding a key', async () => {
  const system = await simApi('/rest/system');
  const user = await simApi('/rest/currentUser');
  await page.getByRole('link', { name: 'Diagnostics' }).first().click();
  await page.waitForURL(`${env.app}/diagnostics`);
  const probe = page.locator('dd', { has: page.locator('.badge', { hasText: 'OK' }) });
  assert.match(await probe.innerText(), new RegExp(`OK\\s+version ${escapeRe(system.version)}, user ${user.username}`));
  const html = await page.content();
  assert.ok(html.includes(env.sim), 'the page names the server URL');
  assert.ok(!html.includes(env.secret) && !html.includes(env.access), 'a key in the diagnostics page');
  assert.match(await page.locator('main').innerText(), /audit_log_cleared/);
  await shot(page, '22-diagnostics');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    page.getByRole('link', { name: 'Download report' }).click(),
  ]);
  assert.match(download.suggestedFilename(), /^tallywick-diagnostics-\d{8}-\d{6}\.txt$/);
  const report = fs.readFileSync(await download.path(), 'utf8');
  fs.writeFileSync(`${env.artifacts}/diagnostics-report.txt`, report);
  const lines = report.split('\n');
  assert.match(lines[0], /^=== Tallywick diagnostics — \d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+00:00 ===$/);
  assert.ok(lines.includes(`SC URL:     ${env.sim}`));
  assert.ok(lines.includes('SC keys:    set'));
  assert.ok(lines.includes(`SC probe:   OK — version ${system.version}, user ${user.username}`));
  assert.ok(lines.includes('=== Audit log tail (last 50 entries, oldest first) ==='));
  assert.match(report, /"action": "audit_log_cleared"/);
  assert.ok(!report.includes(env.secret) && !report.includes(env.access), 'a key in the report');
});

test('settings page after the journey: stored values shown, the secret never', async () => {
  await page.getByRole('link', { name: 'Settings' }).click();
  await page.waitForURL(`${env.app}/settings`);
  assert.equal(await page.getByLabel('Server URL').inputValue(), env.sim);
  assert.equal(await page.getByLabel('Secret key', { exact: true }).inputValue(), '');
  assert.ok(!(await page.content()).includes(env.secret));
  await shot(page, '23-settings');
});
