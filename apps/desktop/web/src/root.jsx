import { StrictMode } from 'react';
import { App } from './App.jsx';

// The element the page renders into #root: the same for the first frame drawn
// at build time (firstFrame.jsx) and for the page's script (main.jsx).
export function application() {
  return (
    <StrictMode>
      <App />
    </StrictMode>
  );
}
