/*
 * Holds the console's one-page client as a single string. On load the script polls the status
 * once, since whether a password is set decides what may be drawn, then draws the password box and
 * the pages, and only then starts its timers. Drawing fills lists of log, status and table views,
 * and each poller refreshes the entries of its list, so a redraw must empty those lists along with
 * the page. The page list is polled too, but a redraw happens only when its JSON or the read-only
 * state differs from what was last drawn, so half-typed input survives the ordinary polls.
 */
#include "platform/console/console_page.h"

namespace quorvel::platform {

// Every text from the program is put on the page with textContent, never as markup. The page is
// drawn from /api/pages; a program that declares no page gets the plain layout (log, status,
// settings, commands). Without a console password no change control is drawn at all.
const char* ConsolePage() {
  // The raw literal runs to its closing PAGE delimiter, so quotes and backslashes reach the
  // browser untouched; the script's "\n" stays an escape for JavaScript to read. The token mark in
  // the meta tag must be replaced by the run's token before serving, because the script sends that
  // tag's content with every POST. The pointer refers to static storage and is never freed. A log
  // view asks from its `next` and then moves it to max(next, first) plus the lines received: with
  // next 0, first 200 and 1000 lines it asks from 1200, skipping lines the program has already
  // dropped.
  return R"PAGE(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="console-token" content="%%CONSOLE_TOKEN%%">
<title>Console</title>
<style>
body { font-family: sans-serif; margin: 0; background: #f3f3f3; color: #222; }
header { background: #234; color: #fff; padding: 8px 16px; display: flex; gap: 16px; align-items: center; }
header h1 { font-size: 18px; margin: 0; flex: 1; }
nav button { margin-right: 4px; }
nav button.current { font-weight: bold; }
main { padding: 12px 16px; }
section { display: none; }
section.shown { display: block; }
pre#log, pre.log { background: #111; color: #ddd; height: 60vh; overflow: auto; padding: 8px; margin: 0; font-size: 12px; font-family: monospace; }
table { border-collapse: collapse; margin-bottom: 12px; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; white-space: pre-wrap; }
fieldset { margin-bottom: 12px; background: #fff; display: grid; grid-template-columns: max-content minmax(10em, 30em);
           gap: 4px 12px; align-items: center; }
fieldset > div { display: contents; }
fieldset > button { grid-column: 1 / -1; justify-self: start; }
fieldset input, fieldset select { justify-self: start; max-width: 100%; }
div.command { margin: 6px 0; }
#message { min-height: 1.2em; margin: 8px 0; }
.error { color: #b00; }
.empty, pre:empty::before { color: #777; font-style: italic; }
pre:empty::before { content: "Nenhuma linha ainda."; }
.ok { color: #060; }
</style>
</head>
<body>
<header>
  <h1 id="title">Console</h1>
  <span id="readonly"></span>
  <span id="password-box"></span>
</header>
<main>
  <nav id="tabs"></nav>
  <div id="message"></div>
  <div id="pages"></div>
</main>
<script>
"use strict";
const byId = (id) => document.getElementById(id);
const token = document.querySelector('meta[name="console-token"]').content;
let readOnly = true;
let layoutText = null;
let currentPage = null;
let logViews = [];    // {name, view, next, capacity}
let statusViews = []; // {names, body}
let tableViews = [];  // {name, body, head, note}
let commandList = [];

function show(text, ok) {
  const box = byId("message");
  box.textContent = text;
  box.className = ok ? "ok" : "error";
}

function make(tag, text, attributes) {
  const element = document.createElement(tag);
  if (text !== undefined && text !== null) element.textContent = text;
  for (const [name, value] of Object.entries(attributes || {})) element.setAttribute(name, value);
  return element;
}

function password() {
  const field = byId("password");
  return field ? field.value : "";
}

// Every change carries the run's token; a guarded one asks for the password again: the field is
// emptied after each one.
async function post(path, body, guarded) {
  const headers = { "Content-Type": "application/json", "X-Console-Token": token };
  if (guarded) {
    headers["X-Console-Password"] = password();
    byId("password").value = "";
  }
  try {
    const answer = await fetch(path, { method: "POST", headers, body: JSON.stringify(body) });
    const result = await answer.json();
    if (answer.ok) show(result.message || "OK", true); else show(result.error || answer.statusText, false);
    return answer.ok;
  } catch (error) {
    show(String(error), false);
    return false;
  }
}

async function getJson(path) {
  const answer = await fetch(path);
  return { ok: answer.ok, body: await answer.json() };
}

function drawPasswordBox() {
  const box = byId("password-box");
  box.replaceChildren();
  if (readOnly) return;
  box.appendChild(make("input", null, { id: "password", type: "password", placeholder: "Senha do console", autocomplete: "off" }));
  const change = make("button", "Alterar senha", { id: "change-password", class: "change" });
  change.addEventListener("click", async () => {
    const next = prompt("Nova senha do console (8 caracteres ou mais)");
    if (next === null) return;
    await post("/api/password", { password: next }, true);
  });
  box.appendChild(change);
}

function defaultLayout(groups, commands) {
  return [
    { id: "page-log", title: "Log", controls: [{ kind: "log", name: "main" }] },
    { id: "page-status", title: "Status", controls: [{ kind: "status", names: [] }] },
    { id: "page-settings", title: "Configurações", controls: groups.map((g) => ({ kind: "settings", name: g.group })) },
    { id: "page-commands", title: "Comandos", controls: [{ kind: "commands" }] },
  ].filter((page) => page.controls.length);  // no settings: no empty tab
}

function drawSettings(group, host) {
  const box = make("fieldset", null, { id: "settings-" + group.group });
  box.appendChild(make("legend", group.group));
  const inputs = {};
  let apply = null;
  for (const setting of group.settings) {
    const line = make("div");
    const label = make("label", setting.label || setting.name);
    const id = "setting-" + group.group + "-" + setting.name;
    let input;
    if (setting.choices.length) {
      input = make("select", null, { id });
      for (const choice of setting.choices) {
        const option = make("option", choice, { value: choice });
        if (choice === setting.value) option.setAttribute("selected", "");
        input.appendChild(option);
      }
    } else {
      input = make("input", null, { id, value: setting.value });
    }
    input.value = setting.value;
    input.dataset.original = setting.value;
    input.disabled = readOnly;
    input.addEventListener("input", () => { if (apply) apply.disabled = false; });
    input.addEventListener("change", () => { if (apply) apply.disabled = false; });
    inputs[setting.name] = input;
    line.append(label, input);
    box.appendChild(line);
  }
  if (!readOnly) {
    apply = make("button", "Aplicar", { id: "apply-" + group.group, class: "change" });
    apply.disabled = true;  // until a change, as the window's Apply buttons
    apply.addEventListener("click", async () => {
      const values = {};
      for (const [name, input] of Object.entries(inputs)) {
        if (input.value !== input.dataset.original) values[name] = input.value;
      }
      if (await post("/api/settings/" + encodeURIComponent(group.group), { values }, true)) reloadSettings();
    });
    box.appendChild(apply);
  }
  host.appendChild(box);
}

function drawCommand(command, host) {
  if (readOnly && command.guarded) return;
  const line = make("div", null, { class: "command" });
  const button = make("button", command.label || command.name, { id: "command-" + command.name, class: command.guarded ? "change" : "action" });
  line.appendChild(button);
  let argument = null;
  if (command.argument) {
    argument = make("input", null, { id: "argument-" + command.name, type: command.secret ? "password" : "text", autocomplete: "off" });
    line.appendChild(argument);
  }
  button.addEventListener("click", () => runCommand(command, argument));
  host.appendChild(line);
}

async function runCommand(command, argument) {
  const question = command.confirm === "-" ? null : (command.confirm || ((command.label || command.name) + "?"));
  let text = argument ? argument.value : "";
  if (command.argument && !argument) {
    text = prompt(command.label || command.name);
    if (text === null) return;
  }
  const shown = text && !command.secret ? text : "";
  const asked = question && question.includes("%s") ? question.replace("%s", shown.trim())
                                                     : question + (shown ? " " + shown : "");
  if (question && !confirm(asked)) return;
  if (argument && command.secret) argument.value = "";
  if (await post("/api/commands/" + encodeURIComponent(command.name), { argument: text }, command.guarded)) {
    refreshAll();
  }
}

let settingsGroups = [];
async function reloadSettings() {
  settingsGroups = (await getJson("/api/settings")).body;
  for (const group of settingsGroups) {
    const old = byId("settings-" + group.group);
    if (!old) continue;
    const holder = make("div");
    drawSettings(group, holder);
    old.replaceWith(holder.firstChild);
  }
}

function drawControl(control, host, groups) {
  if (control.kind === "text") {
    host.appendChild(make("p", control.name));
  } else if (control.kind === "log") {
    const view = control.name === "main" ? make("pre", null, { id: "log" })
                                         : make("pre", null, { id: "log-" + control.name, class: "log" });
    host.appendChild(view);
    logViews.push({ name: control.name, view, next: 0, capacity: 1000 });
  } else if (control.kind === "status") {
    const table = make("table");
    const body = make("tbody", null, { id: statusViews.length ? "status-" + statusViews.length : "status" });
    table.appendChild(body);
    host.appendChild(table);
    statusViews.push({ names: control.names || [], body });
  } else if (control.kind === "settings") {
    const group = groups.find((g) => g.group === control.name);
    if (group) drawSettings(group, host);
  } else if (control.kind === "command") {
    const command = commandList.find((c) => c.name === control.name);
    if (command) drawCommand(command, host);
  } else if (control.kind === "commands") {
    const box = make("div", null, { id: "commands" });
    for (const command of commandList) drawCommand(command, box);
    if (!box.childElementCount) {
      box.appendChild(make("p", readOnly && commandList.length ? "Os comandos pedem a senha do console."
                                                               : "Nenhum comando.", { class: "empty" }));
    }
    host.appendChild(box);
  } else if (control.kind === "table") {
    const note = make("p", null, { id: "note-" + control.name });
    const table = make("table");
    const head = make("thead");
    const body = make("tbody", null, { id: "table-" + control.name });
    table.append(head, body);
    host.append(note, table);
    tableViews.push({ name: control.name, body, head, note });
  }
}

async function drawPages() {
  const [pages, groups, commands] = await Promise.all([
    getJson("/api/pages"), getJson("/api/settings"), getJson("/api/commands")]);
  commandList = commands.body;
  settingsGroups = groups.body;
  const layout = pages.body.length ? pages.body : defaultLayout(groups.body, commands.body);
  layoutText = JSON.stringify(pages.body) + readOnly;
  logViews = [];
  statusViews = [];
  tableViews = [];
  const tabs = byId("tabs");
  const host = byId("pages");
  tabs.replaceChildren();
  host.replaceChildren();
  if (!layout.some((page) => page.id === currentPage)) currentPage = layout[0].id;
  for (const page of layout) {
    const section = make("section", null, { id: page.id });
    for (const control of page.controls) drawControl(control, section, groups.body);
    if (!section.childElementCount) section.appendChild(make("p", "Nada a mostrar nesta página.", { class: "empty" }));
    host.appendChild(section);
    const tab = make("button", page.title, { "data-page": page.id });
    tab.addEventListener("click", () => select(page.id));
    tabs.appendChild(tab);
  }
  select(currentPage);
  refreshAll();
}

function select(id) {
  currentPage = id;
  document.querySelectorAll("section").forEach((s) => s.classList.toggle("shown", s.id === id));
  document.querySelectorAll("nav button").forEach((b) => b.classList.toggle("current", b.dataset.page === id));
}

async function pollStatus() {
  try {
    const status = (await getJson("/api/status")).body;
    byId("title").textContent = status.title;
    document.title = status.title;
    byId("readonly").textContent = status.password_set ? "" : "Somente leitura (sem senha do console)";
    if (readOnly === status.password_set) {
      readOnly = !status.password_set;
      drawPasswordBox();
      layoutText = null;
    }
    for (const view of statusViews) {
      view.body.replaceChildren();
      for (const value of status.values) {
        if (view.names.length && !view.names.includes(value.name)) continue;
        const row = view.body.insertRow();
        row.insertCell().textContent = value.name;
        row.insertCell().textContent = value.value;
      }
      if (!view.body.rows.length) emptyRow(view.body, 2, "Nenhum valor.");
    }
  } catch (error) { /* the next poll tries again */ }
}

async function pollPages() {
  try {
    const pages = (await getJson("/api/pages")).body;
    if (JSON.stringify(pages) + readOnly !== layoutText) await drawPages();
  } catch (error) { /* the next poll tries again */ }
}

async function pollLog(entry) {
  try {
    const answer = await getJson("/api/log?name=" + encodeURIComponent(entry.name) + "&since=" + entry.next);
    const view = entry.view;
    if (!answer.ok) {
      view.textContent = answer.body.error || "";
      entry.next = 0;
      entry.locked = true;
      return;
    }
    const slice = answer.body;
    if (entry.locked || slice.next < entry.next) {  // unlocked again, or the program started again
      entry.locked = false;
      entry.next = 0;
      view.textContent = "";
      if (slice.next < entry.next) return;
    }
    entry.capacity = slice.capacity || entry.capacity;
    const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
    if (slice.lines.length) {
      // As many lines as the program keeps: the oldest go first.
      let lines = view.textContent ? view.textContent.replace(/\n$/, "").split("\n") : [];
      lines = lines.concat(slice.lines);
      if (lines.length > entry.capacity) lines = lines.slice(lines.length - entry.capacity);
      view.textContent = lines.join("\n") + "\n";
    }
    entry.next = Math.max(entry.next, slice.first) + slice.lines.length;
    if (atEnd) view.scrollTop = view.scrollHeight;
  } catch (error) { /* the next poll tries again */ }
}

async function pollTable(entry) {
  try {
    const answer = await getJson("/api/tables/" + encodeURIComponent(entry.name));
    entry.head.replaceChildren();
    entry.body.replaceChildren();
    if (!answer.ok) {
      entry.note.textContent = answer.body.error || "";
      return;
    }
    entry.note.textContent = "";
    const head = entry.head.insertRow();
    for (const column of answer.body.columns) head.appendChild(make("th", column));
    for (const values of answer.body.rows) {
      const row = entry.body.insertRow();
      for (const value of values) row.insertCell().textContent = value;
    }
    if (!answer.body.rows.length) emptyRow(entry.body, answer.body.columns.length, "Nenhum registro.");
  } catch (error) { /* the next poll tries again */ }
}

// A table with nothing in it says so, in one cell across its columns.
function emptyRow(body, columns, text) {
  const cell = body.insertRow().insertCell();
  cell.colSpan = Math.max(columns, 1);
  cell.className = "empty";
  cell.textContent = text;
}

function refreshAll() {
  pollStatus();
  logViews.forEach(pollLog);
  tableViews.forEach(pollTable);
}

// Shortcut keys, with exactly the modifiers they name.
document.addEventListener("keydown", (event) => {
  for (const command of commandList) {
    if (!command.shortcut || (readOnly && command.guarded)) continue;
    const parts = command.shortcut.split("+");
    const key = parts.pop();
    const wants = (name) => parts.includes(name);
    if (event.ctrlKey !== wants("Ctrl") || event.altKey !== wants("Alt") ||
        event.shiftKey !== wants("Shift") || event.metaKey) continue;
    if (event.key.toUpperCase() !== key.toUpperCase()) continue;
    event.preventDefault();
    runCommand(command, byId("argument-" + command.name));
    return;
  }
});

(async () => {
  await pollStatus();
  drawPasswordBox();
  await drawPages();
  setInterval(pollStatus, 1000);
  setInterval(pollPages, 2000);
  setInterval(() => logViews.forEach(pollLog), 1000);
  setInterval(() => tableViews.forEach(pollTable), 2000);
})();
</script>
</body>
</html>
)PAGE";
}

}  // namespace quorvel::platform
