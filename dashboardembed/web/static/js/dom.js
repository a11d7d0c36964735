// A small element builder: h('p', {class: 'note'}, 'text', child).
// Attributes named on* take listeners; `text` sets the text content.
// Text always goes in as text, never as markup.
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [key, value] of Object.entries(attrs || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (key.startsWith('on') && typeof value === 'function') {
      el.addEventListener(key.slice(2).toLowerCase(), value);
    } else if (key === 'text') {
      el.textContent = value;
    } else if (key === 'class') {
      el.className = value;
    } else if (value === true) {
      el.setAttribute(key, '');
    } else {
      el.setAttribute(key, String(value));
    }
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    el.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return el;
}

// A card with a title, for notices and failures.
export function card(title, ...body) {
  return h('section', { class: 'card' }, h('h2', { text: title }), ...body);
}

// A failure card with a Retry button.
export function failure(title, lines, retry) {
  return h('section', { class: 'card card-error', role: 'alert' },
    h('h2', { text: title }),
    ...lines.filter(Boolean).map((line) => h('p', { class: 'keep-spaces', text: line })),
    h('div', { class: 'actions' }, h('button', { type: 'button', class: 'button', onclick: retry }, 'Retry')));
}

export function spinner(title, detail) {
  return h('section', { class: 'card card-wait', 'aria-busy': 'true' },
    h('div', { class: 'spinner', 'aria-hidden': 'true' }),
    h('div', {}, h('h2', { text: title }), detail ? h('p', { class: 'muted', text: detail }) : null));
}
