import { defineConfig } from "vitest/config";

export default defineConfig({
  define: { __ZORV_BUILD__: JSON.stringify("testbuil") },
  test: {
    include: ["tests/unit/**/*.test.ts"],
    environment: "node",
  },
});
