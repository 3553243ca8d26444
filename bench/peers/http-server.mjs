// The peer of the HTTP benchmark: the official TypeScript SDK's McpServer
// over its Streamable HTTP server transport (stateful sessions, JSON answers
// instead of event streams) on Node's own http module, with one tool of the
// same name and payload as Kestrane's desktop_list_apps on the mock desktop.
//   node http-server.mjs [port]     (0 or absent: any free port)
// Prints {"port": N} on one line once it listens on 127.0.0.1.
import { randomUUID } from "node:crypto";
import { createServer } from "node:http";

import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { isInitializeRequest } from "@modelcontextprotocol/sdk/types.js";

import { registerListAppsTool } from "./list-apps-tool.mjs";

function makeServer() {
  const server = new McpServer({ name: "bench-peer", version: "1.0.0" });
  registerListAppsTool(server);
  return server;
}

const transports = new Map();

async function readBody(request) {
  const chunks = [];
  for await (const chunk of request) chunks.push(chunk);
  const text = Buffer.concat(chunks).toString("utf8");
  return text === "" ? undefined : JSON.parse(text);
}

const http = createServer(async (request, response) => {
  try {
    const sessionId = request.headers["mcp-session-id"];
    const body = request.method === "POST" ? await readBody(request) : undefined;
    let transport = sessionId ? transports.get(sessionId) : undefined;
    if (!transport && request.method === "POST" && isInitializeRequest(body)) {
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        enableJsonResponse: true,
        onsessioninitialized: (id) => transports.set(id, transport),
      });
      transport.onclose = () => {
        if (transport.sessionId) transports.delete(transport.sessionId);
      };
      await makeServer().connect(transport);
    }
    if (!transport) {
      response.writeHead(400, { "Content-Type": "application/json" });
      response.end(JSON.stringify({ jsonrpc: "2.0", error: { code: -32000, message: "No session" }, id: null }));
      return;
    }
    await transport.handleRequest(request, response, body);
  } catch (error) {
    if (!response.headersSent) response.writeHead(500);
    response.end(String(error));
  }
});

http.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  process.stdout.write(`${JSON.stringify({ port: http.address().port })}\n`);
});
