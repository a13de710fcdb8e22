// The v1 TypeScript SDK client: the classic "initialize" handshake.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

import { collect, connectShowingStderr, interopSuite, serverEnv } from './scenario.mjs';

interopSuite('v1 client, initialize handshake', async ({ binary, base }) => {
  const transport = new StdioClientTransport({
    command: binary,
    env: serverEnv(base, getDefaultEnvironment()),
    stderr: 'pipe',
  });
  const stderr = collect(transport.stderr);
  const client = new Client({ name: 'lorwick-interop-v1', version: '1.0.0' });
  await connectShowingStderr(client, transport, stderr);
  return {
    client,
    // v1 takes a result schema before the options; undefined keeps its default.
    callTool: (params, options) => client.callTool(params, undefined, options),
    process: transport._process,
    stderr,
  };
});
