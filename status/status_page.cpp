// The status page: plain HTML and a few lines of script that read /status
// every second and draw one row per port with a bar for what its device
// has fetched. Names come from the server as data and go in as text only.
#include "status/status_view.h"

namespace nosk::cli {

// The text is built on the first call, and C++ makes that initialisation safe between threads; it
// then lives until the program exits, so the reference stays valid. StatusServer sends it for "/"
// with a Content-Security-Policy that allows inline script, inline style and connections to the
// same origin, and nothing else. Script and style must therefore stay inside this one string, and
// an image, font or script file added by URL would be blocked until that header changes too. The
// one-second poll is also shorter than the server's two-second idle limit, so a browser can reuse
// its connection.
const std::string& StatusPage() {
    static const std::string page = R"PAGE(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>nosk serve</title>
<style>
  body { font: 14px/1.4 system-ui, sans-serif; margin: 16px 20px; color: #1d2329; background: #f6f7f9; }
  h1 { font-size: 18px; margin: 0 0 4px; }
  #image { color: #56606b; margin-bottom: 4px; word-break: break-all; }
  #totals { margin-bottom: 12px; color: #56606b; }
  #totals b { color: #1d2329; }
  #problem { display: none; background: #fdecea; color: #8a1c13; padding: 6px 10px; margin-bottom: 10px; border-radius: 4px; }
  table { border-collapse: collapse; width: 100%; background: #fff; box-shadow: 0 1px 2px #0002; }
  th, td { text-align: left; padding: 6px 10px; border-bottom: 1px solid #e3e6ea; vertical-align: middle; }
  th { font-weight: 600; font-size: 12px; color: #56606b; text-transform: uppercase; }
  td.port { font-family: ui-monospace, monospace; min-width: 16ch; overflow-wrap: anywhere; }
  td.port small { display: block; color: #56606b; }
  td.bar { width: 32%; min-width: 120px; }
  .track { position: relative; height: 16px; background: #e3e6ea; border-radius: 3px; overflow: hidden; }
  .fill { height: 100%; width: 0; background: #2f7dd1; transition: width 0.4s; }
  tr.complete .fill { background: #2e9e57; }
  tr.failed .fill, tr.gone .fill { background: #c4532d; }
  .state { font-weight: 600; }
  tr.serving .state { color: #2f7dd1; }
  tr.failed .state, tr.gone .state { color: #c4532d; }
  tr.complete .state { color: #2e9e57; }
  td.num { font-variant-numeric: tabular-nums; white-space: nowrap; }
</style>
</head>
<body>
<h1>nosk serve</h1>
<div id="image"></div>
<div id="totals"></div>
<div id="problem">No answer from the server; trying again.</div>
<table>
  <thead><tr><th>Port</th><th>State</th><th>Fetched</th><th>Coverage</th><th>Position</th><th>Rate</th><th>Last record</th></tr></thead>
  <tbody id="rows"></tbody>
</table>
<script>
"use strict";
const rows = document.getElementById("rows");
function size(n) {
  if (n >= 1048576) return (n / 1048576).toFixed(1) + " MiB";
  if (n >= 10240) return (n / 1024).toFixed(0) + " KiB";
  return n + " B";
}
function rate(r) {
  if (!r) return "";
  return r >= 1048576 ? (r / 1048576).toFixed(2) + " MiB/s" : (r / 1024).toFixed(1) + " KiB/s";
}
function cell(tr, cls) {
  const td = document.createElement("td");
  if (cls) td.className = cls;
  tr.appendChild(td);
  return td;
}
function row(p) {
  let tr = rows.querySelector('tr[data-port="' + CSS.escape(p.port) + '"]');
  if (!tr) {
    tr = document.createElement("tr");
    tr.dataset.port = p.port;
    const port = cell(tr, "port");
    port.appendChild(document.createElement("span"));
    port.appendChild(document.createElement("small"));
    cell(tr, "state");
    const bar = cell(tr, "bar");
    const track = document.createElement("div");
    track.className = "track";
    const fill = document.createElement("div");
    fill.className = "fill";
    track.appendChild(fill);
    bar.appendChild(track);
    for (const c of ["coverage", "position", "rate", "last"]) cell(tr, "num " + c);
  }
  rows.appendChild(tr);
  const pct = Math.floor(p.coverage * 1000) / 10;
  tr.className = p.state + (p.complete ? " complete" : "");
  tr.querySelector(".port span").textContent = p.port;
  tr.querySelector(".port small").textContent = p.serial ? "serial " + p.serial : "";
  tr.querySelector(".state").textContent = p.complete ? "complete" : p.state;
  tr.querySelector(".fill").style.width = pct + "%";
  tr.querySelector(".coverage").textContent = p.complete ? "100%" : pct.toFixed(1) + "%";
  tr.querySelector(".position").textContent = size(p.position) + " / " + size(p.length);
  tr.querySelector(".rate").textContent = p.quiet_for !== null ? "quiet " + p.quiet_for + " s" : rate(p.rate);
  const last = p.last_record;
  tr.querySelector(".last").textContent = last ? last.result + " " + last.coverage_percent + "% " + last.end.slice(11, 19) + " UTC" : "";
}
async function refresh() {
  try {
    const answer = await fetch("/status", { cache: "no-store" });
    if (!answer.ok) throw new Error(answer.status);
    const s = await answer.json();
    document.getElementById("problem").style.display = "none";
    document.getElementById("image").textContent =
      s.image.file + " \u00b7 " + s.image.size + " bytes \u00b7 SHA-256 " + s.image.sha256;
    const t = s.servings;
    document.getElementById("totals").textContent =
      "Complete " + t.complete + " \u00b7 gone " + t.gone + " \u00b7 stopped " + t.stopped +
      " \u00b7 failed " + t.failed + " \u00b7 " + s.now.slice(11, 19) + " UTC";
    const seen = new Set();
    for (const p of s.ports) { row(p); seen.add(p.port); }
    for (const tr of [...rows.children]) if (!seen.has(tr.dataset.port)) tr.remove();
  } catch (e) {
    document.getElementById("problem").style.display = "block";
  }
}
refresh();
setInterval(refresh, 1000);
</script>
</body>
</html>
)PAGE";
    // StatusServer copies this into each reply body, so the shared text is not altered. An error
    // while fetching or drawing shows the page's warning and leaves the remaining rows with their
    // last values; the timer keeps running, and the next good answer hides the warning.
    return page;
}

}  // namespace nosk::cli
