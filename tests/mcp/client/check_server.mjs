// Runs the official MCP TypeScript SDK client against a running server and
// prints one JSON line per step: {"step": ..., "ok": ..., ...}.
// Usage: node check_server.mjs MODULES_DIR URL [TOKEN]
// The calls come from MCP_CALLS (a JSON array of [name, arguments]) or, with
// MCP_INTERACTIVE set, one such pair per line of standard input, each
// answered before the next line is read; a line [name, arguments, tag]
// starts its call without waiting for it (the report carries the tag), so
// several requests are in flight at once. The name "ping" sends a ping.
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import path from "node:path";
import readline from "node:readline";

const [modules, url, token] = process.argv.slice(2);
const load = (p) => import(pathToFileURL(path.join(modules, p)).href);
const { Client } = await load("@modelcontextprotocol/sdk/dist/esm/client/index.js");
const { StreamableHTTPClientTransport } = await load("@modelcontextprotocol/sdk/dist/esm/client/streamableHttp.js");
const require = createRequire(path.join(modules, "x.js"));
const Ajv = require("ajv").default;

const report = (step, fields) => console.log(JSON.stringify({ step, ...fields }));

const headers = token ? { Authorization: `Bearer ${token}` } : {};
const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: "quelby-test", version: "0.0.1" });
try {
  await client.connect(transport);
  report("initialize", { ok: true, server: client.getServerVersion(), protocol: transport.protocolVersion ?? null });

  const { tools } = await client.listTools();
  const ajv = new Ajv({ strict: true });
  const invalid = [];
  for (const t of tools) {
    try {
      ajv.compile(t.inputSchema);
    } catch (e) {
      invalid.push(`${t.name}: ${e.message}`);
    }
  }
  report("tools/list", { ok: invalid.length === 0, names: tools.map((t) => t.name), invalid });

  const call = async (name, args, tag) => {
    try {
      const t0 = performance.now();
      if (name === "ping") {
        await client.ping();
        report("call", { ok: true, name, tag, ms: performance.now() - t0 });
        return;
      }
      const r = await client.callTool({ name, arguments: args });
      const ms = performance.now() - t0;
      report("call", { ok: true, name, tag, text: r.content?.[0]?.text ?? null, isError: r.isError ?? false, ms });
    } catch (e) {
      report("call", { ok: false, name, tag, code: e.code ?? null, message: e.message });
    }
  };
  if (process.env.MCP_INTERACTIVE) {
    const started = [];
    for await (const line of readline.createInterface({ input: process.stdin })) {
      if (!line.trim()) continue;
      const [name, args, tag] = JSON.parse(line);
      if (tag === undefined) await call(name, args);
      else started.push(call(name, args, tag));
    }
    await Promise.all(started);
  } else {
    for (const [name, args] of JSON.parse(process.env.MCP_CALLS ?? "[]")) await call(name, args);
  }
  await client.close();
} catch (e) {
  report("fatal", { ok: false, message: String(e?.stack ?? e) });
  process.exitCode = 1;
}
