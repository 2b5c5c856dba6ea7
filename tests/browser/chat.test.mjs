// The web chat of tgemu in real Chromium, with the real bot installed into a
// temp site: a person writes and publishes a post through the page alone.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { basename, dirname, join } from 'node:path';
import { deflateSync } from 'node:zlib';
import { launchBrowser, waitFor } from './browser.mjs';

const TGEMU = process.env.TGEMU_BIN;
const BOT = process.env.CORVELBOT_BIN;
const SOURCE = process.env.CORVEL_SOURCE_DIR;
const ARTIFACTS = process.env.CORVEL_ARTIFACT_DIR || tmpdir();
const TOKEN = '4242:browser-chat';
const CHAT = 10001;  // tgemu's fixed chat

// ---- helpers -------------------------------------------------------------------------

function freePort() {
  return new Promise((ok, fail) => {
    const s = createServer();
    s.once('error', fail);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => ok(port));
    });
  });
}

// A child in its own process group whose output is kept for failures.
function start(path, args, opts = {}) {
  const child = spawn(path, args, { ...opts, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.ended = new Promise((ok) => child.once('exit', (code, signal) => ok({ code, signal })));
  return child;
}

async function stop(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const done = await Promise.race([child.ended, new Promise((ok) => setTimeout(() => ok(null), 5000))]);
  if (!done) process.kill(-child.pid, 'SIGKILL');
}

// A 1600x1200 RGB PNG with a gradient, so the page has a real picture to scale.
function png(width, height) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (buf) => {
    let c = 0xffffffff;
    for (const b of buf) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([len, body, sum]);
  };
  const rows = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const o = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      rows[o + 1 + x * 3] = (x * 255) / width;
      rows[o + 2 + x * 3] = (y * 255) / height;
      rows[o + 3 + x * 3] = 160;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
                        chunk('IDAT', deflateSync(rows)), chunk('IEND', Buffer.alloc(0))]);
}

function filesUnder(dir) {
  if (!existsSync(dir)) return [];
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => join(e.parentPath ?? e.path, e.name));
}

async function emuJson(path) {
  const r = await fetch(`http://127.0.0.1:${ctx.port}${path}`);
  return r.json();
}

// ---- the run -------------------------------------------------------------------------

const ctx = {};

function startBot() {
  return start(join(ctx.site, 'botdesk', 'corvelbot'), [], {
    cwd: join(ctx.site, 'botdesk'),
    env: { ...process.env, TG_BOT_TOKEN: TOKEN, TG_API_BASE: `http://127.0.0.1:${ctx.port}`,
           TG_ALLOWED_CHAT_IDS: String(CHAT), CORVEL_PORT: String(ctx.corvelPort), BOT_PORT: String(ctx.botPort),
           TZ: 'UTC' },
  });
}

before(async () => {
  assert.ok(TGEMU && BOT && SOURCE, 'TGEMU_BIN, CORVELBOT_BIN and CORVEL_SOURCE_DIR must be set');
  ctx.tmp = mkdtempSync(join(tmpdir(), 'corvel-chat-'));
  ctx.site = join(ctx.tmp, 'site');
  // The installed layout, as scripts/run.sh makes it: template, then programs.
  cpSync(join(SOURCE, 'site-template'), ctx.site, { recursive: true });
  for (const keep of filesUnder(ctx.site).filter((f) => f.endsWith('.keep'))) rmSync(keep);
  const build = dirname(dirname(BOT));  // BUILD/botdesk/corvelbot
  const install = spawnSync('cmake', ['--install', build, '--prefix', ctx.site],
                            { encoding: 'utf8' });
  assert.equal(install.status, 0, install.stdout + install.stderr);
  // Five older posts, so the new one makes a second page of the listing;
  // one title holds markup that must reach the page as text.
  for (let i = 1; i <= 5; i++) {
    const title = i === 3 ? '"<script>window.pwned=1</script>"' : `旧文 ${i}`;
    const dir = join(ctx.site, 'content', 'posts', '2024', `2024-01-0${i}-old-${i}`);
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'index.md'), `---\ntitle: ${title}\ndate: 2024-01-0${i}\n---\n旧的正文 ${i}\n`);
  }

  ctx.emu = start(TGEMU, ['--token', TOKEN, '--port', '0']);
  const line = await waitFor(() => /tgemu listening on 127\.0\.0\.1:(\d+)/.exec(ctx.emu.output), 'tgemu to listen');
  ctx.port = Number(line[1]);
  // The bot launches the installed backend unless its port answers, and that
  // backend outlives the bot by design; a listener of the test's own stands in.
  ctx.corvelHold = createServer((sock) => sock.destroy());
  await new Promise((ok) => ctx.corvelHold.listen(0, '127.0.0.1', ok));
  ctx.corvelPort = ctx.corvelHold.address().port;
  ctx.botPort = await freePort();
  ctx.bot = startBot();
  await waitFor(async () => (await emuJson('/_emu/state?wait_polling_ms=200')).polls_waiting > 0, 'the bot to poll');

  ctx.browser = await launchBrowser();
  ctx.page = await ctx.browser.newPage({ viewport: { width: 900, height: 900 } });
  ctx.pageErrors = [];
  ctx.page.on('pageerror', (e) => ctx.pageErrors.push(String(e)));
  ctx.page.on('console', (m) => { if (m.type() === 'error') ctx.pageErrors.push(m.text()); });
  await ctx.page.goto(`http://127.0.0.1:${ctx.port}/`);
});

after(async () => {
  if (ctx.browser) await ctx.browser.close();
  await stop(ctx.bot);
  await stop(ctx.emu);
  ctx.corvelHold?.close();
  if (process.exitCode) {
    console.error('---- bot ----\n' + (ctx.bot?.output ?? '') + '\n---- tgemu ----\n' + (ctx.emu?.output ?? ''));
  }
  if (ctx.tmp) rmSync(ctx.tmp, { recursive: true, force: true });
});

// Texts of the bot's bubbles, in order.
const botTexts = () => ctx.page.$$eval('.row.bot .bubble .text', (els) => els.map((e) => e.textContent));

async function say(text) {
  const before = (await botTexts()).length;
  await ctx.page.fill('#text', text);
  await ctx.page.press('#text', 'Enter');
  return before;
}

// The next bot reply after the first `count` that contains needle.
async function replyAfter(count, needle, what = needle) {
  return waitFor(async () => (await botTexts()).slice(count).find((t) => t.includes(needle)), `reply "${what}"`);
}

// ---- the tests -----------------------------------------------------------------------

test('the page shows the chat id and the bot command list as a menu that fills the box', async () => {
  const { page } = ctx;
  await waitFor(() => page.locator('#chatid').textContent().then((t) => t.includes(String(CHAT))), 'the chat id');
  await waitFor(() => page.locator('#status').textContent().then((t) => t === '机器人在线'), 'the bot online');
  await page.click('#menubtn');
  const items = await waitFor(async () => {
    const list = await page.$$eval('#menu .item .cmd', (els) => els.map((e) => e.textContent));
    return list.length ? list : null;
  }, 'the command menu');
  assert.ok(items.includes('/new') && items.includes('/publish'), items.join(' '));
  await page.screenshot({ path: join(ARTIFACTS, 'chat-menu.png') });
  await page.locator('#menu .item', { hasText: /^\/list/ }).first().click();
  assert.equal(await page.textContent('#text'), '/list ');
  await page.fill('#text', '');
});

test('a post is written and published through the page, with a photo', async () => {
  const { page } = ctx;
  let n = await say('/new 离线测试');
  await replyAfter(n, '离线测试');
  const sessionReply = page.locator('.row.bot').last();
  assert.equal(await sessionReply.locator('.keyboard button').count(), 6);
  // The person's own messages stay in the page, on their side, with times.
  await waitFor(() => page.locator('.row.me .text', { hasText: '/new 离线测试' }).count(), 'own message');
  assert.match(await page.locator('.row.me .meta').last().textContent(), /^\d\d:\d\d$/);

  await page.screenshot({ path: join(ARTIFACTS, 'chat-session.png') });
  await say('第一行');
  await say('第二行');
  await page.fill('#text', '配图说明');
  await page.setInputFiles('#file', { name: 'pic.png', mimeType: 'image/png', buffer: png(1600, 1200) });
  await waitFor(() => page.locator('.row.me .bubble.photo img').count(), 'the photo in the page');
  assert.equal(await page.textContent('#text'), '', 'the caption left the box');
  await waitFor(() => page.locator('.row.me .bubble.photo img').evaluate((img) => img.complete && img.naturalWidth > 0),
                'the photo to load');

  // The photo went out in several real sizes, smallest first; the bot took the largest.
  const update = await waitFor(async () => {
    const calls = (await emuJson(`/_emu/calls?method=download`)).calls;
    return calls.length ? calls : null;
  }, 'the bot to download the photo');
  assert.equal(update[0].status, 200);
  const media = join(ctx.site, 'static', 'uploads');
  // Not a dot file: the bot writes a hidden temporary file first and renames it.
  const stored = await waitFor(() => filesUnder(media).find((f) => !basename(f).startsWith('.')), 'the photo under MEDIA_DIR');
  const bytes = readFileSync(stored);
  assert.equal(bytes.subarray(0, 2).toString('hex'), 'ffd8', 'a JPEG');
  // SOF0 holds height then width; the largest size is 1280 wide.
  const sof = bytes.indexOf(Buffer.from([0xff, 0xc0]));
  assert.equal(bytes.readUInt16BE(sof + 7), 1280);
  assert.equal(bytes.readUInt16BE(sof + 5), 960);

  // The session keyboard's preview button, under the /new reply.
  n = (await botTexts()).length;
  await sessionReply.locator('.keyboard button', { hasText: '预览' }).click();
  const preview = await replyAfter(n, '第二行', 'preview');
  assert.ok(preview.includes('第一行\n\n第二行'), preview);

  n = await say('/publish');
  await replyAfter(n, '已发布');

  const post = await waitFor(() => filesUnder(join(ctx.site, 'content', 'posts'))
    .find((f) => f.endsWith('index.md') && readFileSync(f, 'utf8').includes('离线测试')), 'the post file');
  const markdown = readFileSync(post, 'utf8');
  const rel = stored.slice(media.length + 1);
  // One block per message, a blank line apart; the caption under its image.
  assert.ok(markdown.includes('第一行\n\n第二行\n'), markdown);
  assert.ok(markdown.includes(`![配图说明](/uploads/${rel})\n配图说明\n`), markdown);

  // Hugo renders it, photo included (a build into a temp folder: no port).
  const out = join(ctx.tmp, 'public');
  const hugo = spawnSync('hugo', ['--source', ctx.site, '--destination', out, '--quiet'], { encoding: 'utf8' });
  assert.equal(hugo.status, 0, hugo.stdout + hugo.stderr);
  const postPage = filesUnder(out).find((f) => f.endsWith('index.html') && f.includes('离线测试'));
  assert.ok(postPage, 'hugo wrote no page for the post');
  const rendered = readFileSync(postPage, 'utf8');
  assert.ok(rendered.includes('第一行') && rendered.includes(`<img src="/uploads/${rel}" alt="配图说明"`), rendered);
  assert.ok(existsSync(join(out, 'uploads', rel)), 'hugo copied the photo');
});

test('/list pages with its button; bold shows bold and escaped markup shows as text', async () => {
  const { page } = ctx;
  let n = await say('/list');
  const first = await replyAfter(n, '文章列表');
  assert.ok(first.includes('共6篇') && first.includes('第1/2页'), first);
  const list = page.locator('.row.bot').last();
  const bold = list.locator('.text b', { hasText: '文章列表' });
  assert.equal(await bold.count(), 1);
  assert.ok(Number(await bold.evaluate((b) => getComputedStyle(b).fontWeight)) >= 600);

  n = (await botTexts()).length;
  await list.locator('.keyboard button', { hasText: '下一页' }).click();
  const second = await replyAfter(n, '第2/2页');
  assert.ok(second.includes('<script>window.pwned=1</script>') || first.includes('<script>window.pwned=1</script>'),
            'the title with markup shows as text');
  assert.equal(await page.locator('#log script').count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await page.screenshot({ path: join(ARTIFACTS, 'chat.png') });
});

test('a tap on the listing\'s /edit_ code copies it, and the copy sent opens the post', async () => {
  const { page } = ctx;
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: `http://127.0.0.1:${ctx.port}` });
  let n = await say('/list');
  await replyAfter(n, '文章列表');
  const code = page.locator('.row.bot').last().locator('.text code', { hasText: '离线测试' });
  const shown = await code.textContent();
  assert.match(shown, /^\/edit_\d{4}-\d\d-\d\d-离线测试$/);
  await code.click();
  await waitFor(() => page.locator('#toast.show').textContent().then((t) => t === '已复制：' + shown), 'the copy toast');
  const copied = await page.evaluate(() => navigator.clipboard.readText());
  assert.equal(copied, shown);
  n = await say(copied);
  const opened = await replyAfter(n, '✏️', 'the edit session');
  assert.ok(opened.includes('离线测试') && opened.includes('直接发消息继续写作'), opened);
  n = await say('/cancel');
  await replyAfter(n, '已丢弃', 'the session closed');
});

test('the page keeps working across a restart of the bot', async () => {
  const { page } = ctx;
  await stop(ctx.bot);
  // Written while no bot runs: it waits in the queue for the next one.
  const n = await say('/list 2');
  ctx.bot = startBot();
  const reply = await replyAfter(n, '第2/2页', 'a reply from the new bot');
  assert.ok(reply);
  await waitFor(() => page.locator('#status').textContent().then((t) => t === '机器人在线'), 'the bot back online');
  await page.setViewportSize({ width: 390, height: 780 });
  await page.screenshot({ path: join(ARTIFACTS, 'chat-phone.png') });
  assert.deepEqual(ctx.pageErrors, []);
});

test('reply HTML: only the formatting tags become elements, links only to http, https and tg', async () => {
  const cases = [
    ['<b>粗</b>体', '<b>粗</b>体'],
    ['<strong>a</strong><i>b</i><em>c</em><u>d</u><s>e</s>', '<b>a</b><i>b</i><i>c</i><u>d</u><s>e</s>'],
    ['&lt;script&gt;alert(1)&lt;/script&gt;', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['<img src=x onerror="window.pwned=2">', '&lt;img src=x onerror="window.pwned=2"&gt;'],
    ['<b onclick="x()">b</b>', '<b>b</b>'],
    ['<a href="https://example.org/?a=1&amp;b=2">l</a>', '<a href="https://example.org/?a=1&amp;b=2" target="_blank" rel="noopener noreferrer">l</a>'],
    ['<a href="tg://user?id=1">u</a>', '<a href="tg://user?id=1" target="_blank" rel="noopener noreferrer">u</a>'],
    ['<a href="javascript:alert(1)">x</a>', '<span>x</span>'],
    ['<a href="&#106;avascript:alert(1)">x</a>', '<span>x</span>'],
    ['<pre><code class="language-go">x := 1</code></pre>', '<pre><code>x := 1</code></pre>'],
    ['<blockquote expandable>q</blockquote>', '<blockquote>q</blockquote>'],
    ['<tg-spoiler>秘密</tg-spoiler>', '<span class="spoiler">秘密</span>'],
    ['<ins>i</ins> <div>d</div>', '&lt;ins&gt;i&lt;/ins&gt; &lt;div&gt;d&lt;/div&gt;'],
    ['a</b>c', 'a&lt;/b&gt;c'],
    ['<b>未闭合', '<b>未闭合</b>'],
    ['<b>x<i>y</b>z', '<b>x<i>y</i></b>z'],
    ['1 &lt; 2 &amp;&amp; 3 &gt; 2 &quot;q&quot; &#x4e2d;&#25991; &nbsp;', '1 &lt; 2 &amp;&amp; 3 &gt; 2 "q" 中文 &amp;nbsp;'],
    ['第一行\n第二行', '第一行\n第二行'],
  ];
  const got = await ctx.page.evaluate((inputs) => inputs.map((src) => {
    const div = document.createElement('div');
    div.appendChild(window.corvelChat.renderHtml(src));
    return div.innerHTML;
  }), cases.map((c) => c[0]));
  cases.forEach(([src, want], i) => assert.equal(got[i], want, `rendering ${src}`));
  assert.equal(await ctx.page.evaluate(() => window.pwned), undefined);
});

// ---- formatting, edits, replies, reactions and files --------------------------------------

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

// A call of the Bot API as the bot makes it: the test speaks for a bot
// feature where the running bot has none.
async function botApi(method, body) {
  const r = await fetch(`http://127.0.0.1:${ctx.port}/bot${TOKEN}/${method}`, {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  return r.json();
}

// The message as the chat holds it now.
async function stored(messageId) {
  const j = await emuJson(`/_emu/message?chat=${CHAT}&message_id=${messageId}`);
  assert.ok(j.ok, JSON.stringify(j));
  return j.message;
}

// Selects the first occurrence of needle in the box, as a mouse would.
async function selectInBox(needle) {
  await ctx.page.evaluate((needle) => {
    const walker = document.createTreeWalker(document.getElementById('text'), NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const at = n.nodeValue.indexOf(needle);
      if (at < 0) continue;
      const r = document.createRange();
      r.setStart(n, at);
      r.setEnd(n, at + needle.length);
      window.getSelection().removeAllRanges();
      window.getSelection().addRange(r);
      return;
    }
    throw new Error('not in the box: ' + needle);
  }, needle);
}

const lastMine = () => ctx.page.locator('.row.me').last();
const idOf = async (row) => Number(await row.getAttribute('data-message-id'));

test('the box sends Ctrl+B, Ctrl+I, Ctrl+K and Ctrl+Shift+M as entities in UTF-16 units', async () => {
  const { page } = ctx;
  const mine = await page.locator('.row.me').count();
  await page.fill('#text', '旅行😀 粗体 斜体 链接 代码 完');
  // Italic inside bold: the two nest.
  await selectInBox('粗体 斜体');
  await page.keyboard.press('Control+B');
  await selectInBox('斜体');
  await page.keyboard.press('Control+I');
  await selectInBox('链接');
  page.once('dialog', (d) => d.accept('https://example.org/路线?a=(1)'));
  await page.keyboard.press('Control+K');
  await selectInBox('代码');
  await page.keyboard.press('Control+Shift+M');
  await page.keyboard.press('Control+End');
  await page.keyboard.press('Shift+Enter');
  await page.keyboard.type('第二行');
  await page.keyboard.press('Enter');

  await waitFor(async () => (await page.locator('.row.me').count()) > mine, 'the message in the page');
  const row = lastMine();
  const message = await stored(await idOf(row));
  assert.equal(message.text, '旅行😀 粗体 斜体 链接 代码 完\n第二行');
  // "旅行😀 " is five UTF-16 units: the emoji counts two.
  assert.deepEqual(message.entities, [
    { type: 'bold', offset: 5, length: 5 },
    { type: 'italic', offset: 8, length: 2 },
    { type: 'text_link', offset: 11, length: 2, url: 'https://example.org/路线?a=(1)' },
    { type: 'code', offset: 14, length: 2 },
  ]);
  assert.equal(await row.locator('.text b i').textContent(), '斜体');
  assert.equal(await row.locator('.text a').getAttribute('href'), 'https://example.org/路线?a=(1)');
  assert.equal(await row.locator('.text code').textContent(), '代码');
  assert.equal(await page.textContent('#text'), '', 'the box is empty again');
});

test('a sent message is edited from the page: the same bubble changes', async () => {
  const { page } = ctx;
  const row = lastMine();
  const id = await idOf(row);
  const rows = await page.locator('.row.me').count();
  await row.hover();
  await row.locator('.editbtn').click();
  assert.equal(await page.textContent('#bartitle'), '编辑消息');
  // The box holds the message with its formatting, ready to change.
  assert.equal(await page.locator('#text b').first().textContent(), '粗体 斜体');
  await page.fill('#text', '旅行😀 改正');
  await selectInBox('改正');
  await page.keyboard.press('Control+B');
  await page.keyboard.press('Enter');

  await waitFor(() => row.locator('.text').textContent().then((t) => t === '旅行😀 改正'), 'the bubble changed');
  assert.equal(await page.locator('.row.me').count(), rows, 'no new bubble');
  assert.equal(await row.locator('.text b').textContent(), '改正');
  assert.match(await row.locator('.meta').textContent(), /^已编辑/);
  assert.ok(await page.locator('#bar').isHidden());
  const message = await stored(id);
  assert.equal(message.text, '旅行😀 改正');
  assert.deepEqual(message.entities, [{ type: 'bold', offset: 5, length: 2 }]);
  assert.ok(message.edit_date >= message.date, JSON.stringify(message));

  // A long press opens the same edit; Escape leaves it and empties the box.
  const at = await row.locator('.bubble').boundingBox();
  await page.mouse.move(at.x + 12, at.y + 10);
  await page.mouse.down();
  await sleep(750);
  await page.mouse.up();
  await waitFor(() => page.locator('#bar').isVisible(), 'the edit bar after a long press');
  assert.equal(await page.textContent('#text'), '旅行😀 改正');
  await page.locator('#text').press('Escape');
  assert.ok(await page.locator('#bar').isHidden());
  assert.equal(await page.textContent('#text'), '');
  // An edit that changes nothing is not sent.
  await row.hover();
  await row.locator('.editbtn').click();
  await page.locator('#text').press('Enter');
  assert.ok(await page.locator('#bar').isHidden());
  assert.equal((await stored(id)).edit_date, message.edit_date);
  assert.ok(!(await page.textContent('#toast')).includes('失败'));
});

test('a force_reply prompt opens the reply bar; a tap on a bot message replies; ✕ cancels', async () => {
  const { page } = ctx;
  const sent = await botApi('sendMessage', { chat_id: CHAT, text: '请发送标签',
                                             reply_markup: { force_reply: true, input_field_placeholder: '标签1，标签2' } });
  assert.ok(sent.ok, JSON.stringify(sent));
  const promptId = sent.result.message_id;
  await waitFor(() => page.locator('#bar').isVisible(), 'the reply bar');
  assert.equal(await page.textContent('#bartitle'), '回复：请发送标签');
  assert.equal(await page.getAttribute('#text', 'data-placeholder'), '标签1，标签2');
  await say('旅行，美食');
  await waitFor(() => lastMine().locator('.quote').count(), 'the quote in the bubble');
  assert.equal(await lastMine().locator('.quote').textContent(), '请发送标签');
  assert.equal((await stored(await idOf(lastMine()))).reply_to_message.message_id, promptId);
  assert.ok(await page.locator('#bar').isHidden());
  assert.equal(await page.getAttribute('#text', 'data-placeholder'), '输入消息…');

  // A tap on the bot's message replies to it; ✕ takes the reply back.
  await page.locator('.row.bot .bubble', { hasText: '请发送标签' }).click();
  assert.equal(await page.textContent('#bartitle'), '回复：请发送标签');
  await page.click('#barclose');
  assert.ok(await page.locator('#bar').isHidden());
  const mine = await page.locator('.row.me').count();
  await say('不是回复');
  await waitFor(async () => (await page.locator('.row.me').count()) > mine, 'the message');
  const plain = await stored(await idOf(lastMine()));
  assert.equal(plain.text, '不是回复');
  assert.equal(plain.reply_to_message, undefined);
});

test('the bot\'s reaction shows under the person\'s bubble, and goes when taken back', async () => {
  const row = lastMine();
  const id = await idOf(row);
  const shown = async () => (await row.locator('.reactions span').allTextContents()).join(' ');
  assert.ok((await botApi('setMessageReaction', { chat_id: CHAT, message_id: id,
                                                 reaction: [{ type: 'emoji', emoji: '✍' }] })).ok);
  await waitFor(async () => (await shown()) === '✍', 'the reaction');
  await ctx.page.screenshot({ path: join(ARTIFACTS, 'chat-features.png') });
  assert.ok((await botApi('setMessageReaction', { chat_id: CHAT, message_id: id, reaction: [] })).ok);
  await waitFor(async () => (await row.locator('.reactions').count()) === 0, 'the reaction gone');
});

test('📎: pictures picked together go as one album, "作为文件发送" and other files as documents, video and audio as such', async () => {
  const { page } = ctx;
  const mine = await page.locator('.row.me').count();
  await page.setInputFiles('#file', [{ name: 'a.png', mimeType: 'image/png', buffer: png(400, 300) },
                                     { name: 'b.png', mimeType: 'image/png', buffer: png(300, 400) }]);
  await waitFor(async () => (await page.locator('.row.me').count()) === mine + 2, 'two photos');
  const album = [];
  for (const row of (await page.locator('.row.me').all()).slice(mine)) album.push(await stored(await idOf(row)));
  assert.ok(album.every((m) => Array.isArray(m.photo) && m.photo.length >= 2), JSON.stringify(album));
  assert.ok(album[0].media_group_id && album[0].media_group_id === album[1].media_group_id);

  // A picture as a file: its own bytes under its own name, with the caption.
  await page.check('#asfile');
  const pic = png(64, 48);
  await page.fill('#text', '原图');
  await page.setInputFiles('#file', { name: '海边.png', mimeType: 'image/png', buffer: pic });
  await waitFor(() => lastMine().locator('.filecard .fname', { hasText: '海边.png' }).count(), 'the file card');
  await page.uncheck('#asfile');
  const doc = await stored(await idOf(lastMine()));
  assert.deepEqual({ ...doc.document, file_id: 0, file_unique_id: 0 },
                   { file_id: 0, file_unique_id: 0, file_name: '海边.png', mime_type: 'image/png', file_size: pic.length });
  assert.equal(doc.caption, '原图');
  const file = await botApi('getFile', { file_id: doc.document.file_id });
  assert.ok(file.ok, JSON.stringify(file));
  const got = Buffer.from(await (await fetch(`http://127.0.0.1:${ctx.port}/file/bot${TOKEN}/${file.result.file_path}`)).arrayBuffer());
  assert.ok(got.equals(pic), 'the download is the picked file');

  // Every other kind with its own object, each its own message.
  const before = await page.locator('.row.me').count();
  await page.setInputFiles('#file', [
    { name: '行程.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF\n') },
    { name: 'clip.mp4', mimeType: 'video/mp4', buffer: Buffer.from('not really a video') },
    { name: 'song.mp3', mimeType: 'audio/mpeg', buffer: Buffer.from('ID3 not really audio') },
    { name: 'note.ogg', mimeType: 'audio/ogg', buffer: Buffer.from('OggS not really a voice') },
  ]);
  await waitFor(async () => (await page.locator('.row.me').count()) === before + 4, 'four file messages', 15000);
  const kinds = [];
  for (const row of (await page.locator('.row.me').all()).slice(before)) {
    const m = await stored(await idOf(row));
    const kind = ['document', 'video', 'audio', 'voice'].find((k) => m[k]);
    kinds.push([kind, m[kind].file_name ?? null, m[kind].mime_type, m.media_group_id ?? null]);
  }
  assert.deepEqual(kinds, [['document', '行程.pdf', 'application/pdf', null], ['video', 'clip.mp4', 'video/mp4', null],
                           ['audio', 'song.mp3', 'audio/mpeg', null], ['voice', null, 'audio/ogg', null]]);
  assert.deepEqual(ctx.pageErrors, []);
});

test('a photo sent as a file through the page goes into the post as a photo, its bytes kept', async () => {
  const { page } = ctx;
  let n = await say('/new 原图测试');
  await replyAfter(n, '原图测试');
  const media = join(ctx.site, 'static', 'uploads');
  const pic = png(64, 48);
  await page.check('#asfile');
  await page.fill('#text', '原图');
  await page.setInputFiles('#file', { name: 'IMG_7.PNG', mimeType: 'image/png', buffer: pic });
  await waitFor(() => lastMine().locator('.filecard .fname', { hasText: 'IMG_7.PNG' }).count(), 'the file card');
  await page.uncheck('#asfile');
  const doc = await stored(await idOf(lastMine()));
  assert.ok(doc.document, JSON.stringify(doc));
  // Named by the file's unique id and the kind its bytes are.
  const name = `${doc.document.file_unique_id}.png`;
  const file = await waitFor(() => filesUnder(media).find((f) => basename(f) === name), 'the picture under MEDIA_DIR');
  assert.ok(readFileSync(file).equals(pic), 'a picture without metadata is stored as sent');
  await waitFor(() => lastMine().locator('.reactions span').count(), 'the ✍ under the file');

  n = await say('/publish');
  await replyAfter(n, '已发布');
  const post = await waitFor(() => filesUnder(join(ctx.site, 'content', 'posts'))
    .find((f) => f.endsWith('index.md') && readFileSync(f, 'utf8').includes('原图测试')), 'the post file');
  const rel = file.slice(media.length + 1);
  const markdown = readFileSync(post, 'utf8');
  assert.ok(markdown.includes(`![原图](/uploads/${rel})\n原图\n`), markdown);
  const out = join(ctx.tmp, 'public-asfile');
  const hugo = spawnSync('hugo', ['--source', ctx.site, '--destination', out, '--quiet'], { encoding: 'utf8' });
  assert.equal(hugo.status, 0, hugo.stdout + hugo.stderr);
  const postPage = filesUnder(out).find((f) => f.endsWith('index.html') && f.includes('原图测试'));
  assert.ok(postPage, 'hugo wrote no page for the post');
  assert.ok(readFileSync(postPage, 'utf8').includes(`<img src="/uploads/${rel}" alt="原图"`), readFileSync(postPage, 'utf8'));
  assert.deepEqual(ctx.pageErrors, []);
});

test('the page\'s formatting, edits and replies drive the real bot, and the post renders as formatted', async () => {
  const { page } = ctx;
  let n = await say('/new 格式测试');
  await replyAfter(n, '格式测试');
  const sessionReply = page.locator('.row.bot').last();

  // Ctrl+B in the box: the bot takes the message (✍ under it) as Markdown.
  await page.fill('#text', '今天😀 很好 的一天');
  await selectInBox('很好');
  await page.keyboard.press('Control+B');
  await page.keyboard.press('Enter');
  const formatted = lastMine();
  await waitFor(async () => (await formatted.locator('.reactions span').allTextContents()).join('') === '✍',
                'the reaction on the formatted message');

  // A typo fixed with ✏️ changes the post too.
  await say('有个错字');
  const typo = lastMine();
  await waitFor(async () => (await typo.locator('.reactions span').count()) > 0, 'the reaction on the typo');
  await typo.hover();
  await typo.locator('.editbtn').click();
  await page.fill('#text', '改好了');
  await page.keyboard.press('Enter');
  await waitFor(() => typo.locator('.text').textContent().then((t) => t === '改好了'), 'the bubble changed');

  // 🏷 asks with the reply bar open; the answer is a reply, so it sets the tags.
  n = (await botTexts()).length;
  await sessionReply.locator('.keyboard button', { hasText: '标签' }).click();
  await replyAfter(n, '请发送新的标签');
  await waitFor(() => page.locator('#bar').isVisible(), 'the reply bar of the question');
  n = await say('旅行，美食');
  await replyAfter(n, '✅ 标签');

  n = await say('/publish');
  await replyAfter(n, '已发布');
  const post = await waitFor(() => filesUnder(join(ctx.site, 'content', 'posts'))
    .find((f) => f.endsWith('index.md') && readFileSync(f, 'utf8').includes('格式测试')), 'the post file');
  const markdown = readFileSync(post, 'utf8');
  assert.ok(markdown.includes('tags:\n  - 旅行\n  - 美食\n'), markdown);
  assert.ok(markdown.endsWith('---\n今天😀 **很好** 的一天\n\n改好了\n'), markdown);

  const out = join(ctx.tmp, 'public-formatted');
  const hugo = spawnSync('hugo', ['--source', ctx.site, '--destination', out, '--quiet'], { encoding: 'utf8' });
  assert.equal(hugo.status, 0, hugo.stdout + hugo.stderr);
  const postPage = filesUnder(out).find((f) => f.endsWith('index.html') && f.includes('格式测试'));
  assert.ok(postPage, 'hugo wrote no page for the post');
  const rendered = readFileSync(postPage, 'utf8');
  assert.ok(rendered.includes('<strong>很好</strong>') && rendered.includes('改好了'), rendered);
  assert.ok(!rendered.includes('错字'), rendered);
});
