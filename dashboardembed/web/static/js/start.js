// The start page: an account list (any answer but 204) sends the admin on
// to the metrics; 204 (no accounts yet) explains the new login scheme.
import { status } from './api.js';
import { card, h } from './dom.js';

export function render(main, alive) {
  main.replaceChildren();
  status('/api/accounts').then((code) => {
    if (!alive()) return;
    if (code !== 204) {
      window.location.hash = '#/metrics-page';
      return;
    }
    main.replaceChildren(card('Dashboard',
      h('p', {}, 'Dashboard authentication has changed. A password set before still works, without a user name, ' +
        'until the command line\'s ', h('code', {}, 'dashboard password'), ' command is used.'),
      h('p', {}, 'That command takes an account name, so several logins can be set up: ',
        h('code', {}, 'orvane-spedra dashboard password <account>'), '.'),
      h('p', {}, 'The accounts are stored in ', h('code', {}, 'orvane-spedra-dashboard.json'),
        ' in the storage directory.'),
      h('div', { class: 'actions' }, h('a', { class: 'button', href: '#/metrics-page' }, 'Go to Metrics'))));
  });
}
