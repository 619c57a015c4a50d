// An independent MCP server (the official TypeScript SDK) for the MCP client tests: Streamable HTTP at
// /mcp, stateless (no session id is handed out or expected), behind a bearer guard.
//
//   node mcp_server.mjs <json|sse> [token]
//
// `json` answers each request with one JSON body, `sse` with an event stream. The token is the argument,
// or MCP_PEER_TOKEN when there is none; a request without exactly `Authorization: Bearer <token>` gets 401.
// Serves on 127.0.0.1 at a free port, prints "listening <port>" as its first line, runs until killed.
//
// Tools: `echo` returns its `text`; `history` returns what this server has seen so far, one entry per
// POST (method, id, response status, the session and protocol-version headers), so that a test can check
// what reached the server, notifications included, whose replies a client never reads; each entry also
// holds the request's `params` as sent.
//
// The document tools of the command line (`list_documents`, `update_document`, ...) answer by their
// `document_id`: "missing" is an isError answer whose one text item is "not found", "null" has a null
// structuredContent, "text" has only a text item holding {"b":1,"a":2}; any other call gets the arguments
// it received back (as structuredContent and as text), `publish_document` adding a `document_id`.
import http from 'node:http';

import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import * as z from 'zod';

const [mode, tokenArg] = process.argv.slice(2);
const token = tokenArg ?? process.env.MCP_PEER_TOKEN ?? '';
if ((mode !== 'json' && mode !== 'sse') || token === '') {
  process.stderr.write('usage: node mcp_server.mjs <json|sse> [token] (or MCP_PEER_TOKEN)\n');
  process.exit(2);
}

const history = [];

const DOCUMENT_TOOLS = [
  'get_document_catalog',
  'list_documents',
  'get_document',
  'update_document',
  'publish_document',
  'get_document_component',
  'list_document_comments',
  'get_document_comment_thread',
  'list_document_versions',
  'get_document_version',
  'share_document',
  'list_document_collaborators',
  'revoke_document_access',
  'open_document',
];

function documentAnswer(name, args) {
  const id = args?.document_id;
  if (id === 'missing') return { content: [{ type: 'text', text: 'not found' }], isError: true };
  if (id === 'text') return { content: [{ type: 'text', text: '{"b":1,"a":2}' }] };
  const echoed = name === 'publish_document' ? { ...args, document_id: 'doc-published' } : { ...args };
  return { content: [{ type: 'text', text: JSON.stringify(echoed) }], structuredContent: echoed };
}

// Stateless: every POST gets a server and transport of its own, as the SDK requires when no session
// id generator is set.
function newServer() {
  const server = new McpServer({ name: 'quillory-peer-mcp', version: '1.0.0' });
  server.registerTool(
    'echo',
    { description: 'Returns its text', inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }),
  );
  server.registerTool(
    'history',
    { description: 'The POSTs this server has seen so far' },
    async () => ({ content: [{ type: 'text', text: JSON.stringify(history) }] }),
  );
  for (const name of DOCUMENT_TOOLS) {
    // A loose schema hands the tool every argument it was sent, unknown ones included.
    server.registerTool(name, { description: `Document tool ${name}`, inputSchema: z.looseObject({}) }, async (args) =>
      documentAnswer(name, args),
    );
  }
  return server;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

const httpServer = http.createServer(async (req, res) => {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname !== '/mcp' && url.pathname !== '/mcp/') {
    res.writeHead(404).end();
    return;
  }
  if (req.method !== 'POST') {
    // A stateless server has no stream to resume and no session to end.
    res.writeHead(405, { Allow: 'POST' }).end();
    return;
  }

  const text = await readBody(req);
  let body;
  try {
    body = JSON.parse(text);
  } catch {
    history.push({ method: null, id: null, session: null, protocolVersion: null, status: 400 });
    res
      .writeHead(400, { 'Content-Type': 'application/json' })
      .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error' } }));
    return;
  }
  const entry = {
    method: body?.method ?? null,
    id: body?.id ?? null,
    session: req.headers['mcp-session-id'] ?? null,
    protocolVersion: req.headers['mcp-protocol-version'] ?? null,
    status: null,
    params: body?.params ?? null,
  };
  history.push(entry);
  res.on('finish', () => {
    entry.status = res.statusCode;
  });

  if (req.headers.authorization !== `Bearer ${token}`) {
    res
      .writeHead(401, {
        'Content-Type': 'application/json',
        'WWW-Authenticate': 'Bearer error="invalid_token"',
      })
      .end(JSON.stringify({ error: 'invalid_token', error_description: 'missing or wrong bearer token' }));
    return;
  }

  // The SDK refuses to send a null structuredContent, which real servers do send: that answer is
  // written here, in the reply form of the mode.
  const params = body?.params;
  if (body?.method === 'tools/call' && DOCUMENT_TOOLS.includes(params?.name) && params?.arguments?.document_id === 'null') {
    const reply = JSON.stringify({
      jsonrpc: '2.0',
      id: body.id,
      result: { content: [{ type: 'text', text: 'null' }], structuredContent: null },
    });
    if (mode === 'json') res.writeHead(200, { 'Content-Type': 'application/json' }).end(reply);
    else res.writeHead(200, { 'Content-Type': 'text/event-stream' }).end(`event: message\ndata: ${reply}\n\n`);
    return;
  }

  const server = newServer();
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: mode === 'json',
  });
  res.on('close', () => {
    transport.close();
    server.close();
  });
  try {
    await server.connect(transport);
    await transport.handleRequest(req, res, body);
  } catch (err) {
    process.stderr.write(`mcp peer: ${err?.stack ?? err}\n`);
    if (!res.headersSent) {
      res
        .writeHead(500, { 'Content-Type': 'application/json' })
        .end(JSON.stringify({ jsonrpc: '2.0', id: null, error: { code: -32603, message: 'internal error' } }));
    }
  }
});

await new Promise((resolve) => httpServer.listen(0, '127.0.0.1', resolve));
process.stdout.write(`listening ${httpServer.address().port}\n`);
