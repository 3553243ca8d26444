// The one tool of the benchmark peers: the same name as Kestrane's and a
// result of the same shape and size (three applications of the mock desktop).
const apps = [
  { bundleId: "com.orvanto.mock.editor", isActive: true, isHidden: false, name: "MockEditor", pid: 1001 },
  { bundleId: "com.orvanto.mock.terminal", isActive: true, isHidden: false, name: "MockTerminal", pid: 1002 },
  { bundleId: "com.orvanto.mock.settings", isActive: true, isHidden: false, name: "MockSettings", pid: 1003 },
];
const payload = JSON.stringify({ command: "list_apps", data: { apps }, ok: true });

export function registerListAppsTool(server) {
  server.registerTool(
    "desktop_list_apps",
    {
      title: "Desktop List Apps",
      description:
        "List running applications that have a localized name, with PID, bundle ID, the active flag, and the hidden flag.",
      inputSchema: {},
      annotations: { readOnlyHint: true, destructiveHint: false },
    },
    async () => ({ content: [{ type: "text", text: payload }], isError: false }),
  );
}
