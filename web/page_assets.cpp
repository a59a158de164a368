/*
 * Holds the web pages' fixed text as raw string literals: the template of an instrument's page,
 * the template of the list of all instruments, a script for each, and the stylesheet both share.
 * The templates mark the values to fill in with names in double braces. They load their script
 * deferred, so it runs once the elements it looks up exist. Each script takes every value it shows
 * from an EventSource and writes it only through textContent or created elements. The instrument
 * page sends its actions as SCPI messages in POST requests.
 */
#include "web/page_assets.h"

namespace ondix::web {

// AppScript looks up the ids below by name. It reads the csrf-token and page-id meta tags at load
// and sends them as the X-CSRF-Token and X-Page-Id headers of every SCPI request. So renaming an
// id or a meta name here means renaming it there too. Its requests use relative paths (api/scpi,
// api/value, api/list, events), resolved against this page's own address, while the link back to
// the list uses the absolute path /.
const char* const PageTemplate = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="csrf-token" content="{{token}}">
<meta name="page-id" content="{{page}}">
<title>Ondix Ondix-1 {{serial}} ({{name}}) on {{host}}</title>
<link rel="stylesheet" href="/app.css">
<script src="/app.js" defer></script>
</head>
<body>
<header>
<p class="quiet"><a href="/">All instruments</a> · {{name}}</p>
<h1>Ondix-1 <small>DDS frequency generator</small></h1>
<p id="identity">Looking for the generator…</p>
<p id="lock" class="quiet"></p>
<details id="welcome"><summary>Ondix Ondix-1, serial {{serial}}, firmware {{version}}, on {{host}}</summary>
<dl>
<dt>Manufacturer</dt><dd>Ondix</dd>
<dt>Model</dt><dd>Ondix-1</dd>
<dt>Serial number</dt><dd>{{serial}}</dd>
<dt>Firmware</dt><dd>{{version}}</dd>
<dt>Host name</dt><dd>{{host}}</dd>
<dt>IP address</dt><dd>{{address}}</dd>
<dt>MAC address</dt><dd>{{mac}}</dd>
<dt>VISA resources</dt><dd><ul>{{resources}}</ul></dd>
</dl>
</details>
</header>
<main>
<section>
<h2>Output</h2>
<dl>
<dt>Present</dt><dd><span id="present-hz">–</span> Hz <span id="present-word" class="quiet"></span></dd>
<dt>Stored</dt><dd><span id="stored-hz">–</span> Hz <span class="quiet">(the window shows it at its next start)</span></dd>
</dl>
<form id="set-form">
<label>Frequency <input id="frequency" autocomplete="off" placeholder="1k, 2.5MHz, 1000.5" required></label>
<label><input type="checkbox" id="store"> and store it</label>
<button type="submit" id="set">Set</button>
<button type="button" id="store-now">Store the output</button>
</form>
</section>
<section>
<h2>Sweep</h2>
<form id="sweep-form">
<label>From <input id="sweep-start" value="1k" required></label>
<label>to <input id="sweep-stop" value="100k" required></label>
<label>points <input id="sweep-points" value="50" required></label>
<label>dwell <input id="sweep-dwell" value="20ms" required></label>
<label>spacing <select id="sweep-spacing"><option value="LIN">linear</option><option value="LOG">logarithmic</option></select></label>
<button type="submit" id="sweep-run">Start</button>
<button type="button" id="sweep-abort">Abort</button>
</form>
<form id="list-form">
<label>List <textarea id="list-text" rows="4" cols="28" placeholder="frequency,dwell&#10;1k,20ms&#10;2.5MHz"></textarea></label>
<label>or a file <input type="file" id="list-file" accept=".csv,.txt,text/csv,text/plain"></label>
<label>dwell <input id="list-dwell" value="20ms" required></label>
<button type="submit" id="list-run">Run the list</button>
</form>
<p><progress id="progress" max="1" value="0"></progress> <span id="progress-text">no sweep</span></p>
<canvas id="plot" width="720" height="260"></canvas>
</section>
<p id="message" role="status"></p>
</main>
<footer>ondix1ctl {{version}} · <a href="/lxi/identification">LXI identification</a> · the frequencies are converted exactly, as ondix1ctl converts them</footer>
</body>
</html>
)html";

// run sends a message, then SYST:ERR:ALL?, and throws unless that answer begins with "0,". value
// has the server turn typed text into a number, so Set with the store box ticked sends FREQ, the
// hertz, ";*SAV 0;*OPC?". A list goes out in parts: values are added while the joined text is
// under 3500 characters, the first part as LIST:FREQ and later ones as LIST:FREQ:APP. show cuts
// the plot when point_base falls below its length, meaning a new sweep, then appends the new
// points. draw scales time to the last point (at least 1 ms) and frequency to the minimum and
// maximum, widening a flat line to 1 Hz.
const char* const AppScript = R"js("use strict";
// Every action is a SCPI message of this page's own session; every value shown comes from the
// server's events, and reaches the page as text, never as markup.
const token = document.querySelector('meta[name="csrf-token"]').content;
const pageId = document.querySelector('meta[name="page-id"]').content;
const $ = (id) => document.getElementById(id);

function say(text, bad) {
  $("message").textContent = text;
  $("message").className = bad ? "bad" : "";
}

async function scpi(message) {
  const response = await fetch("api/scpi", {
    method: "POST",
    headers: {"Content-Type": "text/plain", "X-CSRF-Token": token, "X-Page-Id": pageId},
    body: message,
  });
  const text = (await response.text()).trim();
  if (!response.ok) throw new Error(text);
  return text;
}

// A message, then whatever errors it left in the session's queue.
async function run(message) {
  const answer = await scpi(message);
  const errors = await scpi("SYST:ERR:ALL?");
  if (!errors.startsWith("0,")) throw new Error(errors);
  return answer;
}

// A value as typed, by ondix1ctl's rules, as SCPI takes it.
async function value(kind, text) {
  const response = await fetch("api/value?kind=" + kind + "&text=" + encodeURIComponent(text));
  const body = await response.json();
  if (!response.ok) throw new Error(body.error);
  return body.value;
}

// Runs an action and says how it went.
async function attempt(work) {
  try {
    say(await work());
  } catch (error) {
    say(error.message, true);
  }
}

function act(form, work) {
  form.addEventListener("submit", (event) => {
    event.preventDefault();
    attempt(work);
  });
}

act($("set-form"), async () => {
  const hertz = await value("frequency", $("frequency").value);
  const store = $("store").checked;
  await run("FREQ " + hertz + (store ? ";*SAV 0" : "") + ";*OPC?");
  return "Set to " + hertz + " Hz" + (store ? ", and stored." : ".");
});

$("store-now").addEventListener("click", () => attempt(async () => {
  await run("*SAV 0;*OPC?");
  return "The output is stored.";
}));

act($("sweep-form"), async () => {
  const start = await value("frequency", $("sweep-start").value);
  const stop = await value("frequency", $("sweep-stop").value);
  const points = await value("count", $("sweep-points").value);
  const dwell = await value("duration", $("sweep-dwell").value);
  const spacing = $("sweep-spacing").value === "LOG" ? "LOG" : "LIN";
  await run("FREQ:STAR " + start + ";STOP " + stop + ";MODE SWE;:SWE:POIN " + points + ";DWEL " + dwell +
            ";SPAC " + spacing + ";:INIT");
  return "Sweeping from " + start + " to " + stop + " Hz.";
});

// A list by ondix1ctl sweep --list's rules, read by the server, then sent as LIST messages that
// each keep within a message's 4 KiB.
$("list-file").addEventListener("change", async () => {
  const file = $("list-file").files[0];
  if (file) $("list-text").value = await file.text();
});

act($("list-form"), async () => {
  const response = await fetch("api/list?dwell=" + encodeURIComponent($("list-dwell").value),
                               {method: "POST", headers: {"Content-Type": "text/csv"}, body: $("list-text").value});
  const list = await response.json();
  if (!response.ok) throw new Error(list.error);
  for (const [name, values] of [["FREQ", list.frequencies], ["DWEL", list.dwells]]) {
    for (let at = 0, first = true; at < values.length; first = false) {
      let part = [];
      while (at < values.length && part.join(",").length < 3500) part.push(values[at++]);
      await run("LIST:" + name + (first ? " " : ":APP ") + part.join(","));
    }
  }
  await run("FREQ:MODE LIST;:INIT");
  return "Running a list of " + list.frequencies.length + " points.";
});

$("sweep-abort").addEventListener("click", () => attempt(async () => {
  await run("ABOR;:FREQ:MODE CW");
  return "The sweep is aborted; the output is back at the stored frequency.";
}));

let plot = [];  // [milliseconds, hertz] of the sweep shown

function draw() {
  const canvas = $("plot");
  const context = canvas.getContext("2d");
  context.clearRect(0, 0, canvas.width, canvas.height);
  context.strokeStyle = "#888";
  context.strokeRect(40.5, 10.5, canvas.width - 50, canvas.height - 40);
  if (plot.length === 0) return;
  const t1 = Math.max(plot[plot.length - 1][0], 1);
  let f0 = Infinity, f1 = -Infinity;
  for (const [, f] of plot) { f0 = Math.min(f0, f); f1 = Math.max(f1, f); }
  if (f1 === f0) f1 = f0 + 1;
  const x = (t) => 40 + (t / t1) * (canvas.width - 50);
  const y = (f) => canvas.height - 30 - ((f - f0) / (f1 - f0)) * (canvas.height - 40);
  context.strokeStyle = "#1565c0";
  context.beginPath();
  plot.forEach(([t, f], i) => (i === 0 ? context.moveTo(x(t), y(f)) : context.lineTo(x(t), y(f))));
  context.stroke();
  context.fillStyle = "#333";
  context.fillText(f1.toFixed(0) + " Hz", 2, 18);
  context.fillText(f0.toFixed(0) + " Hz", 2, canvas.height - 30);
  context.fillText((t1 / 1000).toFixed(2) + " s", canvas.width - 50, canvas.height - 12);
}

function show(state) {
  if (state.present) {
    const corrected = state.correction_ppm && state.correction_ppm !== "0" ? " corrected by " + state.correction_ppm + " ppm" : "";
    const what = state.clock_mhz ? "Ondix-1, " + state.clock_mhz + " MHz clock" + corrected
                                 : "Not an Ondix-1 (model " + state.model_code + ")";
    $("identity").textContent = what + (state.serial ? ", serial " + state.serial : "") + ", at USB " + state.path;
  } else {
    $("identity").textContent = "No generator: plug it in; it is found again within a second.";
  }
  $("lock").textContent = state.lock ? "Locked by " + state.lock + ": sets wait until it is released." : "";
  $("present-hz").textContent = state.hz ?? "–";
  $("present-word").textContent = (state.word ? "(word " + state.word + ")" : "") +
                                  (state.output === false ? " output OFF: the word 0 is sent" : "");
  $("stored-hz").textContent = state.stored_hz ?? "–";
  const total = state.total;
  if (state.sweeping) {
    $("progress").max = total || 1;
    $("progress").value = total ? state.point : 0;
    $("progress-text").textContent = "point " + state.point + (total ? " of " + total : ", until aborted");
  } else {
    $("progress-text").textContent = state.armed ? "armed: waiting for a trigger" : "no sweep";
  }
  if (state.point_base < plot.length) plot = plot.slice(0, state.point_base);  // a new sweep
  plot.push(...state.points);
  draw();
}

const events = new EventSource("events");
events.addEventListener("state", (event) => show(JSON.parse(event.data)));
events.onerror = () => say("The connection to the instrument is lost; it is tried again.", true);
events.onopen = () => say("");
draw();
)js";

// ListScript finds a row by an id equal to the instrument's name and its cells by the class names
// serial, path, clock, present, stored, sweep and resources. So rows placed at the rows mark are
// updated only when they follow that shape. A name with no row gets a new row appended to this
// tbody.
const char* const ListTemplate = R"html(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ondix-1 generators on {{host}}</title>
<link rel="stylesheet" href="/app.css">
<script src="/list.js" defer></script>
</head>
<body>
<header>
<h1>Ondix-1 <small>generators on {{host}}</small></h1>
<p id="message" role="status"></p>
</header>
<main>
<table id="instruments">
<thead><tr><th>Instrument</th><th>Serial</th><th>USB path</th><th>Clock</th><th>Present</th><th>Stored</th><th>Sweep</th><th>VISA resources</th></tr></thead>
<tbody>
{{rows}}</tbody>
</table>
</main>
<footer>ondix1ctl {{version}} · <a href="/lxi/identification">LXI identification</a> · the frequencies are converted exactly, as ondix1ctl converts them</footer>
</body>
</html>
)html";

// Opens /events with an absolute path and listens for instruments events, each an array of states.
// A row made here gets a link to the instrument's own page and empty cells carrying the class
// names above. The resources cell is filled only while it is empty, so it is written once per row.
// An absent instrument shows "away" in the clock cell, a missing serial shows "none", and missing
// frequencies show a dash.
const char* const ListScript = R"js("use strict";
// Each row follows its instrument from the list's events; values reach the page as text only.
function cell(row, name, text) {
  row.querySelector("." + name).textContent = text;
}

function show(list) {
  for (const state of list) {
    let row = document.getElementById(state.name);
    if (!row) {
      // Plugged in since the page was served: a row of its own, with a link to its page.
      row = document.createElement("tr");
      row.id = state.name;
      const link = document.createElement("a");
      link.href = "/" + state.name + "/";
      link.textContent = state.name;
      const first = document.createElement("td");
      first.appendChild(link);
      row.appendChild(first);
      for (const name of ["serial", "path", "clock", "present", "stored", "sweep", "resources"]) {
        const td = document.createElement("td");
        td.className = name;
        row.appendChild(td);
      }
      document.querySelector("#instruments tbody").appendChild(row);
    }
    cell(row, "serial", state.serial || "none");
    cell(row, "path", state.path || "–");
    const corrected = state.correction_ppm && state.correction_ppm !== "0" ? ", " + state.correction_ppm + " ppm" : "";
    cell(row, "clock", state.present ? (state.clock_mhz ? state.clock_mhz + " MHz" + corrected : "not an Ondix-1") : "away");
    cell(row, "present", state.hz ? state.hz + " Hz" : "–");
    cell(row, "stored", state.stored_hz ? state.stored_hz + " Hz" : "–");
    cell(row, "sweep", state.sweeping ? "point " + state.point + (state.total ? " of " + state.total : "")
                                      : state.armed ? "armed" : "–");
    if (!row.querySelector(".resources").textContent) {
      for (const resource of state.resources || []) {
        const code = document.createElement("code");
        code.textContent = resource;
        row.querySelector(".resources").append(code, document.createElement("br"));
      }
    }
  }
}

const events = new EventSource("/events");
events.addEventListener("instruments", (event) => show(JSON.parse(event.data)));
events.onerror = () => { document.getElementById("message").textContent = "The connection to the server is lost; it is tried again."; };
events.onopen = () => { document.getElementById("message").textContent = ""; };
)js";

// Shared by both pages. #message.bad gives the colour that say uses for failures, and min-height
// keeps the message line from collapsing when it is emptied. tabular-nums keeps digits at a fixed
// width as values change with every event. The canvas is drawn at 720 by 260 pixels and shown at
// most 720 pixels wide, so it is scaled down on narrow screens and never up.
const char* const AppStyle = R"css(body { font: 15px/1.4 system-ui, sans-serif; margin: 0 auto; max-width: 60em; padding: 1em; color: #222; }
h1 small { font-weight: normal; color: #666; font-size: 60%; }
section { border-top: 1px solid #ddd; padding: 0.5em 0; }
dl { display: grid; grid-template-columns: 6em auto; gap: 0.2em 1em; }
dd { margin: 0; font-variant-numeric: tabular-nums; }
#present-hz { font-size: 130%; font-weight: bold; }
.quiet { color: #777; }
form label { margin-right: 0.8em; white-space: nowrap; }
input { width: 8em; }
input[type=checkbox] { width: auto; }
canvas { width: 100%; max-width: 720px; border: 1px solid #eee; }
#message { min-height: 1.4em; }
#message.bad { color: #b00020; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 0.3em 0.6em; border-bottom: 1px solid #eee; vertical-align: top; font-variant-numeric: tabular-nums; }
td.resources { font-size: 85%; }
footer { color: #777; font-size: 85%; border-top: 1px solid #ddd; padding-top: 0.5em; }
)css";

}  // namespace ondix::web
