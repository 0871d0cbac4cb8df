// One client session against OstrelComputer with the official MCP SDK:
// initialize, list the tools, call one. Prints one JSON line of what it saw.
// Usage: node client.mjs <endpoint url> <token> <tool name>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [url, token, tool] = process.argv.slice(2);
const transport = new StreamableHTTPClientTransport(new URL(url), {
  requestInit: { headers: { Authorization: `Bearer ${token}` } },
});
const client = new Client({ name: "tiller-tests", version: "1.0.0" });
await client.connect(transport);
const tools = await client.listTools();
const called = await client.callTool({ name: tool, arguments: {} });
console.log(JSON.stringify({
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: tools.tools.map((t) => t.name),
  called,
}));
await client.close();
