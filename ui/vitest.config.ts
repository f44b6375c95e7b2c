import { defineConfig } from "vitest/config";

// Date tables are written for this zone (it has a daylight-saving change inside them); the test
// workers inherit it.
process.env.TZ = "America/New_York";

export default defineConfig({
  esbuild: { jsx: "automatic" },
  test: {
    environment: "jsdom",
    include: ["tests/unit/**/*.test.ts"],
  },
});
