// A plain `kestrane mcp` started by the official MCP SDK client while an app
// broker runs: the session is relayed to the broker (here over the mock
// desktop behind the real loopback listener), so the client sees the
// broker's desktop.
//
// KESTRANE_BIN names the binary (make test passes the debug build's).
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { existsSync, mkdirSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";

const binary = process.env.KESTRANE_BIN;

// Its own TMPDIR, HOME and configuration directory: a live broker record
// would otherwise capture the machine's own `kestrane mcp` sessions.
function scratchEnvironment() {
  const root = mkdtempSync(join(tmpdir(), "kestrane-e2e-broker-"));
  const env = {
    TMPDIR: join(root, "tmp"),
    HOME: join(root, "home"),
    KESTRANE_CONFIG_DIR: join(root, "config"),
    PATH: process.env.PATH ?? "/usr/bin:/bin",
  };
  mkdirSync(env.TMPDIR);
  mkdirSync(env.HOME);
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { root, env };
}

// Starts the broker and resolves with its printed record (rejects when the
// process ends first or nothing comes within 60 s).
function startBroker(env) {
  const daemon = spawn(binary, ["--local-app-broker-daemon", "--mock", "--port", "0"], {
    env: { ...env, KESTRANE_TEST_REAL_TRANSPORT: "1" },
    stdio: ["ignore", "pipe", "pipe"],
  });
  const record = new Promise((resolve, reject) => {
    let output = "";
    const timer = setTimeout(() => reject(new Error(`no record within 60 s: ${output}`)), 60_000);
    daemon.stdout.on("data", (chunk) => {
      output += chunk;
      if (output.includes("\n}\n")) {
        clearTimeout(timer);
        resolve(JSON.parse(output));
      }
    });
    daemon.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`broker ended with ${code}: ${output}`));
    });
  });
  return { daemon, record };
}

describe("kestrane mcp handed over to a running app broker", { skip: binary ? false : "KESTRANE_BIN is not set" }, () => {
  let scratch;
  let broker;
  let client;

  before(async () => {
    assert.ok(existsSync(binary), `no binary at ${binary}`);
    scratch = scratchEnvironment();
    broker = startBroker(scratch.env);
    await broker.record;
    const transport = new StdioClientTransport({ command: binary, args: ["mcp"], env: scratch.env, stderr: "pipe" });
    client = new Client({ name: "kestrane-e2e-broker", version: "1.0.0" });
    await client.connect(transport);
  });

  after(async () => {
    await client?.close();
    if (broker && broker.daemon.exitCode === null) {
      const ended = new Promise((resolve) => broker.daemon.on("exit", resolve));
      broker.daemon.kill("SIGTERM");
      await ended;
    }
    if (scratch) rmSync(scratch.root, { recursive: true, force: true });
  });

  test("the broker's desktop answers through the relay", async () => {
    const record = await broker.record;
    assert.equal(record.operatorKeyId, "op_local_app_broker");
    assert.equal(client.getServerVersion().name, "orvanto-kestrane");
    const result = await client.callTool({ name: "desktop_list_apps", arguments: {} });
    assert.equal(result.isError ?? false, false, JSON.stringify(result));
    const payload = JSON.parse(result.content[0].text);
    assert.ok(payload.ok, JSON.stringify(payload));
    assert.match(JSON.stringify(payload.data), /MockEditor/);
  });
});
