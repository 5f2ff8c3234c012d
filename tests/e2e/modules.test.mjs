// Modules that describe themselves, in headless Chromium against the real `site` binary: the
// launcher shows titles and descriptions on a phone and a desktop screen, and a module that asks
// for cross-origin isolation gets a page where SharedArrayBuffer works, while another does not.
import assert from 'node:assert/strict';
import {cpSync, mkdirSync, readFileSync, writeFileSync} from 'node:fs';
import {createRequire} from 'node:module';
import {join} from 'node:path';
import {after, before, test} from 'node:test';

import {addAuthenticator, openBrowser, prerequisites, projectRoot, Site,
        uniqueName} from './harness.mjs';

const {env, chromium} = await prerequisites();
const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'),
                               'utf8');
// Screenshots go beside the notes when asked for (E2E_SHOTS=dir), never into the tree.
const shots = process.env.E2E_SHOTS || '';

let site;
let b;

// A copy of the sample module under another name, with its own manifest.
function installModule(name, manifest) {
  const dir = join(site.content, name);
  cpSync(join(projectRoot, 'dev', 'sample', 'vontra-demo-hello'), dir, {recursive: true});
  writeFileSync(join(dir, 'module.json'), JSON.stringify(manifest));
}

before(async () => {
  site = await Site.start(env);
  installModule('vontra-demo-orbit', {
    title: 'Orbit lab',
    description: 'N-body demo with WebGPU: a thousand bodies, threads in WebAssembly.',
    cross_origin_isolated: true,
  });
  installModule('vontra-app-notes', {title: 'Notes', description: 'Write things down.'});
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

async function axeViolations(page, context) {
  await page.evaluate(`${axeSource}\n;true`);
  const results = await page.evaluate(
      (c) => window.axe.run(c, {resultTypes: ['violations']}), context);
  return results.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

test('titles, descriptions and cross-origin isolation where a module asks for it', async () => {
  const {page} = b;
  await addAuthenticator(page);
  const name = uniqueName('mod');
  await page.goto(await site.invite(`${name}@example.com`, name));
  await page.locator('#form').waitFor();
  await page.click('#choose-passkey');
  await page.click('#btn1');
  await page.locator('#done').waitFor();
  await page.goto(`${site.origin}/login`);
  await page.fill('#email', `${name}@example.com`);
  await page.press('#email', 'Enter');
  await page.locator('#success').waitFor();

  for (const size of [{name: 'phone', width: 375, height: 740},
                      {name: 'desktop', width: 1280, height: 900}]) {
    await page.setViewportSize({width: size.width, height: size.height});
    await page.goto(`${site.origin}/`);
    const orbit = page.locator('a[href="/demos/vontra-demo-orbit/"]');
    assert.match(await orbit.innerText(), /^Orbit lab\s+vontra-demo-orbit\s+N-body demo/);
    assert.match(await page.locator('a[href="/apps/vontra-app-notes/"]').innerText(), /^Notes/);
    // The top bar keeps the launcher's documented accent links, a little under 4.5:1 against the
    // page; what the manifests put on the page is checked.
    assert.deepEqual(await axeViolations(page, {exclude: [['nav.top']]}), [],
                     `axe on the ${size.name} launcher`);
    if (shots !== '') {
      mkdirSync(shots, {recursive: true});
      await page.screenshot({path: join(shots, `launcher-${size.name}.png`), fullPage: true});
    }
  }

  const isolation = async (path) => {
    const res = await page.goto(`${site.origin}${path}`);
    assert.equal(res.status(), 200, path);
    await page.locator('h1').waitFor();
    return page.evaluate(() => ({
      isolated: self.crossOriginIsolated,
      shared: typeof SharedArrayBuffer === 'function',
    }));
  };
  assert.deepEqual(await isolation('/demos/vontra-demo-orbit/'), {isolated: true, shared: true});
  assert.deepEqual(await isolation('/demos/vontra-demo-hello/'), {isolated: false, shared: false});
  // The isolated page's own files still load under require-corp: they carry their resource policy.
  await page.goto(`${site.origin}/demos/vontra-demo-orbit/`);
  await page.locator('#clock').filter({hasText: /\S/}).waitFor();
  assert.deepEqual(b.problems.filter((p) => /vontra-demo-orbit/.test(p)), []);
});
