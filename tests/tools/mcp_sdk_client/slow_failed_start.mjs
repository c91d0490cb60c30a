// Drives `tarvick serve` with the MCP TypeScript SDK's client against a
// start that takes longer than the client's request timeout and then fails,
// and prints what each request got as one JSON object. Arguments: the
// tarvick executable, the working directory, then the serve arguments;
// TARVICK_E2E_TIMEOUT_MS is the request timeout, and the STANDIN variables
// of the Docker stand-in are passed on.
//
// The tools are listed until an answer other than the SDK's timeout comes
// (each timed-out request is cancelled by the SDK), at most 20 times
// ("listed"); then a list and a call follow ("after"), as a client does that
// goes on using the server. Once the first list timed out, the stand-in's
// build is let fail (its gate, STANDIN_BUILD_GATE, written), so the build
// outlasts the first request however slowly the machine runs.
import { writeFileSync } from "node:fs";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tarvick, cwd, ...serveArgs] = process.argv.slice(2);
const timeout = Number(process.env.TARVICK_E2E_TIMEOUT_MS);
const env = getDefaultEnvironment();
for (const [name, value] of Object.entries(process.env)) {
  if (name.startsWith("STANDIN") || name === "TARVICK_LANGUAGES") env[name] = value;
}
const transport = new StdioClientTransport({ command: tarvick, args: ["serve", ...serveArgs], cwd, env, stderr: "pipe" });
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });
const stderrEnded = new Promise((resolve) => transport.stderr?.on("end", resolve));
const client = new Client({ name: "tarvick-e2e", version: "1.0.0" });
const clientErrors = [];
client.onerror = (error) => { clientErrors.push(String(error)); };

const outcome = async (request) => {
  try {
    return { answered: await request() };
  } catch (error) {
    return { failed: String(error) };
  }
};
const timedOut = (seen) => seen.failed !== undefined && seen.failed.includes("Request timed out");

await client.connect(transport);
const listed = [];
for (let i = 0; i < 20; i++) {
  const seen = await outcome(() => client.listTools(undefined, { timeout }));
  listed.push(seen);
  if (!timedOut(seen)) break;
  if (i === 0) writeFileSync(process.env.STANDIN_BUILD_GATE, "fail now\n");
}
const after = [
  await outcome(() => client.listTools(undefined, { timeout })),
  await outcome(() => client.callTool({ name: "send", arguments: {} }, undefined, { timeout })),
];
await client.close();
await stderrEnded;
console.log(JSON.stringify({ listed, after, clientErrors, stderr }));
