import { defineConfig } from "vite";

// JSX goes through Vite's own esbuild with the automatic runtime; no plugin is needed.
// The build writes exactly one module script and one style sheet under /assets/: the native side
// embeds them and adds the script's hash to the page's content security policy.
export default defineConfig({
  base: "/",
  esbuild: { jsx: "automatic" },
  build: {
    target: "es2022",
    modulePreload: { polyfill: false },
    cssCodeSplit: false,
    assetsInlineLimit: 0,
    sourcemap: false,
    rollupOptions: { output: { inlineDynamicImports: true } },
  },
  server: { port: 1420, strictPort: true },
});
