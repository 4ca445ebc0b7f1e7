import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import react from '@vitejs/plugin-react';
import { createServer, defineConfig } from 'vite';

const ROOT_ELEMENT = '<div id="root"></div>';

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

// Puts src/loader.js in the bundle's place in the built page: the document names
// the loader, and the loader asks for the bundle (named in its data-bundle
// attribute) once the document has been parsed. The loader is copied
// as written, under a name with its own content hash like every other asset.
function loaderFirst() {
  const source = readFileSync(new URL('./src/loader.js', import.meta.url), 'utf8');
  const fileName = `assets/loader-${createHash('sha256').update(source).digest('base64url').slice(0, 8)}.js`;
  return {
    name: 'qel-loader-first',
    apply: 'build',
    generateBundle() {
      this.emitFile({ type: 'asset', fileName, source });
    },
    transformIndexHtml: {
      order: 'post',
      handler(html) {
        const tags = [...html.matchAll(/<script type="module" crossorigin src="(\/assets\/[^"]+\.js)"><\/script>/g)];
        if (tags.length !== 1) throw new Error(`the built page should name one module script, not ${tags.length}`);
        const [tag, bundle] = tags[0];
        return html.replace(tag, `<script type="module" crossorigin src="/${fileName}" data-bundle="${bundle}"></script>`);
      },
    },
  };
}

// The program stores exactly four assets: /index.html, the loader, one module
// script and one style sheet under /assets/ with content hashes. The
// content-security policy carries each script's digest, so the build makes no
// other script, no inline script and no preload helper.
export default defineConfig({
  base: '/',
  plugins: [react(), firstFrame(), loaderFirst()],
  build: {
    outDir: 'dist',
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
  },
});
