import react from '@vitejs/plugin-react';
import { fileURLToPath } from 'node:url';
import { createServer, defineConfig } from 'vite';

const ROOT_ELEMENT = '<div id="root"></div>';

// Vite's and Vitest's caches go where the build tree says (QEL_WEB_CACHE, set by
// the CMake build and tests), so that a build writes nothing into the checkout;
// without it they stay Vite's own default below node_modules.
const cacheDir = process.env.QEL_WEB_CACHE || undefined;

// Draws the shell's first frame at build time (src/firstFrame.jsx) and puts the
// markup inside #root of the built page, so that the window paints the shell
// without waiting for the script; the style sheet is linked before the script,
// so that it is asked for first and the frame is not held behind the script's
// parse. No inline script or style is added, only markup.
function firstFrame() {
  return {
    name: 'qel-first-frame',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      async handler(html) {
        if (!html.includes(ROOT_ELEMENT)) throw new Error('index.html has no empty #root for the first frame');
        const server = await createServer({
          configFile: false,
          root: import.meta.dirname,
          cacheDir,
          logLevel: 'error',
          plugins: [react()],
          appType: 'custom',
          server: { middlewareMode: true, hmr: false, ws: false, watch: null },
          optimizeDeps: { noDiscovery: true, include: [] },
        });
        let markup;
        try {
          const { renderFirstFrame } = await server.ssrLoadModule('/src/firstFrame.jsx');
          markup = renderFirstFrame();
        } finally {
          await server.close();
        }
        const sheet = html.match(/^[ \t]*<link rel="stylesheet"[^>]*>\n?/m);
        const script = html.search(/^[ \t]*<script type="module"/m);
        let page = html;
        if (sheet && script !== -1 && sheet.index > script) {
          page = page.slice(0, sheet.index) + page.slice(sheet.index + sheet[0].length);
          page = page.slice(0, script) + sheet[0].replace(/\n?$/, '\n') + page.slice(script);
        }
        return page.replace(ROOT_ELEMENT, `<div id="root">${markup}</div>`);
      },
    },
  };
}

// The program stores exactly three assets: /index.html, one module script and
// one style sheet under /assets/ with content hashes. The content-security
// policy carries the script's digest, so the build makes no other script,
// no inline script and no preload helper.
//
// The bundle is written where the build tree says (`--outDir`, given by the
// CMake build and the page test), never into this folder: a build without it
// (a bare `npm run build`) writes to build/web/ at the checkout's root, which git
// ignores. Emptying that folder first is asked for here because it lies outside
// the page's root.
const defaultOutDir = fileURLToPath(new URL('../../../build/web', import.meta.url));

export default defineConfig({
  base: '/',
  cacheDir,
  plugins: [react(), firstFrame()],
  build: {
    outDir: defaultOutDir,
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    rolldownOptions: {
      output: {
        codeSplitting: false,
        entryFileNames: 'assets/[name]-[hash].js',
        assetFileNames: 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    include: ['tests/unit/**/*.test.{js,jsx}'],
    environment: 'node',
    // A test waits for what it checks; the whole test's limit only catches one that
    // hangs. Vitest's 5 s was reached by a page journey of several renders on two
    // loaded cores, where it takes 4 s.
    testTimeout: 30000,
  },
});
