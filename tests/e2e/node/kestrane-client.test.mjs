// The built kestrane binary driven by the official MCP TypeScript SDK client,
// the way an AI assistant embeds it: handshake, tool list, a snapshot of the
// mock editor, a click that needs approval, the approval given by a person
// through a separate `kestrane approve` process, the retry with the ticket.
//
// KESTRANE_BIN names the binary (make test passes the debug build's).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import Ajv from "ajv";
import Ajv2020 from "ajv/dist/2020.js";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

import { findNode, kestrane, payloadOf, scratchEnvironment } from "./client-support.mjs";

const binary = process.env.KESTRANE_BIN;

const catalogue = [
  "desktop_status",
  "desktop_permissions",
  "desktop_list_apps",
  "desktop_list_windows",
  "desktop_snapshot",
  "desktop_click",
  "desktop_type",
  "desktop_set_value",
  "desktop_press",
  "desktop_focus",
  "desktop_reject_ticket",
  "desktop_get_ticket",
  "desktop_diff_snapshots",
  "desktop_find_elements",
  "desktop_verify_state",
  "desktop_session_status",
  "desktop_human_takeover",
];

describe("kestrane --mock mcp under the MCP SDK client", { skip: binary ? false : "KESTRANE_BIN is not set" }, () => {
  let scratch;
  let transport;
  let client;
  let serverStderr = "";

  before(async () => {
    assert.ok(existsSync(binary), `no binary at ${binary}`);
    scratch = scratchEnvironment();
    transport = new StdioClientTransport({ command: binary, args: ["--mock", "mcp"], env: scratch.env, stderr: "pipe" });
    transport.stderr?.on("data", (chunk) => {
      serverStderr += chunk;
    });
    client = new Client({ name: "kestrane-e2e", version: "1.0.0" });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close();
    if (scratch) rmSync(scratch.root, { recursive: true, force: true });
  });

  test("the handshake names the server with its icons", () => {
    const info = client.getServerVersion();
    assert.equal(info.name, "orvanto-kestrane");
    assert.equal(info.title, "Orvanto Kestrane");
    assert.equal(info.version, "1.3.0");
    assert.equal(info.icons.length, 2);
    assert.deepEqual(info.icons.map((icon) => icon.theme).sort(), ["dark", "light"]);
    assert.deepEqual(client.getServerCapabilities().tools, { listChanged: false });
    assert.match(client.getInstructions(), /kestrane approve <ticketId>/);
  });

  test("tools/list gives the 17 tools, each with an input schema that validators accept", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      catalogue,
    );
    // Two validators: draft-07 and 2020-12. Both compile every schema in
    // strict mode, which refuses unknown keywords and misplaced ones.
    for (const ajv of [new Ajv({ strict: true }), new Ajv2020({ strict: true })]) {
      for (const tool of tools) {
        const schema = tool.inputSchema;
        assert.ok(ajv.validateSchema(schema), `${tool.name}: ${ajv.errorsText(ajv.errors)}`);
        const validate = ajv.compile(schema);
        assert.equal(schema.type, "object", tool.name);
        assert.equal(schema.additionalProperties, false, tool.name);
        assert.ok(Array.isArray(schema.required), `${tool.name}: "required" is a list`);
        for (const name of schema.required) assert.ok(name in schema.properties, `${tool.name}: ${name} is a property`);
        // The schema means what it says: an unknown argument is refused, and
        // so is a call that leaves out a required argument.
        assert.equal(validate({ no_such_argument: true }), false, `${tool.name} accepted an unknown argument`);
        assert.equal(validate({}), schema.required.length === 0, `${tool.name} on no arguments`);
      }
    }
    const snapshot = tools.find((tool) => tool.name === "desktop_snapshot");
    const validate = new Ajv2020({ strict: true }).compile(snapshot.inputSchema);
    const cases = [
      { args: { app: "MockEditor" }, valid: true },
      { args: { app: "MockEditor", max_depth: 50, max_elements: 1 }, valid: true },
      { args: { app: "MockEditor", max_depth: 51 }, valid: false },
      { args: { app: "MockEditor", max_elements: 0 }, valid: false },
      { args: { app: 1001 }, valid: false },
    ];
    for (const c of cases) assert.equal(validate(c.args), c.valid, JSON.stringify(c.args));
  });

  test("a click needs a person's approval, runs once with the ticket, and not twice", async () => {
    const snapshot = payloadOf(await client.callTool({ name: "desktop_snapshot", arguments: { app: "MockEditor" } }));
    assert.equal(snapshot.ok, true);
    assert.equal(snapshot.command, "snapshot");
    const submit = findNode(snapshot.data.tree, "btn_submit");
    assert.ok(submit, "the editor's Submit button is in the snapshot");
    const ref = submit.ref_id;

    const first = await client.callTool({ name: "desktop_click", arguments: { ref } });
    assert.equal(first.isError, false);
    const pending = payloadOf(first);
    assert.equal(pending.ok, false);
    assert.equal(pending.status, "approval_required");
    assert.equal(pending.ticket_id, pending.ticketId);
    assert.equal(pending.action, "click");
    assert.equal(pending.ref_id, ref);
    const ticket = pending.ticket_id;

    // Unapproved, the ticket does not run the action.
    const early = await client.callTool({ name: "desktop_click", arguments: { ref, approval_ticket: ticket } });
    assert.equal(early.isError, true);
    assert.equal(payloadOf(early).error_code, "TICKET_NOT_APPROVED");

    const approval = kestrane(["approve", ticket], scratch.env);
    assert.equal(approval.status, 0, `kestrane approve: ${approval.stderr}${approval.stdout}`);
    assert.match(approval.stdout, /approved/);

    const retried = await client.callTool({ name: "desktop_click", arguments: { ref, approval_ticket: ticket } });
    assert.equal(retried.isError, false, retried.content[0].text);
    const executed = payloadOf(retried);
    assert.equal(executed.ok, true);
    assert.equal(executed.command, "click");
    assert.equal(executed.data.targetRefId, ref);

    const replay = await client.callTool({ name: "desktop_click", arguments: { ref, approval_ticket: ticket } });
    assert.equal(replay.isError, true);
    assert.equal(payloadOf(replay).error_code, "TICKET_ALREADY_CONSUMED");
  });

  test("every call reached the audit log, and `kestrane audit-verify` accepts its chain", () => {
    const log = join(scratch.env.TMPDIR, `orvanto-kestrane-${process.getuid()}`, "audit.jsonl");
    const events = readFileSync(log, "utf8")
      .split("\n")
      .filter((line) => line.trim() !== "")
      .map((line) => JSON.parse(line));
    const clicks = events.filter((event) => event.toolName === "desktop_click");
    // Four clicks: requested + completed for the two that returned a result,
    // requested + failed for the two refused.
    assert.equal(clicks.filter((event) => event.outcome === "requested").length, 4);
    assert.equal(clicks.filter((event) => event.outcome === "completed").length, 2);
    assert.equal(clicks.filter((event) => event.outcome === "failed").length, 2);
    events.forEach((event, index) => assert.equal(event.sequenceNumber, index));

    // A person checks the chain from a terminal, as a separate process.
    const verify = kestrane(["audit-verify"], scratch.env);
    assert.equal(verify.status, 0, `kestrane audit-verify: ${verify.stderr}${verify.stdout}`);
    const verified = JSON.parse(verify.stdout);
    assert.equal(verified.data.isValid, true);
    assert.equal(verified.data.eventCount, events.length);
  });

  test("closing the client's end of the pipe ends the server with status 0", async () => {
    // The transport keeps its child process private; the exit status is the
    // point of this test, so it is read from there.
    const child = transport._process;
    assert.ok(child, "the server process is running");
    await client.close();
    client = undefined;
    assert.equal(child.signalCode, null, `the server had to be killed; stderr: ${serverStderr}`);
    assert.equal(child.exitCode, 0, `stderr: ${serverStderr}`);
  });
});

const commanderTools = [
  "fs_read",
  "fs_stat",
  "fs_list",
  "fs_search",
  "fs_write",
  "fs_edit",
  "proc_start",
  "proc_stdin",
  "proc_status",
  "proc_list",
  "proc_kill",
  "desktop_screenshot",
  "desktop_clipboard_read",
  "desktop_clipboard_write",
  "kestrane_memory_list",
  "kestrane_memory_upsert",
  "kestrane_memory_delete",
];

describe("kestrane --mock --profile commander mcp under the MCP SDK client", {
  skip: binary ? false : "KESTRANE_BIN is not set",
}, () => {
  let scratch;
  let client;

  before(async () => {
    scratch = scratchEnvironment();
    const root = join(scratch.root, "work");
    mkdirSync(root);
    const transport = new StdioClientTransport({
      command: binary,
      args: ["--mock", "--profile", "commander", "--allow-root", root, "--enable-memory", "mcp"],
      env: scratch.env,
      stderr: "pipe",
    });
    client = new Client({ name: "kestrane-e2e-commander", version: "1.0.0" });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close();
    if (scratch) rmSync(scratch.root, { recursive: true, force: true });
  });

  test("the desktop tools come first, then the commander catalogue, each schema valid under draft-07", async () => {
    const { tools } = await client.listTools();
    assert.deepEqual(
      tools.map((tool) => tool.name),
      [...catalogue, ...commanderTools],
    );
    const ajv = new Ajv({ strict: true });
    for (const tool of tools.slice(catalogue.length)) {
      const schema = tool.inputSchema;
      assert.ok(ajv.validateSchema(schema), `${tool.name}: ${ajv.errorsText(ajv.errors)}`);
      const validate = ajv.compile(schema);
      assert.equal(validate({ no_such_argument: true }), false, `${tool.name} accepted an unknown argument`);
      assert.equal(validate({}), (schema.required ?? []).length === 0, `${tool.name} on no arguments`);
      assert.equal(tool.annotations.title, tool.title);
    }
    assert.equal(tools.find((tool) => tool.name === "fs_read").title, "FS Read");
  });

  test("the clipboard write and read wait for a person, then run once", async () => {
    const pendingWrite = await client.callTool({ name: "desktop_clipboard_write", arguments: { text: "from the sdk" } });
    assert.equal(pendingWrite.isError, false);
    const writeTicket = payloadOf(pendingWrite).ticket_id;
    assert.equal(payloadOf(pendingWrite).status, "approval_required");
    assert.equal(kestrane(["approve", writeTicket], scratch.env).status, 0);
    const written = await client.callTool({
      name: "desktop_clipboard_write",
      arguments: { text: "from the sdk", approval_ticket: writeTicket },
    });
    assert.equal(written.isError, false, written.content[0].text);
    assert.deepEqual(payloadOf(written), { ok: true, command: "desktop_clipboard_write", data: { written_bytes: 12 } });
    const replay = await client.callTool({
      name: "desktop_clipboard_write",
      arguments: { text: "from the sdk", approval_ticket: writeTicket },
    });
    assert.equal(replay.isError, true);

    const pendingRead = await client.callTool({ name: "desktop_clipboard_read", arguments: { nonce: "sdk" } });
    const readTicket = payloadOf(pendingRead).ticket_id;
    assert.equal(kestrane(["approve", readTicket], scratch.env).status, 0);
    const read = await client.callTool({
      name: "desktop_clipboard_read",
      arguments: { nonce: "sdk", approval_ticket: readTicket },
    });
    assert.equal(read.isError, false, read.content[0].text);
    assert.deepEqual(payloadOf(read).data, { text: "from the sdk", byte_count: 12 });
  });
});

// Live (not zombie) processes in a process group, from /proc.
function liveGroupMembers(pgid) {
  const members = [];
  for (const entry of readdirSync("/proc")) {
    if (!/^\d+$/.test(entry)) continue;
    let fields;
    try {
      fields = readFileSync(`/proc/${entry}/stat`, "utf8").split(")").pop().trim().split(" ");
    } catch {
      continue;
    }
    if (Number(fields[2]) === pgid && fields[0] !== "Z" && fields[0] !== "X") members.push(Number(entry));
  }
  return members;
}

describe("supervised processes under the MCP SDK client", { skip: binary ? false : "KESTRANE_BIN is not set" }, () => {
  test("closing the client ends a running child group and removes the scratch directory", async () => {
    const scratch = scratchEnvironment();
    try {
      const root = join(scratch.root, "work");
      mkdirSync(root);
      const transport = new StdioClientTransport({
        command: binary,
        args: ["--mock", "--profile", "commander", "--allow-root", root, "--no-sandbox-proc",
               "--auto-approve-scoped-proc", "mcp"],
        env: scratch.env,
        stderr: "pipe",
      });
      const client = new Client({ name: "kestrane-e2e-processes", version: "1.0.0" });
      await client.connect(transport);
      const started = await client.callTool({
        name: "proc_start",
        arguments: { executable: "sh", arguments: ["-c", "sleep 300 & sleep 300"] },
      });
      assert.equal(started.isError, false, started.content[0].text);
      const { pgid, isRunning } = payloadOf(started).data;
      assert.equal(isRunning, true);
      assert.equal(readdirSync(scratch.env.TMPDIR).filter((name) => name.startsWith("orvanto-proc-scratch-")).length, 1);

      const child = transport._process;
      await client.close();
      assert.equal(child.signalCode, null, "the server had to be killed");
      assert.equal(child.exitCode, 0);
      // Members signalled with their leader may still be on their way out.
      const deadline = Date.now() + 10000;
      while (liveGroupMembers(pgid).length > 0 && Date.now() < deadline) {
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
      assert.deepEqual(liveGroupMembers(pgid), []);
      assert.deepEqual(readdirSync(scratch.env.TMPDIR).filter((name) => name.startsWith("orvanto-proc-scratch-")), []);
    } finally {
      rmSync(scratch.root, { recursive: true, force: true });
    }
  });
});
