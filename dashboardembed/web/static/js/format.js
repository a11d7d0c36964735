// How the dashboard shows numbers: decimal byte units with one decimal,
// rounded durations in words, percentages with up to two decimals.

const BYTE_UNITS = ['kB', 'MB', 'GB', 'TB', 'PB', 'EB'];

function usable(n) {
  return typeof n === 'number' && Number.isFinite(n);
}

export function formatBytes(n) {
  if (!usable(n)) return '';
  const sign = n < 0 ? '-' : '';
  let v = Math.abs(n);
  if (v < 1000) return `${sign}${Math.round(v)} B`;
  let unit = -1;
  while (v >= 999.95 && unit < BYTE_UNITS.length - 1) {
    v /= 1000;
    unit += 1;
  }
  return `${sign}${v.toFixed(1)} ${BYTE_UNITS[unit]}`;
}

const DURATION_UNITS = [
  ['day', 86400],
  ['hour', 3600],
  ['minute', 60],
  ['second', 1],
];

function plural(count, word) {
  return `${count} ${word}${count === 1 ? '' : 's'}`;
}

// Whole seconds, shown in the two largest units: "2 days 3 hours",
// "5 minutes 12 seconds", "0 seconds".
export function formatDuration(seconds) {
  if (!usable(seconds)) return '';
  let left = Math.round(Math.abs(seconds));
  const parts = [];
  for (const [word, size] of DURATION_UNITS) {
    const count = Math.floor(left / size);
    left -= count * size;
    if (count > 0 || parts.length > 0) parts.push([count, word]);
  }
  if (parts.length === 0) return '0 seconds';
  const shown = parts.slice(0, 2).filter(([count], i) => i === 0 || count > 0);
  return shown.map(([count, word]) => plural(count, word)).join(' ');
}

export function formatPercent(p) {
  if (!usable(p)) return '';
  return `${Number(p.toFixed(2))}%`;
}

export function formatWholePercent(part, whole) {
  if (!usable(part) || !usable(whole) || whole <= 0) return '';
  return `${Math.round((part / whole) * 100)}%`;
}

export function formatCount(n) {
  if (!usable(n)) return '';
  return String(Math.round(n));
}
