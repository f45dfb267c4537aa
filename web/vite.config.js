import { defineConfig } from "vite";

// The desktop program embeds the output and serves it from the root of its own scheme, so the
// document refers to the assets by absolute paths under /assets/.
export default defineConfig({
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    // The desktop's web view loads the page from compiled-in bytes; a module preload polyfill and
    // inlined data URLs would only complicate what it has to serve.
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});
