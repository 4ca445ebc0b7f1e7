// Build time only: the shell's first frame as markup, which the page document
// carries inside #root (vite.config.js puts it there). The window can then paint
// the sidebar, the header and the empty Home panels as soon as the document and
// its style sheet arrive, before the script has been parsed; the script hydrates
// this markup instead of drawing it again. It must stay the same element that
// main.jsx hydrates, or React discards the markup and draws afresh.
import { renderToString } from 'react-dom/server';
import { application } from './root.jsx';

export function renderFirstFrame() {
  return renderToString(application());
}
