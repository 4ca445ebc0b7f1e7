import { createRoot, hydrateRoot } from 'react-dom/client';
import { application } from './root.jsx';
import './styles.css';

const root = document.getElementById('root');
if (!root) throw new Error('Missing application root');
// The built page carries the shell's first frame (firstFrame.jsx): React takes
// it over, and a click that lands before it has done so is replayed, not lost.
// A document without it (the development server) is drawn from nothing.
if (root.firstChild) hydrateRoot(root, application());
else createRoot(root).render(application());
