import { defineConfig } from 'vite';

// Stable names for the three font faces; the hash still changes with content.
const FONT_NAMES = {
  'AtkinsonHyperlegible_400Regular.ttf': 'AtkinsonHyperlegible-Regular',
  'AtkinsonHyperlegible_700Bold.ttf': 'AtkinsonHyperlegible-Bold',
  'Fredoka_600SemiBold.ttf': 'Fredoka-SemiBold',
};

export default defineConfig({
  // Absolute "/assets/..." paths: the shell serves the page from the root of
  // its own scheme.
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // Everything as files: the page's security policy allows no data: fonts
    // and no inline code.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    rollupOptions: {
      output: {
        assetFileNames: (asset) => {
          const original = asset.originalFileNames?.[0]?.split('/').pop() ?? asset.names?.[0] ?? '';
          const font = FONT_NAMES[original];
          if (font) return `assets/${font}-[hash][extname]`;
          return original.endsWith('.css') ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  server: { port: 5173, strictPort: true },
  // Vitest takes the pure modules; the built page has its own browser tests.
  test: { include: ['tests/unit/**/*.test.js'], environment: 'node' },
});
