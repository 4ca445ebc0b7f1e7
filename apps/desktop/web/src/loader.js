// The built page's only script tag (vite.config.js puts it there in place of the
// bundle's): it asks for the bundle named in its data-bundle attribute when the
// document has been parsed. The bundle is then fetched after the document and
// its style sheet rather than beside them, so that compiling it and hydrating
// (tens of milliseconds on the web process's only thread) come after the
// window has had the chance to paint the first frame that the document
// carries. The bundle is inserted at once, not after a frame: a script being
// fetched holds the document's load event, so "load" still means that the
// page's script has run.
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

const script = document.createElement('script');
script.type = 'module';
script.crossOrigin = 'anonymous';
script.src = own.dataset.bundle;
// "load" follows the module's evaluation, hydrateRoot included; a bundle that
// failed has reported its error by then and takes no clicks either way.
script.addEventListener('load', release, { once: true });
script.addEventListener('error', release, { once: true });
document.addEventListener('click', hold, true);
document.head.append(script);
