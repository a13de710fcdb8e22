// The v2 client package choosing the protocol era by itself: it probes with
// "server/discover" first and goes on in whichever era the answer shows.
import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/client/stdio';

import { collect, connectShowingStderr, interopSuite, serverEnv } from './scenario.mjs';

interopSuite(
  'v2 client, automatic era choice',
  async ({ binary, base }) => {
    const transport = new StdioClientTransport({
      command: binary,
      env: serverEnv(base, getDefaultEnvironment()),
      stderr: 'pipe',
    });
    const stderr = collect(transport.stderr);
    const client = new Client(
      { name: 'lorwick-interop-v2-auto', version: '1.0.0' },
      { versionNegotiation: { mode: 'auto' } },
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
