// Every page at 1280×800 and 1920×1080: the navigation stays on one line,
// nothing runs past the window's right edge, no table hides a column in a
// sideways scroll, and the page head never overlaps the intro below it.
// The screenshots (80-*) are for a person to look at.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { env, launchBrowser, shot, simState, saveSettings } from './lib.mjs';

let browser, page, paths;

before(async () => {
  browser = await launchBrowser();
  page = browser.page;
  await saveSettings(page);
  const state = await simState();
  const repo = state.repositories[0];
  await page.goto(`${env.app}/repos/${repo.id}`);
  const ip = (await page.locator('main table.ips-table tbody tr td a').first().innerText()).trim();
  paths = [
    ['dashboard', '/'], ['repos', '/repos'], ['ips', `/repos/${repo.id}`],
    ['ip', `/repos/${repo.id}/ip/${encodeURIComponent(ip)}`], ['licence', '/license'], ['breakdown', '/breakdown'], ['reclaim', '/reclaim'],
    ['stale', '/stale'], ['churn', '/churn'], ['cidr', '/cidr'], ['scan-results', '/scan-results'],
    ['scan-zones', '/scan-zones'], ['audit', '/audit'], ['diagnostics', '/diagnostics'], ['settings', '/settings'],
    ['find', `/find?ip=${encodeURIComponent(ip)}`], ['arrivals', '/arrivals'], ['age-out', '/age-out'],
  ];
});

after(async () => {
  await browser?.close();
});

for (const [width, height] of [[1280, 800], [1920, 1080]]) {
  test(`every page fits ${width}×${height}`, async () => {
    await page.setViewportSize({ width, height });
    for (const [name, path] of paths) {
      await page.goto(`${env.app}${path}`, { timeout: 180_000 });
      const fit = await page.evaluate(() => {
        const nav = document.querySelector('.mainnav');
        const links = [...nav.querySelectorAll('a')].map((a) => a.getBoundingClientRect().top);
        return {
          overflow: document.documentElement.scrollWidth - window.innerWidth,
          navLines: new Set(links.map((t) => Math.round(t))).size,
          // How far the last entry runs under the address search beside it.
          navUnderSearch: (() => {
            const last = nav.querySelector('a:last-of-type').getBoundingClientRect();
            const search = document.querySelector('.nav-search');
            return search ? Math.round(last.right - search.getBoundingClientRect().left) : 0;
          })(),
          emptyNote: [...document.querySelectorAll('main p')].some((p) => /^\s*Note:\s*$/.test(p.textContent)),
          // Tables whose columns run past their box.
          hidden: [...document.querySelectorAll('main .table-wrap')]
            .filter((w) => !w.closest('details:not([open])') && w.offsetParent !== null)
            .map((w) => ({ id: (w.querySelector('table') || w).id || w.className, by: w.scrollWidth - w.clientWidth }))
            .filter((t) => t.by > 1),
          // The head's buttons and form against the intro under it.
          overlap: (() => {
            const head = document.querySelector('main .page-head');
            const lead = head && head.nextElementSibling;
            if (!lead || !lead.classList.contains('lead')) return 0;
            const controls = [...head.querySelectorAll('.button, form')];
            if (!controls.length) return 0;
            const bottom = Math.max(...controls.map((c) => c.getBoundingClientRect().bottom));
            return Math.round(bottom - lead.getBoundingClientRect().top);
          })(),
        };
      });
      assert.equal(fit.navLines, 1, `${name}: the navigation wraps at ${width} px`);
      assert.ok(fit.navUnderSearch <= 0, `${name}: the navigation runs ${fit.navUnderSearch} px under the search at ${width} px`);
      assert.ok(fit.overflow <= 0, `${name}: ${fit.overflow} px beyond the right edge at ${width} px`);
      assert.equal(fit.emptyNote, false, `${name}: an empty "Note:"`);
      assert.deepEqual(fit.hidden, [], `${name}: columns beyond a table's box at ${width} px`);
      assert.ok(fit.overlap <= 0, `${name}: the page head overlaps the intro by ${fit.overlap} px at ${width} px`);
      await shot(page, `80-${width}-${name}`);
    }
  });
}
