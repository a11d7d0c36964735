// The configuration page: the saved configuration in sections, switches
// that save at once, editors that save on their button, the restart banner
// and the restart dialog.
import { CallError, getJSON, postJSON } from './api.js';
import { failure, h, spinner } from './dom.js';
import { formatBytes } from './format.js';
import { loadMetrics } from './metrics.js';
import { valueOf } from './prom.js';

export const HEALTH_POLL_MS = 1000;
const TIP = "Tip: additional credentials can be set via the orvane-spedra CLI tool.  See its 'tool' command for information.";
const DURATION = /^[-+]?((\d+(\.\d*)?|\.\d+)(ns|us|µs|μs|ms|s|m|h))+$|^0$/;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const shown = (v) => (v === undefined || v === null ? '' : String(v));

// "7:5" or "07:05" -> "07:05"; null when it is no clock time.
export function clockTime(text) {
  const m = /^(\d{1,2}):(\d{1,2})$/.exec(String(text).trim());
  if (!m) return null;
  const hh = Number(m[1]);
  const mm = Number(m[2]);
  if (hh > 23 || mm > 59) return null;
  return `${String(hh).padStart(2, '0')}:${String(mm).padStart(2, '0')}`;
}

function pagePort() {
  if (window.location.port) return Number(window.location.port);
  return window.location.protocol === 'https:' ? 443 : 80;
}

export function render(main, alive) {
  let cfg = null;
  let restart = { restartRequired: false, restartReasons: [] };
  const banner = h('div', { class: 'banner-slot' });
  const notice = h('div', { class: 'notice-slot', 'aria-live': 'polite' });
  const body = h('div', { class: 'stack' });

  const showError = (text) => notice.replaceChildren(
    h('div', { class: 'alert alert-error', role: 'alert' }, h('span', { text }),
      h('button', { type: 'button', class: 'link-button', 'aria-label': 'Dismiss',
        onclick: () => notice.replaceChildren() }, '×')));

  const setRestart = (answer) => {
    const reasons = Array.isArray(answer && answer.restartReasons) ? answer.restartReasons : [];
    restart = { restartRequired: Boolean(answer && answer.restartRequired), restartReasons: reasons };
    banner.replaceChildren();
    if (!restart.restartRequired) return;
    banner.append(h('div', { class: 'alert alert-warn', role: 'status' },
      h('div', {}, h('strong', { text: 'An Agent restart is required for changes to take effect.' }),
        h('ul', { class: 'reasons' }, reasons.map((r) => h('li', { text: r })))),
      h('button', { type: 'button', class: 'button', onclick: () => restartAgent() }, 'Restart Agent')));
  };

  // One POST holding only the changed members; true when it was saved.
  const save = async (changes) => {
    notice.replaceChildren();
    try {
      const answer = await postJSON('/api/config', changes);
      Object.assign(cfg, changes);
      setRestart(answer);
      return true;
    } catch (err) {
      showError(err.message);
      return false;
    }
  };

  // --- Rows. ---
  const row = (label, ...value) => h('div', { class: 'row' }, h('div', { class: 'row-label', text: label }),
    h('div', { class: 'row-value' }, ...value));
  const readOnly = (label, field) => row(label, h('span', { class: 'value', text: shown(cfg[field]) }));

  const toggle = (label, field, inverted = false) => {
    const input = h('input', { type: 'checkbox', role: 'switch', 'aria-label': label });
    input.checked = inverted ? !cfg[field] : Boolean(cfg[field]);
    input.addEventListener('change', async () => {
      const on = input.checked;
      input.disabled = true;
      const ok = await save({ [field]: inverted ? !on : on });
      input.disabled = false;
      if (!ok) input.checked = !on;
      if (ok && field === 'VersaEnabled') draw();  // the HTTP port's editor follows it
    });
    return row(label, h('label', { class: 'switch' }, input, h('span', { class: 'slider', 'aria-hidden': 'true' })));
  };

  // kinds: 'int', 'duration', 'text', 'clock'.
  const editor = (label, field, kind, { disabled = false } = {}) => {
    const attrs = { class: 'input', 'aria-label': label, disabled };
    if (kind === 'int') Object.assign(attrs, { type: 'text', inputmode: 'numeric' });
    else if (kind === 'clock') attrs.type = 'time';
    else attrs.type = 'text';
    const input = h('input', attrs);
    input.value = kind === 'clock' ? (clockTime(cfg[field]) ?? '') : shown(cfg[field]);
    const button = h('button', { type: 'button', class: 'button button-small', disabled }, 'Save');
    button.addEventListener('click', async () => {
      let value = input.value.trim();
      if (kind === 'int') {
        if (!/^-?\d+$/.test(value)) return showError(`${label}: "${value}" is not a whole number`);
        value = Number(value);
      } else if (kind === 'duration') {
        if (!DURATION.test(value)) return showError(`${label}: "${value}" is not a duration such as 1h30m or 45s`);
      } else if (kind === 'clock') {
        value = clockTime(value);
        if (value === null) return showError(`${label}: enter a time of day as HH:MM`);
      }
      if (value === cfg[field]) return undefined;
      button.disabled = true;
      await save({ [field]: value });
      button.disabled = false;
      return undefined;
    });
    return row(label, h('div', { class: 'editor' }, input, button));
  };

  // The four disk limits together; -1 means not set. Byte limits are set
  // against the disk's size, which comes from the metrics.
  const diskUsage = () => {
    const fields = [
      ['CacheMaxUsedPercent', 'Max used', 'percent'],
      ['CacheMinFreePercent', 'Min free', 'percent'],
      ['CacheMaxUsedBytes', 'Max used', 'bytes'],
      ['CacheMinFreeBytes', 'Min free', 'bytes'],
    ];
    const status = h('p', { class: 'muted' });
    const controls = [];
    const lines = fields.map(([field, label, unit]) => {
      const set = h('input', { type: 'checkbox', 'aria-label': `${label} (${unit}) set` });
      const range = h('input', { type: 'range', class: 'range', min: 0, max: unit === 'percent' ? 100 : 0, step: 1,
        'aria-label': `${label} (${unit})` });
      const out = h('output', { class: 'range-value' });
      const current = Number(cfg[field]);
      set.checked = current >= 0;
      range.value = String(Math.max(0, current));
      const show = () => {
        range.disabled = !set.checked || (unit === 'bytes' && Number(range.max) === 0);
        const v = Number(range.value);
        out.textContent = !set.checked ? 'not set' : unit === 'percent' ? `${v}%` : formatBytes(v);
      };
      set.addEventListener('change', show);
      range.addEventListener('input', show);
      controls.push({ field, unit, set, range, show });
      show();
      return h('div', { class: 'range-row' }, h('label', { class: 'check' }, set, h('span', { text: `${label} ${unit === 'percent' ? '%' : 'bytes'}` })),
        range, out);
    });
    const button = h('button', { type: 'button', class: 'button button-small' }, 'Save');
    button.addEventListener('click', async () => {
      const changes = {};
      for (const c of controls) {
        const value = c.set.checked ? Number(c.range.value) : -1;
        if (value !== Number(cfg[c.field])) changes[c.field] = value;
      }
      if (Object.keys(changes).length === 0) return;
      button.disabled = true;
      await save(changes);
      button.disabled = false;
    });
    status.textContent = 'Loading Spedra Metrics';
    loadMetrics({ alive, onWaiting: () => { status.textContent = 'Loading Spedra Metrics: may take up to a minute for initial collection...'; } })
      .then((metrics) => {
        if (!metrics) return;
        const total = valueOf(metrics, 'zoq_agent_sys_disk_bytes_total');
        if (typeof total !== 'number' || !(total > 0)) {
          status.textContent = 'The disk size is not known yet; byte limits cannot be changed.';
          return;
        }
        status.textContent = `Disk size ${formatBytes(total)}`;
        for (const c of controls) {
          if (c.unit !== 'bytes') continue;
          const value = c.range.value;
          c.range.max = String(Math.max(total, Number(value)));
          c.range.step = String(Math.max(1, Math.floor(total / 1000)));
          c.range.value = value;
          c.show();
        }
      })
      .catch((err) => { status.textContent = `Failed Loading Spedra Metrics: ${err.message}`; });
    return row('Disk Space Usage', h('div', { class: 'ranges' }, status, ...lines, h('div', { class: 'actions' }, button)));
  };

  const section = (title, ...rows) => h('section', { class: 'card' }, h('h2', { text: title }), h('div', { class: 'rows' }, ...rows));

  const draw = () => {
    body.replaceChildren(
      section('Metadata',
        readOnly('Current IP Address', 'LastUsedIP'),
        editor('HTTP Port', 'HTTPPort', 'int', { disabled: Boolean(cfg.VersaEnabled) }),
        readOnly('Current HTTP Port', 'LastUsedHTTPPort'),
        readOnly('pxmv2 Port', 'ProtobufPort'),
        readOnly('Current pxmv2 Port', 'LastUsedProtobufPort'),
        readOnly('Install Directory', 'InstallDir')),
      section('Logs', toggle('Verbose (Debug Mode)', 'Debug')),
      section('Versa',
        readOnly('ID', 'AgentID'),
        readOnly('Name', 'AgentName'),
        readOnly('Host Name', 'AgentHostName'),
        readOnly('Organization ID', 'OrgID'),
        toggle('Enable cache', 'VersaEnabled'),
        readOnly('Collect Metrics Every', 'MetricsUpdateInterval'),
        editor('Upload Metrics Every', 'MetricReportInterval', 'duration'),
        editor('Log Lines Uploaded', 'LogUploadEventsBuffer', 'int')),
      section('pxmv2 (version 2)', toggle('Enable cache', 'PXMV2Enabled')),
      section('Maintenance',
        editor('Start Time', 'MaintenanceStart', 'clock'),
        toggle('Auto Update', 'NoAutoUpdates', true)),
      section('Data Policy',
        editor('Cache Directory', 'CacheDir', 'text'),
        diskUsage()));
  };

  // --- Restart. ---
  const restartAgent = async () => {
    const port = Number(cfg && cfg.HTTPPort) || pagePort();
    const text = h('p', { class: 'keep-spaces', text: 'Please wait.  Will take 30 - 60 secs approximately.' });
    const close = h('button', { type: 'button', class: 'button', disabled: true }, 'Close');
    const dialog = h('dialog', { class: 'dialog', 'aria-labelledby': 'restart-title' },
      h('h2', { id: 'restart-title', text: 'Restarting the Spedra Agent' }),
      h('div', { class: 'dialog-body' }, h('div', { class: 'spinner', 'aria-hidden': 'true' }), text),
      h('div', { class: 'actions' }, close));
    let done = false;
    const finish = (message, ok) => {
      done = true;
      dialog.querySelector('.spinner')?.remove();
      text.textContent = message;
      text.classList.toggle('error-text', !ok);
      close.disabled = false;
      close.focus();
    };
    const leave = () => {
      dialog.close();
      dialog.remove();
      if (port !== pagePort()) {
        const { protocol, hostname, pathname, search, hash } = window.location;
        window.location.assign(`${protocol}//${hostname}:${port}${pathname}${search}${hash}`);
      } else if (alive()) {
        load();
      }
    };
    close.addEventListener('click', leave);
    dialog.addEventListener('cancel', (e) => { if (!done) e.preventDefault(); });
    document.body.append(dialog);
    dialog.showModal();
    try {
      await postJSON('/restart');
    } catch (err) {
      finish(`Server error: ${err.message}`, false);
      return;
    }
    // The health answer allows any origin; the login is never sent there.
    const health = `${window.location.protocol}//${window.location.hostname}:${port}/api/agent-health`;
    for (;;) {
      await sleep(HEALTH_POLL_MS);
      if (!dialog.isConnected) return;
      try {
        const r = await fetch(health, { mode: 'cors', credentials: 'omit', cache: 'no-store' });
        if (r.ok) break;
      } catch (_) {
        // still down
      }
    }
    finish('Restart completed.', true);
  };

  const load = async () => {
    main.replaceChildren(h('div', { class: 'page-head' }, h('h2', { class: 'page-title', text: 'Configuration' })),
      banner, notice, body);
    banner.replaceChildren();
    notice.replaceChildren();
    body.replaceChildren(spinner('Loading Configuration'));
    try {
      cfg = await getJSON('/api/config');
    } catch (err) {
      if (!alive()) return;
      const lines = err instanceof CallError && err.status === 401 ? [TIP] : [err.message];
      body.replaceChildren(failure('Failed Loading Configuations', lines, load));
      return;
    }
    if (!alive()) return;
    draw();
    getJSON('/restart').then((answer) => { if (alive()) setRestart(answer); }).catch(() => {});
  };
  load();
}
