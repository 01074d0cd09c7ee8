// The minimal front end: a command console and an event log over the bridge.
// Text from the program (answers, events) only ever goes in via textContent.

const params = new URLSearchParams(location.search);
const windowLabel = params.get("window") || "main";

// The token arrives once in the address; keep it for this tab and take it
// out of the address bar so it does not linger in history or screenshots.
let token = params.get("token");
if (token) {
  sessionStorage.setItem("quelby.token", token);
  params.delete("token");
  const rest = params.toString();
  history.replaceState(null, "", location.pathname + (rest ? "?" + rest : "") + location.hash);
} else {
  token = sessionStorage.getItem("quelby.token") || "";
}

const $ = (id) => document.getElementById(id);

function setStatus(text, isError = false) {
  const el = $("status");
  el.textContent = text;
  el.classList.toggle("error", isError);
}

async function post(path, body) {
  let res;
  try {
    res = await fetch(path, {
      method: "POST",
      headers: {
        "Authorization": "Bearer " + token,
        "X-Quelby-Window": windowLabel,
        "Content-Type": "application/json",
      },
      body,
    });
  } catch (e) {
    return { error: "the bridge is unreachable: " + e.message };
  }
  try {
    return await res.json();
  } catch {
    return { error: "HTTP " + res.status };
  }
}

export async function invoke(command, args) {
  return post("/invoke/" + encodeURIComponent(command), JSON.stringify(args ?? {}));
}

export async function emit(event, payload) {
  return post("/emit/" + encodeURIComponent(event), JSON.stringify(payload ?? null));
}

async function runCommand(command, argsText) {
  const answer = $("answer");
  let args;
  try {
    args = JSON.parse(argsText.trim() === "" ? "{}" : argsText);
  } catch (e) {
    answer.textContent = JSON.stringify({ error: "the arguments are not JSON: " + e.message });
    return;
  }
  if (!command) {
    answer.textContent = JSON.stringify({ error: "no command name" });
    return;
  }
  answer.textContent = "…";
  answer.textContent = JSON.stringify(await invoke(command, args));
}

const kMaxEvents = 200;

function logEvent(text) {
  const list = $("events");
  const item = document.createElement("li");
  item.textContent = text;
  list.append(item);
  while (list.children.length > kMaxEvents) list.firstElementChild.remove();
  item.scrollIntoView({ block: "nearest" });
}

let retryMs = 1000;

function connectEvents() {
  const url = "ws://" + location.host + "/events?token=" + encodeURIComponent(token) +
    "&window=" + encodeURIComponent(windowLabel);
  const ws = new WebSocket(url);
  ws.addEventListener("open", () => {
    retryMs = 1000;
    setStatus("Connected as window \u201c" + windowLabel + "\u201d");
  });
  ws.addEventListener("message", (msg) => {
    let text = String(msg.data);
    try {
      const ev = JSON.parse(text);
      text = ev.event + " " + JSON.stringify(ev.payload);
    } catch {
      // shown as received
    }
    logEvent(text);
  });
  ws.addEventListener("close", () => {
    setStatus("Event stream closed; reconnecting…", true);
    setTimeout(connectEvents, retryMs);
    retryMs = Math.min(retryMs * 2, 30000);
  });
}

function start() {
  $("console").addEventListener("submit", (e) => {
    e.preventDefault();
    runCommand($("command").value.trim(), $("args").value);
  });
  if (!token) {
    setStatus("No token: open the address that quelby printed", true);
    return;
  }
  setStatus("Connecting…");
  connectEvents();
  emit("frontend-ready", null).then((r) => {
    if (r && r.error) setStatus("frontend-ready was refused: " + r.error, true);
  });

  // "#invoke=NAME&args=JSON" runs one command on load (used by tests and
  // for quick checks); the fragment is cleared so a reload does not repeat it.
  const frag = new URLSearchParams(location.hash.slice(1));
  const command = frag.get("invoke");
  if (command) {
    history.replaceState(null, "", location.pathname + location.search);
    $("command").value = command;
    $("args").value = frag.get("args") || "{}";
    runCommand(command, $("args").value);
  }
}

start();
