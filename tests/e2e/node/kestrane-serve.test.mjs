// `kestrane serve` driven by real MCP clients over the network, on loopback:
// the official SDK client over HTTPS (a throwaway CA, an intermediate and a
// leaf for 127.0.0.1, made with the openssl command line); the MCP
// conformance suite over plain HTTP, every scenario against one server with
// nothing but the token added; and the Inspector CLI, a client that leaves
// without ending its session.
//
// KESTRANE_BIN names the binary. Both servers run over the mock desktop with
// the real network transport (KESTRANE_TEST_REAL_TRANSPORT=1).
import assert from "node:assert/strict";
import { existsSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { dirname, join } from "node:path";
import { after, before, describe, test } from "node:test";
import { fileURLToPath } from "node:url";

import {
  binary,
  issueToken,
  OTHER_OPERATOR_KEY,
  makePKI,
  runToEnd,
  scratchEnvironment,
  startServe,
  stopServe,
} from "./client-support.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const skip = binary ? false : "KESTRANE_BIN is not set";

describe("kestrane serve over TLS under the SDK client", { skip }, () => {
  let scratch;
  let pki;
  let token;
  let server;

  before(async () => {
    assert.ok(existsSync(binary), `no binary at ${binary}`);
    scratch = scratchEnvironment("kestrane-serve-");
    pki = makePKI(join(scratch.root, "pki"));
    token = issueToken(scratch.env);
    server = await startServe(
      ["--mock", "serve", "--port", "0", "--tls-cert", pki.chain, "--tls-key", pki.key],
      { ...scratch.env, KESTRANE_TEST_REAL_TRANSPORT: "1" },
    );
  });

  after(async () => {
    await stopServe(server);
    if (scratch) rmSync(scratch.root, { recursive: true, force: true });
  });

  test("initialize, tools, an approved click and the session's end over HTTPS", async () => {
    assert.equal(server.document.status, "listening");
    assert.notEqual(server.document.port, 0);
    const run = await runToEnd(process.execPath, [join(here, "serve-https-client.mjs")], {
      cwd: here,
      env: {
        ...scratch.env,
        NODE_EXTRA_CA_CERTS: pki.ca,
        KESTRANE_URL: `https://127.0.0.1:${server.document.port}/mcp`,
        KESTRANE_TEST_TOKEN: token,
        KESTRANE_BIN: binary,
        KESTRANE_CHILD_ENV: JSON.stringify(scratch.env),
      },
    });
    assert.equal(run.status, 0, `client: ${run.stdout}${run.stderr}\nserver stderr: ${server.stderr()}`);
  });
});

// The suite needs Node 22; the npm package "node" puts it in node_modules.
const node22 = join(here, "node_modules", ".bin", "node");
const conformance = join(here, "node_modules", "@modelcontextprotocol", "conformance", "dist", "index.js");
const inspectorBuild = join(here, "node_modules", "@modelcontextprotocol", "inspector-cli", "build");
const needsModules = (...paths) =>
  skip || (paths.every((path) => existsSync(path)) ? false : "run npm ci in tests/e2e/node first");

function checksOf(directory, scenario) {
  for (const entry of readdirSync(directory)) {
    if (!entry.startsWith(`server-${scenario}-`)) continue;
    const file = join(directory, entry, "checks.json");
    if (existsSync(file)) return JSON.parse(readFileSync(file, "utf8"));
  }
  return undefined;
}

describe("the MCP conformance suite against one kestrane serve", { skip: needsModules(node22, conformance) }, () => {
  let scratch;
  let server;
  let token;

  before(async () => {
    scratch = scratchEnvironment("kestrane-conformance-");
    token = issueToken(scratch.env);
    server = await startServe(["--mock", "serve", "--port", "0"], { ...scratch.env, KESTRANE_TEST_REAL_TRANSPORT: "1" });
  });

  after(async () => {
    await stopServe(server);
    if (scratch) rmSync(scratch.root, { recursive: true, force: true });
  });

  test("every server scenario, pending ones included, in one run", async () => {
    // Each scenario is a client that never ends its session, run one after
    // another as a user would (the preload adds the bearer token and nothing
    // else): each one's initialize takes the desktop scope from the last.
    // Failures that do not apply to this server are listed with their
    // reasons in the YAML; the run fails on any other, and on a listed one
    // that starts to pass.
    const output = join(scratch.root, "results");
    const run = await runToEnd(
      node22,
      [
        "--import",
        join(here, "auth-fetch-preload.mjs"),
        conformance,
        "server",
        "--suite",
        "all",
        "--url",
        `http://127.0.0.1:${server.document.port}/mcp`,
        "--expected-failures",
        join(here, "conformance-expected-failures.yaml"),
        "-o",
        output,
      ],
      { cwd: here, env: { ...scratch.env, KESTRANE_TEST_TOKEN: token } },
    );
    assert.equal(run.status, 0, `${run.stdout}${run.stderr}\nserver stderr: ${server.stderr()}`);

    // The scenarios this server is meant to pass, check by check.
    const mustPass = {
      "server-initialize": undefined,
      ping: undefined,
      "tools-list": undefined,
      "tools-call-simple-text": undefined,
      "tools-call-error": undefined,
      "server-sse-multiple-streams": "server-accepts-multiple-post-streams",
      "dns-rebinding-protection": "localhost-host-rebinding-rejected",
    };
    for (const [scenario, only] of Object.entries(mustPass)) {
      const checks = checksOf(output, scenario);
      assert.ok(checks?.length > 0, `no checks for ${scenario} under ${output}`);
      const relevant = checks.filter((check) => !only || check.id === only);
      assert.ok(relevant.length > 0, `${scenario}: no check ${only}`);
      assert.deepEqual(relevant.filter((check) => !["SUCCESS", "INFO"].includes(check.status)), [], scenario);
    }
    // The polling scenario runs; it accepts JSON as well as a stream, serve
    // answers JSON, and the suite finds its stream checks not applicable.
    assert.ok(checksOf(output, "server-sse-polling"), "server-sse-polling ran");
  });
});

// Runs the Inspector CLI once against `url` as its own process; resolves
// with its status and output. It reads its own package.json relative to the
// working directory, hence the cwd.
function inspector(url, token, method, ...extra) {
  return runToEnd(
    node22,
    [join(inspectorBuild, "index.js"), url, "--transport", "http", "--method", method,
      "--header", `Authorization: Bearer ${token}`, ...extra],
    { cwd: inspectorBuild, env: { PATH: process.env.PATH ?? "/usr/bin:/bin" } },
    60_000,
  );
}

// A raw initialize, to read a refusal. It opens nothing when refused.
async function initializeReply(url, token) {
  const reply = await fetch(url, {
    method: "POST",
    headers: {
      "Content-Type": "application/json",
      Accept: "application/json, text/event-stream",
      Authorization: `Bearer ${token}`,
    },
    body: JSON.stringify({
      jsonrpc: "2.0",
      id: 1,
      method: "initialize",
      params: { protocolVersion: "2025-06-18", capabilities: {}, clientInfo: { name: "probe", version: "1" } },
    }),
  });
  return { status: reply.status, retryAfter: reply.headers.get("retry-after"), body: await reply.text() };
}

describe("clients that leave without DELETE", { skip: needsModules(node22, inspectorBuild), concurrency: true }, () => {
  async function withServe(body) {
    const scratch = scratchEnvironment("kestrane-vanished-");
    let server;
    try {
      const tokens = [issueToken(scratch.env), issueToken(scratch.env, [], OTHER_OPERATOR_KEY)];
      server = await startServe(["--mock", "serve", "--port", "0"], { ...scratch.env, KESTRANE_TEST_REAL_TRANSPORT: "1" });
      await body(`http://127.0.0.1:${server.document.port}/mcp`, tokens, server);
    } finally {
      await stopServe(server);
      rmSync(scratch.root, { recursive: true, force: true });
    }
  }

  test("the Inspector CLI: two calls in a row as separate processes, both answered at once", async () => {
    await withServe(async (url, [token], server) => {
      const first = await inspector(url, token, "tools/list");
      assert.equal(first.status, 0, `${first.stdout}${first.stderr}\nserver: ${server.stderr()}`);
      assert.ok(JSON.parse(first.stdout).tools.some((tool) => tool.name === "desktop_status"));
      // The first call's session is still open; the second call's initialize
      // (same operator) ends it and takes the "default" scope.
      const second = await inspector(url, token, "tools/call", "--tool-name", "desktop_status");
      assert.equal(second.status, 0, `${second.stdout}${second.stderr}\nserver: ${server.stderr()}`);
      assert.equal(JSON.parse(JSON.parse(second.stdout).content[0].text).ok, true);
    });
  });

  test("another operator is told how many seconds remain until the vanished client's session gives way", async () => {
    await withServe(async (url, [token, otherToken], server) => {
      const first = await inspector(url, token, "tools/list");
      assert.equal(first.status, 0, `${first.stdout}${first.stderr}`);
      const early = await initializeReply(url, otherToken);
      assert.equal(early.status, 409, `${early.body}\nserver: ${server.stderr()}`);
      const seconds = Number(early.retryAfter);
      assert.ok(Number.isInteger(seconds) && seconds >= 1 && seconds <= 15, `Retry-After: ${early.retryAfter}`);
      const said = JSON.parse(early.body).message.match(
        /^Remote desktop session is currently locked by active operator '[^']+'\. Retry in (\d+) seconds?\.$/,
      );
      assert.ok(said, early.body);
      assert.equal(Number(said[1]), seconds);
    });
  });
});
