// The login and registration pages in headless Chromium against the real `site` binary:
// invites, passkeys (virtual authenticator), authenticator-app codes, the launcher and logout,
// and the operator's recovery links.
import assert from 'node:assert/strict';
import {join} from 'node:path';
import {after, before, describe, test} from 'node:test';

import {addAuthenticator, openBrowser, prerequisites, Site, timeStep, totpCode,
        uniqueName} from './harness.mjs';

// Fails the whole file, with the reason, when the browser, the packages or the stack are missing.
const {env, chromium} = await prerequisites();

let site;   // activation after one factor
let site2;  // activation after two factors
const browsers = [];

before(async () => {
  const started = await Promise.allSettled([Site.start(env),
                                            Site.start(env, {AUTH_MIN_CREDENTIALS: '2'})]);
  [site, site2] = started.map((r) => (r.status === 'fulfilled' ? r.value : undefined));
  const failed = started.find((r) => r.status === 'rejected');
  if (failed) {
    throw failed.reason;  // after() still stops the one that did start
  }
});

after(async () => {
  await Promise.all(browsers.map((b) => b.close().catch(() => {})));
  const stops = await Promise.all([site, site2].filter(Boolean).map((s) => s.stop()));
  for (const st of stops) {
    assert.equal(st.code, 0, `site did not stop cleanly: ${JSON.stringify(st)}`);
  }
});

async function browser() {
  const b = await openBrowser(chromium);
  browsers.push(b);
  return b;
}

// The auth pages must run under their own CSP without a single refused style or script.
function assertCleanConsole(b) {
  const own = b.problems.filter((p) => /\/(login|register)\b/.test(p));
  assert.deepEqual(own, [], 'the auth pages logged errors');
}

const shown = (page, sel) => page.locator(sel).isVisible();

function postBodies(requests, path) {
  return requests.filter((r) => r.method() === 'POST' && new URL(r.url()).pathname === path)
      .map((r) => JSON.parse(r.postData()));
}

async function openInvite(page, s, name) {
  const email = `${name}@example.com`;
  const link = await s.invite(email, name);
  assert.match(link, /\/register\?token=[0-9a-f]{64}$/);
  await page.goto(link);
  await page.locator('#form').waitFor();
  return {email, link, token: new URL(link).searchParams.get('token')};
}

describe('page delivery', () => {
  test('each answer carries its own nonce, shared by the CSP and every inline element',
       async () => {
         for (const path of ['/login', '/register']) {
           const nonces = [];
           for (let i = 0; i < 2; i++) {
             const res = await fetch(site.origin + path);
             assert.equal(res.status, 200);
             assert.equal(res.headers.get('content-type'), 'text/html; charset=utf-8');
             const csp = res.headers.get('content-security-policy');
             const nonce = /script-src 'nonce-([^']+)'/.exec(csp)[1];
             assert.match(nonce, /^[A-Za-z0-9+/]{22}==$/);
             assert.ok(csp.includes(`style-src 'nonce-${nonce}'`));
             const html = await res.text();
             const title = path === '/login' ? 'Login' : 'Register';
             assert.match(html, new RegExp(`<title>${title} — [a-z0-9.-]+</title>`));
             assert.doesNotMatch(html, /__NONCE__|__SHARED_CSS__|__SHARED_JS__|@SITE_DOMAIN@/);
             const attrs = [...html.matchAll(/<(style|script)\b([^>]*)>/g)];
             assert.equal(attrs.length, 5, `${path}: page style, shared style, three scripts`);
             for (const [, , a] of attrs) {
               assert.equal(a.trim(), `nonce="${nonce}"`);
             }
             assert.doesNotMatch(html, /\sstyle=|\son[a-z]+=/i, 'inline style or handler');
             nonces.push(nonce);
           }
           assert.notEqual(nonces[0], nonces[1]);
         }
       });
});

describe('passkeys', () => {
  test('invite, one passkey, sign-in, launcher, module, logout', async () => {
    const b = await browser();
    const {page} = b;
    const requests = [];
    page.on('request', (r) => requests.push(r));
    await addAuthenticator(page);

    const name = uniqueName('pk');
    const {email, link, token} = await openInvite(page, site, name);
    // The token leaves the address bar before anything is asked.
    assert.equal(page.url(), `${site.origin}/register`);
    assert.equal(await page.inputValue('#email'), email);
    assert.equal(await page.inputValue('#username'), name);
    assert.equal(await shown(page, '#loading'), false);

    await page.click('#choose-passkey');
    assert.equal(await shown(page, '#method-chooser'), false);
    assert.equal(await shown(page, '#webauthn-flow'), true);
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    assert.equal(await shown(page, '#webauthn-flow'), false);
    assert.equal(await shown(page, '#error'), false);
    assert.match(await page.textContent('#done'), /Registration complete! You can now log in\./);

    // Apart from opening the link itself, the token travels only in bodies.
    for (const r of requests.filter((r) => r.url() !== link)) {
      assert.ok(!r.url().includes(token), `token in the address of ${r.url()}`);
    }
    assert.deepEqual(postBodies(requests, '/api/invite'), [{token}]);
    const begins = postBodies(requests, '/auth/webauthn/register/begin');
    assert.deepEqual(begins, [{email, username: name, invite_token: token}]);
    const [finish] = postBodies(requests, '/auth/webauthn/register/finish');
    assert.equal(finish.invite_token, token);
    assert.deepEqual(Object.keys(finish.response.response).sort(),
                     ['attestationObject', 'clientDataJSON']);
    assert.equal(finish.response.rawId, finish.response.id);

    await Promise.all([page.waitForURL(`${site.origin}/login`), page.click('#done a')]);
    await page.fill('#email', email);
    await page.press('#email', 'Enter');  // Enter in the e-mail field signs in with a passkey
    await page.locator('#success').waitFor();
    assert.equal(await page.textContent('#successMsg'), `Logged in as ${name}.`);
    assert.equal(await shown(page, '#email-section'), false);
    assert.equal(await shown(page, '#code-section'), false);
    // "userHandle" appears only when the authenticator gave one, never as null or empty.
    const [{response: assertion}] = postBodies(requests, '/auth/webauthn/login/finish');
    const {userHandle, ...signed} = assertion.response;
    assert.deepEqual(Object.keys(signed).sort(),
                     ['authenticatorData', 'clientDataJSON', 'signature']);
    assert.ok(!('userHandle' in assertion.response) || /^[A-Za-z0-9_-]+$/.test(userHandle));
    assert.equal(assertion.rawId, assertion.id);

    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/`);
    assert.match(await page.textContent('main'), new RegExp(`Signed in as ${name}\\.`));
    await Promise.all([page.waitForURL(`${site.origin}/demos/vontra-demo-hello/`),
                       page.click('a[href="/demos/vontra-demo-hello/"]')]);
    assert.equal(await page.textContent('h1'), `Hello, ${name}`);
    // The module's own script (an asset behind the session) ran.
    await page.waitForFunction(() => document.getElementById('clock').textContent !== '');
    const assetURL = `${site.origin}/demos/vontra-demo-hello/assets/style.css`;
    const asset = await page.request.get(assetURL);
    assert.equal(asset.status(), 200);
    assert.match(asset.headers()['content-type'], /^text\/css/);
    assert.deepEqual(b.problems, [], 'the launcher and the module page logged errors');

    await page.goto(`${site.origin}/`);
    await Promise.all([page.waitForURL(`${site.origin}/login`),
                       page.click('button:has-text("Logout")')]);
    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/login`);
    assert.equal((await page.request.get(assetURL)).status(), 401);
    assertCleanConsole(b);
  });

  test('with two factors required, step 2 enrols a backup passkey with the same invite',
       async () => {
         const b = await browser();
         const {page} = b;
         const requests = [];
         page.on('request', (r) => requests.push(r));
         const first = await addAuthenticator(page);

         const name = uniqueName('two');
         const {email, token} = await openInvite(page, site2, name);
         await page.click('#choose-passkey');
         assert.equal(await page.getAttribute('#step1', 'class'), 'step active');
         assert.equal(await page.getAttribute('#step2', 'class'), 'step waiting');
         assert.equal(await page.isDisabled('#btn2'), true);

         await page.click('#btn1');
         await page.locator('#step2.active').waitFor();
         assert.equal(await page.getAttribute('#step1', 'class'), 'step done');
         assert.equal(await page.textContent('#btn1'), '✓ Registered');
         assert.equal(await page.isDisabled('#btn1'), true);
         assert.equal(await page.isEnabled('#btn2'), true);
         assert.equal(await shown(page, '#done'), false);
         assert.equal((await first.credentials()).length, 1);

         // The backup is another device: the first one holds the excluded credential.
         await first.remove();
         const second = await addAuthenticator(page);
         await page.click('#btn2');
         await page.locator('#done').waitFor();
         assert.equal((await second.credentials()).length, 1);
         const begins = postBodies(requests, '/auth/webauthn/register/begin');
         assert.equal(begins.length, 2);
         for (const body of begins) {
           assert.equal(body.invite_token, token);
         }

         await page.goto(`${site2.origin}/login`);
         await page.fill('#email', email);
         await page.click('#loginPasskey');
         await page.locator('#success').waitFor();
         assert.equal(await page.textContent('#successMsg'), `Logged in as ${name}.`);
         assertCleanConsole(b);
       });
});

describe('authenticator app', () => {
  test('enrol from the shown secret, then sign in with the next code', async () => {
    const b = await browser();
    const {page} = b;
    const requests = [];
    page.on('request', (r) => requests.push(r));

    const name = uniqueName('otp');
    const {email, token} = await openInvite(page, site, name);
    await page.click('#choose-totp');
    assert.equal(await shown(page, '#method-chooser'), false);
    const img = page.locator('#qr-wrap img');
    await img.waitFor();
    assert.match(await img.getAttribute('src'), /^data:image\/svg\+xml;base64,/);
    assert.equal(await img.getAttribute('alt'), 'QR code');
    // The QR image is allowed by the CSP and actually decoded.
    assert.ok(await img.evaluate((el) => el.complete && el.naturalWidth > 0));
    const m = /^Or enter manually: ([A-Z2-7]+=*)$/.exec(await page.textContent('#secret-display'));
    assert.ok(m, 'secret line');
    const secret = m[1];
    assert.deepEqual(postBodies(requests, '/auth/totp/setup/begin'),
                     [{email, username: name, invite_token: token}]);

    await page.click('#totp-verify');
    assert.equal(await page.textContent('#error'), 'Enter the 6-digit code.');

    const now = timeStep();
    const valid = [now - 1, now, now + 1].map((s) => totpCode(secret, s));
    let wrong = totpCode(secret, now + 40);
    if (valid.includes(wrong)) {
      wrong = totpCode(secret, now + 41);
    }
    await page.fill('#totp-code', wrong);
    await page.click('#totp-verify');
    await page.locator('#error').filter({hasText: 'Unauthorized'}).waitFor();
    assert.equal(await shown(page, '#totp-flow'), true);

    const enrolStep = timeStep();
    await page.fill('#totp-code', totpCode(secret, enrolStep));
    await page.click('#totp-verify');
    await page.locator('#done').waitFor();
    assert.equal(await shown(page, '#totp-flow'), false);
    assert.equal(await shown(page, '#error'), false);
    assert.deepEqual(postBodies(requests, '/auth/totp/setup/finish').at(-1),
                     {email, code: totpCode(secret, enrolStep), invite_token: token});

    await page.goto(`${site.origin}/login`);
    await page.fill('#email', email);
    await page.click('#loginCode');
    assert.equal(await shown(page, '#email-section'), false);
    assert.equal(await shown(page, '#code-section'), true);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'code');

    // The enrolment's code is used up: refused, and the code view stays for another try.
    await page.fill('#code', totpCode(secret, enrolStep));
    await page.click('#verifyCode');
    await page.locator('#error').waitFor();
    assert.match(await page.textContent('#error'), /^Unauthorized\b.*next code/);
    assert.equal(await shown(page, '#code-section'), true);

    // Surrounding blanks are trimmed before sending; Enter verifies.
    await page.locator('#code').evaluate((el, v) => { el.value = v; },
                                         ` ${totpCode(secret, enrolStep + 1)} `);
    await page.press('#code', 'Enter');
    await page.locator('#success').waitFor();
    assert.equal(await page.textContent('#successMsg'), `Logged in as ${name}.`);
    assert.deepEqual(postBodies(requests, '/auth/totp/login').at(-1),
                     {email, code: totpCode(secret, enrolStep + 1)});

    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/`);
    assertCleanConsole(b);
  });
});

// E2E_SHOTS_DIR set: the page as a 375 px phone and a desktop show it, as NAME-phone.png and
// NAME-desktop.png there.
async function screenshots(page, name) {
  const dir = process.env.E2E_SHOTS_DIR || '';
  if (dir === '') {
    return;
  }
  const before = page.viewportSize();
  for (const [label, size] of [['phone', {width: 375, height: 812}],
                               ['desktop', {width: 1280, height: 800}]]) {
    await page.setViewportSize(size);
    await page.screenshot({path: join(dir, `${name}-${label}.png`), fullPage: true});
  }
  await page.setViewportSize(before);
}

// Signs in on the login page with whatever passkey the page's authenticator holds for the
// credential id, bypassing the page's own choice: the server's verdict on that passkey.
async function signInWithCredential(page, origin, email, credentialId) {
  if (new URL(page.url()).pathname !== '/login') {
    await page.goto(`${origin}/login`);
  }
  return page.evaluate(async ({email, credentialId}) => {
    // The page's own autofill request may be pending, and a browser runs one at a time: let it
    // start, then end it as the page's button does.
    if (await autofillAvailable) {
      for (let waited = 0; autofill === null && waited < 2000; waited += 10) {
        await new Promise((r) => setTimeout(r, 10));
      }
    }
    await stopAutofill();
    const begin = await postJSON('/auth/webauthn/login/begin', {email});
    const pk = begin.options.publicKey;
    const cred = await navigator.credentials.get({publicKey: {
      challenge: b64urlToBuf(pk.challenge),
      rpId: pk.rpId,
      allowCredentials: [{type: 'public-key', id: b64urlToBuf(credentialId)}],
      userVerification: pk.userVerification,
    }});
    const res = await fetch('/auth/webauthn/login/finish', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({txn_id: begin.txn_id, response: {
        id: cred.id,
        rawId: cred.id,
        type: cred.type,
        response: {
          authenticatorData: bufToB64url(cred.response.authenticatorData),
          clientDataJSON: bufToB64url(cred.response.clientDataJSON),
          signature: bufToB64url(cred.response.signature),
        },
      }}),
    });
    return {status: res.status, body: await res.text()};
  }, {email, credentialId});
}

const toB64url = (b64) => b64.replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

describe('recovery', () => {
  test('lost passkey, recovery link, new passkey, signed in; the old passkey refused', async () => {
    const b = await browser();
    const {page} = b;
    const requests = [];
    page.on('request', (r) => requests.push(r));
    const lost = await addAuthenticator(page);
    const name = uniqueName('rec');
    const {email} = await openInvite(page, site, name);
    await page.click('#choose-passkey');
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    await Promise.all([page.waitForURL(`${site.origin}/login`), page.click('#done a')]);
    await page.fill('#email', email);
    await page.press('#email', 'Enter');
    await page.locator('#success').waitFor();
    // Someone finds the lost phone: its passkey, copied into another browser, still signs in.
    const [oldKey] = await lost.credentials();
    const oldId = toB64url(oldKey.credentialId);
    await lost.remove();
    const finder = await browser();
    await (await addAuthenticator(finder.page)).addCredential(oldKey);
    const before = await signInWithCredential(finder.page, site.origin, email, oldId);
    assert.equal(before.status, 200, before.body);

    const link = await site.operator(['members', 'recover', email, '--remove-passkeys',
                                      '--base-url', site.origin]);
    assert.match(link, /^http:\/\/localhost:\d+\/register\?recovery=[0-9a-f]{64}$/);
    const token = new URL(link).searchParams.get('recovery');
    // Nothing changes until the link is used: the member's session still holds.
    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/`);

    await addAuthenticator(page);
    await page.goto(link);
    await page.locator('#form').waitFor();
    assert.equal(page.url(), `${site.origin}/register`);
    assert.equal(await page.textContent('#heading'), 'Recover your account');
    assert.equal(await page.inputValue('#email'), email);
    assert.equal(await page.inputValue('#username'), name);
    assert.equal(await page.textContent('#recovery-removes'),
                 'When you finish, your old passkeys will be removed and every signed-in ' +
                 'session ended.');
    await screenshots(page, 'recover');
    await page.click('#choose-passkey');
    assert.equal(await shown(page, '#step2'), false, 'one new factor only');
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    assert.equal(await shown(page, '#error'), false);
    assert.equal((await page.textContent('#done .msg')).trim(),
                 'Your new authenticator is registered. You can now log in.');
    assert.deepEqual(postBodies(requests, '/api/recovery'), [{token}]);
    const begins = postBodies(requests, '/auth/webauthn/register/begin');
    assert.deepEqual(begins.at(-1), {email, username: name, recovery_token: token});
    assert.equal(postBodies(requests, '/auth/webauthn/register/finish').at(-1).recovery_token,
                 token);

    // Using the link ended the member's sessions; the new passkey signs in.
    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/login`);
    await page.fill('#email', email);
    await page.press('#email', 'Enter');
    await page.locator('#success').waitFor();
    await page.goto(`${site.origin}/`);
    assert.equal(page.url(), `${site.origin}/`);
    assert.match(await page.textContent('main'), new RegExp(`Signed in as ${name}\\.`));

    await finder.page.goto(`${site.origin}/`);
    assert.equal(finder.page.url(), `${site.origin}/login`, 'the finder was signed out too');
    const after = await signInWithCredential(finder.page, site.origin, email, oldId);
    assert.deepEqual(after, {status: 401, body: 'login failed\n'}, 'the old passkey is refused');

    // A second use fails as a used invite does.
    await page.goto(link);
    await page.locator('#loading').filter({hasText: 'this invite has already been used'}).waitFor();
    assert.equal(await shown(page, '#form'), false);
    assertCleanConsole(b);
  });
});

describe('refusals', () => {
  test('invite links that cannot be used say why', async () => {
    const b = await browser();
    const {page} = b;
    const cases = [
      {what: 'no token', path: '/register', text: 'This page requires an invite link.'},
      {what: 'unknown token', path: `/register?token=${'ab'.repeat(32)}`,
       text: 'invite not found'},
    ];
    const name = uniqueName('exp');
    const expired = await site.invite(`${name}@example.com`, name, '-1h');
    cases.push({what: 'expired', path: new URL(expired).pathname + new URL(expired).search,
                text: 'this invite has expired'});
    for (const c of cases) {
      await page.goto(site.origin + c.path);
      await page.locator('#loading').filter({hasText: c.text}).waitFor();
      assert.equal(await page.textContent('#loading'), c.text, c.what);
      assert.equal(await shown(page, '#form'), false, c.what);
      assert.equal(page.url(), `${site.origin}/register`, c.what);
    }
    // A reload finds no token any more.
    await page.reload();
    await page.locator('#loading').filter({hasText: 'requires an invite'}).waitFor();
    assertCleanConsole(b);
  });

  test('a refused passkey prompt can be retried; the used invite is then refused', async () => {
    const b = await browser();
    const {page} = b;
    const unverified = await addAuthenticator(page, {isUserVerified: false});
    const name = uniqueName('cx');
    const {link} = await openInvite(page, site, name);
    await page.click('#choose-passkey');
    await page.click('#btn1');
    await page.locator('#error').waitFor();
    assert.match(await page.textContent('#error'), /not allowed/i);
    assert.equal(await page.isEnabled('#btn1'), true);
    assert.equal(await page.getAttribute('#step1', 'class'), 'step active');

    await unverified.remove();
    await addAuthenticator(page);
    await page.click('#btn1');
    await page.locator('#done').waitFor();
    assert.equal(await shown(page, '#error'), false);

    await page.goto(link);
    await page.locator('#loading').filter({hasText: 'this invite has already been used'}).waitFor();
    assert.equal(await shown(page, '#form'), false);
    assertCleanConsole(b);
  });

  test('the login page asks for what is missing and reports failed sign-ins', async () => {
    const b = await browser();
    const {page} = b;
    await addAuthenticator(page);
    await page.goto(`${site.origin}/login`);

    await page.click('#loginPasskey');
    assert.equal(await page.textContent('#error'), 'Enter your email.');
    await page.click('#loginCode');
    assert.equal(await page.textContent('#error'), 'Enter your email first.');
    assert.equal(await shown(page, '#code-section'), false);

    // No such account: the begin answer holds no challenge, and decoding it fails.
    await page.fill('#email', `${uniqueName('none')}@example.com`);
    await page.click('#loginPasskey');
    await page.locator('#error:not(:has-text("Enter your email"))').waitFor();
    assert.notEqual((await page.textContent('#error')).trim(), '');
    assert.equal(await shown(page, '#email-section'), true);

    await page.click('#loginCode');
    assert.equal(await shown(page, '#error'), false);
    await page.click('#verifyCode');
    assert.equal(await page.textContent('#error'), 'Enter the 6-digit code.');
    await page.fill('#code', '123456');
    await page.click('#backToEmail');
    assert.equal(await shown(page, '#error'), false);
    assert.equal(await shown(page, '#email-section'), true);
    assert.equal(await page.inputValue('#code'), '');

    // A pending account (threshold 2, one passkey) is told its registration is incomplete.
    const name = uniqueName('pend');
    await openInvite(page, site2, name);
    await page.click('#choose-passkey');
    await page.click('#btn1');
    await page.locator('#step2.active').waitFor();
    await page.goto(`${site2.origin}/login`);
    await page.fill('#email', `${name}@example.com`);
    await page.click('#loginPasskey');
    await page.locator('#error').waitFor();
    assert.equal(await page.textContent('#error'), 'Forbidden');
    assertCleanConsole(b);
  });
});
