// The control panel of the real bot in Chromium, on an installed-like site
// (SITE/botdesk/corvelbot beside SITE/corveldesk/corvelserver): Stopped →
// Start → Running with the address and the copy link → Open shows the
// backend's page → Stop → Stopped, and "Cannot reach API" once the bot ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, findChromium, waitFor } from './browser.mjs';

if (!findChromium()) {
  console.log('SKIP: no chromium on this machine');
  process.exit(77);
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function listening(port) {
  return new Promise((resolve) => {
    const sock = connect({ host: '127.0.0.1', port }, () => { sock.destroy(); resolve(true); });
    sock.on('error', () => resolve(false));
  });
}

// Installs the two programs the way `cmake --install` lays them out and runs the bot there.
async function startBot(site) {
  mkdirSync(join(site, 'botdesk'), { recursive: true });
  mkdirSync(join(site, 'corveldesk'), { recursive: true });
  copyFileSync(process.env.CORVELBOT_BIN, join(site, 'botdesk', 'corvelbot'));
  copyFileSync(process.env.CORVELSERVER_BIN, join(site, 'corveldesk', 'corvelserver'));
  const control = await freePort();
  const corvel = await freePort();
  const env = {
    ...process.env,
    BOT_PORT: String(control),
    CORVEL_PORT: String(corvel),
    // HTTP-only; should a .env file hold a token, Telegram stays unreachable.
    TG_BOT_TOKEN: '',
    TG_API_BASE: 'http://127.0.0.1:9',
    SITE_DOMAIN: 'blog.example.org',
    // Keep the auto-start and the health check out of the way: the page must start from Stopped.
    CORVELBOT_TEST_AUTOSTART_DELAY_MS: '3600000',
    CORVELBOT_TEST_HEALTH_INTERVAL_MS: '3600000',
  };
  for (const k of ['CONTENT_DIR', 'RECYCLE_DIR', 'MEDIA_DIR', 'RSS_API_TOKEN']) delete env[k];
  const child = spawn(join(site, 'botdesk', 'corvelbot'), [], {
    cwd: join(site, 'botdesk'), env, stdio: ['ignore', 'pipe', 'pipe'],
  });
  const bot = { child, control, corvel, output: '' };
  child.stdout.on('data', (d) => { bot.output += d; });
  child.stderr.on('data', (d) => { bot.output += d; });
  bot.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(() => bot.output.includes(`msg="admin panel listening" svc=corvelbot addr=127.0.0.1:${control}`),
    'the panel to listen');
  return bot;
}

const colour = (page, sel, prop) => page.$eval(sel, (e, p) => getComputedStyle(e)[p], prop);

test('the control panel drives the backend in a real browser', async () => {
  const site = mkdtempSync(join(tmpdir(), 'corvel-panel-'));
  let bot;
  let browser;
  try {
    bot = await startBot(site);
    const origin = `http://127.0.0.1:${bot.control}`;
    browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 480, height: 720 } });
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    const page = await context.newPage();
    await page.goto(origin + '/');

    const text = (sel) => page.textContent(sel);
    await waitFor(async () => (await text('#state')) === 'Stopped', 'Stopped');
    assert.equal(await text('#sub'), 'Click Start to launch Corvel');
    assert.equal(await page.isEnabled('#start'), true);
    assert.equal(await page.isDisabled('#open'), true);
    assert.equal(await page.isHidden('#copyrow'), true);
    assert.equal(await colour(page, '#dot', 'backgroundColor'), 'rgb(156, 163, 175)');
    assert.equal(await colour(page, 'body', 'backgroundColor'), 'rgb(17, 24, 39)');
    assert.equal(await colour(page, '.card', 'backgroundColor'), 'rgb(31, 41, 55)');
    assert.equal(await page.getAttribute('#corvel', 'href'), `http://localhost:${bot.corvel}/`);
    assert.equal(await text('#site'), 'blog.example.org');

    // Another page the owner has open reads nothing and starts nothing.
    const other = createHttpServer((req, res) => res.end('<!doctype html><title>other</title>'));
    await new Promise((ok) => other.listen(0, '127.0.0.1', ok));
    try {
      const foreign = await context.newPage();
      await foreign.goto(`http://127.0.0.1:${other.address().port}/`);
      const tried = await foreign.evaluate(async (panel) => {
        const out = {};
        for (const path of ['/status', '/ip']) {
          try {
            await (await fetch(panel + path)).text();
            out[path] = 'read';
          } catch (e) {
            out[path] = 'blocked';
          }
        }
        // A form-like POST needs no permission to be sent; the panel must refuse it.
        await fetch(panel + '/start', { method: 'POST', mode: 'no-cors', body: 'x', headers: { 'Content-Type': 'text/plain' } })
          .catch(() => {});
        return out;
      }, origin);
      assert.deepEqual(tried, { '/status': 'blocked', '/ip': 'blocked' });
      await foreign.close();
    } finally {
      other.close();
    }
    assert.equal(await listening(bot.corvel), false, 'another page started the backend');

    // The same page under its other name works as well.
    const byName = await context.newPage();
    await byName.goto(`http://localhost:${bot.control}/`);
    await waitFor(async () => (await byName.textContent('#state')) === 'Stopped', 'Stopped at localhost');
    await byName.close();

    // Start: the address comes from /status, which reports the LAN address.
    await page.click('text=Start Corvel');
    await waitFor(async () => (await text('#state')) === 'Running', 'Running');
    const status = await (await fetch(origin + '/status')).json();
    assert.equal(status.running, true);
    const address = `http://${status.ip}:${bot.corvel}`;
    assert.equal(await text('#addr'), address);
    assert.equal(await text('#sub'), 'Corvel is serving at');
    assert.equal(await page.isDisabled('#start'), true);
    assert.equal(await page.isEnabled('#open'), true);
    assert.equal(await page.isVisible('#copyrow'), true);
    assert.equal(await text('#copyrow'), 'Copy: ' + address);
    assert.equal(await page.getAttribute('#copy', 'href'), address);
    assert.equal(await colour(page, '#dot', 'backgroundColor'), 'rgb(134, 239, 172)');
    await waitFor(() => listening(bot.corvel), 'the backend to listen');
    mkdirSync(process.env.CORVEL_ARTIFACT_DIR, { recursive: true });
    await page.screenshot({ path: join(process.env.CORVEL_ARTIFACT_DIR, 'panel-running.png') });

    // The link copies its text instead of navigating.
    await page.click('#copy');
    await waitFor(async () => (await page.evaluate(() => navigator.clipboard.readText())) === address, 'the copied link');
    assert.equal(page.url(), origin + '/');
    assert.equal(context.pages().length, 1);

    // Open: a new page at the backend's address, showing the backend's own page.
    const [popup] = await Promise.all([context.waitForEvent('page'), page.click('#open')]);
    await popup.waitForLoadState();
    assert.equal(popup.url(), address + '/');
    assert.equal(await popup.title(), '友链与订阅');
    await popup.close();

    // Stop: the backend goes and the page says so.
    await page.click('#stop');
    await waitFor(async () => (await text('#state')) === 'Stopped', 'Stopped after Stop');
    assert.equal(await page.isEnabled('#start'), true);
    assert.equal(await page.isHidden('#copyrow'), true);
    assert.equal(await listening(bot.corvel), false);

    // The bot ends: the next poll cannot reach the panel.
    bot.child.kill('SIGINT');
    const end = await bot.exited;
    assert.equal(end.code, 0, bot.output);
    assert.ok(!bot.output.includes('admin server error'), bot.output);
    await waitFor(async () => (await text('#sub')) === 'Cannot reach API', 'Cannot reach API', 10000);
    assert.equal(await text('#state'), 'Stopped', 'only the sub-heading changes');
  } catch (err) {
    if (bot) console.error('---- bot output ----\n' + bot.output);
    throw err;
  } finally {
    await browser?.close();
    if (bot && bot.child.exitCode === null && bot.child.signalCode === null) {
      bot.child.kill('SIGTERM');
      await bot.exited;
    }
    rmSync(site, { recursive: true, force: true });
  }
});
