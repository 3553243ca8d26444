// `kestrane serve` driven by real MCP clients over the network, on loopback:
// the official SDK client over HTTPS (a throwaway CA, an intermediate and a
// leaf for 127.0.0.1, made with the openssl command line), and the MCP
// conformance suite over plain HTTP, a fresh server for each scenario.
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
const scenarios = ["server-initialize", "ping", "tools-list", "dns-rebinding-protection"];

function checksOf(directory) {
  for (const entry of readdirSync(directory, { recursive: true })) {
    if (entry.endsWith("checks.json")) return JSON.parse(readFileSync(join(directory, entry), "utf8"));
  }
  return undefined;
}

describe("the MCP conformance suite against kestrane serve", {
  skip: skip || (existsSync(node22) && existsSync(conformance) ? false : "run npm ci in tests/e2e/node first"),
}, () => {
  for (const scenario of scenarios) {
    test(scenario, async () => {
      // A fresh server per scenario: each scenario opens a session and never
      // deletes it, and a second session on the desktop lock meets 409.
      const scratch = scratchEnvironment("kestrane-conformance-");
      let server;
      try {
        const token = issueToken(scratch.env);
        server = await startServe(["--mock", "serve", "--port", "0"], {
          ...scratch.env,
          KESTRANE_TEST_REAL_TRANSPORT: "1",
        });
        const output = join(scratch.root, "results");
        const run = await runToEnd(
          node22,
          [
            "--import",
            join(here, "auth-fetch-preload.mjs"),
            conformance,
            "server",
            "--url",
            `http://127.0.0.1:${server.document.port}/mcp`,
            "--scenario",
            scenario,
            "--expected-failures",
            join(here, "conformance-expected-failures.yaml"),
            "-o",
            output,
          ],
          { cwd: here, env: { ...scratch.env, KESTRANE_TEST_TOKEN: token } },
        );
        assert.equal(run.status, 0, `${run.stdout}${run.stderr}\nserver stderr: ${server.stderr()}`);

        const checks = checksOf(output);
        assert.ok(checks, `no checks.json under ${output}`);
        if (scenario === "dns-rebinding-protection") {
          // The baseline lists the scenario for its other check; this one
          // must pass.
          const rebinding = checks.find((check) => check.id === "localhost-host-rebinding-rejected");
          assert.equal(rebinding?.status, "SUCCESS", JSON.stringify(rebinding));
        } else {
          assert.ok(checks.length > 0);
          assert.deepEqual(
            checks.filter((check) => check.status !== "SUCCESS"),
            [],
          );
        }
      } finally {
        await stopServe(server);
        rmSync(scratch.root, { recursive: true, force: true });
      }
    });
  }
});
