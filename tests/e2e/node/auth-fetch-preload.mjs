// Loaded with `node --import` into the conformance suite's process: every
// request made through the global fetch carries the session token in
// KESTRANE_TEST_TOKEN as a bearer Authorization header, unless the request
// already names one. Requests made by other means go out unchanged.
//
// Each scenario is a client of its own that never ends its session, all run
// against one server with one token: every initialize also asks for a
// desktop lock scope of its own (X-Kestrane-Lock-Scope), as separate clients
// sharing one serve do, so one scenario's session does not hold the next one
// off the "default" scope for the idle limit.
const token = process.env.KESTRANE_TEST_TOKEN;
const originalFetch = globalThis.fetch;
let sessions = 0;

function isInitialize(body) {
  if (typeof body !== "string") return false;
  try {
    const message = JSON.parse(body);
    return (Array.isArray(message) ? message : [message]).some((m) => m?.method === "initialize");
  } catch {
    return false;
  }
}

globalThis.fetch = (input, init = {}) => {
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (token && !headers.has("authorization")) headers.set("Authorization", `Bearer ${token}`);
  if (isInitialize(init.body) && !headers.has("x-kestrane-lock-scope")) {
    sessions += 1;
    headers.set("X-Kestrane-Lock-Scope", `conformance-${process.pid}-${sessions}`);
  }
  return originalFetch(input, { ...init, headers });
};
