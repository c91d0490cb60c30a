// Drives `tarvick serve` with the MCP TypeScript SDK's client where the SDK
// gives up on `send` calls whose answers were already written, and prints
// what every call returned as one JSON object. Arguments: the tarvick
// executable, the working directory, then the serve arguments.
//
// "dropped": a cell printing "tick 1", then "tick 2" once the files go1 and
// go2 appear in the working directory. A poll's answer is dropped the way
// the SDK drops one that comes after its request timeout: the request is
// aborted through the SDK (which sends "notifications/cancelled") just
// before the SDK reads that answer. Then two polls, the cell let finish,
// and one more poll.
//
// "raced": a cell printing "tick 1" to "tick 40", polled with an SDK request
// timeout as long as the poll's own wait, as with the SDK's 60 s default and
// the server's default `timeout_ms`: some polls are answered, others time
// out in the SDK just before or just after the server answers. Polls go on
// until one ends with the cell's last tick.
import { existsSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import path from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport, getDefaultEnvironment } from "@modelcontextprotocol/sdk/client/stdio.js";

const [tarvick, cwd, ...serveArgs] = process.argv.slice(2);
const env = getDefaultEnvironment();
for (const name of ["TARVICK_LANGUAGES", "R_HOME", "RETICULATE_PYTHON"]) {
  if (process.env[name] !== undefined) env[name] = process.env[name];
}
const transport = new StdioClientTransport({
  command: tarvick, args: ["serve", ...serveArgs], cwd, env, stderr: "pipe",
});
let stderr = "";
transport.stderr?.on("data", (chunk) => { stderr += chunk; });
const client = new Client({ name: "tarvick-e2e", version: "1.0.0" });
const clientErrors = [];
client.onerror = (error) => { clientErrors.push(String(error)); };
await client.connect(transport);

// The answer to drop: the next `tools/call` sent while armed is aborted when
// its answer arrives, before the SDK reads it.
let armed = null;
let dropId = null;
let droppedText = null;
const send = transport.send.bind(transport);
transport.send = async (message, options) => {
  if (armed && message.method === "tools/call") dropId = message.id;
  return send(message, options);
};
const deliver = transport.onmessage;
transport.onmessage = (message, extra) => {
  if (armed && dropId !== null && message.id === dropId) {
    droppedText = textOf(message.result);
    armed.abort(new Error("Request timed out"));
    armed = null;
  }
  deliver(message, extra);
};

function textOf(result) {
  return result.content.filter((item) => item.type === "text").map((item) => item.text).join("");
}

async function callSend(args, options) {
  try {
    return { text: textOf(await client.callTool({ name: "send", arguments: args }, undefined, options)) };
  } catch (error) {
    return { failed: String(error) };
  }
}

async function waitFor(check, what) {
  const deadline = Date.now() + 60000;
  while (!check()) {
    if (Date.now() > deadline) throw new Error(`no ${what} within 60 s`);
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
}

// The server writes a cell's log as its output enters the reply it
// collects: once the log holds a text, a poll returns it.
function cellLogsHold(text) {
  const sessions = path.join(cwd, ".agents", "tarvick", "sessions");
  if (!existsSync(sessions)) return false;
  for (const run of readdirSync(sessions)) {
    const outputs = path.join(sessions, run, "outputs");
    if (!existsSync(outputs)) continue;
    for (const log of readdirSync(outputs)) {
      if (log.endsWith(".log") && readFileSync(path.join(outputs, log), "utf8").includes(text)) return true;
    }
  }
  return false;
}

const go = [path.join(cwd, "go1"), path.join(cwd, "go2")];
const cell = go.map((file, i) => `while (!file.exists("${file}")) Sys.sleep(0.02); cat("tick ${i + 1}\\n")`).join("; ");
const dropped = { cell: await callSend({ r: cell, timeout_ms: 0 }) };
writeFileSync(go[0], "");
await waitFor(() => cellLogsHold("tick 1\n"), "tick 1 in the cell log");
armed = new AbortController();
dropped.cancelled = await callSend({ timeout_ms: 0 }, { signal: armed.signal });
dropped.droppedText = droppedText;
dropped.again = await callSend({ timeout_ms: 0 });
dropped.next = await callSend({ timeout_ms: 0 });
writeFileSync(go[1], "");
dropped.finished = await callSend({ timeout_ms: 60000 });
dropped.idle = await callSend({});

const wait = 300;
const ticks = 'for (i in 1:40) { cat("tick", i, "\\n"); Sys.sleep(0.05) }';
const raced = { cell: await callSend({ r: ticks, timeout_ms: wait }) };
raced.polls = [];
while (raced.polls.length < 200) {
  const poll = await callSend({ timeout_ms: wait }, { timeout: wait });
  raced.polls.push(poll);
  if (poll.text?.includes("tick 40 \n")) break;
}
raced.idle = await callSend({});

await client.close();
console.log(JSON.stringify({ dropped, raced, clientErrors, stderr }));
