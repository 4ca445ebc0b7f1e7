import react from '@vitejs/plugin-react';
import { defineConfig } from 'vite';

// The program stores exactly three assets: /index.html, one module script and
// one style sheet under /assets/ with content hashes. The content-security
// policy carries the script's digest, so the build makes no other script,
// no inline script and no preload helper.
export default defineConfig({
  base: '/',
  plugins: [react()],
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
