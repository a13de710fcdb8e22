// A scripted stand-in for the knowledge base's REST API, listening on
// 127.0.0.1 only. Every request is recorded (method, target, headers, body);
// replies come from a table of routes. A route may also "hang": it never
// answers, and the service reports when the client gives up on it (the
// connection closes), which is how the cancellation tests observe that the
// program abandoned its HTTP exchange.

import http from 'node:http';

// Resolves with the value of `promise`, or rejects once `ms` milliseconds have
// passed, naming `what` so a stuck step says what it waited for.
export function within(ms, what, promise) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

function deferred() {
  let resolve;
  const promise = new Promise((r) => {
    resolve = r;
  });
  return { promise, resolve };
}

// routes: an array of { method, target, reply } where `target` is the exact
// request target (path and query) and `reply` is one of
//   { status, json }            JSON body
//   { status, text, type }      any body with the given Content-Type
//   { hang: 'name' }            never answered; see hung(name)
export async function startFakeService(routes) {
  const requests = [];
  const hangs = new Map(); // name -> { arrived, closed }
  const sockets = new Set();

  const hangState = (name) => {
    if (!hangs.has(name)) hangs.set(name, { arrived: deferred(), closed: deferred() });
    return hangs.get(name);
  };

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      requests.push({ method: req.method, target: req.url, headers: req.headers, body });
      const route = routes.find((r) => r.method === req.method && r.target === req.url);
      if (!route) {
        res.writeHead(404, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ error: { code: 'not_found', message: `no route for ${req.method} ${req.url}` } }));
        return;
      }
      const reply = route.reply;
      if (reply.hang) {
        const state = hangState(reply.hang);
        res.on('close', () => state.closed.resolve());
        state.arrived.resolve();
        return;
      }
      if ('json' in reply) {
        res.writeHead(reply.status, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(reply.json));
      } else {
        res.writeHead(reply.status, { 'Content-Type': reply.type ?? 'text/plain' });
        res.end(reply.text ?? '');
      }
    });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();

  return {
    base: `http://127.0.0.1:${port}`,
    requests,
    // Requests whose target starts with `prefix`, in arrival order.
    requestsTo(prefix) {
      return requests.filter((r) => r.target.startsWith(prefix));
    },
    // Promises for a hanging route: `arrived` when its request came in,
    // `closed` when the client closed the connection without an answer.
    hung(name) {
      const s = hangState(name);
      return { arrived: s.arrived.promise, closed: s.closed.promise };
    },
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
