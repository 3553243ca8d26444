// What the SDK-client tests share: a private TMPDIR and HOME per server, the
// kestrane command line, tool-result helpers, and for `kestrane serve` a
// throwaway PKI made with the openssl command line, a paired operator with a
// session token, and a serve process waited for until it prints its
// "listening" object.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";

export const binary = process.env.KESTRANE_BIN;
export const OPERATOR_KEY = "Kay64UG8yvCyLhqU000LxzYeUm0L/hLIl5S8kyKWbdc=";
const START_MS = 30_000;

// A per-run scratch area: the server and the commands run beside it share
// TMPDIR (the runtime directory with tickets and the audit log) and HOME, and
// nothing of the machine's own user state is read or written.
export function scratchEnvironment(prefix = "kestrane-e2e-") {
  const root = mkdtempSync(join(tmpdir(), prefix));
  const env = { TMPDIR: join(root, "tmp"), HOME: join(root, "home"), PATH: process.env.PATH ?? "/usr/bin:/bin" };
  mkdirSync(env.TMPDIR);
  mkdirSync(env.HOME);
  // Sanitizer settings of the debug build travel with the binary.
  for (const name of ["ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"]) {
    if (process.env[name] !== undefined) env[name] = process.env[name];
  }
  return { root, env };
}

// The tool result's single text item, parsed.
export function payloadOf(result) {
  assert.equal(result.content.length, 1, "one content item");
  assert.equal(result.content[0].type, "text");
  return JSON.parse(result.content[0].text);
}

export function findNode(node, identifier) {
  if (node.identifier === identifier) return node;
  for (const child of node.children ?? []) {
    const found = findNode(child, identifier);
    if (found) return found;
  }
  return undefined;
}

export function kestrane(args, env) {
  return spawnSync(binary, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 60_000 });
}

// A second operator's public key (any 32 bytes pair).
export const OTHER_OPERATOR_KEY = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";

// Pairs an operator key (the fixed one unless given) and issues a token for it.
export function issueToken(env, extra = [], key = OPERATOR_KEY) {
  const paired = kestrane(["pair", "--pubkey", key], env);
  assert.equal(paired.status, 0, `pair: ${paired.stderr}`);
  const operator = JSON.parse(paired.stdout).operatorKeyId;
  const issued = kestrane(["token", "--operator", operator, ...extra], env);
  assert.equal(issued.status, 0, `token: ${issued.stderr}`);
  return JSON.parse(issued.stdout).token;
}

function openssl(args, cwd) {
  const run = spawnSync("openssl", args, { cwd, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 60_000 });
  assert.equal(run.status, 0, `openssl ${args.join(" ")}: ${run.stderr}`);
}

// A root CA, an intermediate CA and a leaf for IP 127.0.0.1 signed by the
// intermediate, in `directory`: "ca.pem", "chain.pem" (leaf then
// intermediate) and "leaf.key".
export function makePKI(directory) {
  mkdirSync(directory, { recursive: true });
  writeFileSync(
    join(directory, "ca.ext"),
    "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\nsubjectKeyIdentifier=hash\n" +
      "authorityKeyIdentifier=keyid\n",
  );
  writeFileSync(
    join(directory, "leaf.ext"),
    "basicConstraints=critical,CA:FALSE\nsubjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n" +
      "authorityKeyIdentifier=keyid\n",
  );
  for (const key of ["root.key", "intermediate.key", "leaf.key"]) {
    openssl(["genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", key], directory);
  }
  openssl(
    ["req", "-x509", "-key", "root.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=Kestrane Test Root",
      "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"],
    directory,
  );
  openssl(["req", "-new", "-key", "intermediate.key", "-out", "intermediate.csr", "-subj",
    "/CN=Kestrane Test Intermediate"], directory);
  openssl(["x509", "-req", "-in", "intermediate.csr", "-CA", "ca.pem", "-CAkey", "root.key", "-set_serial", "2",
    "-days", "2", "-extfile", "ca.ext", "-out", "intermediate.pem"], directory);
  openssl(["req", "-new", "-key", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=127.0.0.1"], directory);
  openssl(["x509", "-req", "-in", "leaf.csr", "-CA", "intermediate.pem", "-CAkey", "intermediate.key",
    "-set_serial", "3", "-days", "2", "-extfile", "leaf.ext", "-out", "leaf.pem"], directory);
  writeFileSync(
    join(directory, "chain.pem"),
    readFileSync(join(directory, "leaf.pem"), "utf8") + readFileSync(join(directory, "intermediate.pem"), "utf8"),
  );
  return {
    ca: join(directory, "ca.pem"),
    chain: join(directory, "chain.pem"),
    key: join(directory, "leaf.key"),
  };
}

// Starts `kestrane <args>` (a serve command line) and resolves with the
// child and its "listening" object once that object is complete on standard
// output; rejects when the process ends first or START_MS pass.
export function startServe(args, env) {
  const child = spawn(binary, args, { env, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => {
      child.kill("SIGKILL");
      reject(new Error(`serve did not report listening in time; stderr: ${stderr}`));
    }, START_MS);
    child.stdout.on("data", (chunk) => {
      stdout += chunk;
      try {
        const document = JSON.parse(stdout);
        clearTimeout(timer);
        resolve({ child, document, stderr: () => stderr });
      } catch {
        // not complete yet
      }
    });
    child.on("exit", (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`serve ended (${code ?? signal}) before listening; stdout: ${stdout} stderr: ${stderr}`));
    });
  });
}

// Ends a server started by startServe and waits for it.
export async function stopServe(server) {
  if (!server || server.child.exitCode !== null || server.child.signalCode !== null) return;
  const exited = new Promise((resolve) => server.child.once("exit", resolve));
  server.child.kill("SIGTERM");
  const timer = setTimeout(() => server.child.kill("SIGKILL"), 10_000);
  await exited;
  clearTimeout(timer);
}

// Runs a command to its end; resolves with its status and output. Bounded by
// `timeoutMs`, after which the child is killed.
export function runToEnd(command, args, options, timeoutMs = 180_000) {
  const child = spawn(command, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
  let stdout = "";
  let stderr = "";
  child.stdout.on("data", (chunk) => {
    stdout += chunk;
  });
  child.stderr.on("data", (chunk) => {
    stderr += chunk;
  });
  return new Promise((resolve) => {
    const timer = setTimeout(() => child.kill("SIGKILL"), timeoutMs);
    child.on("close", (status, signal) => {
      clearTimeout(timer);
      resolve({ status, signal, stdout, stderr });
    });
  });
}
