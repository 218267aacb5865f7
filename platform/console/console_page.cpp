#include "platform/console/console_page.h"

namespace quorvel::platform {

// Every text from the program is put on the page with textContent, never as markup.
const char* ConsolePage() {
  return R"PAGE(<!DOCTYPE html>
<html lang="pt-BR">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Console</title>
<style>
body { font-family: sans-serif; margin: 0; background: #f3f3f3; color: #222; }
header { background: #234; color: #fff; padding: 8px 16px; display: flex; gap: 16px; align-items: center; }
header h1 { font-size: 18px; margin: 0; flex: 1; }
nav button { margin-right: 4px; }
main { padding: 12px 16px; }
section { display: none; }
section.shown { display: block; }
pre#log { background: #111; color: #ddd; height: 65vh; overflow: auto; padding: 8px; margin: 0; font-size: 12px; }
table { border-collapse: collapse; }
td, th { border: 1px solid #ccc; padding: 4px 8px; text-align: left; }
fieldset { margin-bottom: 12px; background: #fff; }
label { display: inline-block; min-width: 220px; }
#message { min-height: 1.2em; margin: 8px 0; }
.error { color: #b00; }
.ok { color: #060; }
</style>
</head>
<body>
<header>
  <h1 id="title">Console</h1>
  <span id="readonly"></span>
  <input id="password" type="password" placeholder="Senha do console" autocomplete="off">
</header>
<main>
  <nav>
    <button data-page="page-log">Log</button>
    <button data-page="page-status">Status</button>
    <button data-page="page-settings">Configurações</button>
    <button data-page="page-commands">Comandos</button>
  </nav>
  <div id="message"></div>
  <section id="page-log" class="shown"><pre id="log"></pre></section>
  <section id="page-status"><table><tbody id="status"></tbody></table></section>
  <section id="page-settings"><div id="settings"></div></section>
  <section id="page-commands"><div id="commands"></div></section>
</main>
<script>
"use strict";
let nextLine = 0;
const byId = (id) => document.getElementById(id);

function show(text, ok) {
  const box = byId("message");
  box.textContent = text;
  box.className = ok ? "ok" : "error";
}

document.querySelectorAll("nav button").forEach((button) => {
  button.addEventListener("click", () => {
    document.querySelectorAll("section").forEach((s) => s.classList.remove("shown"));
    byId(button.dataset.page).classList.add("shown");
    if (button.dataset.page === "page-settings") loadSettings();
  });
});

// Every change asks for the password again: the field is emptied after each one.
async function change(path, body) {
  const password = byId("password").value;
  byId("password").value = "";
  try {
    const answer = await fetch(path, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Console-Password": password },
      body: JSON.stringify(body),
    });
    const result = await answer.json();
    if (answer.ok) show(result.message || "OK", true); else show(result.error || answer.statusText, false);
    return answer.ok;
  } catch (error) {
    show(String(error), false);
    return false;
  }
}

async function pollStatus() {
  try {
    const status = await (await fetch("/api/status")).json();
    byId("title").textContent = status.title;
    document.title = status.title;
    byId("readonly").textContent = status.password_set ? "" : "Somente leitura (sem senha do console)";
    const body = byId("status");
    body.replaceChildren();
    for (const value of status.values) {
      const row = body.insertRow();
      row.insertCell().textContent = value.name;
      row.insertCell().textContent = value.value;
    }
  } catch (error) { /* the next poll tries again */ }
}

async function pollLog() {
  try {
    const slice = await (await fetch("/api/log?since=" + nextLine)).json();
    const view = byId("log");
    if (slice.next < nextLine) {  // the program was started again
      nextLine = 0;
      view.textContent = "";
      return;
    }
    const atEnd = view.scrollTop + view.clientHeight >= view.scrollHeight - 4;
    if (slice.lines.length) view.textContent += slice.lines.join("\n") + "\n";
    if (view.textContent.length > 400000) view.textContent = view.textContent.slice(-200000);
    nextLine = Math.max(nextLine, slice.first) + slice.lines.length;
    if (atEnd) view.scrollTop = view.scrollHeight;
  } catch (error) { /* the next poll tries again */ }
}

async function loadSettings() {
  const groups = await (await fetch("/api/settings")).json();
  const host = byId("settings");
  host.replaceChildren();
  for (const group of groups) {
    const box = document.createElement("fieldset");
    const legend = document.createElement("legend");
    legend.textContent = group.group;
    box.appendChild(legend);
    const inputs = {};
    for (const setting of group.settings) {
      const line = document.createElement("div");
      const label = document.createElement("label");
      label.textContent = setting.label || setting.name;
      let input;
      if (setting.choices.length) {
        input = document.createElement("select");
        for (const choice of setting.choices) {
          const option = document.createElement("option");
          option.value = choice;
          option.textContent = choice;
          input.appendChild(option);
        }
      } else {
        input = document.createElement("input");
      }
      input.value = setting.value;
      input.dataset.original = setting.value;
      inputs[setting.name] = input;
      line.append(label, input);
      box.appendChild(line);
    }
    const apply = document.createElement("button");
    apply.textContent = "Aplicar";
    apply.addEventListener("click", async () => {
      const values = {};
      for (const [name, input] of Object.entries(inputs)) {
        if (input.value !== input.dataset.original) values[name] = input.value;
      }
      if (await change("/api/settings/" + encodeURIComponent(group.group), { values })) loadSettings();
    });
    box.appendChild(apply);
    host.appendChild(box);
  }
}

async function loadCommands() {
  const commands = await (await fetch("/api/commands")).json();
  const host = byId("commands");
  host.replaceChildren();
  for (const command of commands) {
    const line = document.createElement("div");
    const button = document.createElement("button");
    button.textContent = command.label || command.name;
    let argument = null;
    if (command.argument) {
      argument = document.createElement("input");
      line.appendChild(argument);
    }
    button.addEventListener("click", () => {
      if (!confirm(button.textContent + "?")) return;
      change("/api/commands/" + encodeURIComponent(command.name), { argument: argument ? argument.value : "" });
    });
    line.prepend(button);
    host.appendChild(line);
  }
}

pollStatus();
pollLog();
loadCommands();
setInterval(pollStatus, 2000);
setInterval(pollLog, 1000);
</script>
</body>
</html>
)PAGE";
}

}  // namespace quorvel::platform
