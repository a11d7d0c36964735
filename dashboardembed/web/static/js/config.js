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

// A Go duration text ("1h30m", "45s", "0") in seconds; null when it is none.
export function durationSeconds(text) {
  const t = String(text).trim();
  if (!DURATION.test(t)) return null;
  const scale = { ns: 1e-9, us: 1e-6, µs: 1e-6, μs: 1e-6, ms: 1e-3, s: 1, m: 60, h: 3600 };
  const sign = t.startsWith('-') ? -1 : 1;
  let total = 0;
  for (const m of t.matchAll(/(\d+(?:\.\d*)?|\.\d+)(ns|us|µs|μs|ms|s|m|h)/g)) total += Number(m[1]) * scale[m[2]];
  return sign * total;
}

const BYTE_UNIT = {
  '': 1n, b: 1n, kb: 1000n, mb: 1000n ** 2n, gb: 1000n ** 3n, tb: 1000n ** 4n, pb: 1000n ** 5n,
  kib: 1024n, mib: 1024n ** 2n, gib: 1024n ** 3n, tib: 1024n ** 4n, pib: 1024n ** 5n,
};

// "10737418240", "10 GiB", "1.5GB" -> a whole number of bytes, exactly;
// null when the text is no such amount.
export function parseBytes(text) {
  const m = /^(\d+)(?:\.(\d+))?\s*([a-zA-Z]*)$/.exec(String(text).trim());
  if (!m) return null;
  const unit = BYTE_UNIT[m[3].toLowerCase()];
  if (unit === undefined) return null;
  const fraction = m[2] || '';
  const scaled = (BigInt(m[1] + fraction) * unit);
  const divisor = 10n ** BigInt(fraction.length);
  if (scaled % divisor !== 0n) return null;
  const bytes = scaled / divisor;
  if (bytes > BigInt(Number.MAX_SAFE_INTEGER)) return null;
  return Number(bytes);
}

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

  // kinds: 'int', 'duration', 'text', 'clock'. `check` refuses, with the
  // page's message, a value the agent would not keep as given.
  const editor = (label, field, kind, { disabled = false, check } = {}) => {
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
      const refused = check ? check(value) : '';
      if (refused) return showError(`${label}: ${refused}`);
      button.disabled = true;
      await save({ [field]: value });
      button.disabled = false;
      return undefined;
    });
    return row(label, h('div', { class: 'editor' }, input, button));
  };

  // The four disk limits together; -1 means not set. Each shows exactly
  // what is stored; the byte limits have a field for the exact amount
  // beside a slider against the disk's size (from the metrics), which only
  // helps to pick one. Save sends only the limits the user changed, and
  // refuses values the agent would not keep as given: percentages outside
  // 1 to 99, byte limits below 1, and switching Min free bytes off (the
  // agent puts its default back).
  const diskUsage = () => {
    const fields = [
      ['CacheMaxUsedPercent', 'Max used', 'percent', true],
      ['CacheMinFreePercent', 'Min free', 'percent', true],
      ['CacheMaxUsedBytes', 'Max used', 'bytes', true],
      ['CacheMinFreeBytes', 'Min free', 'bytes', false],
    ];
    const status = h('p', { class: 'muted' });
    const controls = [];
    let diskTotal = 0;
    const lines = fields.map(([field, label, unit, canUnset]) => {
      const percent = unit === 'percent';
      const name = `${label} (${unit})`;
      const set = h('input', { type: 'checkbox', 'aria-label': `${name} set` });
      const range = h('input', { type: 'range', class: 'range', min: 1, max: percent ? 99 : 1, step: 1,
        'aria-label': name });
      const exact = percent ? null : h('input', { type: 'text', class: 'input input-bytes', inputmode: 'numeric',
        'aria-label': `${name} exact` });
      const out = h('output', { class: 'range-value' });
      const c = { field, label: name, unit, canUnset, set, range, exact, show: null, stored: null };
      // The page's copy of the stored value: what the controls start from
      // and what Save compares with.
      c.reset = () => {
        const stored = Number(cfg[field]);
        c.stored = stored;
        set.checked = stored >= 0;
        if (percent) {
          range.value = String(stored >= 1 && stored <= 99 ? stored : 50);
        } else {
          exact.value = stored >= 0 ? String(stored) : '';
          syncRange();
        }
        c.show();
      };
      // The value the controls stand for: a number, -1 for not set, or
      // null when the exact field holds no amount.
      c.value = () => {
        if (!set.checked) return -1;
        return percent ? Number(range.value) : parseBytes(exact.value);
      };
      c.changed = () => {
        if (!set.checked) return c.stored >= 0;
        if (c.stored < 0) return true;
        return c.value() !== c.stored;
      };
      const syncRange = () => {
        if (percent) return;
        const v = parseBytes(exact.value);
        range.max = String(Math.max(1, diskTotal, v ?? 0));
        if (v !== null) range.value = String(Math.max(1, v));
      };
      c.show = () => {
        range.disabled = !set.checked || (!percent && diskTotal <= 0);
        if (exact) exact.disabled = !set.checked;
        if (!set.checked) {
          out.textContent = 'not set';
          return;
        }
        const v = c.value();
        out.textContent = v === null ? '?' : percent ? `${v}%` : formatBytes(v);
      };
      c.diskSize = (total) => {
        diskTotal = total;
        syncRange();
        c.show();
      };
      set.addEventListener('change', () => {
        if (set.checked && exact && parseBytes(exact.value) === null) exact.value = range.value;
        c.show();
      });
      range.addEventListener('input', () => {
        if (exact) exact.value = range.value;
        c.show();
      });
      if (exact) {
        exact.addEventListener('input', () => {
          syncRange();
          c.show();
        });
      }
      controls.push(c);
      c.reset();
      return h('div', { class: 'range-row' },
        h('label', { class: 'check' }, set, h('span', { text: `${label} ${percent ? '%' : 'bytes'}` })),
        range, exact || h('span'), out);
    });
    // Why the agent would not keep `value` as given, or ''.
    const refusal = (c, value) => {
      if (value === -1) return c.canUnset ? '' : 'cannot be switched off; the agent would put its default back';
      if (value === null) return 'enter a whole number of bytes, such as 1073741824 or 10 GiB';
      if (c.unit === 'percent') return value >= 1 && value <= 99 ? '' : 'must be from 1 to 99 %';
      return value >= 1 ? '' : 'must be at least 1 byte';
    };
    const button = h('button', { type: 'button', class: 'button button-small' }, 'Save');
    button.addEventListener('click', async () => {
      const changes = {};
      for (const c of controls) {
        if (!c.changed()) continue;
        const value = c.value();
        const refused = refusal(c, value);
        if (refused) return showError(`${c.label}: ${refused}`);
        changes[c.field] = value;
      }
      if (Object.keys(changes).length === 0) return undefined;
      button.disabled = true;
      const ok = await save(changes);
      button.disabled = false;
      if (ok) for (const c of controls) if (c.field in changes) c.reset();
      return undefined;
    });
    status.textContent = 'Loading Spedra Metrics';
    loadMetrics({ alive, onWaiting: () => { status.textContent = 'Loading Spedra Metrics: may take up to a minute for initial collection...'; } })
      .then((metrics) => {
        if (!metrics) return;
        const total = valueOf(metrics, 'zoq_agent_sys_disk_bytes_total');
        if (typeof total !== 'number' || !(total > 0)) {
          status.textContent = 'The disk size is not known yet; byte limits can be typed in.';
          return;
        }
        status.textContent = `Disk size ${formatBytes(total)}`;
        for (const c of controls) if (c.unit === 'bytes') c.diskSize(total);
      })
      .catch((err) => { status.textContent = `Failed Loading Spedra Metrics: ${err.message}`; });
    return row('Disk Space Usage', h('div', { class: 'ranges' }, status, ...lines, h('div', { class: 'actions' }, button)));
  };

  const section = (title, ...rows) => h('section', { class: 'card' }, h('h2', { text: title }), h('div', { class: 'rows' }, ...rows));

  const draw = () => {
    body.replaceChildren(
      section('Metadata',
        readOnly('Current IP Address', 'LastUsedIP'),
        editor('HTTP Port', 'HTTPPort', 'int', { disabled: Boolean(cfg.VersaEnabled),
          check: (v) => (v >= 0 && v <= 65535 ? '' : 'must be a port from 0 to 65535') }),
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
        editor('Upload Metrics Every', 'MetricReportInterval', 'duration',
          { check: (v) => (durationSeconds(v) >= 60 ? '' : 'must be at least 1m0s; the agent would raise it') }),
        editor('Log Lines Uploaded', 'LogUploadEventsBuffer', 'int',
          { check: (v) => (v >= 1 ? '' : 'must be at least 1; the agent would put its default back') })),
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
