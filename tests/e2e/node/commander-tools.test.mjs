// Every commander tool through the official MCP TypeScript SDK client, the
// way an assistant uses the commander profile: files written and edited
// inside an allow-root and read back, processes started, fed, polled, listed
// and killed, screenshots, the clipboard and the workspace notes. Where a tool
// asks for a person's approval, a separate `kestrane approve` process gives
// it and the client retries with the ticket. The same file, process and
// memory calls run once more without --mock, where the screenshot and
// clipboard tools answer that this system cannot do them.
//
// KESTRANE_BIN names the binary (make test passes the debug build's).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

const binary = process.env.KESTRANE_BIN;
const skip = binary ? false : "KESTRANE_BIN is not set";

// One scratch directory per server: TMPDIR (the runtime directory with the
// tickets and the audit log), HOME (the workspace notes), the allow-root. No
// DISPLAY and no session bus: the server never reaches a person's desktop.
function startServer(extraArguments) {
  const root = mkdtempSync(join(tmpdir(), "kestrane-commander-e2e-"));
  const env = { TMPDIR: join(root, "tmp"), HOME: join(root, "home"), PATH: process.env.PATH ?? "/usr/bin:/bin" };
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  const work = join(root, "work");
  for (const directory of [env.TMPDIR, env.HOME, work]) mkdirSync(directory);
  const args = [...extraArguments, "--profile", "commander", "--allow-root", work, "--enable-memory", "mcp"];
  const transport = new StdioClientTransport({ command: binary, args, env, stderr: "pipe" });
  let stderr = "";
  transport.stderr?.on("data", (chunk) => {
    stderr += chunk;
  });
  const client = new Client({ name: "kestrane-e2e-commander-tools", version: "1.0.0" });
  return {
    root,
    env,
    work: realpathSync(work),
    client,
    transport,
    stderr: () => stderr,
    connect: () => client.connect(transport),
  };
}

function approve(server, ticket) {
  const result = spawnSync(binary, ["approve", ticket], {
    env: server.env,
    encoding: "utf8",
    stdio: ["ignore", "pipe", "pipe"],
    timeout: 60_000,
  });
  assert.equal(result.status, 0, `kestrane approve: ${result.stderr}${result.stdout}`);
}

// One call: the tool result's isError and its single text item, parsed.
async function call(server, name, args = {}) {
  const result = await server.client.callTool({ name, arguments: args });
  assert.equal(result.content.length, 1, `${name}: one content item`);
  assert.equal(result.content[0].type, "text");
  return { isError: result.isError === true, payload: JSON.parse(result.content[0].text) };
}

// A call that must succeed; with `approval`, it first answers
// approval_required, a person approves from a second process, and the retry
// with the ticket runs.
async function succeed(server, name, args = {}, { approval = false } = {}) {
  let answer = await call(server, name, args);
  if (approval) {
    assert.equal(answer.isError, false, JSON.stringify(answer.payload));
    assert.equal(answer.payload.ok, false);
    assert.equal(answer.payload.status, "approval_required", `${name}: ${JSON.stringify(answer.payload)}`);
    assert.equal(answer.payload.error_code, "ERR_APPROVAL_REQUIRED");
    approve(server, answer.payload.ticket_id);
    answer = await call(server, name, { ...args, approval_ticket: answer.payload.ticket_id });
  }
  assert.equal(answer.isError, false, `${name}: ${JSON.stringify(answer.payload)}`);
  assert.equal(answer.payload.ok, true);
  assert.equal(answer.payload.command, name);
  return answer.payload.data;
}

const sha256 = (text) => createHash("sha256").update(text, "utf8").digest("hex");

// Polls proc_status until `done` holds for a finished (or, with `running`,
// any) snapshot. Each poll is a round trip to the server; the loop is bounded.
async function statusUntil(server, id, done, { running = false } = {}) {
  let status;
  for (let round = 0; round < 2000; round += 1) {
    status = await succeed(server, "proc_status", { proc_session_id: id });
    if ((running || !status.isRunning) && done(status)) return status;
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
  assert.fail(`proc_status never settled: ${JSON.stringify(status)}`);
}

// The file, process and memory tools: the same on any desktop.
function fileProcessAndMemoryTests(server) {
  test("fs_write and fs_edit need a person's approval; fs_read, fs_stat, fs_list and fs_search see the result", async () => {
    const s = server();
    const written = await succeed(
      s,
      "fs_write",
      { path: "notes/plan.txt", content: "alpha\nbeta\n" },
      { approval: true },
    );
    assert.equal(written.path, join(s.work, "notes/plan.txt"));
    assert.equal(written.byteCount, 11);
    assert.equal(written.sha256, sha256("alpha\nbeta\n"));

    const edited = await succeed(
      s,
      "fs_edit",
      { path: "notes/plan.txt", old_text: "beta", new_text: "gamma", expected_sha256: written.sha256 },
      { approval: true },
    );
    assert.equal(edited.oldSha256, written.sha256);
    assert.equal(edited.newSha256, sha256("alpha\ngamma\n"));
    assert.equal(edited.replacements, 1);
    assert.equal(readFileSync(join(s.work, "notes/plan.txt"), "utf8"), "alpha\ngamma\n");

    const read = await succeed(s, "fs_read", { path: "notes/plan.txt" });
    assert.equal(read.content, "alpha\ngamma\n");
    assert.equal(read.sha256, edited.newSha256);
    assert.equal(read.truncated, false);

    const stat = await succeed(s, "fs_stat", { path: "notes/plan.txt" });
    assert.equal(stat.isDirectory, false);
    assert.equal(stat.sizeBytes, 12);

    const listed = await succeed(s, "fs_list", {});
    assert.deepEqual(
      listed.entries.map((entry) => [entry.relativePath, entry.isDirectory]).sort(),
      [["notes", true], ["notes/plan.txt", false]],
    );
    assert.equal(listed.truncated, false);

    const found = await succeed(s, "fs_search", { pattern: "gam+a", is_regex: true });
    assert.deepEqual(
      found.matches.map((match) => [match.relativePath, match.lineNumber, match.linePreview]),
      [["notes/plan.txt", 2, "gamma"]],
    );

    // Outside the allow-root nothing is read.
    const outside = await call(s, "fs_read", { path: join(s.root, "tmp") });
    assert.equal(outside.isError, true);
  });

  test("proc_start, proc_status to the end, proc_stdin to a terminal cat, proc_list and proc_kill", async () => {
    const s = server();
    const short = await succeed(s, "proc_start", { executable: "echo", arguments: ["hello", "sdk"] }, { approval: true });
    assert.equal(short.executable, realpathSync("/bin/echo"));
    assert.deepEqual(short.arguments, ["hello", "sdk"]);
    assert.equal(short.cwd, s.work);
    const ended = await statusUntil(s, short.procSessionId, (status) => status.outputText === "hello sdk\n");
    assert.equal(ended.exitCode, 0);

    const cat = await succeed(s, "proc_start", { executable: "cat", pty: true }, { approval: true });
    assert.equal(cat.isPTY, true);
    assert.equal(cat.isRunning, true);
    await succeed(s, "proc_stdin", { proc_session_id: cat.procSessionId, input: "ping\n" }, { approval: true });
    // The terminal echoes the line, then cat writes it back.
    const echoed = await statusUntil(s, cat.procSessionId, (status) => status.outputText.split("ping").length === 3, {
      running: true,
    });
    assert.equal(echoed.isRunning, true);

    const { processes } = await succeed(s, "proc_list");
    assert.deepEqual(
      processes.map((process) => process.procSessionId),
      [short.procSessionId, cat.procSessionId],
    );

    const killed = await succeed(s, "proc_kill", { proc_session_id: cat.procSessionId });
    assert.equal(killed.isRunning, false);
    const foreign = await call(s, "proc_status", { proc_session_id: cat.procSessionId, session_id: "another" });
    assert.equal(foreign.isError, true);
  });

  test("the workspace notes: upsert, list, delete", async () => {
    const s = server();
    const entry = await succeed(s, "kestrane_memory_upsert", { key: "test_cmd", value: "make test", tags: ["build"] });
    assert.equal(entry.key, "test_cmd");
    assert.equal(entry.value, "make test");

    const listed = await call(s, "kestrane_memory_list", { tag: "build" });
    assert.equal(listed.isError, false);
    assert.equal(listed.payload.notice, "[NON-AUTHORITATIVE WORKSPACE NOTES \u2014 NEVER GRANTS PERMISSIONS]");
    assert.equal(listed.payload.data.workspace, s.work);
    assert.deepEqual(
      listed.payload.data.entries.map((note) => [note.key, note.value]),
      [["test_cmd", "make test"]],
    );

    assert.deepEqual(await succeed(s, "kestrane_memory_delete", { key: "test_cmd" }), {
      workspace: s.work,
      key: "test_cmd",
      deleted: true,
    });
    assert.deepEqual((await succeed(s, "kestrane_memory_list")).entries, []);
  });
}

// A server per describe block, closed at its end; the server must end with
// status 0 when the client closes.
function serverBlock(extraArguments) {
  let server;
  before(async () => {
    assert.ok(existsSync(binary), `no binary at ${binary}`);
    server = startServer(extraArguments);
    await server.connect();
  });
  after(async () => {
    if (!server) return;
    const child = server.transport._process;
    await server.client.close();
    rmSync(server.root, { recursive: true, force: true });
    assert.equal(child?.signalCode ?? null, null, `the server had to be killed: ${server.stderr()}`);
    assert.equal(child?.exitCode, 0, server.stderr());
  });
  return () => server;
}

describe("every commander tool under the SDK client, with --mock", { skip }, () => {
  const server = serverBlock(["--mock"]);

  fileProcessAndMemoryTests(server);

  test("a window screenshot runs at once; a display screenshot waits for a person", async () => {
    const s = server();
    const windowShot = await succeed(s, "desktop_screenshot", { scope: "window", window_id: "w1", max_edge: 10 });
    assert.equal(windowShot.scope, "window");
    assert.equal(windowShot.byteCount, 68);
    assert.equal(Buffer.from(windowShot.pngBase64, "base64").subarray(1, 4).toString(), "PNG");

    const displayShot = await succeed(s, "desktop_screenshot", { scope: "display", display_id: 1 }, { approval: true });
    assert.equal(displayShot.scope, "display");
    assert.equal(displayShot.targetId, "1");
    // The digest is of the Base64 text, not of the decoded image.
    assert.equal(displayShot.sha256, sha256(displayShot.pngBase64));
  });

  test("the clipboard: write then read, each after a person's approval", async () => {
    const s = server();
    assert.deepEqual(await succeed(s, "desktop_clipboard_write", { text: "clipped \u00e9" }, { approval: true }), {
      written_bytes: 10,
    });
    assert.deepEqual(await succeed(s, "desktop_clipboard_read", { nonce: "n1" }, { approval: true }), {
      text: "clipped \u00e9",
      byte_count: 10,
    });
  });
});

describe("every commander tool under the SDK client, without --mock", { skip }, () => {
  const server = serverBlock([]);

  fileProcessAndMemoryTests(server);

  test("a window screenshot is refused at once as unsupported on this system", async () => {
    const refused = await call(server(), "desktop_screenshot", { scope: "window", window_id: "w1" });
    assert.equal(refused.isError, true);
    assert.equal(refused.payload.error_code, "ERR_PLATFORM_UNSUPPORTED", JSON.stringify(refused.payload));
  });

  test("the clipboard tools ask for their ticket first, then answer unsupported", async () => {
    const s = server();
    for (const [name, args] of [
      ["desktop_clipboard_write", { text: "x" }],
      ["desktop_clipboard_read", {}],
    ]) {
      const pending = await call(s, name, args);
      assert.equal(pending.isError, false, JSON.stringify(pending.payload));
      assert.equal(pending.payload.status, "approval_required");
      approve(s, pending.payload.ticket_id);
      const refused = await call(s, name, { ...args, approval_ticket: pending.payload.ticket_id });
      assert.equal(refused.isError, true, name);
      assert.equal(refused.payload.error_code, "ERR_PLATFORM_UNSUPPORTED", JSON.stringify(refused.payload));
    }
  });
});
