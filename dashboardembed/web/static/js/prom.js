// Reads the Prometheus text exposition into a map from metric name to its
// samples ({labels, value}). Comments and malformed lines are skipped.

function parseValue(text) {
  switch (text) {
    case '+Inf':
    case 'Inf':
      return Infinity;
    case '-Inf':
      return -Infinity;
    case 'NaN':
      return NaN;
    default: {
      const v = Number(text);
      return text.trim() === '' ? NaN : v;
    }
  }
}

// Parses `{a="x",b="y\"z"}` starting at s[i] === '{'; gives [labels, end].
function parseLabels(s, i) {
  const labels = {};
  i += 1;
  for (;;) {
    while (s[i] === ' ' || s[i] === ',') i += 1;
    if (s[i] === '}') return [labels, i + 1];
    const eq = s.indexOf('=', i);
    if (eq < 0 || s[eq + 1] !== '"') return [null, s.length];
    const name = s.slice(i, eq).trim();
    let value = '';
    let j = eq + 2;
    for (; j < s.length && s[j] !== '"'; j += 1) {
      if (s[j] === '\\' && j + 1 < s.length) {
        j += 1;
        value += s[j] === 'n' ? '\n' : s[j];
      } else {
        value += s[j];
      }
    }
    if (j >= s.length) return [null, s.length];
    labels[name] = value;
    i = j + 1;
  }
}

export function parseMetrics(text) {
  const metrics = new Map();
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '' || line.startsWith('#')) continue;
    const m = /^[A-Za-z_:][A-Za-z0-9_:]*/.exec(line);
    if (!m) continue;
    const name = m[0];
    let rest = line.slice(name.length);
    let labels = {};
    if (rest.startsWith('{')) {
      const [parsed, end] = parseLabels(rest, 0);
      if (!parsed) continue;
      labels = parsed;
      rest = rest.slice(end);
    }
    const fields = rest.trim().split(/\s+/);
    if (fields.length < 1 || fields[0] === '') continue;
    const value = parseValue(fields[0]);
    if (!metrics.has(name)) metrics.set(name, []);
    metrics.get(name).push({ labels, value });
  }
  return metrics;
}

// The value of a metric's first sample, or undefined when it is missing.
export function valueOf(metrics, name) {
  const samples = metrics.get(name);
  if (!samples || samples.length === 0) return undefined;
  return samples[0].value;
}

export function labelOf(metrics, name, label) {
  const samples = metrics.get(name);
  if (!samples || samples.length === 0) return undefined;
  return samples[0].labels[label];
}
