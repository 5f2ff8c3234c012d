// The recordings pages in headless Chromium against the real `site` binary: a member signs in
// with a passkey, uploads runs, and reads them on a phone and a desktop screen; axe-core checks
// each page, and the charts answer the keyboard.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {addAuthenticator, openBrowser, prerequisites, Site, uniqueName} from './harness.mjs';

const {env, chromium} = await prerequisites();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
                               'utf8');
// Screenshots go beside the notes when asked for (E2E_SHOTS=dir), never into the tree.
const shots = process.env.E2E_SHOTS || '';

let site;
let b;

before(async () => {
  site = await Site.start(env);
  b = await openBrowser(chromium);
});

after(async () => {
  if (b) {
    await b.close().catch(() => {});
  }
  if (site) {
    const st = await site.stop();
    assert.equal(st.code, 0, `site did not stop cleanly: ${JSON.stringify(st)}`);
  }
});

async function signUpAndIn(page) {
  await addAuthenticator(page);
  const name = uniqueName('rec');
  const email = `${name}@example.com`;
  await page.goto(await site.invite(email, name));
  await page.locator('#form').waitFor();
  await page.click('#choose-passkey');
  await page.click('#btn1');
  await page.locator('#done').waitFor();
  await page.goto(`${site.origin}/login`);
  await page.fill('#email', email);
  await page.press('#email', 'Enter');
  await page.locator('#success').waitFor();
}

// Same-origin uploads from the signed-in page, as a demo sends them.
async function uploadRun(page, body) {
  return page.evaluate(async (text) => {
    const res = await fetch('/debug/telemetry', {method: 'POST', body: text,
                                                  headers: {'Content-Type': 'application/json'}});
    return {status: res.status, json: await res.json()};
  }, JSON.stringify(body));
}

async function axeViolations(page) {
  // Evaluated through the browser's debugging protocol, which the page's CSP does not govern.
  await page.evaluate(`${axeSource}\n;true`);
  const results = await page.evaluate(() => window.axe.run(document, {resultTypes: ['violations']}));
  return results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

async function shoot(page, name) {
  if (shots === '') {
    return;
  }
  mkdirSync(shots, {recursive: true});
  await page.screenshot({path: join(shots, `recordings-${name}.png`), fullPage: true});
}

const sizes = [
  {name: 'phone', width: 375, height: 740},
  {name: 'desktop', width: 1280, height: 900},
];

describe('recordings', () => {
  test('list, run page with charts, downloads and delete, on phone and desktop', async () => {
    const {page} = b;
    await signUpAndIn(page);

    const hist = [];
    for (let i = 0; i < 3000; i++) {
      hist.push([i, Math.sin(i / 150) * 10 + (i === 1777 ? 60 : 0), (i % 500) / 5]);
    }
    const events = [{frame: 200, type: 'jump', height: 3.5}, {frame: 1777, type: 'spike!'},
                    {frame: 2500, note: 'a <b>bold</b> & long text '.repeat(4)}];
    const run = await uploadRun(page, {demo: 'vontra-demo-hello', hist, events,
                                       schema: {columns: ['frame', 'speed', 'altitude'],
                                                units: {speed: 'm/s'}}});
    assert.equal(run.status, 200);
    const other = await uploadRun(page, {demo: 'particles', events: [{frame: 1}]});
    assert.equal(other.status, 200);
    const id = run.json.run_id;

    // The launcher leads to the list.
    await page.goto(`${site.origin}/`);
    await Promise.all([page.waitForURL(`${site.origin}/recordings`),
                       page.click('a[href="/recordings"]')]);

    for (const size of sizes) {
      await page.setViewportSize({width: size.width, height: size.height});
      await page.goto(`${site.origin}/recordings`);
      assert.equal(await page.locator('tbody tr').count(), 2);
      assert.deepEqual(await axeViolations(page), [], `list on ${size.name}`);
      // Nothing wider than the screen but the table's own scroller.
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                                 document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `list overflows by ${overflow}px on ${size.name}`);
      await shoot(page, `list-${size.name}`);

      await page.goto(`${site.origin}/recordings/${id}`);
      assert.equal(await page.locator('figure.chart').count(), 2);
      const caption = await page.textContent('figure.chart figcaption');
      assert.match(caption, /^speed: 3000 points, min -[\d.]+, max [\d.]+, frames 0 to 2999$/);
      // The one spike is the chart's maximum.
      assert.ok(caption.includes(`max ${Number(hist[1777][1].toPrecision(6))},`), caption);
      assert.deepEqual(await axeViolations(page), [], `run page on ${size.name}`);
      const runOverflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                                    document.documentElement.clientWidth);
      assert.ok(runOverflow <= 0, `run page overflows by ${runOverflow}px on ${size.name}`);
      await shoot(page, `run-${size.name}`);
    }

    // A marker names its event to the keyboard as to the pointer.
    await page.locator('figure.chart').first().locator('.ev').nth(1).focus();
    assert.match(await page.locator('figure.chart .tip').first().textContent(),
                 /^frame 1777: \{"frame":1777,"type":"spike!"\}$/);
    await shoot(page, 'marker-focus');
    assert.deepEqual(b.problems, [], 'the recordings pages logged errors');

    // The filter, then a download, then deleting the other run from its page.
    await page.goto(`${site.origin}/recordings`);
    await page.selectOption('#demo', 'particles');
    await Promise.all([page.waitForURL(/demo=particles/), page.click('button:has-text("Show")')]);
    assert.equal(await page.locator('tbody tr').count(), 1);
    const csv = await page.request.get(`${site.origin}/recordings/${id}.csv`);
    assert.equal(csv.status(), 200);
    const csvLines = (await csv.text()).trim().split('\n');
    assert.equal(csvLines[0], 'frame,seq,speed,altitude');
    assert.equal(csvLines.length, 3001);

    await page.click(`a[href="/recordings/${other.json.run_id}"]`);
    await Promise.all([page.waitForURL(`${site.origin}/recordings`),
                       page.click('button:has-text("Delete recording")')]);
    assert.equal(await page.locator('tbody tr').count(), 1);
    const gone = await page.request.get(`${site.origin}/recordings/${other.json.run_id}`);
    assert.equal(gone.status(), 404);
  });
});
