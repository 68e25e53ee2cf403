// `halvoro ui` in headless Chromium, driven over the DevTools protocol on a pipe (no npm package):
// fill the form and click Connect, see "Connected (Direct)" appear without a reload, take the
// screenshot (with --tun 1: of a TUN tunnel carrying pings that the server echoes), disconnect;
// then a keyboard-only run (Tab order, Enter, visible focus) and a narrow window. The reference
// server and the page run on loopback. Every wait is bounded.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { once } from 'node:events';

const args = Object.fromEntries(process.argv.slice(2).reduce((pairs, value, i, all) =>
  (i % 2 === 0 ? [...pairs, [value.replace(/^--/, ''), all[i + 1]]] : pairs), []));
const PASSWORD = 'browser-Secret-Pa55';
const work = mkdtempSync(join(tmpdir(), 'halvoro-ui-browser-'));
const children = [];
let passed = 0;
let failed = 0;

function check(name, ok, detail = '') {
  if (ok) { passed += 1; console.log('ok: ' + name); } else { failed += 1; console.log('FAILED: ' + name + (detail ? ' (' + detail + ')' : '')); }
  return ok;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitUntil(what, probe, limitMs = 15000) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

function start(command, commandArgs, env = {}) {
  const child = spawn(command, commandArgs, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  child.stdout.on('data', (data) => { child.output += data; });
  child.stderr.on('data', (data) => { child.output += data; });
  children.push(child);
  return child;
}

async function stop(child, signal = 'SIGINT', limitMs = 20000) {
  if (child.exitCode !== null || child.signalCode !== null) return child.exitCode;
  child.kill(signal);
  const timer = setTimeout(() => child.kill('SIGKILL'), limitMs);
  const [code] = await once(child, 'exit');
  clearTimeout(timer);
  return code;
}

// The DevTools protocol over --remote-debugging-pipe: NUL-terminated JSON on fds 3 (to) and 4 (from).
class DevTools {
  constructor(chromium) {
    this.browser = spawn(chromium, [
      '--headless=new', '--no-sandbox', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      '--disable-extensions', '--disable-background-networking', '--disable-sync', '--remote-debugging-pipe',
      '--user-data-dir=' + join(work, 'profile'), 'about:blank',
    ], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
    this.browser.stderr.on('data', () => {});
    children.push(this.browser);
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    let buffer = '';
    this.browser.stdio[4].on('data', (data) => {
      buffer += data.toString('utf8');
      let end;
      while ((end = buffer.indexOf('\0')) >= 0) {
        const message = JSON.parse(buffer.slice(0, end));
        buffer = buffer.slice(end + 1);
        if (message.id && this.pending.has(message.id)) {
          const { resolve, reject } = this.pending.get(message.id);
          this.pending.delete(message.id);
          if (message.error) reject(new Error(message.error.message)); else resolve(message.result);
        } else if (message.method) {
          for (const listener of this.listeners) listener(message);
        }
      }
    });
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    this.browser.stdio[3].write(JSON.stringify(message) + '\0');
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => { this.pending.delete(id); reject(new Error(method + ' timed out')); }, 15000);
      this.pending.set(id, {
        resolve: (value) => { clearTimeout(timer); resolve(value); },
        reject: (error) => { clearTimeout(timer); reject(error); },
      });
    });
  }

  async openPage(url, width, height) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    await page.send('Log.enable');
    await page.resize(width, height);
    await page.send('Page.navigate', { url });
    await waitUntil('the page to load', () => page.eval("document.readyState === 'complete' && !!document.getElementById('status')"));
    return page;
  }
}

class Page {
  constructor(devtools, sessionId) {
    this.devtools = devtools;
    this.sessionId = sessionId;
    this.problems = [];
    devtools.listeners.push((message) => {
      if (message.sessionId !== sessionId) return;
      if (message.method === 'Log.entryAdded' && message.params.entry.level === 'error') {
        this.problems.push(message.params.entry.text);
      }
      if (message.method === 'Runtime.exceptionThrown') this.problems.push(message.params.exceptionDetails.text);
    });
  }
  send(method, params = {}) { return this.devtools.send(method, params, this.sessionId); }
  resize(width, height) {
    return this.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
  }
  async eval(expression) {
    const result = await this.send('Runtime.evaluate', { expression, returnByValue: true, awaitPromise: true });
    if (result.exceptionDetails) throw new Error('page script failed: ' + result.exceptionDetails.text);
    return result.result.value;
  }
  status() { return this.eval("document.getElementById('status').textContent"); }
  async click(id) {
    const box = await this.eval(`(() => { const r = document.getElementById('${id}').getBoundingClientRect();
      return { x: r.left + r.width / 2, y: r.top + r.height / 2 }; })()`);
    for (const type of ['mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x: box.x, y: box.y, button: 'left', clickCount: 1 });
    }
  }
  async type(text) { await this.send('Input.insertText', { text }); }
  async key(key, { shift = false } = {}) {
    const codes = { Tab: 9, Enter: 13, ' ': 32 };
    const base = { key, code: key === ' ' ? 'Space' : key, windowsVirtualKeyCode: codes[key], modifiers: shift ? 8 : 0 };
    const text = key === 'Enter' ? '\r' : key === ' ' ? ' ' : undefined;
    await this.send('Input.dispatchKeyEvent', { type: text ? 'keyDown' : 'rawKeyDown', ...base, ...(text ? { text } : {}) });
    await this.send('Input.dispatchKeyEvent', { type: 'keyUp', ...base });
  }
  focused() { return this.eval('document.activeElement ? document.activeElement.id : ""'); }
  async screenshot(path) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
    writeFileSync(path, Buffer.from(data, 'base64'));
  }
}

async function main() {
  // The reference server, its password in a file.
  writeFileSync(join(work, 'password'), PASSWORD + '\n');
  const serverPort = 20000 + Math.floor(Math.random() * 20000);
  const server = start(args.server, ['--port', String(serverPort), '--direct-port', '0', '--echo',
    '--keepalive-interval-ms', '1000', '--password-file', join(work, 'password')]);
  // The page; its local folder (start-up log) inside the test's own folder.
  // With a TUN device (root, in the script's own network namespace) the tunnel carries real
  // packets: pings into the routed prefix, which the server's echo mode answers.
  const tun = args.tun === '1';
  const channel = tun ? ['--channel', 'tun', '--tun-name', 'hvui0'] : [];
  const ui = start(args.halvoro, ['ui', '--listen', '127.0.0.1:0', ...channel], { XDG_DATA_HOME: work });
  const url = await waitUntil('the URL halvoro ui prints', () => (ui.output.match(/halvoro ui: open (http:\S+)/) || [])[1]);
  check('halvoro ui prints a loopback URL with a 64-digit token', /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{64}$/.test(url), url);
  await sleep(300);  // the server binds its port

  const devtools = new DevTools(args.chromium);
  let page = await devtools.openPage(url, 900, 1100);
  check('the page shows Disconnected first', (await page.status()) === 'Disconnected');

  // Fill the form and click Connect with the mouse.
  const fields = { hostname: '127.0.0.1', port: String(serverPort), macAddress: '02:00:5E:10:00:01', password: PASSWORD,
    ...(tun ? { route: '10.99.0.0', routeSubnet: '255.255.255.0' } : {}) };
  for (const [id, value] of Object.entries(fields)) {
    await page.eval(`document.getElementById('${id}').focus(); document.getElementById('${id}').select(); true`);
    await page.type(value);
  }
  await page.eval('window.notReloaded = true');
  await page.click('connect');
  const connected = await waitUntil('Connected (Direct)', async () => (await page.status()) === 'Connected (Direct)', 20000)
    .then(() => true, () => false);
  check('Connect shows "Connected (Direct)"', connected, await page.status());
  check('without a reload', await page.eval('window.notReloaded === true'));
  check('the path and server are shown', (await page.eval("document.getElementById('path').textContent")) === 'Direct' &&
    (await page.eval("document.getElementById('server').textContent")) === '127.0.0.1:' + serverPort);
  check('the password field is empty again', (await page.eval("document.getElementById('password').value")) === '');
  check('the password is nowhere in the page', !(await page.eval('document.documentElement.outerHTML')).includes(PASSWORD));
  if (tun) {
    const routed = await waitUntil('the route into the tunnel', async () => {
      const get = start('ip', ['route', 'get', '10.99.0.9']);
      if (get.exitCode === null && get.signalCode === null) await once(get, 'exit');
      return get.output.includes('dev hvui0');
    }, 5000).then(() => true, () => false);
    check('the tunnel routes its prefix into the TUN device', routed);
    // 200 pings a second of 1,200 bytes for 14 s: the graph and the byte counts move.
    const ping = start('ping', ['-q', '-i', '0.005', '-s', '1200', '-w', '14', '10.99.0.9']);
    await sleep(12500);
    await page.screenshot(args.screenshot);
    if (ping.exitCode === null && ping.signalCode === null) await once(ping, 'exit');
    const received = Number((ping.output.match(/(\d+) received/) || [])[1] || 0);
    check('pings through the TUN tunnel are answered', received > 100, ping.output.trim());
    const bytesIn = await page.eval("document.getElementById('bytes-in').textContent");
    check('the page counts the traffic', /[KM]iB/.test(bytesIn), bytesIn);
  } else {
    await sleep(2500);  // a few traffic samples for the graph
    await page.screenshot(args.screenshot);
  }
  check('screenshot written', true, args.screenshot);

  // The start-up log is one click away.
  await page.click('log-details');
  await waitUntil('the start-up log', async () => (await page.eval("document.getElementById('startup-log').textContent")).includes('ZNK Construct Background Task'))
    .then(() => check('the start-up log opens with its lines', true), () => check('the start-up log opens with its lines', false));

  await page.click('disconnect');
  const disconnected = await waitUntil('Disconnected', async () => (await page.status()) === 'Disconnected' &&
    !(await page.eval("document.getElementById('connect').disabled")), 20000).then(() => true, () => false);
  check('Disconnect shows "Disconnected" and Connect is enabled again', disconnected, await page.status());

  // Keyboard only, in a fresh page: the form comes back filled (but for the password). The page
  // fills it from its first state, which a loaded machine can deliver after the first keys: walk
  // the form once it is there (an empty field would make the form's submission a 400).
  page = await devtools.openPage(url, 900, 1100);
  const refilled = await waitUntil('the form filled again', async () =>
    (await page.eval("document.getElementById('hostname').value")) !== '', 15000).then(() => true, () => false);
  check('a fresh page shows the form filled again', refilled);
  await page.key('Tab');
  const order = [];
  for (let i = 0; i < 12 && !order.includes('connect'); i += 1) {
    const id = await page.focused();
    if (id && !order.includes(id)) order.push(id);
    if (id === 'password') await page.type(PASSWORD);
    if (id !== 'connect') await page.key('Tab');
  }
  check('Tab walks the form in order', JSON.stringify(order.filter((id) => id !== 'startup-log')) ===
    JSON.stringify(['hostname', 'port', 'macAddress', 'password', 'route', 'routeSubnet', 'direct', 'connect']), order.join(','));
  check('the focused control shows its focus', await page.eval('getComputedStyle(document.activeElement).outlineStyle !== "none"'));
  await page.key('Enter');
  const keyboardConnected = await waitUntil('Connected (Direct) by keyboard', async () => (await page.status()) === 'Connected (Direct)', 20000)
    .then(() => true, () => false);
  check('Enter on Connect connects', keyboardConnected, await page.status() + ' ' +
    await page.eval("document.getElementById('form-error').textContent"));
  check('the focus moves to Disconnect', (await page.focused()) === 'disconnect', await page.focused());
  await page.key(' ');
  const keyboardDisconnected = await waitUntil('Disconnected by keyboard', async () => (await page.status()) === 'Disconnected' &&
    !(await page.eval("document.getElementById('connect').disabled")), 20000).then(() => true, () => false);
  check('Space on Disconnect disconnects', keyboardDisconnected, await page.status());
  check('the focus comes back to Connect', (await page.focused()) === 'connect', await page.focused());

  // A narrow window: nothing sticks out sideways.
  await page.resize(360, 800);
  await sleep(200);
  check('a 360-pixel window needs no sideways scrolling', await page.eval('document.documentElement.scrollWidth <= 360'),
    String(await page.eval('document.documentElement.scrollWidth')));
  check('no script or policy errors in the page', page.problems.length === 0, page.problems.join(' | '));

  // Ctrl-C while a tunnel is up: the tunnel stops (the server hears its disconnect signal) first.
  await page.resize(900, 1100);
  await page.click('connect');
  const upAgain = await waitUntil('Connected (Direct) again', async () => (await page.status()) === 'Connected (Direct)', 20000)
    .then(() => true, () => false);
  check('connected again before Ctrl-C', upAgain, await page.status());
  await stop(devtools.browser, 'SIGTERM');
  check('halvoro ui ends cleanly on SIGINT', (await stop(ui)) === 0, ui.output.slice(-400));
  // Three tunnels ended: by the mouse, by the keyboard, by Ctrl-C.
  const signals = (server.output.match(/disconnect signal from 127\.0\.0\.1:4550/g) || []).length;
  check('and stopped its tunnel first', signals === 3, signals + ' disconnect signals: ' + server.output.slice(-400));
  check('the output shows the token once and never the password',
    (ui.output.match(/token=/g) || []).length === 1 && !ui.output.includes(PASSWORD));
  await stop(server);
}

const overall = setTimeout(() => { console.log('FAILED: the browser test did not finish within 150 s'); cleanup(1); }, 150000);

// The browser, the servers and the work folder with its password file go with this process,
// however it ends: also on an error nobody catches (a write to an output whose reader has gone).
function release() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  rmSync(work, { recursive: true, force: true, maxRetries: 5 });
  // Chromium's helper processes, which are not our children, may write its profile again for a
  // moment after it was killed: removed again until it stays gone (at most 3 s, blocking, since
  // this may run on the way out).
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (let quiet = 0, round = 0; quiet < 3 && round < 30; ++round) {
    Atomics.wait(pause, 0, 0, 100);
    if (existsSync(work)) {
      quiet = 0;
      rmSync(work, { recursive: true, force: true, maxRetries: 5 });
    } else {
      ++quiet;
    }
  }
}
process.on('exit', release);

function cleanup(code) {
  clearTimeout(overall);
  process.exit(code);  // runs release
}

// Stopped from outside (a test runner that gives up, Ctrl-C).
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => { console.log('FAILED: stopped by ' + signal); cleanup(1); });
}

main().then(() => {
  console.log(`${passed} passed, ${failed} failed`);
  cleanup(failed === 0 ? 0 : 1);
}, (error) => {
  console.log('FAILED: ' + error.message);
  for (const child of children.slice(0, 2)) console.log(child.output.slice(-1000));
  console.log(`${passed} passed, ${failed + 1} failed`);
  cleanup(1);
});
