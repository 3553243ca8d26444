// The peer of the stdio benchmark: the smallest stdio server the official
// TypeScript SDK makes, with one tool of the same name as Kestrane's and a
// result of the same shape and size (three applications of the mock desktop).
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

import { registerListAppsTool } from "./list-apps-tool.mjs";

const server = new McpServer({ name: "bench-peer", version: "1.0.0" });
registerListAppsTool(server);

await server.connect(new StdioServerTransport());
