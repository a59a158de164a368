"use strict";
// Every action is a SCPI message of this page's own session; every value shown comes from the
// server's events, and reaches the page as text, never as markup.
let token = document.querySelector('meta[name="csrf-token"]').content;
let pageId = document.querySelector('meta[name="page-id"]').content;
const $ = (id) => document.getElementById(id);

// A server started anew refuses the tokens of the pages it served before: the page takes a new
// one from its own HTML, fetched again, rather than ask to be reloaded.
async function renewToken() {
  const html = await (await fetch(location.pathname, {cache: "no-store"})).text();
  const fresh = new DOMParser().parseFromString(html, "text/html");
  token = fresh.querySelector('meta[name="csrf-token"]').content;
  pageId = fresh.querySelector('meta[name="page-id"]').content;
}

function say(text, bad) {
  $("message").textContent = text;
  $("message").className = bad ? "bad" : "";
}

async function scpi(message, renewed) {
  const response = await fetch("api/scpi", {
    method: "POST",
    headers: {"Content-Type": "text/plain", "X-CSRF-Token": token, "X-Page-Id": pageId},
    body: message,
  });
  const text = (await response.text()).trim();
  if (response.status === 403 && text.startsWith("no valid token") && !renewed) {
    await renewToken();
    return scpi(message, true);  // once
  }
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
