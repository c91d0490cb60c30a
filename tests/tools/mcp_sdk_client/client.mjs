// Connects to `tarvick serve` with the MCP TypeScript SDK's client over
// stdio, lists the tools and calls `send` with empty arguments, or with each
// of the arguments in the JSON list TARVICK_E2E_CALLS in turn; prints what it
// saw as one JSON object (`result` is the first call's). A step that rejects
// ends the run with status 3 and prints the step, the error and the server's
// standard error instead. Arguments: the tarvick executable, the working
// directory, then the serve arguments.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tarvick, cwd, ...serveArgs] = process.argv.slice(2);
// The transport passes only a few variables on; the server's own are named.
const env = getDefaultEnvironment();
for (const name of ["TARVICK_LANGUAGES", "R_HOME", "RETICULATE_PYTHON", "TARVICK_DYNAMIC_ENVIRONMENT_RESOLUTION"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const transport = new StdioClientTransport({ command: tarvick, args: ["serve", ...serveArgs], cwd, env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });
const stderrEnded = new Promise((resolve) => transport.stderr?.on("end", resolve));
const client = new Client({ name: "tarvick-e2e", version: "1.0.0" });
let step = "connect";
try {
  await client.connect(transport);
  const server = client.getServerVersion();
  step = "tools/list";
  const tools = await client.listTools();
  step = "tools/call";
  const results = [];
  for (const args of JSON.parse(process.env.TARVICK_E2E_CALLS ?? "[{}]")) {
    results.push(await client.callTool({ name: "send", arguments: args }));
  }
  await client.close();
  console.log(JSON.stringify({ server, tools: tools.tools.map((t) => t.name), result: results[0], results, stderr }));
} catch (error) {
  await client.close();
  await stderrEnded;
  console.log(JSON.stringify({ rejected: step, error: String(error), stderr }));
  process.exitCode = 3;
}
