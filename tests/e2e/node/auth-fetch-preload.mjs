// Loaded with `node --import` into the conformance suite's process: every
// request made through the global fetch carries the session token in
// KESTRANE_TEST_TOKEN as a bearer Authorization header, unless the request
// already names one (the suite has no option for it). Nothing else is added:
// each scenario is a client of its own that never ends its session, and the
// next one's initialize takes the desktop scope from it as any client's would.
// Requests made by other means go out unchanged.
const token = process.env.KESTRANE_TEST_TOKEN;
const originalFetch = globalThis.fetch;

globalThis.fetch = (input, init = {}) => {
  const headers = new Headers(init.headers ?? (input instanceof Request ? input.headers : undefined));
  if (token && !headers.has("authorization")) headers.set("Authorization", `Bearer ${token}`);
  return originalFetch(input, { ...init, headers });
};
