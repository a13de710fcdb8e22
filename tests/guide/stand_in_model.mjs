// A stand-in for an agent client's model, on 127.0.0.1: it speaks the four
// model APIs that the command-line clients use (Anthropic messages, OpenAI
// chat completions and responses, Gemini generateContent), streaming or not,
// and plays one script whatever it is asked: while the conversation holds no
// tool result, it answers with a call of the offered tool whose name ends in
// `tool` ("get_note", with the arguments {"note": "1"}, unless told
// otherwise), or, where the client offers its servers' tools only through a
// search and a proxy tool, with those two calls in turn; once the results
// are there, it answers with a short text. It records every tool result, so
// a result that holds the tool's answer shows that the client started the
// server, listed its tools, called one and handed its answer back.
//
// startStandInModel({ tool, args }) resolves with
// { url, results, requests, stop() }: `results` are the tool results seen,
// `requests` one line per request.
import http from 'node:http';

// Joins a namespace and a tool name in the names above; a call of such a
// tool names both apart.
const NAMESPACE = '::';
// The tools through which some clients look up and call the tools they do
// not offer directly ({"query": "select:NAME"}, {"name": ..., "arguments": {...}}).
const SEARCH = 'tool_search';
const PROXY = 'tool_call';

// The offered tool names of a request, whichever API it uses.
function toolNames(body) {
  const names = [];
  for (const t of body.tools ?? []) {
    if (t.type === 'namespace') {
      // OpenAI responses: a server's tools grouped under its name.
      for (const sub of t.tools ?? []) names.push(`${t.name}${NAMESPACE}${sub.name}`);
    } else if (t.name) {
      names.push(t.name); // Anthropic, OpenAI responses
    }
    if (t.function?.name) names.push(t.function.name); // OpenAI chat
    for (const f of t.functionDeclarations ?? t.function_declarations ?? []) names.push(f.name); // Gemini
  }
  return names;
}

// The text of every tool result in a request's conversation.
function toolResults(body) {
  const found = [];
  const text = (v) => (typeof v === 'string' ? v : JSON.stringify(v));
  for (const m of body.messages ?? []) {
    if (m.role === 'tool') found.push(text(m.content)); // OpenAI chat
    if (Array.isArray(m.content)) {
      for (const c of m.content) if (c.type === 'tool_result') found.push(text(c.content)); // Anthropic
    }
  }
  for (const item of Array.isArray(body.input) ? body.input : []) {
    if (item.type === 'function_call_output') found.push(text(item.output)); // OpenAI responses
  }
  for (const c of body.contents ?? []) {
    for (const p of c.parts ?? []) if (p.functionResponse) found.push(text(p.functionResponse.response)); // Gemini
  }
  return found;
}

function sse(res, events) {
  res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-cache' });
  for (const [event, data] of events) {
    if (event) res.write(`event: ${event}\n`);
    res.write(`data: ${typeof data === 'string' ? data : JSON.stringify(data)}\n\n`);
  }
  res.end();
}

function json(res, status, value) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

// One answer: { call: {name, args} } or { text }.
function anthropic(res, body, answer) {
  const usage = { input_tokens: 10, output_tokens: 5 };
  const content = answer.call
    ? [{ type: 'tool_use', id: 'toolu_stand_in_1', name: answer.call.name, input: answer.call.args }]
    : [{ type: 'text', text: answer.text }];
  const message = { id: 'msg_stand_in', type: 'message', role: 'assistant', model: body.model, content, stop_reason: answer.call ? 'tool_use' : 'end_turn', stop_sequence: null, usage };
  if (!body.stream) return json(res, 200, message);
  const block = answer.call ? { type: 'tool_use', id: content[0].id, name: content[0].name, input: {} } : { type: 'text', text: '' };
  const delta = answer.call ? { type: 'input_json_delta', partial_json: JSON.stringify(answer.call.args) } : { type: 'text_delta', text: answer.text };
  sse(res, [
    ['message_start', { type: 'message_start', message: { ...message, content: [], stop_reason: null } }],
    ['content_block_start', { type: 'content_block_start', index: 0, content_block: block }],
    ['content_block_delta', { type: 'content_block_delta', index: 0, delta }],
    ['content_block_stop', { type: 'content_block_stop', index: 0 }],
    ['message_delta', { type: 'message_delta', delta: { stop_reason: message.stop_reason, stop_sequence: null }, usage: { output_tokens: 5 } }],
    ['message_stop', { type: 'message_stop' }],
  ]);
}

function chat(res, body, answer) {
  const base = { id: 'chatcmpl-stand-in', object: 'chat.completion', created: Math.floor(Date.now() / 1000), model: body.model ?? 'stand-in' };
  const usage = { prompt_tokens: 10, completion_tokens: 5, total_tokens: 15 };
  const call = answer.call && { id: 'call_stand_in_1', type: 'function', function: { name: answer.call.name, arguments: JSON.stringify(answer.call.args) } };
  const finish = answer.call ? 'tool_calls' : 'stop';
  if (!body.stream) {
    return json(res, 200, { ...base, choices: [{ index: 0, message: { role: 'assistant', content: answer.text ?? null, ...(call ? { tool_calls: [call] } : {}) }, finish_reason: finish }], usage });
  }
  const chunk = (delta, finish_reason = null, extra = {}) => ['', { ...base, object: 'chat.completion.chunk', choices: [{ index: 0, delta, finish_reason }], ...extra }];
  sse(res, [
    chunk({ role: 'assistant', content: '' }),
    chunk(call ? { tool_calls: [{ index: 0, ...call }] } : { content: answer.text }),
    chunk({}, finish, { usage }),
    ['', '[DONE]'],
  ]);
}

function responses(res, body, answer) {
  const id = 'resp_stand_in';
  const [namespace, name] = answer.call?.name.includes(NAMESPACE) ? answer.call.name.split(NAMESPACE) : [undefined, answer.call?.name];
  const item = answer.call
    ? { type: 'function_call', id: 'fc_stand_in_1', call_id: 'call_stand_in_1', name, ...(namespace ? { namespace } : {}), arguments: JSON.stringify(answer.call.args), status: 'completed' }
    : { type: 'message', id: 'msg_stand_in', role: 'assistant', status: 'completed', content: [{ type: 'output_text', text: answer.text, annotations: [] }] };
  const response = { id, object: 'response', created_at: Math.floor(Date.now() / 1000), model: body.model, status: 'completed', output: [item], usage: { input_tokens: 10, output_tokens: 5, total_tokens: 15, input_tokens_details: { cached_tokens: 0 }, output_tokens_details: { reasoning_tokens: 0 } } };
  if (!body.stream) return json(res, 200, response);
  sse(res, [
    ['response.created', { type: 'response.created', response: { ...response, status: 'in_progress', output: [] } }],
    ['response.output_item.added', { type: 'response.output_item.added', output_index: 0, item }],
    ['response.output_item.done', { type: 'response.output_item.done', output_index: 0, item }],
    ['response.completed', { type: 'response.completed', response }],
  ]);
}

function gemini(res, body, answer, stream) {
  const part = answer.call ? { functionCall: { name: answer.call.name, args: answer.call.args } } : { text: answer.text };
  const reply = { candidates: [{ content: { role: 'model', parts: [part] }, finishReason: 'STOP', index: 0 }], usageMetadata: { promptTokenCount: 10, candidatesTokenCount: 5, totalTokenCount: 15 } };
  if (!stream) return json(res, 200, reply);
  sse(res, [['', reply]]);
}

export function startStandInModel({ tool: wanted = 'get_note', args = { note: '1' } } = {}) {
  const results = [];
  const requests = [];
  const server = http.createServer((req, res) => {
    let raw = '';
    req.setEncoding('utf8').on('data', (d) => (raw += d));
    req.on('end', () => {
      let body = {};
      try {
        body = raw ? JSON.parse(raw) : {};
      } catch {}
      const url = new URL(req.url, 'http://stand-in');
      const offered = toolNames(body);
      const seen = toolResults(body);
      results.push(...seen);
      // The calls still to make, after as many as the conversation holds
      // results of.
      let calls = [];
      const tool = offered.find((n) => n.endsWith(wanted));
      if (tool) {
        calls = [{ name: tool, args }];
      } else if (offered.includes(SEARCH) && offered.includes(PROXY)) {
        // A client that defers its servers' tools names them in its prompt;
        // the model looks one up, then calls it through a proxy tool.
        const deferred = new RegExp(`[A-Za-z0-9_]*${wanted}`).exec(raw.replaceAll(/\\./g, ' '))?.[0];
        if (deferred) {
          calls = [
            { name: SEARCH, args: { query: `select:${deferred}` } },
            { name: PROXY, args: { name: deferred, arguments: args } },
          ];
        }
      }
      const call = calls[seen.length];
      const answer = call ? { call } : { text: 'The note is read.' };
      requests.push(`${req.method} ${url.pathname} tools=${offered.length} ${answer.call ? `call ${answer.call.name}` : seen.length ? 'results' : 'text'}`);
      const p = url.pathname;
      if (req.method === 'GET' && /\/models$/.test(p)) return json(res, 200, { object: 'list', data: [{ id: 'stand-in', object: 'model', owned_by: 'stand-in' }], models: [] });
      if (req.method !== 'POST') return json(res, 404, { error: { message: 'not here' } });
      if (p.endsWith('/messages/count_tokens')) return json(res, 200, { input_tokens: 10 });
      if (p.endsWith('/messages')) return anthropic(res, body, answer);
      if (p.endsWith('/chat/completions')) return chat(res, body, answer);
      if (p.endsWith('/responses')) return responses(res, body, answer);
      if (p.includes(':streamGenerateContent')) return gemini(res, body, answer, true);
      if (p.includes(':generateContent')) return gemini(res, body, answer, false);
      if (p.includes(':countTokens')) return json(res, 200, { totalTokens: 10 });
      return json(res, 404, { error: { message: `no such API: ${p}` } });
    });
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      resolve({
        url: `http://127.0.0.1:${server.address().port}`,
        results,
        requests,
        stop: () => new Promise((r) => server.close(r)),
      });
    });
  });
}
