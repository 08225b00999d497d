import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';

// The built files are embedded in the program and served from memory under a content security
// policy that allows scripts of the page's own origin only: no inline scripts, nothing remote.
export default defineConfig({
  plugins: [react()],
  test: {
    include: ['tests/**/*.test.ts'],
    environment: 'node',
  },
});
