// The metrics page: waits until the agent has collected its first disk
// figures, then shows two tables of formatted values.
import { getText } from './api.js';
import { card, failure, h, spinner } from './dom.js';
import { formatBytes, formatCount, formatDuration, formatPercent, formatWholePercent } from './format.js';
import { labelOf, parseMetrics, valueOf } from './prom.js';

export const POLL_MS = 2000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Fetches /metrics, again every POLL_MS for as long as the free disk
// space reads 0 (the agent has not measured it yet). `onWaiting` is called
// once the first time it has to wait; `alive()` false stops the loop
// (the page was left) and gives null.
export async function loadMetrics({ onWaiting, alive }) {
  let told = false;
  for (;;) {
    const metrics = parseMetrics(await getText('/metrics'));
    if (!alive()) return null;
    if (valueOf(metrics, 'zoq_agent_sys_disk_bytes_free') !== 0) return metrics;
    if (!told && onWaiting) onWaiting();
    told = true;
    await sleep(POLL_MS);
    if (!alive()) return null;
  }
}

const div = (a, b) => (typeof a === 'number' && typeof b === 'number' && b !== 0 ? a / b : undefined);

function withPart(main, part) {
  if (main === '') return '';
  return part === '' ? main : `${main} (${part} by spedra)`;
}

// The rows of both tables: [title, cells]; each cell is [label, text].
export function metricTables(m) {
  const v = (name) => valueOf(m, name);
  const total = v('zoq_agent_sys_disk_bytes_total');
  // Read with the first table, shown nowhere (yet).
  void v('zoq_agent_download_efficiency');
  void v('zoq_agent_downstream_bytes_out');
  const collected = [
    ['Spedra Version', labelOf(m, 'zoq_agent_info', 'version') ?? ''],
    ['Disk Utilization', withPart(formatWholePercent(v('zoq_agent_sys_disk_bytes_used'), total),
      formatWholePercent(v('zoq_agent_cache_bytes_stored'), total))],
    ['CPU Utilization', withPart(formatPercent(v('zoq_agent_sys_cpu_percent')),
      formatPercent(v('zoq_agent_sys_cpu_process_percent')))],
  ];
  const accumulated = [
    ['Internet Data Downloaded into cache', formatBytes(v('zoq_agent_cache_bytes_in'))],
    ['Data Served from cache', formatBytes(v('zoq_agent_cache_bytes_out'))],
    ['Time Spent Downloading Internet Data', formatDuration(v('zoq_agent_download_seconds'))],
    ['Time Spent Serving from cache',
      formatDuration(div(v('zoq_agent_cache_bytes_out'), v('zoq_agent_downstream_bytes_out_persec')))],
    ['Time Saved by Spedra', formatDuration(v('zoq_agent_download_saved_seconds'))],
    ['Files Evicted from cache', formatCount(v('zoq_agent_cache_files_evicted'))],
    ['Total Size of Files Evicted', formatBytes(v('zoq_agent_cache_bytes_evicted'))],
  ];
  return [
    [`Collected at ${new Date().toLocaleString()}`, collected],
    ['Accumulated since installation', accumulated],
  ];
}

function table(title, rows) {
  return h('section', { class: 'card' },
    h('h2', { text: title }),
    h('table', { class: 'metrics' },
      h('thead', {}, h('tr', {}, h('th', { scope: 'col' }, 'Metric'), h('th', { scope: 'col' }, 'Value'))),
      h('tbody', {}, rows.map(([label, text]) =>
        h('tr', {}, h('th', { scope: 'row' }, label), h('td', { text }))))));
}

export function render(main, alive) {
  const load = async () => {
    main.replaceChildren(h('div', { class: 'page-head' }, h('h2', { class: 'page-title', text: 'Metrics' })));
    const body = h('div', { class: 'stack' });
    main.append(body);
    let metrics;
    try {
      metrics = await loadMetrics({
        alive,
        onWaiting: () => body.replaceChildren(
          spinner('Loading Spedra Metrics', 'May take up to a minute for initial collection...')),
      });
    } catch (err) {
      if (alive()) body.replaceChildren(failure('Failed Loading Spedra Metrics', [err.message], load));
      return;
    }
    if (!metrics) return;
    const refresh = h('button', { type: 'button', class: 'button', onclick: load }, 'Refresh');
    main.firstChild.append(refresh);
    body.replaceChildren(...metricTables(metrics).map(([title, rows]) => table(title, rows)));
  };
  load();
}
