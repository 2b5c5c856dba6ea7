// The backend stand-in's page in a phone-sized Chromium: it shows the visible
// friend links and the feeds, fits the screen's width even with long
// addresses, and runs nothing that came in through the API.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, mkdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, findChromium, waitFor } from './browser.mjs';

if (!findChromium()) process.exit(77);

const dir = mkdtempSync(join(tmpdir(), 'corvelserver-page-'));
const env = { ...process.env, CORVEL_PORT: '0' };
delete env.RSS_API_TOKEN;
const server = spawn(process.env.CORVELSERVER_BIN, [], { cwd: dir, env, stdio: ['ignore', 'pipe', 'inherit'] });
let output = '';
server.stdout.on('data', (d) => { output += d; });
const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));

let browser;
try {
  const port = await waitFor(() => output.match(/listening on 0\.0\.0\.0:(\d+)/)?.[1], 'the listening line');
  const base = `http://127.0.0.1:${port}`;
  const post = async (path, body) => {
    const res = await fetch(base + path, { method: 'POST', body: JSON.stringify(body) });
    if (res.status !== 200) throw new Error(`POST ${path}: ${res.status} ${await res.text()}`);
  };
  const long = 'https://example.org/' + 'a'.repeat(300);
  await post('/api/rss/links', { name: '小明的博客', url: 'https://xm.example/', description: '写代码，也写生活' });
  await post('/api/rss/links', { name: '<img src=x onerror="window.__ran=1">', url: long });
  await post('/api/rss/links', { name: '不公开的', url: 'https://hidden.example/', hidden: true });
  await post('/api/rss/feeds', { feedTitle: '订阅一', url: long + '/feed.xml' });

  browser = await launchBrowser();
  const page = await browser.newPage({ viewport: { width: 360, height: 740 }, deviceScaleFactor: 2, isMobile: true });
  await page.goto(base + '/');
  const seen = await page.evaluate(() => ({
    lang: document.documentElement.lang,
    items: [...document.querySelectorAll('li .name')].map((e) => e.textContent),
    overflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
    ran: window.__ran === 1,
    images: document.images.length,
    fontPx: parseFloat(getComputedStyle(document.body).fontSize),
  }));
  mkdirSync(process.env.CORVEL_ARTIFACT_DIR, { recursive: true });
  await page.screenshot({ path: join(process.env.CORVEL_ARTIFACT_DIR, 'corvelserver-page.png'), fullPage: true });

  const want = ['小明的博客', '<img src=x onerror="window.__ran=1">', '订阅一'];
  const faults = [];
  if (seen.lang !== 'zh-CN') faults.push(`lang is ${seen.lang}`);
  if (JSON.stringify(seen.items) !== JSON.stringify(want)) faults.push(`items ${JSON.stringify(seen.items)}`);
  if (seen.overflow > 0) faults.push(`page is ${seen.overflow}px wider than the screen`);
  if (seen.ran || seen.images > 0) faults.push('client text became markup');
  if (seen.fontPx < 16) faults.push(`body text ${seen.fontPx}px`);
  if (faults.length) throw new Error(faults.join('; '));
} finally {
  await browser?.close();
  server.kill('SIGTERM');
  const end = await exited;
  rmSync(dir, { recursive: true, force: true });
  if (end.code !== 0) {
    console.error(`corvelserver ended with ${end.code ?? end.signal}; output:\n${output}`);
    process.exitCode = 1;
  }
}
