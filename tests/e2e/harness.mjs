// Shared pieces of the browser tests: the real `site` and `invite` binaries, headless Chromium
// with a virtual authenticator, and a TOTP generator.
import {spawn, execFile} from 'node:child_process';
import {createHmac, randomBytes} from 'node:crypto';
import {existsSync, mkdtempSync, cpSync, rmSync} from 'node:fs';
import {createServer} from 'node:net';
import {tmpdir} from 'node:os';
import {dirname, join, resolve} from 'node:path';
import {fileURLToPath} from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
export const projectRoot = resolve(here, '..', '..');
const chromiumPath = '/usr/bin/chromium';

// Everything the suite needs from outside. Missing pieces fail the run with one clear message:
// a browser suite that silently skips would hide a broken set-up.
export async function prerequisites() {
  const problems = [];
  const env = {};
  for (const name of ['SITE_BINARY', 'INVITE_BINARY', 'TEST_POSTGRES_DSN', 'TEST_REDIS_ADDR',
                      'TEST_REDIS_PASSWORD']) {
    env[name] = process.env[name] || '';
    if (env[name] === '') {
      problems.push(`${name} is not set`);
    }
  }
  for (const name of ['SITE_BINARY', 'INVITE_BINARY']) {
    if (env[name] !== '' && !existsSync(env[name])) {
      problems.push(`${name} does not exist: ${env[name]}`);
    }
  }
  if (!existsSync(chromiumPath)) {
    problems.push(`${chromiumPath} is missing: apt-get install -y chromium chromium-driver ` +
                  '(dev/bootstrap does this)');
  }
  let chromium = null;
  try {
    ({chromium} = await import('playwright-core'));
  } catch (e) {
    problems.push(`playwright-core cannot be loaded (${e.code || e.message}): run "npm ci" in ` +
                  `${projectRoot} (dev/bootstrap does this)`);
  }
  if (problems.length > 0) {
    throw new Error('browser tests cannot run:\n  ' + problems.join('\n  ') +
                    '\n(the TEST_* variables come from "dev/stack --name test up"; ' +
                    'the binaries from the ctest registration)');
  }
  return {env, chromium};
}

export function uniqueName(tag) {
  // User names allow 3-20 letters, digits, "_" and "-".
  return `e2e${randomBytes(4).toString('hex')}${tag}`.slice(0, 20);
}

function freePort() {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.unref();
    srv.on('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => res(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// One running `site` process on http://localhost:PORT with its own content directory.
export class Site {
  static async start(env, extraEnv = {}) {
    const port = await freePort();
    const origin = `http://localhost:${port}`;
    const content = mkdtempSync(join(tmpdir(), 'e2e-content-'));
    cpSync(join(projectRoot, 'dev', 'sample', 'vontra-demo-hello'),
           join(content, 'vontra-demo-hello'), {recursive: true});
    const childEnv = {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
      AUTH_POSTGRES_DSN: env.TEST_POSTGRES_DSN,
      AUTH_REDIS_ADDR: env.TEST_REDIS_ADDR,
      AUTH_REDIS_PASSWORD: env.TEST_REDIS_PASSWORD,
      AUTH_SESSION_HMAC_KEY: randomBytes(32).toString('hex'),
      AUTH_TOTP_KEY: randomBytes(32).toString('base64'),
      AUTH_ENV: 'dev',
      AUTH_ALLOWED_ORIGINS: origin,
      AUTH_WEBAUTHN_RP_ORIGINS: origin,
      AUTH_WEBAUTHN_RP_ID: 'localhost',
      // Every test comes from 127.0.0.1 and the Redis windows outlive a run, so the per-address
      // begin limits would trip after a few runs in one hour.
      AUTH_RATELIMIT_REGISTER_BEGIN: '10000',
      AUTH_RATELIMIT_LOGIN_BEGIN: '10000',
      SITE_HTTP_ADDR: `127.0.0.1:${port}`,
      SITE_CONTENT_DIR: content,
      ...extraEnv,
    };
    const site = new Site(env, port, origin, content);
    site.proc = spawn(env.SITE_BINARY, [], {env: childEnv, stdio: ['ignore', 'pipe', 'pipe']});
    site.proc.stdout.on('data', (d) => site.appendLog(d));
    site.proc.stderr.on('data', (d) => site.appendLog(d));
    site.exited = new Promise((res) => site.proc.on('exit', (code, signal) => {
      site.exitStatus = {code, signal};
      res(site.exitStatus);
    }));
    try {
      await site.waitReady();
    } catch (e) {
      await site.stop();
      throw e;
    }
    return site;
  }

  constructor(env, port, origin, content) {
    this.env = env;
    this.port = port;
    this.origin = origin;
    this.content = content;
    this.log = '';
    this.exitStatus = null;
  }

  appendLog(chunk) {
    this.log += chunk.toString();
    if (this.log.length > 200000) {
      this.log = this.log.slice(-100000);
    }
  }

  async waitReady() {
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline) {
      if (this.exitStatus) {
        throw new Error(`site exited during start-up (${JSON.stringify(this.exitStatus)}):\n` +
                        this.log);
      }
      try {
        const res = await fetch(`${this.origin}/healthz`);
        if (res.ok) {
          return;
        }
      } catch (e) {
        // not listening yet
      }
      await sleep(100);
    }
    throw new Error(`site did not answer /healthz within 30 s:\n${this.log}`);
  }

  async stop() {
    if (!this.exitStatus) {
      this.proc.kill('SIGTERM');
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 15000);
      await this.exited;
      clearTimeout(timer);
    }
    rmSync(this.content, {recursive: true, force: true});
    return this.exitStatus;
  }

  // Runs `site ARGS...` (an operator command) on the test database; its standard output.
  operator(args) {
    const childEnv = {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
      AUTH_POSTGRES_DSN: this.env.TEST_POSTGRES_DSN,
    };
    return new Promise((res, rej) => {
      execFile(this.env.SITE_BINARY, args, {env: childEnv, timeout: 20000},
               (err, stdout, stderr) => {
                 if (err) {
                   rej(new Error(`site ${args.join(' ')} failed: ${err.message}\n${stderr}`));
                   return;
                 }
                 res(stdout.trim());
               });
    });
  }

  // Runs one SQL statement on the test database with psql (which the test stack needs anyway):
  // for a state no page can reach in a test's time, such as a sign-in minutes old.
  sql(statement) {
    return new Promise((res, rej) => {
      execFile('psql', ['-X', '-q', '-At', '-v', 'ON_ERROR_STOP=1', '-d', this.env.TEST_POSTGRES_DSN,
                        '-c', statement],
               {env: {PATH: process.env.PATH}, timeout: 20000}, (err, stdout, stderr) => {
                 if (err) {
                   rej(new Error(`psql failed: ${err.message}\n${stderr}`));
                   return;
                 }
                 res(stdout.trim());
               });
    });
  }

  // Runs the operator tool and returns the registration link it prints.
  invite(email, username, ttl = '') {
    const args = ['-email', email, '-username', username, '-base-url', this.origin];
    if (ttl !== '') {
      args.push(`-ttl=${ttl}`);
    }
    const childEnv = {
      PATH: process.env.PATH,
      ASAN_OPTIONS: process.env.ASAN_OPTIONS || '',
      UBSAN_OPTIONS: process.env.UBSAN_OPTIONS || '',
      AUTH_POSTGRES_DSN: this.env.TEST_POSTGRES_DSN,
    };
    return new Promise((res, rej) => {
      execFile(this.env.INVITE_BINARY, args, {env: childEnv, timeout: 20000},
               (err, stdout, stderr) => {
                 if (err) {
                   rej(new Error(`invite ${args.join(' ')} failed: ${err.message}\n${stderr}`));
                   return;
                 }
                 res(stdout.trim());
               });
    });
  }
}

// A fresh headless Chromium profile; close() removes it again.
export async function openBrowser(chromium) {
  const profile = mkdtempSync(join(tmpdir(), 'e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  context.setDefaultTimeout(15000);
  const page = context.pages()[0] || await context.newPage();
  const problems = [];
  const watch = (p) => {
    // A refused inline style or script shows up here: the pages must run under their CSP.
    p.on('console', (m) => {
      if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) {
        problems.push(`console error on ${p.url()}: ${m.text()}`);
      }
    });
    p.on('pageerror', (e) => problems.push(`page error on ${p.url()}: ${e.message}`));
  };
  watch(page);
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      rmSync(profile, {recursive: true, force: true});
    },
  };
}

// A virtual platform authenticator in the page's tab, as a phone or laptop passkey would be.
export async function addAuthenticator(page, overrides = {}) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('WebAuthn.enable', {enableUI: false});
  const {authenticatorId} = await cdp.send('WebAuthn.addVirtualAuthenticator', {
    options: {
      protocol: 'ctap2',
      transport: 'internal',
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
      ...overrides,
    },
  });
  return {
    id: authenticatorId,
    cdp,
    async credentials() {
      return (await cdp.send('WebAuthn.getCredentials', {authenticatorId})).credentials;
    },
    async remove() {
      await cdp.send('WebAuthn.removeVirtualAuthenticator', {authenticatorId});
    },
    // A credential as credentials() lists it, private key included: a passkey copied over.
    async addCredential(credential) {
      await cdp.send('WebAuthn.addCredential', {authenticatorId, credential});
    },
  };
}

function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const out = [];
  for (const ch of text.replace(/=+$/, '').toUpperCase()) {
    const v = alphabet.indexOf(ch);
    if (v < 0) {
      throw new Error(`not Base32: ${text}`);
    }
    value = (value << 5) | v;
    bits += 5;
    if (bits >= 8) {
      out.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(out);
}

export function timeStep(ms = Date.now()) {
  return Math.floor(ms / 1000 / 30);
}

// RFC 6238 with SHA-1, 6 digits, 30-second steps.
export function totpCode(secret, step) {
  const msg = Buffer.alloc(8);
  msg.writeBigUInt64BE(BigInt(step));
  const mac = createHmac('sha1', base32Decode(secret)).update(msg).digest();
  const offset = mac[mac.length - 1] & 0x0f;
  const bin = (mac.readUInt32BE(offset) & 0x7fffffff) % 1000000;
  return String(bin).padStart(6, '0');
}
