// The v2 client package pinned to protocol revision 2026-07-28: no handshake,
// every request carries its revision, capabilities and client information.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/client/stdio';

import { collect, connectShowingStderr, interopSuite, serverEnv } from './scenario.mjs';

interopSuite(
  'v2 client, pinned to 2026-07-28',
  async ({ binary, base }) => {
    const transport = new StdioClientTransport({
      command: binary,
      env: serverEnv(base, getDefaultEnvironment()),
      stderr: 'pipe',
    });
    const stderr = collect(transport.stderr);
    const client = new Client(
      { name: 'lorwick-interop-v2-pinned', version: '1.0.0' },
      { versionNegotiation: { mode: { pin: '2026-07-28' } } },
    );
    await connectShowingStderr(client, transport, stderr);
    return {
      client,
      callTool: (params, options) => client.callTool(params, options),
      process: transport._process,
      stderr,
    };
  },
  { era: 'modern' },
);
