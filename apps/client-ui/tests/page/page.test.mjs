// The window page in headless Chromium, under the app's own content security policy, with a stub
// bridge that records every command and lets the test push "share-status" events. Then an axe-core
// scan of each state in light, dark and forced-colours modes.
// Needs QUORVELIN_NODE_MODULES (playwright-core, axe-core) and QUORVELIN_PAGE_DIR; Chromium gets no
// network: the page is served by request interception, and the runner starts this in a network
// namespace of its own.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

const require = createRequire(join(process.env.QUORVELIN_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
const pageDir = process.env.QUORVELIN_PAGE_DIR;
const shotDir = process.env.QUORVELIN_TEST_OUTPUT_DIR;
const files = {
  '/index.html': ['text/html; charset=utf-8', readFileSync(join(pageDir, 'index.html'))],
  '/app.js': ['text/javascript; charset=utf-8', readFileSync(join(pageDir, 'app.js'))],
  '/style.css': ['text/css; charset=utf-8', readFileSync(join(pageDir, 'style.css'))],
};
const digest = createHash('sha256').update(files['/app.js'][1]).digest('base64');
const policy = `default-src 'self'; script-src 'self' 'sha256-${digest}'; style-src 'self'; connect-src 'none'`;
const origin = 'https://quorvelin.invalid';

// The stub bridge: answers from `answers` (a value, or {reject: text}), records calls in order.
function stubBridge(answers) {
  const listeners = new Map();
  window.__calls = [];
  window.__answers = answers;
  window.__emit = (event, payload) => (listeners.get(event) || []).forEach((cb) => cb(payload));
  window.__QUORVELIN__ = {
    invoke(command, args) {
      window.__calls.push([command, args === undefined ? {} : args]);
      const a = window.__answers[command];
      if (a === undefined) return Promise.reject(`unknown command: ${command}`);
      if (a && typeof a === 'object' && 'reject' in a) return Promise.reject(a.reject);
      return Promise.resolve(a);
    },
    listen(event, cb) {
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(cb);
    },
  };
}

const baseAnswers = {
  audio_device_choice: false,
  audio_devices: [],
  displays: [{ index: 0, label: 'Screen 1 (2560\u00d71440), main' }, { index: 1, label: 'Screen 2 (1920\u00d71080)' }],
  recent_rooms: [],
  start_share: null,
  stop: null,
  pause: null,
  resume: null,
  set_audio: null,
  set_optimize_video: null,
  set_audio_device: null,
  open_permission_settings: null,
};

let browser;
let scratch;

before(async () => {
  scratch = mkdtempSync(join(tmpdir(), 'quorvelin-page.'));
  mkdirSync(join(scratch, 'tmp'));
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
    env: { ...process.env, HOME: scratch, TMPDIR: join(scratch, 'tmp'), XDG_CONFIG_HOME: join(scratch, 'config'),
           XDG_CACHE_HOME: join(scratch, 'cache') },
    timeout: 30000,
  });
});

after(async () => {
  if (browser) await browser.close();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

// A fresh page with the given answers and media settings; collects policy violations and errors.
async function open(answers = {}, media = {}) {
  const context = await browser.newContext({ viewport: { width: 420, height: 640 }, ...media });
  const page = await context.newPage();
  page.problems = [];
  page.on('pageerror', (e) => page.problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' || /Content Security Policy|Refused to/.test(m.text())) page.problems.push(m.text());
  });
  await page.route('**/*', (route) => {
    const url = new URL(route.request().url());
    const file = url.origin === origin && files[url.pathname];
    if (!file) return route.fulfill({ status: 404, body: '' });
    return route.fulfill({ status: 200, headers: { 'content-type': file[0], 'content-security-policy': policy }, body: file[1] });
  });
  await page.addInitScript(stubBridge, { ...baseAnswers, ...answers });
  await page.goto(`${origin}/index.html`);
  await page.waitForFunction(() => document.getElementById('display').options.length > 0
    && window.__calls.some(([c]) => c === 'recent_rooms'));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  return page;
}

const view = (page) => page.evaluate(() => {
  const el = (id) => document.getElementById(id);
  const shown = (id) => !el(id).hidden && el(id).getClientRects().length > 0;
  return {
    status: el('status').textContent, tone: el('status').className, focus: document.activeElement?.id || '',
    share: shown('share'), pause: shown('pause') ? el('pause').textContent : null,
    stop: shown('stop') ? el('stop').textContent : null, settings: shown('settings'),
    locked: [el('room').disabled, el('code').disabled, el('display').disabled],
    roomInvalid: el('room').getAttribute('aria-invalid'), codeInvalid: el('code').getAttribute('aria-invalid'),
  };
});
const calls = (page) => page.evaluate(() => window.__calls);
const emit = (page, payload) => page.evaluate((p) => window.__emit('share-status', p), payload);
const ended = (o) => ({ kind: 'ended', reason: 'stopped', error: false, field: null, settings: false, ...o });

async function shot(page, name) {
  if (!shotDir) return;
  mkdirSync(shotDir, { recursive: true });
  await page.screenshot({ path: join(shotDir, `chromium-${name}.png`) });
}

describe('window page', () => {
  test('at load: lists filled, device row hidden, room field focused', async () => {
    const page = await open();
    const v = await view(page);
    assert.equal(v.status, 'Ready');
    assert.equal(v.focus, 'room');
    assert.deepEqual([v.share, v.pause, v.stop, v.settings], [true, null, null, false]);
    assert.deepEqual(await page.$$eval('#display option', (o) => o.map((x) => [x.textContent, x.value])),
      [['Screen 1 (2560\u00d71440), main', '0'], ['Screen 2 (1920\u00d71080)', '1']]);
    assert.equal(await page.isVisible('#device'), false);
    assert.equal(await page.isVisible('#device-label'), false);
    assert.deepEqual((await calls(page)).map(([c]) => c).sort(), ['audio_device_choice', 'displays', 'recent_rooms']);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('empty screen list offers Main screen; recent rooms fill the field and the suggestions', async () => {
    const page = await open({ displays: [], recent_rooms: ['first.example', '<i>10.0.0.9</i>'] });
    assert.deepEqual(await page.$$eval('#display option', (o) => o.map((x) => [x.textContent, x.value])), [['Main screen', '0']]);
    assert.equal(await page.inputValue('#room'), 'first.example');
    assert.deepEqual(await page.$$eval('#recent option', (o) => o.map((x) => x.value)), ['first.example', '<i>10.0.0.9</i>']);
    assert.equal(await page.$$eval('#recent i', (x) => x.length), 0);
    assert.equal((await view(page)).focus, 'code');
    await page.context().close();
  });

  test('with devices to choose, the list shows the default device and keeps the choice', async () => {
    const page = await open({ audio_device_choice: true, audio_devices: [
      { id: 'a', name: 'Speakers', is_default: true }, { id: 'b', name: '<b>Dock</b>', is_default: false }] });
    await page.waitForFunction(() => document.getElementById('device').options.length === 3);
    assert.deepEqual(await page.$$eval('#device option', (o) => o.map((x) => [x.textContent, x.value])),
      [['System default (Speakers)', ''], ['Speakers', 'a'], ['<b>Dock</b>', 'b']]);
    await page.selectOption('#device', 'b');
    await page.evaluate(() => { window.__answers.audio_devices = [{ id: 'b', name: 'Dock', is_default: false }]; });
    await page.focus('#device');
    await page.waitForFunction(() => document.getElementById('device').options[0].textContent === 'System default');
    assert.equal(await page.inputValue('#device'), 'b');
    await page.context().close();
  });

  test('code field: digits only, groups of three, nine at most, also when pasted with spaces', async () => {
    const page = await open();
    await page.fill('#room', 'r');
    await page.type('#code', '12a3 45-6789 0');
    assert.equal(await page.inputValue('#code'), '123 456 789');
    await page.fill('#code', '');
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    // 17 characters with its spaces: more than the field's 12, yet a whole code.
    await page.evaluate(() => navigator.clipboard.writeText('1 2 3 4 5 6 7 8 9'));
    await page.focus('#code');
    await page.keyboard.press('Control+V');
    assert.equal(await page.inputValue('#code'), '123 456 789');
    assert.equal(await page.getAttribute('#code', 'maxlength'), '12');
    await page.fill('#code', '');
    await page.keyboard.insertText('  98 76 54 32 1 ');
    assert.equal(await page.inputValue('#code'), '987 654 321');
    await page.context().close();
  });

  test('code field: a whole pasted code stays whole; edits keep the caret after their digit', async () => {
    const page = await open();
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await page.focus('#code');
    for (const [text, shown] of [['1 2 3 4 5 6 7 8 9', '123 456 789'], ['Code: 123 456 789', '123 456 789'],
      ['  1 2 3 - 4 5 6  ', '123 456']]) {
      await page.evaluate((t) => navigator.clipboard.writeText(t), text);
      await page.keyboard.press('Control+A');
      await page.keyboard.press('Control+V');
      assert.equal(await page.inputValue('#code'), shown, text);
    }
    const at = () => page.$eval('#code', (e) => [e.value, e.selectionStart, e.selectionEnd]);
    await page.fill('#code', '');
    await page.keyboard.type('123456789');
    for (const [keys, after] of [
      [['Home', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'ArrowRight', 'Backspace'], ['123 567 89', 3, 3]],
      [['4'], ['123 456 789', 5, 5]],
      // Just after a group space, Backspace takes the digit before it; just before one, Delete the digit after.
      [['ArrowLeft', 'Backspace'], ['124 567 89', 2, 2]],
      [['End', 'ArrowLeft', 'ArrowLeft', 'ArrowLeft', 'Delete'], ['124 567 9', 7, 7]],
    ]) {
      for (const k of keys) await page.keyboard.press(k);
      assert.deepEqual(await at(), after, keys.join(' '));
    }
    await page.evaluate(() => navigator.clipboard.writeText('0 0'));
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Control+V');
    assert.deepEqual(await at(), ['100 245 679', 3, 3], 'a paste in the middle goes in at the caret');
    await page.context().close();
  });

  test('a double click does not act on the button that took the clicked one\'s place', async () => {
    const page = await open();
    await page.fill('#room', 'r');
    await page.fill('#code', '1');
    // Share: the second click lands on Cancel, now under the pointer.
    await page.dblclick('#share');
    assert.deepEqual((await calls(page)).map(([c]) => c).filter((c) => c === 'start_share' || c === 'stop'), ['start_share']);
    assert.equal((await view(page)).stop, 'Cancel');
    await emit(page, { kind: 'sharing' });
    // Resume, then the share resumes before the second click, which lands on Pause.
    await emit(page, { kind: 'paused' });
    const box = await page.locator('#pause').boundingBox();
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    await page.mouse.click(x, y);
    await emit(page, { kind: 'sharing' });
    const secondClick = async () => {
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
    };
    await secondClick();
    // Stop, then the end arrives before the second click, which lands on Share.
    const stopBox = await page.locator('#stop').boundingBox();
    await page.mouse.click(stopBox.x + 5, stopBox.y + 5);
    await emit(page, ended());
    await secondClick();
    const acted = (await calls(page)).map(([c]) => c).filter((c) => ['start_share', 'stop', 'pause', 'resume'].includes(c));
    assert.deepEqual(acted, ['start_share', 'resume', 'stop']);
    assert.equal((await view(page)).status, 'Stopped');
    // A single click and the keyboard act at once.
    await page.click('#share');
    await page.keyboard.press('Enter');
    assert.deepEqual((await calls(page)).map(([c]) => c).filter((c) => c === 'start_share' || c === 'stop').slice(-2),
      ['start_share', 'stop']);
    await page.context().close();
  });

  test('focus moved by the page shows the ring after a mouse click', async () => {
    const page = await open({ start_share: { reject: "type the room's name or address" } });
    const ring = () => page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return [e.id, s.outlineStyle, s.outlineWidth];
    });
    await page.fill('#code', '1');
    await page.click('#share');
    assert.deepEqual(await ring(), ['room', 'solid', '2px']);
    await page.evaluate(() => { window.__answers.start_share = null; });
    await page.type('#room', 'r');
    await page.click('#share');
    assert.deepEqual(await ring(), ['stop', 'solid', '2px'], 'Cancel, focused by the page after a click on Share');
    await shot(page, 'focus-after-click');
    await emit(page, ended());
    await page.click('#code');
    await page.keyboard.press('Enter');
    assert.deepEqual(await ring(), ['stop', 'solid', '2px'], 'Cancel, focused by the page after Enter');
    await page.mouse.click(1, 1);
    await emit(page, ended({ reason: "screen recording isn't allowed", error: true, settings: true }));
    assert.deepEqual(await ring(), ['settings', 'solid', '2px']);
    await page.click('#optimize');
    assert.deepEqual((await ring()).slice(0, 2), ['optimize', 'none'], 'a mouse click shows no ring');
    await page.context().close();
  });

  test('the room suggestion opens when asked: arrow keys, typing, the list button; not a click in the field', async () => {
    const page = await open({ recent_rooms: ['first.example', 'second.example'] });
    await page.evaluate(() => {
      window.__pickers = 0;
      HTMLInputElement.prototype.showPicker = function showPicker() { window.__pickers += 1; };
      window.__prevented = [];
      document.getElementById('room').addEventListener('click', (e) => {
        setTimeout(() => window.__prevented.push(e.defaultPrevented));
      });
    });
    const box = await page.locator('#room').boundingBox();
    await page.mouse.click(box.x + 20, box.y + box.height / 2);
    await page.mouse.click(box.x + box.width - 10, box.y + box.height / 2);
    await page.waitForFunction(() => window.__prevented.length === 2);
    assert.deepEqual(await page.evaluate(() => window.__prevented), [true, false], 'only the list button opens it');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowUp');
    await page.keyboard.press('Shift+ArrowUp');
    assert.equal(await page.evaluate(() => window.__pickers), 2, 'Shift+Up selects text and opens nothing');
    await page.context().close();
  });

  test('share: the command, the states, pause and resume, stop, and the refresh after the end', async () => {
    const page = await open({ recent_rooms: [] });
    await page.fill('#room', ' room.example ');
    await page.check('#optimize');
    await page.fill('#code', '123456');
    await page.keyboard.press('Enter');
    const start = (await calls(page)).find(([c]) => c === 'start_share');
    assert.deepEqual(start[1], { room: ' room.example ', code: '123 456', display: 0, audio: true, audioDevice: null, optimizeVideo: true });
    let v = await view(page);
    assert.deepEqual([v.status, v.stop, v.share, v.pause, v.focus], ['Connecting\u2026', 'Cancel', false, null, 'stop']);
    assert.deepEqual(v.locked, [true, true, true]);
    await shot(page, 'starting');
    await emit(page, { kind: 'pairing' });
    assert.equal((await view(page)).status, 'Checking the code\u2026');
    await emit(page, { kind: 'connecting' });
    assert.equal((await view(page)).status, 'Connecting to the room\u2026');
    await emit(page, { kind: 'sharing' });
    await emit(page, { kind: 'audio', available: true, on: true, device: 'x', waiting: false });
    v = await view(page);
    assert.deepEqual([v.status, v.tone, v.pause, v.stop], ['Sharing', 'ok', 'Pause', 'Stop']);
    await shot(page, 'sharing');

    await page.click('#pause');
    assert.equal((await view(page)).pause, 'Pause', 'the label changes only when the status arrives');
    await emit(page, { kind: 'paused' });
    v = await view(page);
    assert.deepEqual([v.status, v.tone, v.pause], ['Paused: the room shows your last picture', 'warn', 'Resume']);
    await shot(page, 'paused');
    await page.click('#pause');
    await emit(page, { kind: 'sharing' });
    await page.uncheck('#audio');
    await page.uncheck('#optimize');
    await page.click('#stop');
    await page.evaluate(() => { window.__answers.recent_rooms = ['room.example']; });
    await emit(page, ended());
    v = await view(page);
    assert.deepEqual([v.status, v.tone, v.share, v.stop, v.focus], ['Stopped', '', true, null, 'share']);
    assert.deepEqual(v.locked, [false, false, false]);
    await page.waitForFunction(() => document.querySelectorAll('#recent option').length === 1);
    const sent = (await calls(page)).map(([c, a]) => (Object.keys(a).length ? `${c} ${JSON.stringify(a)}` : c))
      .filter((c) => !['displays', 'audio_device_choice', 'audio_devices', 'recent_rooms'].includes(c.split(' ')[0]));
    assert.deepEqual(sent.slice(1), ['pause', 'resume', 'set_audio {"on":false}', 'set_optimize_video {"on":false}', 'stop']);
    assert.deepEqual(page.problems, []);
    await page.context().close();
  });

  test('rejected share: the field to blame is marked, described by the status and focused', async () => {
    const page = await open({ start_share: { reject: "type the room's name or address" } });
    await page.fill('#code', '1');
    await page.click('#share');
    let v = await view(page);
    assert.deepEqual([v.status, v.tone, v.roomInvalid, v.focus, v.share], ["Type the room's name or address", 'error', 'true', 'room', true]);
    assert.equal(await page.getAttribute('#room', 'aria-describedby'), 'status');
    const border = (id) => page.$eval(id, (e) => { const s = getComputedStyle(e); return [s.borderTopWidth, s.borderTopColor, s.paddingTop]; });
    assert.deepEqual(await border('#room'), ['2px', 'rgb(198, 40, 40)', '7px'], 'an invalid field is drawn in the danger colour');
    assert.deepEqual(await border('#code'), ['1px', 'rgb(125, 135, 150)', '8px']);
    await shot(page, 'rejected-room');
    await page.type('#room', 'x');
    assert.equal(await page.getAttribute('#room', 'aria-invalid'), null);
    assert.equal(await page.getAttribute('#room', 'aria-describedby'), null);
    await page.evaluate(() => { window.__answers.start_share = { reject: "type the code shown on the room's screen" }; });
    await page.fill('#code', '');
    await page.click('#share');
    v = await view(page);
    assert.deepEqual([v.status, v.codeInvalid, v.roomInvalid, v.focus], ["Type the code shown on the room's screen", 'true', null, 'code']);
    await page.context().close();
  });

  test('ended with an error: field, settings button, and the reason as text', async () => {
    const page = await open();
    await page.fill('#room', 'r');
    await page.fill('#code', '1');
    await page.click('#share');
    await emit(page, ended({ reason: 'not paired: wrong code', error: true, field: 'code' }));
    let v = await view(page);
    assert.deepEqual([v.status, v.tone, v.codeInvalid, v.focus, v.settings], ['Not paired: wrong code', 'error', 'true', 'code', false]);
    await page.click('#share');
    await emit(page, ended({ reason: "can't capture: screen recording isn't allowed", error: true, settings: true }));
    v = await view(page);
    assert.deepEqual([v.settings, v.focus], [true, 'settings']);
    await shot(page, 'permission');
    await page.keyboard.press('Enter');
    assert.ok((await calls(page)).some(([c]) => c === 'open_permission_settings'));
    await page.click('#share');
    assert.equal((await view(page)).settings, false, 'the next Share hides it');
    const markup = '<img src=x onerror="window.__owned=1"><b>room busy</b>';
    await emit(page, ended({ reason: markup, error: true }));
    assert.equal(await page.textContent('#status'), `${markup.slice(0, 1).toUpperCase()}${markup.slice(1)}`);
    assert.equal(await page.$$eval('#status *', (x) => x.length), 0);
    assert.equal(await page.evaluate(() => window.__owned), undefined);
    await emit(page, ended({ reason: "time's up" }));
    v = await view(page);
    assert.deepEqual([v.status, v.tone], ["Time's up", '']);
    await page.context().close();
  });

  test('sound notes follow the audio status', async () => {
    const page = await open();
    await page.fill('#room', 'r');
    await page.fill('#code', '1');
    await page.click('#share');
    const cases = [
      [{ available: false, on: false, waiting: false }, " (this room can't play sound)", 'ok', false],
      [{ available: true, on: false, waiting: false }, ', sound off', 'ok', false],
      [{ available: true, on: true, waiting: true }, ', waiting for the sound device to come back', 'warn', true],
      [{ available: true, on: true, waiting: false }, '', 'ok', true],
    ];
    await emit(page, { kind: 'audio', available: false, on: false, device: null, waiting: false });
    assert.equal((await view(page)).status, 'Connecting\u2026', 'while starting only the switch changes');
    await emit(page, { kind: 'sharing' });
    for (const [audio, note, tone, checked] of cases) {
      await emit(page, { kind: 'audio', device: null, ...audio });
      const v = await view(page);
      assert.deepEqual([v.status, v.tone], [`Sharing${note}`, tone], JSON.stringify(audio));
      assert.equal(await page.isChecked('#audio'), checked);
    }
    await emit(page, { kind: 'audio', available: false, on: false, device: null, waiting: false });
    await emit(page, { kind: 'paused' });
    await emit(page, { kind: 'sharing' });
    assert.equal((await view(page)).status, "Sharing (this room can't play sound)", 'the note is kept across a resume');
    await page.context().close();
  });
});

// The lists and check boxes take the page's colours in light and dark; forced colours gives them
// back to the system. At the smallest window every state fits without scrolling.
describe('look', () => {
  const rgb = (hex) => `rgb(${[1, 3, 5].map((i) => parseInt(hex.slice(i, i + 2), 16)).join(', ')})`;
  for (const [mode, media, bg, accent] of [['light', { colorScheme: 'light' }, '#f6f7f9', '#2563eb'],
    ['dark', { colorScheme: 'dark' }, '#14181e', '#2563eb']]) {
    test(`screen list and check boxes in the ${mode} colours`, async () => {
      const page = await open({}, media);
      const look = await page.evaluate(() => ['display', 'audio', 'optimize'].map((id) => {
        const s = getComputedStyle(document.getElementById(id));
        return [s.appearance, s.backgroundColor];
      }));
      assert.deepEqual(look, [['none', rgb(bg)], ['none', rgb(accent)], ['none', rgb(bg)]]);
      await shot(page, `${mode}-controls`);
      await page.context().close();
    });
  }
  test('forced colours: the system draws lists and check boxes', async () => {
    const page = await open({}, { forcedColors: 'active' });
    const look = await page.evaluate(() => ['display', 'audio'].map((id) => getComputedStyle(document.getElementById(id)).appearance));
    assert.deepEqual(look, ['auto', 'auto']);
    await page.context().close();
  });
  test('every state fits the smallest window, 380 x 560', async () => {
    const page = await open({ recent_rooms: ['first.example'] });
    await page.setViewportSize({ width: 380, height: 560 });
    const fits = async (name) => {
      const f = await page.evaluate(() => [document.scrollingElement.scrollWidth, document.scrollingElement.scrollHeight,
        Math.round(document.querySelector('.buttons').getBoundingClientRect().bottom)]);
      assert.ok(f[0] <= 380 && f[1] <= 560 && f[2] <= 560, `${name}: ${f}`);
      await shot(page, `smallest-${name}`);
    };
    await fits('idle');
    await page.fill('#code', '123456789');
    await page.click('#share');
    await emit(page, ended({ reason: "can't capture the screen: screen recording isn't allowed", error: true, settings: true, field: 'room' }));
    await fits('settings');
    await page.click('#share');
    await emit(page, { kind: 'sharing' });
    await fits('sharing');
    await page.context().close();
  });
});

// Every state's colours and names, in every appearance, checked by axe-core (WCAG 2.2 A and AA).
describe('accessibility', () => {
  const modes = [['light', { colorScheme: 'light' }], ['dark', { colorScheme: 'dark' }],
    ['forced-colours', { forcedColors: 'active' }]];
  const states = {
    idle: async () => {},
    error: async (page) => {
      await page.evaluate(() => { window.__answers.start_share = { reject: "type the code shown on the room's screen" }; });
      await page.fill('#room', 'r');
      await page.click('#share');
    },
    sharing: async (page) => {
      await page.fill('#room', 'r');
      await page.fill('#code', '1');
      await page.click('#share');
      await emit(page, { kind: 'sharing' });
      await emit(page, { kind: 'audio', available: true, on: true, device: null, waiting: false });
    },
    paused: async (page) => {
      await states.sharing(page);
      await emit(page, { kind: 'paused' });
    },
    settings: async (page) => {
      await page.fill('#room', 'r');
      await page.click('#share');
      await emit(page, ended({ reason: "screen recording isn't allowed", error: true, settings: true, field: 'room' }));
    },
  };
  for (const [mode, media] of modes) {
    test(`no violations in ${mode} mode`, async () => {
      const found = [];
      for (const [name, reach] of Object.entries(states)) {
        const page = await open({ recent_rooms: ['first.example'] }, media);
        await reach(page);
        await page.evaluate(axeSource);
        const result = await page.evaluate(() => window.axe.run(document, {
          runOnly: { type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice'] },
        }));
        for (const v of result.violations) found.push(`${name}: ${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
        if (result.passes.length === 0) found.push(`${name}: axe checked nothing`);
        if (name === 'settings' || name === 'idle') await shot(page, `${mode}-${name}`);
        await page.context().close();
      }
      writeFileSync(join(scratch, `axe-${mode}.txt`), found.join('\n'));
      assert.deepEqual(found, []);
    });
  }
});
