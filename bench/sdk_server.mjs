// The server a user would write instead of lorwick-mcp, for bench/http_ratio.sh: the official
// TypeScript MCP SDK (the copy pinned in tests/interop's lockfile), stateless Streamable HTTP as
// the SDK's own stateless example serves it (a server and a transport for each POST, on the SDK's
// express app), answering with JSON rather than an event stream, and the same get_note tool:
// each call reads the note from LORWICK_BASE with the caller's bearer token and returns it as
// Markdown.
//
// usage: node bench/sdk_server.mjs PORT    (LORWICK_BASE names the knowledge base)
// Prints the port it listens on (127.0.0.1) on its first line.
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '..', 'tests', 'interop', 'package.json'));
const sdk = (p) => require.resolve(`@modelcontextprotocol/sdk/${p}`);
const { McpServer } = await import(sdk('server/mcp.js'));
const { StreamableHTTPServerTransport } = await import(sdk('server/streamableHttp.js'));
const { createMcpExpressApp } = await import(sdk('server/express.js'));
const z = await import(require.resolve('zod/v4'));

const base = (process.env.LORWICK_BASE ?? '').replace(/\/+$/, '');
if (!base) throw new Error('LORWICK_BASE is not set');

function noteText(n) {
  return (
    `# ${n.title}\n\n- id ${n.id} \u00b7 rev ${n.rev} \u00b7 ${n.status ?? 'draft'} \u00b7 trust: ${n.trust_level ?? 'ai'}` +
    ` \u00b7 language: ${n.lang ?? 'en'}\n\n${n.markdown ?? ''}`
  );
}

function getServer(key) {
  const server = new McpServer({ name: 'quorvel', version: '1.0.0' });
  server.registerTool(
    'get_note',
    {
      description: 'Read one note in full',
      inputSchema: { note: z.string().describe('note id, or id-slug') },
    },
    async ({ note }) => {
      const id = /^\d+/.exec(note)?.[0];
      if (!id) return { isError: true, content: [{ type: 'text', text: `invalid note reference ${JSON.stringify(note)}` }] };
      const res = await fetch(`${base}/api/v1/notes/${id}`, {
        headers: { Accept: 'application/json', ...(key ? { Authorization: key } : {}) },
      });
      const body = await res.text();
      if (!res.ok) return { isError: true, content: [{ type: 'text', text: `lorwick API error (HTTP ${res.status})` }] };
      return { content: [{ type: 'text', text: noteText(JSON.parse(body).note) }] };
    },
  );
  return server;
}

const app = createMcpExpressApp();
app.post('/mcp', async (req, res) => {
  const server = getServer(req.headers.authorization);
  try {
    const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
    await server.connect(transport);
    await transport.handleRequest(req, res, req.body);
    res.on('close', () => {
      transport.close();
      server.close();
    });
  } catch (error) {
    if (!res.headersSent) {
      res.status(500).json({ jsonrpc: '2.0', error: { code: -32603, message: String(error) }, id: null });
    }
  }
});

const listener = app.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  console.log(listener.address().port);
});
