// The official SDK client against `kestrane serve` over HTTPS, run as its own
// Node process so that NODE_EXTRA_CA_CERTS (read at start-up) makes it trust
// the test CA. Exits 0 when every step held, else prints what failed and
// exits 1. Input from the environment: KESTRANE_URL, KESTRANE_TEST_TOKEN,
// KESTRANE_BIN and KESTRANE_CHILD_ENV (the JSON environment in which
// `kestrane approve` runs: the server's TMPDIR and HOME).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";
import Ajv from "ajv";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";

import { findNode, payloadOf } from "./client-support.mjs";

const url = new URL(process.env.KESTRANE_URL);
const token = process.env.KESTRANE_TEST_TOKEN;
const childEnv = JSON.parse(process.env.KESTRANE_CHILD_ENV);

async function main() {
  // Every exchange the transport makes, to see the DELETE's status.
  const exchanges = [];
  const recordingFetch = async (input, init) => {
    const response = await fetch(input, init);
    exchanges.push({ method: init?.method ?? "GET", status: response.status });
    return response;
  };
  const transport = new StreamableHTTPClientTransport(url, {
    requestInit: { headers: { Authorization: `Bearer ${token}` } },
    fetch: recordingFetch,
  });
  const client = new Client({ name: "kestrane-https-e2e", version: "1.0.0" });
  const errors = [];
  client.onerror = (error) => errors.push(String(error?.message ?? error));
  await client.connect(transport);
  assert.equal(client.getServerVersion().name, "orvanto-kestrane");
  assert.ok(transport.sessionId, "the server gave a session id");

  const { tools } = await client.listTools();
  assert.equal(tools.length, 17, tools.map((tool) => tool.name).join(", "));
  const ajv = new Ajv({ strict: true });
  for (const tool of tools) {
    assert.ok(ajv.validateSchema(tool.inputSchema), `${tool.name}: ${ajv.errorsText(ajv.errors)}`);
    ajv.compile(tool.inputSchema);
  }

  const snapshot = payloadOf(await client.callTool({ name: "desktop_snapshot", arguments: { app: "MockEditor" } }));
  assert.equal(snapshot.ok, true, JSON.stringify(snapshot));
  const submit = findNode(snapshot.data.tree, "btn_submit");
  assert.ok(submit, "the editor's Submit button is in the snapshot");

  const pending = payloadOf(await client.callTool({ name: "desktop_click", arguments: { ref: submit.ref_id } }));
  assert.equal(pending.status, "approval_required", JSON.stringify(pending));
  const approval = spawnSync(process.env.KESTRANE_BIN, ["approve", pending.ticket_id], {
    env: childEnv,
    encoding: "utf8",
    timeout: 60_000,
  });
  assert.equal(approval.status, 0, `kestrane approve: ${approval.stderr}${approval.stdout}`);

  const retried = await client.callTool({
    name: "desktop_click",
    arguments: { ref: submit.ref_id, approval_ticket: pending.ticket_id },
  });
  assert.equal(retried.isError, false, retried.content[0].text);
  const executed = payloadOf(retried);
  assert.equal(executed.ok, true);
  assert.equal(executed.command, "click");

  await transport.terminateSession();
  const deletes = exchanges.filter((exchange) => exchange.method === "DELETE");
  assert.deepEqual(
    deletes.map((exchange) => exchange.status),
    [204],
  );
  assert.equal(transport.sessionId, undefined);
  await client.close();

  // The GET stream replays buffered answers, which the client reports as
  // answers to unknown requests; nothing else may go wrong.
  const unexpected = errors.filter((message) => !/unknown message ID/i.test(message));
  assert.deepEqual(unexpected, []);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error?.stack ?? String(error));
    process.exit(1);
  },
);
