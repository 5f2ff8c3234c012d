// The account page in headless Chromium against the real `site` binary: a second passkey, signing
// in with it, removing the first, ending another session, replacing the authenticator app, and
// the page's accessibility on a phone and a desktop.
import assert from 'node:assert/strict';
import {readFileSync, mkdirSync} from 'node:fs';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {addAuthenticator, openBrowser, prerequisites, projectRoot, Site, timeStep, totpCode,
        uniqueName} from './harness.mjs';

const {env, chromium} = await prerequisites();
const axeSource = readFileSync(join(projectRoot, 'node_modules', 'axe-core', 'axe.min.js'), 'utf8');
// Screenshots go where ACCOUNT_SHOTS_DIR says, when it is set.
const shotsDir = process.env.ACCOUNT_SHOTS_DIR || '';

let site;
const browsers = [];

before(async () => {
  site = await Site.start(env, {AUTH_RATELIMIT_ACCOUNT_CHANGES: '1000'});
});

after(async () => {
  await Promise.all(browsers.map((b) => b.close().catch(() => {})));
  if (site) {
    const st = await site.stop();
    assert.equal(st.code, 0, `site did not stop cleanly: ${JSON.stringify(st)}`);
  }
});

async function browser() {
  const b = await openBrowser(chromium);
  browsers.push(b);
  // Confirmations are answered yes; the Signal API's calls are recorded where it exists.
  b.page.on('dialog', (d) => d.accept());
  await b.context.addInitScript(() => {
    window.signals = [];
    if (window.PublicKeyCredential &&
        typeof PublicKeyCredential.signalAllAcceptedCredentials === 'function') {
      const real = PublicKeyCredential.signalAllAcceptedCredentials.bind(PublicKeyCredential);
      PublicKeyCredential.signalAllAcceptedCredentials = (o) => {
        window.signals.push(o);
        return real(o);
      };
    }
  });
  return b;
}

// Imports a credential taken from another virtual authenticator, as a synced passkey arrives on
// a second device.
async function authenticatorWith(page, credential) {
  const a = await addAuthenticator(page);
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.addCredential', {authenticatorId: a.id, credential});
  return a;
}

// A discoverable passkey (the account page asks for one) signs in by autofill as the login page
// loads; any other needs the e-mail and the button.
async function signIn(page, email) {
  await page.goto(`${site.origin}/login`, {waitUntil: 'networkidle'});
  if (!(await page.locator('#success').isVisible())) {
    await page.fill('#email', email);
    await page.click('#loginPasskey');
  }
  await page.locator('#success').waitFor();
}

async function openAccount(page) {
  await page.goto(`${site.origin}/account`);
  await page.locator('#who').filter({hasText: 'Signed in as'}).waitFor();
}

async function seriousViolations(page) {
  await page.evaluate(axeSource);
  const result = await page.evaluate(() => axe.run(document, {resultTypes: ['violations']}));
  return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id}: ${v.help} (${v.nodes.map((n) => n.target.join(' ')).join(', ')})`);
}

const passkeyItems = (page) => page.locator('#passkeys li.passkey');
const sessionItems = (page) => page.locator('#sessions li.session');

describe('account page', () => {
  test('a second passkey, signing in with it, removing the first, ending another session',
       async () => {
         const b = await browser();
         const {page} = b;
         const first = await addAuthenticator(page);
         const name = uniqueName('acc');
         const email = `${name}@example.com`;
         await page.goto(await site.invite(email, name));
         await page.locator('#form').waitFor();
         await page.click('#choose-passkey');
         await page.click('#btn1');
         await page.locator('#done').waitFor();
         await signIn(page, email);

         // From the launcher's top bar.
         await page.goto(`${site.origin}/`);
         await Promise.all([page.waitForURL(`${site.origin}/account`), page.click('nav >> text=Account')]);
         await page.locator('#who').filter({hasText: `Signed in as ${name}`}).waitFor();
         assert.equal(await passkeyItems(page).count(), 1);
         assert.match(await passkeyItems(page).first().textContent(), /Passkey.*this device only/);
         assert.equal(await sessionItems(page).count(), 1);
         assert.match(await sessionItems(page).first().textContent(), /Chrome on Linux.*this session/);
         assert.match(await page.textContent('#activity'), /Signed in with a passkey/);
         const firstId = await passkeyItems(page).first().getAttribute('data-id');
         // Where the browser has the Signal API, the page tells it which passkeys still count.
         const signalled = () => page.evaluate(() => window.signals.map((s) => s.allAcceptedCredentialIds));
         const signalling = await page.evaluate(
             () => typeof PublicKeyCredential.signalAllAcceptedCredentials === 'function');
         if (signalling) {
           assert.deepEqual((await signalled()).at(-1), [firstId]);
         }

         // The second passkey lives on another device: the first holds the excluded one.
         await first.remove();
         const second = await addAuthenticator(page);
         await page.click('#addPasskey');
         await page.locator('#notice').filter({hasText: 'added'}).waitFor();
         assert.equal(await passkeyItems(page).count(), 2);
         const [secondCredential] = await second.credentials();

         // Renamed in place.
         await passkeyItems(page).nth(1).locator('button:has-text("Rename")').click();
         await passkeyItems(page).nth(1).locator('input').fill('  Backup key ');
         await passkeyItems(page).nth(1).locator('button:has-text("Save")').click();
         await page.locator('#passkeys').filter({hasText: 'Backup key'}).waitFor();

         // Signed in again, with the new passkey.
         await signIn(page, email);
         await openAccount(page);
         assert.equal(await sessionItems(page).count(), 2);

         // Removing the first passkey ends the session it signed in.
         const firstItem = page.locator(`#passkeys li[data-id="${firstId}"]`);
         await firstItem.locator('button:has-text("Remove")').click();
         await page.locator('#notice').filter({hasText: 'Passkey removed.'}).waitFor();
         assert.equal(await passkeyItems(page).count(), 1);
         assert.match(await passkeyItems(page).first().textContent(), /Backup key/);
         assert.equal(await sessionItems(page).count(), 1);
         const secondId = secondCredential.credentialId.replace(/=+$/, '').replace(/\+/g, '-')
             .replace(/\//g, '_');
         assert.equal(await passkeyItems(page).first().getAttribute('data-id'), secondId);
         if (signalling) {
           assert.deepEqual((await signalled()).at(-1), [secondId]);
         }
         // The last passkey stays.
         await passkeyItems(page).first().locator('button:has-text("Remove")').click();
         await page.locator('#error').filter({hasText: 'cannot remove your last sign-in method'})
             .waitFor();

         // Another device signs in with the same passkey; this page ends that session.
         const other = await browser();
         await authenticatorWith(other.page, secondCredential);
         await signIn(other.page, email);
         await openAccount(other.page);
         await openAccount(page);
         assert.equal(await sessionItems(page).count(), 2);
         await sessionItems(page).locator('button:has-text("Sign out")').click();
         await page.locator('#notice').filter({hasText: 'Session ended.'}).waitFor();
         assert.equal(await sessionItems(page).count(), 1);
         // Asked before any page loads: the login page the browser is sent to may sign it in
         // again at once, by autofill, with the passkey it holds.
         assert.equal((await other.page.request.get(`${site.origin}/auth/account`)).status(), 401);
         await other.page.goto(`${site.origin}/account`);
         assert.equal(other.page.url(), `${site.origin}/login`);
         assert.match(await page.textContent('#activity'), /Ended a session.*Removed a passkey/s);

         const own = b.problems.filter((p) => /\/account\b/.test(p));
         assert.deepEqual(own, [], 'the account page logged errors');
       });

  test('replacing the authenticator app', async () => {
    const b = await browser();
    const {page} = b;
    await addAuthenticator(page);
    const name = uniqueName('app');
    const email = `${name}@example.com`;
    await page.goto(await site.invite(email, name));
    await page.locator('#form').waitFor();
    await page.click('#choose-passkey');
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    await signIn(page, email);
    await openAccount(page);
    assert.match(await page.textContent('#totpState'), /Not set up/);

    const enrol = async (button) => {
      await page.click(button);
      const img = page.locator('#qrWrap img');
      await img.waitFor();
      assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth > 0), 'QR image shown');
      const m = /^Or enter manually: ([A-Z2-7]+=*)$/.exec(await page.textContent('#secretDisplay'));
      assert.ok(m, 'secret line');
      await page.fill('#totpCode', totpCode(m[1], timeStep()));
      await page.click('#totpVerify');
      await page.locator('#notice').filter({hasText: 'Authenticator app set up.'}).waitFor();
      assert.equal(await page.isVisible('#totpFlow'), false);
      return m[1];
    };
    const oldSecret = await enrol('#totpSetup');
    assert.match(await page.textContent('#totpState'), /Set up on/);
    assert.equal(await page.textContent('#totpSetup'), 'Replace');
    const newSecret = await enrol('#totpSetup');
    assert.notEqual(newSecret, oldSecret);

    const login = (secret) => fetch(`${site.origin}/auth/totp/login`, {
      method: 'POST',
      headers: {'Content-Type': 'application/json', 'Origin': site.origin},
      body: JSON.stringify({email, code: totpCode(secret, timeStep() + 1)}),
    });
    assert.equal((await login(oldSecret)).status, 401, 'the replaced app no longer signs in');
    assert.equal((await login(newSecret)).status, 200);
    await openAccount(page);
    assert.match(await page.textContent('#activity'), /Signed in with a code/);
  });

  test('accessible on a phone and a desktop', async () => {
    const b = await browser();
    const {page} = b;
    await addAuthenticator(page);
    const name = uniqueName('ax');
    const email = `${name}@example.com`;
    await page.goto(await site.invite(email, name));
    await page.locator('#form').waitFor();
    await page.click('#choose-passkey');
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    await signIn(page, email);
    for (const [label, size] of [['phone', {width: 375, height: 812}],
                                 ['desktop', {width: 1280, height: 900}]]) {
      await page.setViewportSize(size);
      await openAccount(page);
      assert.deepEqual(await seriousViolations(page), [], `${label}: axe`);
      const overflow = await page.evaluate(() => document.documentElement.scrollWidth -
                                                 document.documentElement.clientWidth);
      assert.ok(overflow <= 0, `${label}: the page scrolls sideways by ${overflow}px`);
      if (shotsDir !== '') {
        mkdirSync(shotsDir, {recursive: true});
        await page.screenshot({path: join(shotsDir, `account-${label}.png`), fullPage: true});
      }
    }
  });
});
