"use strict";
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
