// The logs page: the agent's log as JSON entries, the first MAX_ENTRIES
// shown, and the text as received offered for download.
import { getText } from './api.js';
import { failure, h, spinner } from './dom.js';

export const MAX_ENTRIES = 2000;

// Lines that do not parse as JSON are skipped.
export function entriesOf(text) {
  const entries = [];
  for (const line of text.split('\n')) {
    if (entries.length >= MAX_ENTRIES) break;
    if (line.trim() === '') continue;
    try {
      entries.push(JSON.parse(line));
    } catch (_) {
      // not a log entry
    }
  }
  return entries;
}

function download(text) {
  const url = URL.createObjectURL(new Blob([text], { type: 'text/plain' }));
  const a = h('a', { href: url, download: 'logs.txt', hidden: true });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 0);
}

export function render(main, alive) {
  const load = async () => {
    main.replaceChildren(h('div', { class: 'page-head' }, h('h2', { class: 'page-title', text: 'Logs' })),
      spinner('Loading Log File'));
    let text;
    try {
      text = await getText('/api/logs');
    } catch (err) {
      if (!alive()) return;
      main.lastChild.replaceWith(failure('Failed Loading Log File', [`Server message: ${err.message}`], load));
      return;
    }
    if (!alive()) return;
    const entries = entriesOf(text);
    main.firstChild.append(h('button', { type: 'button', class: 'button', onclick: () => download(text) }, 'Download'));
    const list = h('ol', { class: 'log-list' }, entries.map((e) =>
      h('li', {}, h('pre', { class: 'log-entry', text: JSON.stringify(e, null, 2) }))));
    const note = h('p', { class: 'muted' },
      `${entries.length} ${entries.length === 1 ? 'entry' : 'entries'} shown` +
      (entries.length >= MAX_ENTRIES ? ` (the first ${MAX_ENTRIES}; download for the whole log)` : ''));
    main.lastChild.replaceWith(h('section', { class: 'card' }, note, list));
  };
  load();
}
