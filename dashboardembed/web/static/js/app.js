// The dashboard's entry: the page frame (menu, drawer) and the hash routes.
import * as config from './config.js';
import * as logs from './logs.js';
import * as metrics from './metrics.js';
import * as start from './start.js';

const pages = {
  '': start,
  'metrics-page': metrics,
  'config-page': config,
  'logs-page': logs,
};

// No offline worker ever runs: drop any an older build registered.
if (navigator.serviceWorker && navigator.serviceWorker.getRegistrations) {
  navigator.serviceWorker.getRegistrations()
    .then((registrations) => registrations.forEach((r) => r.unregister()))
    .catch(() => {});
}

const main = document.getElementById('main');
const nav = document.getElementById('nav');
const menuButton = document.querySelector('.menu-button');
const scrim = document.querySelector('.scrim');

function setDrawer(open) {
  document.body.classList.toggle('drawer-open', open);
  menuButton.setAttribute('aria-expanded', String(open));
  scrim.hidden = !open;
}
menuButton.addEventListener('click', () => setDrawer(!document.body.classList.contains('drawer-open')));
scrim.addEventListener('click', () => setDrawer(false));
nav.addEventListener('click', (e) => { if (e.target.closest('a')) setDrawer(false); });
document.addEventListener('keydown', (e) => { if (e.key === 'Escape') setDrawer(false); });

// Each route change starts a new generation; a page's pending work checks
// that it is still current before it touches the page.
let generation = 0;

function route() {
  const name = window.location.hash.replace(/^#\/?/, '').replace(/\/$/, '');
  const page = pages[name] ?? start;
  generation += 1;
  const mine = generation;
  for (const a of nav.querySelectorAll('a')) {
    if (a.dataset.page === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  page.render(main, () => mine === generation);
}

window.addEventListener('hashchange', route);
route();
