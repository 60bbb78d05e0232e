// Drives mcp with the official MCP TypeScript SDK client: initialize, list the tools, call two
// of them. A loopback server of our own plays the app's endpoint and checks the forwarded line.
import assert from "node:assert/strict";
import net from "node:net";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const mcp = process.argv[2];
const lease = "c".repeat(64);
const account = "d".repeat(64);
const appResult = { items: [{ ref: "0123456789abcdef0123456789abcdef", subject: "Привет <мир> & co" }], more: false };

const received = [];
const app = net.createServer((socket) => {
  let bytes = Buffer.alloc(0);
  socket.on("data", (chunk) => {
    bytes = Buffer.concat([bytes, chunk]);
    if (bytes.includes(0x0a)) {
      received.push(bytes.toString("utf8"));
      socket.end(JSON.stringify({ ok: true, result: appResult }) + "\n");
    }
  });
});
await new Promise((resolve) => app.listen(0, "127.0.0.1", resolve));

const transport = new StdioClientTransport({
  command: mcp,
  args: [],
  env: { VELMORA_SERVICE_ENDPOINT: `tcp:127.0.0.1:${app.address().port}`, VELMORA_SERVICE_LEASE: lease },
  stderr: "inherit",
});
const client = new Client({ name: "velmora-sdk-check", version: "1.0.0" });

try {
  await client.connect(transport);
  assert.deepEqual(client.getServerVersion(), { name: "velmora-services", version: "1" });
  assert.deepEqual(client.getServerCapabilities(), { tools: {} });
  await client.ping();

  const { tools, nextCursor } = await client.listTools();
  assert.equal(nextCursor, undefined);
  assert.deepEqual(
    tools.map((t) => t.name),
    ["services_status", "services_read", "services_draft", "services_result"],
  );
  assert.deepEqual(
    tools.map((t) => t.annotations.readOnlyHint),
    [true, false, false, true],
  );
  const read = tools[1];
  assert.deepEqual(read.inputSchema.required, ["request_id", "account", "capability"]);
  assert.equal(read.inputSchema.additionalProperties, false);
  assert.equal(read.inputSchema.properties.browse.properties.action.enum.length, 15);

  const result = await client.callTool({
    name: "services_read",
    arguments: { request_id: "sdk-read-0001", account, capability: "mail.read", limit: 5 },
  });
  assert.equal(result.isError, false);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, "text");
  assert.deepEqual(JSON.parse(result.content[0].text), appResult);
  assert.deepEqual(received, [
    `{"account":"${account}","args":{"capability":"mail.read","limit":5},"lease":"${lease}",` +
      `"operation":"read","request_id":"sdk-read-0001","version":1}\n`,
  ]);

  const refused = await client.callTool({ name: "services_status", arguments: { request_id: "short" } });
  assert.equal(refused.isError, true);
  assert.deepEqual(refused.content, [{ type: "text", text: "Нужен корректный request_id" }]);
  assert.equal(received.length, 1);

  console.log("sdk client: initialize, tools/list and tools/call passed");
} finally {
  await client.close();
  app.close();
}
