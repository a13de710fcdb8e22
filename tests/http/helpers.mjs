// Helpers of the HTTP service's tests. Every wait here is bounded, and every
// address is on loopback.
export { freePort, run, startHttpService, startSandbox, tempDir } from '../guide/helpers.mjs';

// Sanitizer builds are slow; the bounds are generous.
export const STEP_MS = 60_000;
