// The built page's only script tag (vite.config.js puts it there in place of the
// bundle's): it starts the bundle named in its data-bundle attribute once the
// window has painted the first frame that the document carries. Compiling the
// bundle and hydrating take the web process's only thread for tens of
// milliseconds; started at once they would hold the first paint behind them.
//
// Until the bundle has run, a click on the painted controls would reach no
// handler: it is held here and given again to the same element afterwards, when
// React has taken the markup over.
//
// Plain script, not bundled: it imports nothing and runs as written.
const own = document.querySelector('script[data-bundle]');
const held = [];

function hold(event) {
  if (!event.isTrusted || !(event.target instanceof Element)) return;
  held.push(event.target);
  event.preventDefault();
  event.stopImmediatePropagation();
}

function release() {
  document.removeEventListener('click', hold, true);
  for (const target of held.splice(0)) if (target.isConnected) target.click();
}

let started = false;
function start() {
  if (started) return;
  started = true;
  const script = document.createElement('script');
  script.type = 'module';
  script.crossOrigin = 'anonymous';
  script.src = own.dataset.bundle;
  // "load" follows the module's evaluation, hydrateRoot included; a bundle that
  // failed has reported its error by then and takes no clicks either way.
  script.addEventListener('load', release, { once: true });
  script.addEventListener('error', release, { once: true });
  document.head.append(script);
}

document.addEventListener('click', hold, true);
// A frame's callbacks run just before it is painted, so the task queued from
// one runs after the paint. A hidden page paints no frames: it starts at once.
// The timer only bounds the wait should frames stop before the first one.
if (document.visibilityState === 'visible') {
  requestAnimationFrame(() => setTimeout(start, 0));
  setTimeout(start, 1000);
} else {
  start();
}
