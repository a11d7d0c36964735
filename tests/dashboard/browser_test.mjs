// Drives the built-in dashboard in headless Chromium against the scripted
// backend (backend_main.cpp). Run by ctest; skips only where Chromium or
// playwright-core is not there to start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const backendPath = process.env.DASHBOARD_BACKEND;
const shots = process.env.DASHBOARD_SCREENSHOTS || path.join(os.tmpdir(), 'dashboard-screenshots');

let skipReason = '';
let chromium;
try {
  ({ chromium } = await import(path.join(here, 'node_modules', 'playwright-core', 'index.mjs')));
} catch (err) {
  skipReason = `SKIPPED: playwright-core is not installed (scripts/setup installs it): ${err.message}`;
}

function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch (_) {
        // not here
      }
    }
  }
  return '';
}

let browser;
let backend;
let base = '';
let secondBase = '';

before(async () => {
  if (skipReason) return;
  assert.ok(backendPath, 'DASHBOARD_BACKEND names the test backend');
  const executablePath = findChromium();
  if (!executablePath) {
    skipReason = 'SKIPPED: chromium cannot start: no chromium on PATH';
    return;
  }
  // Playwright starts every launch with a fresh, empty profile folder of its
  // own (it refuses a --user-data-dir flag).
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  try {
    browser = await chromium.launch({ executablePath, args, headless: true });
  } catch (err) {
    skipReason = `SKIPPED: chromium cannot start: ${err.message.split('\n')[0]}`;
    return;
  }
  backend = spawn(backendPath, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ports = await new Promise((resolve, reject) => {
    let out = '';
    backend.stdout.on('data', (chunk) => {
      out += chunk;
      const m = /listening (\d+) (\d+)/.exec(out);
      if (m) resolve([m[1], m[2]]);
    });
    backend.on('exit', (code) => reject(new Error(`backend ended with ${code}`)));
  });
  base = `http://127.0.0.1:${ports[0]}`;
  secondBase = `http://127.0.0.1:${ports[1]}`;
  fs.mkdirSync(shots, { recursive: true });
});

after(async () => {
  if (browser) await browser.close();
  if (backend) backend.kill();
  if (skipReason) console.log(skipReason);
});

// --- The backend's script and record. ---
async function script(routes) {
  const r = await fetch(`${base}/__test/script`, { method: 'POST', body: JSON.stringify(routes) });
  assert.equal(r.status, 204);
}
async function recorded(filter = () => true) {
  return (await (await fetch(`${base}/__test/requests`)).json()).filter(filter);
}
const json = (value, status = 200) => ({ status, json: value });

// A page in a fresh context that fails the test on console errors, page
// errors and any request leaving the backend's origin (other than the
// origins a test allows).
async function openPage(t, { viewport = { width: 1280, height: 900 }, allowOrigins = [], allowConsole = [] } = {}) {
  const context = await browser.newContext({ viewport, acceptDownloads: true });
  const page = await context.newPage();
  const problems = [];
  const offOrigin = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    if (allowConsole.some((re) => re.test(msg.text()))) return;
    problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  page.on('request', (req) => {
    const url = req.url();
    if (url.startsWith('blob:') || url.startsWith('data:')) return;
    const origin = new URL(url).origin;
    if (origin !== base && !allowOrigins.includes(origin)) offOrigin.push(url);
  });
  t.after(async () => {
    await context.close();
  });
  const check = () => {
    assert.deepEqual(problems, [], 'no console or page errors');
    assert.deepEqual(offOrigin, [], 'no request leaves the origin');
  };
  return { page, check };
}

const shot = (page, name, fullPage = true) => page.screenshot({ path: path.join(shots, name), fullPage });
const failedStatus = (code) => new RegExp(`status of ${code}`);

function exposition(values) {
  const lines = [];
  for (const [name, value] of Object.entries(values)) {
    lines.push(`# HELP ${name} help text`, `# TYPE ${name} gauge`);
    lines.push(name === 'zoq_agent_info' ? `zoq_agent_info{version="${value}"} 1` : `${name} ${value}`);
  }
  return `${lines.join('\n')}\n`;
}

const READY = {
  zoq_agent_info: 'v1.2.3',
  zoq_agent_sys_disk_bytes_free: 750e9,
  zoq_agent_sys_disk_bytes_used: 250e9,
  zoq_agent_sys_disk_bytes_total: 1000e9,
  zoq_agent_cache_bytes_stored: 50e9,
  zoq_agent_sys_cpu_percent: 12.5,
  zoq_agent_sys_cpu_process_percent: 1.25,
  zoq_agent_download_efficiency: 0.5,
  zoq_agent_cache_bytes_in: 1234567890,
  zoq_agent_cache_bytes_out: 987654321,
  zoq_agent_downstream_bytes_out: 987654321,
  zoq_agent_downstream_bytes_out_persec: 1000000,
  zoq_agent_download_seconds: 3725,
  zoq_agent_download_saved_seconds: 90061,
  zoq_agent_cache_files_evicted: 42,
  zoq_agent_cache_bytes_evicted: 512,
};
const metricsAnswer = (values) => ({ status: 200, body: exposition(values), type: 'text/plain; version=0.0.4' });

async function tableRows(page) {
  return page.$$eval('table.metrics tbody tr', (rows) => rows.map((r) =>
    [r.querySelector('th').textContent, r.querySelector('td').textContent]));
}

test('start page: no accounts shows the notice card; accounts go on to the metrics', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t);
  await script({ 'GET /api/accounts': [{ status: 204 }] });
  await page.goto(`${base}/dashboard/`);
  const notice = page.locator('section.card');
  await notice.locator('h2', { hasText: 'Dashboard' }).waitFor();
  const text = await notice.textContent();
  assert.match(text, /authentication has changed/);
  assert.match(text, /dashboard password/);
  assert.match(text, /orvane-spedra-dashboard\.json/);
  assert.equal(await page.title(), 'Spedra');
  assert.equal(await page.locator('header .title').textContent(), 'Spedra');
  assert.equal(await page.locator('header a.brand').getAttribute('href'), '/dashboard');
  assert.deepEqual(await page.locator('#nav a').allTextContents(), ['Metrics', 'Configuration', 'Logs']);
  await shot(page, 'start.png');
  check();

  await script({ 'GET /api/accounts': [json({ admin: { Login: 'admin', Admin: true, Rank: 0 } })],
    'GET /metrics': [metricsAnswer(READY)] });
  await page.goto(`${base}/dashboard/#/`);
  await page.waitForURL(/#\/metrics-page$/);
  await page.locator('table.metrics').first().waitFor();
  check();
});

test('metrics page waits for the first collection, then shows the formatted rows', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t);
  await script({ 'GET /metrics': [metricsAnswer({ ...READY, zoq_agent_sys_disk_bytes_free: 0 }), metricsAnswer(READY)] });
  await page.goto(`${base}/dashboard/#/metrics-page`);
  await page.getByText('Loading Spedra Metrics').waitFor();
  await page.getByText('May take up to a minute for initial collection...').waitFor();
  await page.locator('table.metrics').first().waitFor({ timeout: 10000 });
  assert.equal((await recorded((r) => r.path === '/metrics')).length, 2);
  const titles = await page.locator('section.card h2').allTextContents();
  assert.match(titles[0], /^Collected at .+/);
  assert.equal(titles[1], 'Accumulated since installation');
  assert.deepEqual(await page.locator('table.metrics').first().locator('thead th').allTextContents(), ['Metric', 'Value']);
  assert.deepEqual(await tableRows(page), [
    ['Spedra Version', 'v1.2.3'],
    ['Disk Utilization', '25% (5% by spedra)'],
    ['CPU Utilization', '12.5% (1.25% by spedra)'],
    ['Internet Data Downloaded into cache', '1.2 GB'],
    ['Data Served from cache', '987.7 MB'],
    ['Time Spent Downloading Internet Data', '1 hour 2 minutes'],
    ['Time Spent Serving from cache', '16 minutes 28 seconds'],
    ['Time Saved by Spedra', '1 day 1 hour'],
    ['Files Evicted from cache', '42'],
    ['Total Size of Files Evicted', '512 B'],
  ]);
  await shot(page, 'metrics.png');

  // Refresh fetches again; a metric gone from the exposition leaves its row empty.
  const less = { ...READY };
  delete less.zoq_agent_cache_files_evicted;
  delete less.zoq_agent_downstream_bytes_out_persec;
  await script({ 'GET /metrics': [metricsAnswer(less)] });
  await page.getByRole('button', { name: 'Refresh' }).click();
  await page.waitForFunction(() => [...document.querySelectorAll('table.metrics tbody tr')]
    .some((r) => r.querySelector('th').textContent === 'Files Evicted from cache' && r.querySelector('td').textContent === ''));
  const rows = Object.fromEntries(await tableRows(page));
  assert.equal(rows['Time Spent Serving from cache'], '');
  assert.equal(rows['Data Served from cache'], '987.7 MB');
  assert.equal((await recorded((r) => r.path === '/metrics')).length, 1);
  check();
});

test('metrics page reports a failed fetch', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowConsole: [failedStatus(500)] });
  await script({ 'GET /metrics': [{ status: 500, body: 'broken' }] });
  await page.goto(`${base}/dashboard/#/metrics-page`);
  await page.getByText('Failed Loading Spedra Metrics').waitFor();
  await page.getByText('Internal Server Error').waitFor();
  await script({ 'GET /metrics': [metricsAnswer(READY)] });
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.locator('table.metrics').first().waitFor();
  check();
});

const CONFIG = {
  AgentID: 'agent-7', AgentName: 'Studio cache', AgentHostName: 'cache.studio.test', OrgID: 'org-1',
  LastUsedIP: '10.1.2.3', HTTPPort: 0, LastUsedHTTPPort: 8080, ProtobufPort: 10080, LastUsedProtobufPort: 10080,
  InstallDir: '/opt/orvane-spedra', Debug: false, VersaEnabled: false, PXMV2Enabled: false, NoAutoUpdates: false,
  MetricsUpdateInterval: '1m0s', MetricReportInterval: '5m0s', LogUploadEventsBuffer: 100, MaintenanceStart: '02:00',
  CacheDir: '/var/cache/spedra', CacheMaxUsedPercent: -1, CacheMinFreePercent: 10, CacheMaxUsedBytes: -1,
  CacheMinFreeBytes: -1, AgentAuth: '[redacted]', DashboardPassword: '',
};
const restartStatus = (reasons) => json({ message: '', restartReasons: reasons, restartRequired: reasons.length > 0 });

test('config page: 401 shows the text and its tip, Retry loads again', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowConsole: [failedStatus(401)] });
  await script({ 'GET /api/config': [{ status: 401, body: 'Unauthorised.\n' }, json(CONFIG)],
    'GET /restart': [restartStatus([])], 'GET /metrics': [metricsAnswer(READY)] });
  await page.goto(`${base}/dashboard/#/config-page`);
  const card = page.locator('section.card-error');
  await card.getByText('Failed Loading Configuations').waitFor();
  const lines = await card.locator('p').allTextContents();
  assert.deepEqual(lines,
    ["Tip: additional credentials can be set via the orvane-spedra CLI tool.  See its 'tool' command for information."]);
  await shot(page, 'config-401.png');
  await card.getByRole('button', { name: 'Retry' }).click();
  await page.getByText('Install Directory').waitFor();
  assert.equal(await page.locator('.alert-warn').count(), 0);
  check();
});

test('config page: banner, and every switch and editor posts only what changed', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowConsole: [failedStatus(409)] });
  const reasons = ['HTTPPort: 8080 -> 9090', 'New version ready for next restart: v2.0.0'];
  await script({ 'GET /api/config': [json(CONFIG)], 'GET /restart': [restartStatus(reasons)],
    'GET /metrics': [metricsAnswer(READY)], 'POST /api/config': [restartStatus(['Debug'])] });
  const posted = [];
  await page.route('**/api/config', (route) => {
    if (route.request().method() === 'POST') posted.push(route.request().postDataJSON());
    return route.continue();
  });
  await page.goto(`${base}/dashboard/#/config-page`);
  const banner = page.locator('.alert-warn');
  await banner.waitFor();
  assert.match(await banner.textContent(), /An Agent restart is required for changes to take effect\./);
  assert.deepEqual(await banner.locator('li').allTextContents(), reasons);
  await page.getByText('Disk size 1.0 TB').waitFor();
  for (const [label, field] of [['Current IP Address', '10.1.2.3'], ['ID', 'agent-7'], ['Host Name', 'cache.studio.test'],
    ['Collect Metrics Every', '1m0s'], ['Install Directory', '/opt/orvane-spedra']]) {
    const row = page.locator('.row', { has: page.locator('.row-label', { hasText: new RegExp(`^${label}$`) }) });
    assert.equal(await row.locator('.value').textContent(), field, label);
  }
  await shot(page, 'config.png');

  const section = (title) => page.locator('section.card', { has: page.locator('h2', { hasText: title }) });
  const flip = async (sectionTitle, label) => {
    const n = posted.length;
    await section(sectionTitle).getByRole('switch', { name: label }).click();
    await waitPosted(n + 1);
  };
  const waitPosted = async (n) => {
    for (let i = 0; i < 500 && posted.length < n; i += 1) await page.waitForTimeout(20);
    assert.equal(posted.length, n);
  };
  const edit = async (label, value) => {
    const n = posted.length;
    const row = page.locator('.row', { has: page.locator('.row-label', { hasText: new RegExp(`^${label}$`) }) });
    await row.locator('input').fill(value);
    await row.getByRole('button', { name: 'Save' }).click();
    await waitPosted(n + 1);
  };

  await flip('Logs', 'Verbose (Debug Mode)');
  await flip('pxmv2', 'Enable cache');
  await flip('Maintenance', 'Auto Update');
  await edit('Upload Metrics Every', '2m30s');
  await edit('Log Lines Uploaded', '500');
  await edit('Start Time', '03:30');
  await edit('Cache Directory', '/srv/cache');
  await edit('HTTP Port', '9090');
  // The disk limits: one slider moved, one limit switched off.
  const disk = page.locator('.row', { has: page.locator('.row-label', { hasText: 'Disk Space Usage' }) });
  await disk.getByRole('checkbox', { name: 'Max used (percent) set' }).check();
  await disk.getByRole('slider', { name: 'Max used (percent)' }).fill('80');
  await disk.getByRole('checkbox', { name: 'Min free (percent) set' }).uncheck();
  let n = posted.length;
  await disk.getByRole('button', { name: 'Save' }).click();
  await waitPosted(n + 1);
  // The cache switch last: it locks the HTTP port's editor.
  await flip('Versa', 'Enable cache');
  assert.deepEqual(posted, [
    { Debug: true },
    { PXMV2Enabled: true },
    { NoAutoUpdates: true },
    { MetricReportInterval: '2m30s' },
    { LogUploadEventsBuffer: 500 },
    { MaintenanceStart: '03:30' },
    { CacheDir: '/srv/cache' },
    { HTTPPort: 9090 },
    { CacheMaxUsedPercent: 80, CacheMinFreePercent: -1 },
    { VersaEnabled: true },
  ]);
  const portRow = page.locator('.row', { has: page.locator('.row-label', { hasText: /^HTTP Port$/ }) });
  await portRow.locator('input[disabled]').waitFor();  // redrawn once the answer is in
  assert.deepEqual(await page.locator('.alert-warn li').allTextContents(), ['Debug']);

  // Saving an unchanged value sends nothing; a bad one is refused in the page.
  n = posted.length;
  const bufRow = page.locator('.row', { has: page.locator('.row-label', { hasText: /^Log Lines Uploaded$/ }) });
  await bufRow.getByRole('button', { name: 'Save' }).click();
  await bufRow.locator('input').fill('many');
  await bufRow.getByRole('button', { name: 'Save' }).click();
  await page.locator('.alert-error').waitFor();
  assert.equal(posted.length, n);

  // A refused save shows the answer's message and puts the switch back.
  await script({ 'GET /metrics': [metricsAnswer(READY)],
    'POST /api/config': [json({ message: 'port 9090 is used by another process', restartReasons: [], restartRequired: false }, 409)] });
  const debug = section('Logs').getByRole('switch', { name: 'Verbose (Debug Mode)' });
  assert.equal(await debug.isChecked(), true);
  await debug.click();
  await page.getByText('port 9090 is used by another process').waitFor();
  await page.waitForFunction(() => document.querySelector('input[aria-label="Verbose (Debug Mode)"]').checked === true
    && !document.querySelector('input[aria-label="Verbose (Debug Mode)"]').disabled);
  assert.deepEqual(posted.at(-1), { Debug: false });
  check();
});

// The editors show what is stored, exactly, and a Save sends only what the
// user changed: the four disk limits (a byte limit above the disk's size,
// so above its slider's range, among them), a duration and a clock time.
// Values the agent would not keep as given are refused in the page.
test('config page: the editors round-trip the stored values and send only changes', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t);
  const stored = { ...CONFIG, MetricReportInterval: '1h30m0s', MaintenanceStart: '23:45', LogUploadEventsBuffer: 250,
    CacheMaxUsedPercent: -1, CacheMinFreePercent: 99, CacheMaxUsedBytes: 50000000000, CacheMinFreeBytes: 10737418240 };
  const small = { ...READY, zoq_agent_sys_disk_bytes_total: 20e9, zoq_agent_sys_disk_bytes_free: 15e9 };
  await script({ 'GET /api/config': [json(stored)], 'GET /restart': [restartStatus([])],
    'GET /metrics': [metricsAnswer(small)], 'POST /api/config': [restartStatus([])] });
  const posted = [];
  await page.route('**/api/config', (route) => {
    if (route.request().method() === 'POST') posted.push(route.request().postDataJSON());
    return route.continue();
  });
  await page.goto(`${base}/dashboard/#/config-page`);
  await page.getByText('Disk size 20.0 GB').waitFor();
  const rowOf = (label) => page.locator('.row', { has: page.locator('.row-label', { hasText: new RegExp(`^${label}$`) }) });
  const disk = rowOf('Disk Space Usage');
  const line = (name) => disk.locator('.range-row', { has: page.getByRole('checkbox', { name: `${name} set` }) });
  const shownLimits = async () => {
    const out = {};
    for (const name of ['Max used (percent)', 'Min free (percent)', 'Max used (bytes)', 'Min free (bytes)']) {
      const l = line(name);
      const exact = l.getByRole('textbox');
      out[name] = [await l.getByRole('checkbox').isChecked(), await l.locator('output').textContent(),
        (await exact.count()) ? await exact.inputValue() : null];
    }
    return out;
  };
  assert.deepEqual(await shownLimits(), {
    'Max used (percent)': [false, 'not set', null],
    'Min free (percent)': [true, '99%', null],
    'Max used (bytes)': [true, '50.0 GB', '50000000000'],
    'Min free (bytes)': [true, '10.7 GB', '10737418240'],
  });
  for (const name of ['Max used (percent)', 'Min free (percent)']) {
    const slider = disk.getByRole('slider', { name });
    assert.deepEqual([await slider.getAttribute('min'), await slider.getAttribute('max')], ['1', '99'], name);
  }
  assert.equal(await disk.getByRole('slider', { name: 'Max used (bytes)' }).inputValue(), '50000000000');
  assert.equal(await rowOf('Upload Metrics Every').locator('input').inputValue(), '1h30m0s');
  assert.equal(await rowOf('Start Time').locator('input').inputValue(), '23:45');
  assert.equal(await rowOf('Log Lines Uploaded').locator('input').inputValue(), '250');
  await shot(page, 'config-disk.png');

  const waitPosted = async (n) => {
    for (let i = 0; i < 500 && posted.length < n; i += 1) await page.waitForTimeout(20);
    assert.equal(posted.length, n);
  };
  const settle = () => page.waitForTimeout(300);  // time for a POST that must not come
  const saveDisk = () => disk.getByRole('button', { name: 'Save' }).click();

  // Unchanged: nothing is sent, from any editor.
  await saveDisk();
  for (const label of ['Upload Metrics Every', 'Start Time', 'Log Lines Uploaded', 'HTTP Port', 'Cache Directory']) {
    await rowOf(label).getByRole('button', { name: 'Save' }).click();
  }
  await settle();
  assert.deepEqual(posted, []);

  // One limit changed: only it is sent; saved, it is the new stored value.
  await line('Max used (percent)').getByRole('checkbox').check();
  await disk.getByRole('slider', { name: 'Max used (percent)' }).fill('50');
  await saveDisk();
  await waitPosted(1);
  assert.deepEqual(posted[0], { CacheMaxUsedPercent: 50 });
  await saveDisk();
  await settle();
  assert.equal(posted.length, 1);

  // An exact amount, with a unit, goes as its whole number of bytes.
  await line('Min free (bytes)').getByRole('textbox').fill('12 GiB');
  assert.equal(await line('Min free (bytes)').locator('output').textContent(), '12.9 GB');
  await saveDisk();
  await waitPosted(2);
  assert.deepEqual(posted[1], { CacheMinFreeBytes: 12884901888 });

  // The slider of a byte limit sets the exact amount it shows.
  await disk.getByRole('slider', { name: 'Max used (bytes)' }).fill('7000000000');
  assert.equal(await line('Max used (bytes)').getByRole('textbox').inputValue(), '7000000000');
  await saveDisk();
  await waitPosted(3);
  assert.deepEqual(posted[2], { CacheMaxUsedBytes: 7000000000 });

  // Refused in the page, each with its message, nothing sent.
  const refusals = [
    [async () => line('Min free (bytes)').getByRole('checkbox').uncheck(), saveDisk, /Min free \(bytes\): cannot be switched off/],
    [async () => line('Max used (bytes)').getByRole('textbox').fill('0'), saveDisk, /Max used \(bytes\): must be at least 1 byte/],
    [async () => line('Max used (bytes)').getByRole('textbox').fill('1.5 bytes'), saveDisk, /Max used \(bytes\): enter a whole number/],
    [async () => rowOf('Upload Metrics Every').locator('input').fill('30s'),
      () => rowOf('Upload Metrics Every').getByRole('button', { name: 'Save' }).click(), /Upload Metrics Every: must be at least 1m0s/],
    [async () => rowOf('Log Lines Uploaded').locator('input').fill('0'),
      () => rowOf('Log Lines Uploaded').getByRole('button', { name: 'Save' }).click(), /Log Lines Uploaded: must be at least 1/],
  ];
  for (const [change, save, message] of refusals) {
    await change();
    await save();
    await page.locator('.alert-error', { hasText: message }).waitFor();
    await page.locator('.alert-error button').click();
  }
  await settle();
  assert.equal(posted.length, 3);
  check();
});

test('restart: posts /restart, polls health until it answers, reports a failure', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowConsole: [failedStatus(503), failedStatus(500)] });
  await script({ 'GET /api/config': [json(CONFIG)], 'GET /restart': [restartStatus(['Debug'])],
    'GET /metrics': [metricsAnswer(READY)], 'POST /restart': [{ status: 200 }],
    'GET /api/agent-health': [{ status: 503 }, { status: 503 },
      json({ version: 'v1.2.3', up: '1s', load: 0 })] });
  await page.goto(`${base}/dashboard/#/config-page`);
  await page.getByRole('button', { name: 'Restart Agent' }).click();
  const dialog = page.locator('dialog');
  await dialog.getByText('Restarting the Spedra Agent').waitFor();
  assert.equal(await dialog.locator('p').textContent(), 'Please wait.  Will take 30 - 60 secs approximately.');
  await shot(page, 'restart-wait.png');
  await dialog.getByText('Restart completed.').waitFor({ timeout: 15000 });
  await shot(page, 'restart-done.png');
  const calls = await recorded((r) => r.path === '/restart' || r.path === '/api/agent-health');
  assert.deepEqual(calls.map((r) => `${r.method} ${r.path} ${r.listener}`), [
    'GET /restart first', 'POST /restart first', 'GET /api/agent-health first', 'GET /api/agent-health first',
    'GET /api/agent-health first']);
  await dialog.getByRole('button', { name: 'Close' }).click();
  await page.waitForURL(`${base}/dashboard/#/config-page`);

  await script({ 'GET /api/config': [json(CONFIG)], 'GET /restart': [restartStatus(['Debug'])],
    'GET /metrics': [metricsAnswer(READY)],
    'POST /restart': [json({ message: 'Cannot restart. Port 8080 is used by another process', restartReasons: [],
      restartRequired: false }, 500)] });
  await page.reload();
  await page.getByRole('button', { name: 'Restart Agent' }).click();
  await page.getByText('Server error: Cannot restart. Port 8080 is used by another process').waitFor();
  assert.equal((await recorded((r) => r.path === '/api/agent-health')).length, 0);
  check();
});

test('restart on another port: health is polled there without the login, and Close moves there', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowOrigins: [secondBase] });
  const port = Number(new URL(secondBase).port);
  await script({ 'GET /api/config': [json({ ...CONFIG, HTTPPort: port })], 'GET /restart': [restartStatus(['HTTPPort'])],
    'GET /metrics': [metricsAnswer(READY)], 'POST /restart': [{ status: 200 }],
    'GET /api/agent-health': [{ status: 200, json: { version: 'v1', up: '1s', load: 0 },
      headers: { 'Access-Control-Allow-Origin': '*' } }] });
  await page.goto(`${base}/dashboard/#/config-page`);
  await page.getByRole('button', { name: 'Restart Agent' }).click();
  await page.getByText('Restart completed.').waitFor({ timeout: 15000 });
  const health = await recorded((r) => r.path === '/api/agent-health');
  assert.ok(health.length >= 1);
  for (const r of health) {
    assert.equal(r.listener, 'second');
    assert.equal(r.authorization, '');
  }
  await page.getByRole('button', { name: 'Close' }).click();
  await page.waitForURL(`${secondBase}/dashboard/#/config-page`);
  await page.getByText('Install Directory').waitFor();
  check();
});

test('logs page: non-JSON lines skipped, the first 2000 entries shown, Download gives the text as received', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { allowConsole: [failedStatus(500)] });
  const lines = ['not json at all', '', '{"broken": '];
  for (let i = 1; i <= 2500; i += 1) {
    lines.push(JSON.stringify({ level: i % 7 === 0 ? 'error' : 'info', msg: `line ${i}`, n: i }));
    if (i === 1000) lines.push('plain text in the middle');
  }
  const text = `${lines.join('\n')}\n`;
  await script({ 'GET /api/logs': [{ status: 200, body: text }] });
  await page.goto(`${base}/dashboard/#/logs-page`);
  await page.locator('.log-entry').first().waitFor();
  assert.equal(await page.locator('.log-entry').count(), 2000);
  assert.equal(await page.locator('.log-entry').first().textContent(),
    JSON.stringify({ level: 'info', msg: 'line 1', n: 1 }, null, 2));
  assert.equal(await page.locator('.log-entry').last().textContent(),
    JSON.stringify({ level: 'info', msg: 'line 2000', n: 2000 }, null, 2));
  await shot(page, 'logs.png', false);  // the window only: the page is 2000 entries long

  const [download] = await Promise.all([page.waitForEvent('download'),
    page.getByRole('button', { name: 'Download' }).click()]);
  assert.equal(download.suggestedFilename(), 'logs.txt');
  const saved = path.join(shots, 'downloaded-logs.txt');
  await download.saveAs(saved);
  assert.ok(fs.readFileSync(saved).equals(Buffer.from(text, 'utf8')), 'the download is byte-identical');

  await script({ 'GET /api/logs': [json({ message: 'open /var/log/orvane-spedra.log: no such file or directory',
    restartReasons: [], restartRequired: false }, 500), { status: 200, body: '{"msg":"back"}\n' }] });
  await page.reload();
  await page.getByText('Failed Loading Log File').waitFor();
  await page.getByText('Server message: open /var/log/orvane-spedra.log: no such file or directory').waitFor();
  await shot(page, 'logs-failed.png');
  await page.getByRole('button', { name: 'Retry' }).click();
  await page.locator('.log-entry', { hasText: '"back"' }).waitFor();
  check();
});

test('narrow window: the menu is a drawer opened from the header', async (t) => {
  if (skipReason) return t.skip(skipReason);
  const { page, check } = await openPage(t, { viewport: { width: 390, height: 844 } });
  await script({ 'GET /metrics': [metricsAnswer(READY)], 'GET /api/logs': [{ status: 200, body: '{"msg":"hello"}\n' }] });
  await page.goto(`${base}/dashboard/#/metrics-page`);
  await page.locator('table.metrics').first().waitFor();
  const nav = page.locator('#nav');
  assert.ok((await nav.boundingBox()).x < 0, 'the drawer starts closed');
  await shot(page, 'narrow-metrics.png');
  await page.getByRole('button', { name: 'Menu' }).click();
  await page.waitForFunction(() => document.getElementById('nav').getBoundingClientRect().x >= 0);
  await shot(page, 'narrow-drawer.png');
  await nav.getByText('Logs').click();
  await page.waitForURL(/#\/logs-page$/);
  await page.waitForFunction(() => !document.body.classList.contains('drawer-open'));
  await page.locator('.log-entry').first().waitFor();
  check();
});
