import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The built files are embedded in the program and served from memory under a content security
// policy that allows scripts of the page's own origin only: no inline scripts, nothing remote.
export default defineConfig({
  plugins: [react()],
  build: {
    // The shell's chunk carries React, the router and the component toolkit; pages load on demand.
    chunkSizeWarningLimit: 800,
  },
  test: {
    projects: [
      {
        extends: true,
        // A case that loads modules afresh waits for their first transform, slow on a busy machine.
        test: { name: 'unit', include: ['tests/**/*.test.{ts,tsx}'], environment: 'jsdom', testTimeout: 30_000 },
      },
      {
        // The built page in headless Chromium with the fake host.
        extends: true,
        test: {
          name: 'browser',
          include: ['e2e/**/*.test.ts'],
          environment: 'node',
          testTimeout: 60_000,
          hookTimeout: 120_000,
          // Polls wait on the page's state as long as a loaded machine may take to reach it.
          expect: { poll: { timeout: 30_000 } },
        },
      },
      {
        // The guide's pictures, made from the built page with the fake host (npm run guide:pictures).
        extends: true,
        test: { name: 'pictures', include: ['scripts/**/*.pictures.ts'], environment: 'node', hookTimeout: 120_000 },
      },
    ],
  },
});
