-- wrk script of the HTTP benchmark: every request is a POST of the JSON-RPC
-- body in BENCH_BODY, whose "__ID__" becomes an id unique across threads
-- (servers match answers to requests by id), with the MCP headers, the
-- bearer token in BENCH_TOKEN (when set) and the session in BENCH_SESSION.
local body = os.getenv("BENCH_BODY")
local path = os.getenv("BENCH_PATH") or "/mcp"
local headers = {
  ["Content-Type"] = "application/json",
  ["Accept"] = "application/json, text/event-stream",
  ["Mcp-Session-Id"] = os.getenv("BENCH_SESSION"),
}
local token = os.getenv("BENCH_TOKEN")
if token and token ~= "" then
  headers["Authorization"] = "Bearer " .. token
end

local threads = 0
function setup(thread)
  threads = threads + 1
  thread:set("first", threads * 1000000000)
end

local counter = 0
function request()
  counter = counter + 1
  local id = tostring((first or 0) + counter)
  return wrk.format("POST", path, headers, (body:gsub("__ID__", id)))
end
