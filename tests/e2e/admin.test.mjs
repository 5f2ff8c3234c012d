// The admin console in headless Chromium against the real `site` binary, on a phone and a
// desktop: an admin invites someone from the console, the invitee registers with the link in a
// browser of their own, the admin suspends them and their session ends; a member without the role
// sees no trace of the console; a change on a stale sign-in goes through the login page and back;
// every console page runs under its CSP and passes axe-core.
import assert from 'node:assert/strict';
import {mkdirSync, readFileSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {addAuthenticator, openBrowser, prerequisites, projectRoot, Site, uniqueName} from
    './harness.mjs';

const {env, chromium} = await prerequisites();
const axeSource = readFileSync(join(projectRoot, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
// Screenshots of every console page go where ADMIN_SHOTS_DIR says, when it is set.
const shotsDir = process.env.ADMIN_SHOTS_DIR || '';

const sizes = [['phone', {width: 375, height: 812}], ['desktop', {width: 1280, height: 800}]];

let site;
const browsers = [];

before(async () => {
  site = await Site.start(env, {AUTH_RATELIMIT_ACCOUNT_CHANGES: '1000',
                                AUTH_RATELIMIT_ADMIN_CHANGES: '1000'});
});

after(async () => {
  await Promise.all(browsers.map((b) => b.close().catch(() => {})));
  if (site) {
    const st = await site.stop();
    assert.equal(st.code, 0, `site did not stop cleanly: ${JSON.stringify(st)}`);
  }
});

// A browser of its own at the given size; confirmations are answered yes.
async function browser(size) {
  const b = await openBrowser(chromium);
  browsers.push(b);
  b.page.on('dialog', (d) => d.accept());
  await b.page.setViewportSize(size);
  return b;
}

async function register(page, link) {
  await page.goto(link);
  await page.locator('#form').waitFor();
  await page.click('#choose-passkey');
  await page.click('#btn1');
  await page.locator('#done').waitFor();
}

// The passkey is discoverable, so the login page signs in by autofill as it loads.
async function signIn(page, email) {
  await page.goto(`${site.origin}/login`, {waitUntil: 'networkidle'});
  if (!(await page.locator('#success').isVisible())) {
    await page.fill('#email', email);
    await page.click('#loginPasskey');
  }
  await page.locator('#success').waitFor();
}

// Signs in on the login page already open; the passkey may have done so by autofill.
async function signInHere(page, email) {
  await page.waitForLoadState('networkidle');
  if (new URL(page.url()).pathname === '/login' && !(await page.locator('#success').isVisible())) {
    await page.fill('#email', email);
    await page.click('#loginPasskey');
  }
}

// The row of a listing that holds text, following its "Next page" links: the listings go oldest
// first and the test database keeps every run's rows.
async function findRow(page, rows, text) {
  for (;;) {
    await page.locator('#summary').filter({hasNotText: 'Loading'}).waitFor();
    const row = page.locator(rows, {hasText: text});
    if (await row.count() > 0) {
      return row;
    }
    assert.ok(await page.isVisible('#next'), `no row holds ${text}`);
    await Promise.all([page.waitForURL(/after=/), page.click('#next')]);
  }
}

// A member registered from the operator's invite and signed in, in a browser of their own.
async function newMember(tag, size) {
  const b = await browser(size);
  await addAuthenticator(b.page);
  const name = uniqueName(tag);
  const email = `${name}@example.com`;
  await register(b.page, await site.invite(email, name));
  await signIn(b.page, email);
  return {b, page: b.page, name, email, id: await memberID(email)};
}

async function memberID(email) {
  return JSON.parse(await site.operator(['members', 'show', email, '--json'])).id;
}

// Made an admin as the first one is, from the shell.
async function newAdmin(size) {
  const admin = await newMember('adm', size);
  await site.operator(['members', 'role', admin.email, '--add', 'admin']);
  return admin;
}

async function seriousViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => axe.run(document, {resultTypes: ['violations']}));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

const escapeRe = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// Each console page with what shows it has loaded its data.
const consolePages = (memberId) => [
  ['overview', '/admin', (p) => p.locator('#active').filter({hasText: /^\d+$/})],
  ['members', '/admin/members', (p) => p.locator('#members tr.member').first()],
  ['member', `/admin/members/${memberId}`, (p) => p.locator('#events tr').first()],
  ['invites', '/admin/invites', (p) => p.locator('#invites tr.invite').first()],
  ['audit', '/admin/audit', (p) => p.locator('#events tr.event').first()],
];

describe('admin console', () => {
  for (const [label, size] of sizes) {
    test(`${label}: invite from the console, register, suspend; every page accessible`, async () => {
      const admin = await newAdmin(size);
      const {page} = admin;

      // The launcher's top bar leads an admin to the console.
      await page.goto(`${site.origin}/`);
      await Promise.all([page.waitForURL(`${site.origin}/admin`),
                         page.click('nav.top >> text=Admin')]);
      await page.locator('#active').filter({hasText: /^\d+$/}).waitFor();

      // An invite made in the console; its link is shown once, with a working copy button.
      await Promise.all([page.waitForURL(`${site.origin}/admin/invites`),
                         page.click('nav.console >> text=Invites')]);
      const name = uniqueName('inv');
      const email = `${name}@example.com`;
      await page.fill('#email', email);
      await page.fill('#username', name);
      await page.selectOption('#ttl', '72h');
      await page.click('#createBtn');
      const link = (await page.locator('#issued code').textContent()).trim();
      assert.match(link, new RegExp(`^${escapeRe(site.origin)}/register\\?token=[^&]+$`));
      assert.match(await page.textContent('#issued'), /Valid until .*Shown only now/);
      await page.context().grantPermissions(['clipboard-read', 'clipboard-write'],
                                            {origin: site.origin});
      await page.click('#issued button:has-text("Copy")');
      await page.locator('#issued button:has-text("Copied")').waitFor();
      assert.equal(await page.evaluate(() => navigator.clipboard.readText()), link);
      await Promise.all([page.waitForURL(/status=pending/),
                         page.selectOption('#status', 'pending').then(
                             () => page.click('#filters button[type=submit]'))]);
      assert.match(await (await findRow(page, '#invites tr.invite', email)).textContent(),
                   /pending/);
      const invitesAt = page.url();

      // The invitee registers with the link in a browser of their own and sees no console.
      const guest = await browser(size);
      await addAuthenticator(guest.page);
      await register(guest.page, link);
      await signIn(guest.page, email);
      await guest.page.goto(`${site.origin}/`);
      await guest.page.locator('nav.top >> text=Account').waitFor();
      assert.equal(await guest.page.locator('a[href^="/admin"]').count(), 0,
                   'a non-admin\'s launcher links to the console');
      const refused = await guest.page.goto(`${site.origin}/admin`);
      assert.equal(refused.status(), 404);
      assert.equal((await refused.text()).trim(), '404 page not found');
      await page.goto(invitesAt.replace('status=pending', 'status=used'));
      assert.match(await (await findRow(page, '#invites tr.invite', email)).textContent(), /used/);

      // Found by a prefix of the name in other letters' case, opened, and suspended. On the
      // phone by keyboard alone: the button is reached with Tab, its focus shows, Enter presses.
      await Promise.all([page.waitForURL(`${site.origin}/admin/members`),
                         page.click('nav.console >> text=Members')]);
      await page.fill('#q', name.slice(0, 12).toUpperCase());
      await Promise.all([page.waitForURL(/\/admin\/members\?q=/),
                         page.click('#filters button[type=submit]')]);
      const row = page.locator('#members tr.member', {hasText: email});
      await row.waitFor();
      assert.equal(await page.locator('#members tr.member').count(), 1);
      assert.match(await row.textContent(), /active/);
      await Promise.all([page.waitForURL(/\/admin\/members\/\d+$/), row.locator('a').click()]);
      await page.locator('#title').filter({hasText: name}).waitFor();
      assert.equal(await page.locator('#sessions li.session').count(), 1);
      if (label === 'phone') {
        let reached = false;
        for (let i = 0; i < 40 && !reached; i++) {
          await page.keyboard.press('Tab');
          reached = await page.evaluate(() => document.activeElement.id === 'suspend');
        }
        assert.ok(reached, 'Tab reaches the suspend button');
        assert.notEqual(await page.evaluate(() => getComputedStyle(document.activeElement)
                                                       .outlineStyle), 'none', 'focus shows');
        await page.keyboard.press('Enter');
      } else {
        await page.click('#suspend');
      }
      await page.locator('#notice').filter({hasText: 'Suspended; 1 session ended.'}).waitFor();
      assert.match(await page.textContent('#facts'), /suspended/);
      assert.equal(await page.locator('#sessions li.session').count(), 0);
      assert.ok(await page.isVisible('#reactivate'));

      // The member's session has ended: asked before any page loads, then their next page load
      // is signed out.
      assert.equal((await guest.page.request.get(`${site.origin}/auth/account`)).status(), 401);
      await guest.page.goto(`${site.origin}/`);
      assert.equal(new URL(guest.page.url()).pathname, '/login');

      // The audit trail names the admin as the actor; the download carries the same filters.
      const guestId = await memberID(email);
      await Promise.all([page.waitForURL(`${site.origin}/admin/audit`),
                         page.click('nav.console >> text=Audit')]);
      await page.fill('#userId', String(guestId));
      await page.fill('#type', 'member_suspended');
      await Promise.all([page.waitForURL(/\/admin\/audit\?/), page.click('#filters button')]);
      const event = page.locator('#events tr.event');
      await event.first().waitFor();
      assert.equal(await event.count(), 1);
      assert.equal(await event.locator(`a[href="/admin/members/${admin.id}"]`).count(), 1);
      assert.match(await event.textContent(), /1 session revoked/);
      const csvHref = await page.getAttribute('#csv', 'href');
      assert.equal(csvHref, `/admin/audit.csv?user_id=${guestId}&type=member_suspended`);
      const csv = await page.request.get(site.origin + csvHref);
      assert.equal(csv.status(), 200);
      const lines = (await csv.text()).trim().split(/\r?\n/);
      assert.equal(lines.length, 2, lines.join('\n'));
      assert.match(lines[1], new RegExp(`,${guestId},${admin.id},member_suspended,true,`));

      // Reactivated; signed in again, the member reads both in plain words.
      await page.goto(`${site.origin}/admin/members/${guestId}`);
      await page.click('#reactivate');
      await page.locator('#notice').filter({hasText: 'Reactivated.'}).waitFor();
      await signIn(guest.page, email);
      await guest.page.goto(`${site.origin}/account`);
      await guest.page.locator('#who').filter({hasText: 'Signed in as'}).waitFor();
      const activity = await guest.page.textContent('#activity');
      assert.match(activity,
                   /Account reactivated by an administrator.*Account suspended by an administrator/s);

      // Every console page: served under its own nonce with nothing inline beside it, no
      // serious accessibility finding, no sideways scrolling.
      for (const [pageName, path, ready] of consolePages(guestId)) {
        const res = await page.request.get(site.origin + path);
        assert.equal(res.status(), 200, path);
        const nonce = /script-src 'nonce-([^']+)'/.exec(res.headers()['content-security-policy'])[1];
        const html = await res.text();
        assert.doesNotMatch(html, /__[A-Z_]+__|@SITE_DOMAIN@/, `${path}: a placeholder is left`);
        for (const [, , attrs] of html.matchAll(/<(style|script)\b([^>]*)>/g)) {
          assert.equal(attrs.trim(), `nonce="${nonce}"`, path);
        }
        assert.doesNotMatch(html.replace(/<svg[\s\S]*?<\/svg>/g, ''), /\sstyle=|\son[a-z]+=/i,
                            `${path}: inline style or handler`);

        await page.goto(site.origin + path);
        await ready(page).waitFor();
        assert.deepEqual(await seriousViolations(page), [], `${label} ${path}: axe`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                                   document.documentElement.clientWidth);
        assert.ok(overflow <= 0, `${label} ${path}: the page scrolls sideways by ${overflow}px`);
        if (shotsDir !== '') {
          mkdirSync(shotsDir, {recursive: true});
          await page.screenshot({path: join(shotsDir, `admin-${pageName}-${label}.png`),
                                 fullPage: true});
        }
      }

      const own = admin.b.problems.filter((p) => /\/admin\b/.test(p));
      assert.deepEqual(own, [], 'the console logged errors');
    });
  }

  test('a change on a stale sign-in goes through the login page and comes back', async () => {
    const admin = await newAdmin(sizes[1][1]);
    const {page} = admin;
    const here = `${site.origin}/admin/members/${admin.id}`;
    await page.goto(here);
    await page.locator('#title').filter({hasText: admin.name}).waitFor();
    // The session was issued eleven minutes ago, as far as the server can tell.
    await site.sql(`UPDATE sessions SET created_at = now() - interval '11 minutes' ` +
                   `WHERE user_id = ${Number(admin.id)} AND NOT revoked`);
    // Sent to sign in again; signed in, the login page sends the admin back.
    await page.click('#recover button[type=submit]');
    await page.waitForURL(`${site.origin}/login?next=${encodeURIComponent(`/admin/members/${admin.id}`)}`);
    await Promise.all([page.waitForURL(here), signInHere(page, admin.email)]);
    await page.locator('#title').filter({hasText: admin.name}).waitFor();
    await page.check('#removeTotp');
    await page.click('#recover button[type=submit]');
    const link = (await page.locator('#issued code').textContent()).trim();
    assert.match(link, new RegExp(`^${escapeRe(site.origin)}/register\\?recovery=[^&]+$`));
    await page.locator('#events').filter({hasText: 'recovery_issued'}).waitFor();
    assert.match(await page.textContent('#events'), /remove app: yes/);
  });
});
