// The live page: one WebSocket to the server; its batches go into each device's
// model as they arrive, and the page is drawn from the models once per animation
// frame (the plots at most every PLOT_MS), so the device's rate never sets the
// pace of the drawing.
"use strict";

const PLOT_MS = 500;          // the plots are drawn again at most this often
const STALE_S = 3;            // "last message" turns red after this many seconds
const FRESH_EVENT_S = 15;     // an abnormal-gait event is highlighted this long
const EVENT_LIST = 12;        // events listed per device
const KINDS = {NO_LOAD: "no load", HANDRAIL_SUPPORTED: "handrail supported", UNILATERAL_DRAGGING: "unilateral dragging"};
const KIND_STYLE = {NO_LOAD: ["triangle-down", "#7a3db8"], HANDRAIL_SUPPORTED: ["square", "#c0392b"],
                    UNILATERAL_DRAGGING: ["diamond", "#2a8c4a"]};
const SIDE = {L: "left", R: "right"};
const LEFT = "#1f6fb4", RIGHT = "#e0702a", LOST = "#d62728";
const LINK_TEXT = {connecting: "connecting…", connected: "connected", down: "LINK DOWN · reconnecting", ended: "ended"};
const BELT_STATE = {ST_STOP: "stopped", ST_RUN: "running", ST_DECAY: "slowing down", ST_START: "starting", ST_PAUSE: "paused"};

const devices = new Map();   // key -> model
let historyS = 600;
let offsetS = 0;             // server clock minus this browser's clock
let frameAsked = false;

// ---- formatting ----------------------------------------------------------------------

function num(v, digits) {
  return v === null || v === undefined ? "–" : Number(v).toFixed(digits);
}
function withUnit(v, digits, unit) {
  return v === null || v === undefined ? "–" : `${Number(v).toFixed(digits)} ${unit}`;
}
function pad(n, w = 2) { return String(n).padStart(w, "0"); }
function clock(t) {
  const d = new Date(t * 1000);
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}
// Plotly's date axis in this browser's local time.
function axisTime(t) {
  const d = new Date(t * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())} ${pad(d.getHours())}:` +
         `${pad(d.getMinutes())}:${pad(d.getSeconds())}.${pad(d.getMilliseconds(), 3)}`;
}
function serverNow() { return Date.now() / 1000 + offsetS; }
function ago(t) {
  if (t === null || t === undefined) return "no message yet";
  const s = Math.max(0, serverNow() - t);
  return s < 60 ? `${s.toFixed(1)} s ago` : `${Math.floor(s / 60)} min ${Math.floor(s % 60)} s ago`;
}
function spread(v, unit) {
  if (!v || v.mean === null) return "–";
  if (v.sd === null) return `${v.mean.toFixed(0)} ${unit}`;
  return `${v.mean.toFixed(0)} ± ${v.sd.toFixed(1)} ${unit} (CV ${v.cv === null ? "–" : v.cv.toFixed(1)} %)`;
}
function pair(l, r, digits, unit) {
  return `${num(l, digits)} / ${num(r, digits)}${unit ? " " + unit : ""}`;
}

// ---- the page of one device ------------------------------------------------------------

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  for (const c of children) e.append(c);
  return e;
}
function tile(label, figure, sub) {
  const t = el("div", {class: "tile"}, el("div", {class: "label"}, label), el("div", {class: "value", "data-figure": figure}, "–"));
  if (sub) t.append(el("div", {class: "sub", "data-figure": sub}, ""));
  return t;
}

const STAGE_ROWS = [
  ["stage", "stage_number"], ["pattern", "stage_pattern"], ["steps, left / right", "stage_steps"],
  ["duration (s)", "stage_duration"], ["lost messages (msg_id)", "stage_gaps"], ["cadence (steps/min)", "stage_cadence"],
  ["step time, left (mean ± SD)", "stage_step_left"], ["step time, right (mean ± SD)", "stage_step_right"],
  ["stride time, left (mean ± SD)", "stage_stride_left"], ["stride time, right (mean ± SD)", "stage_stride_right"],
  ["step time asymmetry (%)", "stage_step_asym"], ["load, left / right (as sent)", "stage_load"],
  ["load asymmetry (%)", "stage_load_asym"], ["abnormal-gait events", "stage_events"], ["max belt speed (km/h)", "stage_max_speed"],
];
const LINK_ROWS = [
  ["frames", "frames"], ["CRC failures", "crc_failures"], ["lost messages (missing msg_ids)", "lost_messages"],
  ["undecodable messages", "decode_failures"], ["bytes received", "bytes"], ["bytes skipped (noise)", "bytes_skipped"],
  ["connections", "connections"], ["link state since", "link_since"],
];

const PLOTS = [["belt", "belt speed (km/h) and gradient (as sent)"], ["step_time", "step time per step (ms)"],
               ["load", "step load per step (as sent)"], ["cadence", "cadence over the last 10 steps (steps/min)"]];

function table(rows) {
  return el("table", {}, el("tbody", {}, ...rows.map(([label, figure]) =>
    el("tr", {}, el("td", {}, label), el("td", {"data-figure": figure}, "–")))));
}

function buildCard(d) {
  const card = el("section", {class: "device", "data-device": d.key});
  card.append(
    el("div", {class: "head"},
      el("h2", {}, d.key),
      el("span", {class: "info", "data-figure": "info"}, d.url),
      el("span", {class: "link connecting", "data-figure": "link_state"}, "connecting…"),
      el("span", {class: "age", "data-figure": "last_message"}, "no message yet")),
    el("div", {class: "error", "data-figure": "error"}),
    el("div", {class: "alert", "data-figure": "alert"}),
    el("div", {class: "tiles"},
      tile("belt speed", "belt_speed", "belt_target"),
      tile("gradient (as sent)", "gradient", "belt_state"),
      tile("cadence, last 10 steps", "cadence"),
      tile("step time, left / right", "step_time", null),
      tile("load, left / right (as sent)", "load", null),
      tile("steps this session, L / R", "steps", "session")),
    el("div", {class: "plots"}, ...PLOTS.flatMap(([name, caption]) =>
      [el("h4", {}, caption), el("div", {class: "plot", id: `plot-${name}-${d.index}`})])),
    el("div", {class: "columns"},
      el("div", {}, el("h3", {}, "current stage"), table(STAGE_ROWS)),
      el("div", {},
        el("h3", {}, "abnormal-gait events"), el("ul", {class: "events", "data-figure": "events"}),
        el("h3", {}, "link health"), table(LINK_ROWS))));
  d.card = card;
  d.cells = {};
  for (const e of card.querySelectorAll("[data-figure]")) d.cells[e.dataset.figure] = e;
  d.plots = {};
  for (const name of ["belt", "step_time", "load", "cadence"]) d.plots[name] = card.querySelector(`#plot-${name}-${d.index}`);
  return card;
}

function setText(d, figure, text) {
  const e = d.cells[figure];
  if (e && e.textContent !== text) e.textContent = text;
}
function setHTML(d, figure, parts) {   // parts: [text, class] pairs, no markup from data
  const e = d.cells[figure];
  if (!e) return;
  const key = JSON.stringify(parts);
  if (e.dataset.shown === key) return;
  e.dataset.shown = key;
  e.replaceChildren(...parts.map(([text, cls]) =>
    cls === "unit" ? el("small", {}, text) : cls ? el("span", {class: cls}, text) : document.createTextNode(text)));
}

function drawFigures(d) {
  const f = d.figures;
  if (!f) return;
  const link = f.link;
  setText(d, "info", [d.url, f.info ? `serial ${f.info.serial}` : null, f.info ? `firmware ${f.info.firmware}` : null]
    .filter(Boolean).join(" · "));
  const linkCell = d.cells.link_state;
  linkCell.className = `link ${link.state}`;
  setText(d, "link_state", LINK_TEXT[link.state] || link.state);
  d.card.classList.toggle("down", link.state === "down");
  d.card.classList.toggle("ended", link.state === "ended");
  setText(d, "error", link.error ? link.error : "");
  const b = f.belt;
  setHTML(d, "belt_speed", b ? [[num(b.speed_kmh, 2) + " "], ["km/h", "unit"]] : [["–"]]);
  setText(d, "belt_target", b ? `target ${num(b.target_kmh, 2)} km/h` : "");
  setText(d, "gradient", b ? String(b.gradient) : "–");
  setText(d, "belt_state", b ? (BELT_STATE[b.state] || b.state || "") : "");
  setHTML(d, "cadence", f.cadence_spm === null ? [["–"]] : [[num(f.cadence_spm, 0) + " "], ["steps/min", "unit"]]);
  const l = f.last_step.L, r = f.last_step.R;
  setHTML(d, "step_time", [[num(l && l.step_time_ms, 0), "L"], [" / "], [num(r && r.step_time_ms, 0), "R"], [" ms", "unit"]]);
  setHTML(d, "load", [[num(l && l.step_load, 1), "L"], [" / "], [num(r && r.step_load, 1), "R"]]);
  const s = f.session;
  setHTML(d, "steps", s ? [[String(s.steps_left), "L"], [" / "], [String(s.steps_right), "R"]] : [["–"]]);
  setText(d, "session", s ? `session ${s.number} (sport ${s.sport_id}), ${num(s.duration_s, 0)} s · walk ${s.walk_steps}, run ${s.run_steps} steps` : "");
  const st = f.stage;
  const stageText = {
    stage_number: st ? String(st.number) : "–",
    stage_pattern: st ? (st.pattern ? st.pattern.toLowerCase() : "not sent") : "–",
    stage_steps: st ? `${st.steps_left} / ${st.steps_right}` : "–",
    stage_duration: st ? num(st.duration_s, 1) : "–",
    stage_gaps: st ? (st.gaps.length ? st.gaps.join(", ") : "none") : "–",
    stage_cadence: st ? num(st.cadence_spm, 1) : "–",
    stage_step_left: st ? spread(st.step_time_ms.left, "ms") : "–",
    stage_step_right: st ? spread(st.step_time_ms.right, "ms") : "–",
    stage_stride_left: st ? spread(st.stride_time_ms.left, "ms") : "–",
    stage_stride_right: st ? spread(st.stride_time_ms.right, "ms") : "–",
    stage_step_asym: st ? num(st.step_time_asymmetry_pct, 1) : "–",
    stage_load: st ? pair(st.load.left, st.load.right, 1, "") : "–",
    stage_load_asym: st ? num(st.load_asymmetry_pct, 1) : "–",
    stage_events: st ? Object.entries(st.abnormal_events).filter(([, n]) => n).map(([k, n]) => `${KINDS[k] || k} ${n}`).join(", ") || "none" : "–",
    stage_max_speed: st ? num(st.max_belt_speed_kmh, 2) : "–",
  };
  for (const [k, v] of Object.entries(stageText)) setText(d, k, v);
  for (const key of ["frames", "crc_failures", "lost_messages", "decode_failures", "bytes", "bytes_skipped", "connections"]) {
    setText(d, key, String(link[key]));
  }
  setText(d, "link_since", clock(link.since));
  const events = d.series.events.slice(-EVENT_LIST).reverse();
  const list = d.cells.events;
  const shown = JSON.stringify(events.map(e => [e[0], e[1]]));
  if (list.dataset.shown !== shown) {
    list.dataset.shown = shown;
    list.replaceChildren(...(events.length ? events.map(e =>
      el("li", {}, `${clock(e[0])}  ${KINDS[e[1]] || e[1]}${e[2] ? ", " + SIDE[e[2]] + " foot" : ""} (msg_id ${e[3]})`))
      : [el("li", {class: "none"}, "none in the last minutes")]));
  }
}

function drawAges(d) {
  const f = d.figures;
  if (!f) return;
  const last = f.link.last_message_at;
  setText(d, "last_message", `last message ${ago(last)}`);
  d.cells.last_message.classList.toggle("stale", last === null || serverNow() - last > STALE_S);
  const ev = f.last_event;
  const alert = d.cells.alert;
  if (ev) {
    const fresh = serverNow() - ev[0] < FRESH_EVENT_S;
    alert.classList.add("shown");
    alert.classList.toggle("fresh", fresh);
    setText(d, "alert", `abnormal gait: ${KINDS[ev[1]] || ev[1]}${ev[2] ? ", " + SIDE[ev[2]] + " foot" : ""} at ${clock(ev[0])} (${ago(ev[0])})`);
  }
}

// ---- plots ----------------------------------------------------------------------------------

const LAYOUT = {
  margin: {l: 58, r: 54, t: 26, b: 26}, showlegend: true,
  legend: {orientation: "h", x: 1, xanchor: "right", y: 1.0, yanchor: "bottom", font: {size: 10}},
  xaxis: {type: "date", tickformat: "%H:%M:%S", automargin: false}, font: {size: 11}, hovermode: "closest",
  paper_bgcolor: "#fff", plot_bgcolor: "#fff",
};

function layoutFor(d, title, yTitle, extra = {}) {
  const now = serverNow();
  const first = Math.min(...Object.values(d.series).map(s => s.length ? s[0][0] : now));
  const start = Math.max(first, now - historyS);
  const shapes = [];
  // Link-down periods as red bands, lost messages as red dashed lines.
  const link = d.series.link;
  for (let i = 0; i < link.length; i++) {
    if (link[i][1] !== "down") continue;
    const end = i + 1 < link.length ? link[i + 1][0] : now;
    shapes.push({type: "rect", xref: "x", yref: "paper", x0: axisTime(Math.max(link[i][0], start)), x1: axisTime(end),
                 y0: 0, y1: 1, fillcolor: "rgba(198,40,40,0.13)", line: {width: 0}});
  }
  for (const [t] of d.series.lost) {
    shapes.push({type: "line", xref: "x", yref: "paper", x0: axisTime(t), x1: axisTime(t), y0: 0, y1: 1,
                 line: {color: LOST, width: 1.2, dash: "dash"}});
  }
  return Object.assign({}, LAYOUT, {
    xaxis: Object.assign({}, LAYOUT.xaxis, {range: [axisTime(start - 0.5), axisTime(now + 0.5)]}),
    yaxis: {title: {text: yTitle, font: {size: 11}}, zeroline: false}, shapes,
    datarevision: d.revision,
  }, extra);
}

function stepTrace(d, side, field, name) {
  const pts = d.series.steps.filter(p => p[1] === side);
  return {x: pts.map(p => p.x), y: pts.map(p => p[field]), name, mode: "lines+markers", type: "scatter",
          line: {color: side === "L" ? LEFT : RIGHT, width: 1}, marker: {size: 4}};
}

function eventTraces(d) {
  return Object.keys(KINDS).map(kind => {
    const pts = d.series.events.filter(e => e[1] === kind);
    return {x: pts.map(e => e.x), y: pts.map(() => 0.93), yaxis: "y2", name: KINDS[kind], mode: "markers", type: "scatter",
            marker: {symbol: KIND_STYLE[kind][0], color: KIND_STYLE[kind][1], size: 9}, showlegend: pts.length > 0,
            hovertemplate: `${KINDS[kind]} %{x}<extra></extra>`};
  });
}

// The gradient is a whole number: whole-number ticks around its values.
function gradientAxis(belt) {
  const values = belt.map(p => p[2]);
  const low = Math.min(0, ...values) - 1, high = Math.max(0, ...values) + 1;
  return {overlaying: "y", side: "right", title: {text: "gradient", font: {size: 11}}, zeroline: false,
          range: [low, high], dtick: Math.max(1, Math.ceil((high - low) / 4)), fixedrange: true};
}

function drawPlots(d) {
  if (typeof Plotly === "undefined") return;
  const config = {displayModeBar: false, responsive: true};
  const belt = d.series.belt;
  const overlay = {yaxis2: {overlaying: "y", range: [0, 1], visible: false, fixedrange: true}};
  Plotly.react(d.plots.belt, [
    {x: belt.map(p => p.x), y: belt.map(p => p[1]), name: "speed (km/h)", type: "scatter", mode: "lines", line: {shape: "hv", color: "#1d3557"}},
    {x: belt.map(p => p.x), y: belt.map(p => p[2]), name: "gradient (as sent)", yaxis: "y2", type: "scatter", mode: "lines",
     line: {shape: "hv", color: "#8d99ae", dash: "dash"}},
  ], layoutFor(d, "belt speed and gradient", "km/h", {yaxis2: gradientAxis(belt)}), config);
  Plotly.react(d.plots.step_time, [stepTrace(d, "L", 2, "left (ms)"), stepTrace(d, "R", 2, "right (ms)"), ...eventTraces(d)],
    layoutFor(d, "step time per step", "ms", overlay), config);
  Plotly.react(d.plots.load, [stepTrace(d, "L", 3, "left"), stepTrace(d, "R", 3, "right"), ...eventTraces(d)],
    layoutFor(d, "step load per step (as sent)", "load", overlay), config);
  const cad = d.series.cadence;
  Plotly.react(d.plots.cadence, [{x: cad.map(p => p.x), y: cad.map(p => p[1]), name: "cadence (steps/min)", type: "scatter",
    mode: "lines", line: {color: "#2a6f4a"}}], layoutFor(d, "cadence over the last 10 steps", "steps/min"), config);
  d.plottedAt = performance.now();
  d.plotsDirty = false;
}

// ---- the models -----------------------------------------------------------------------------

function addPoints(d, name, points) {
  const series = d.series[name];
  for (const p of points) { p.x = axisTime(p[0]); series.push(p); }
}

function trim(d) {
  const oldest = serverNow() - historyS;
  for (const [name, s] of Object.entries(d.series)) {
    const keepLast = name === "belt" || name === "link";   // the value in effect at the window's start
    let n = 0;
    while (n < s.length && s[n][0] < oldest && (!keepLast || (n + 1 < s.length && s[n + 1][0] < oldest))) n++;
    if (n) s.splice(0, n);
  }
}

function snapshot(msg) {
  historyS = msg.history_s;
  document.getElementById("history").textContent =
    `stridekit ${msg.version} · plots show up to the last ${Math.round(historyS / 60)} min`;
  devices.clear();
  const main = document.getElementById("devices");
  main.replaceChildren();
  msg.devices.forEach((dev, index) => {
    const d = {key: dev.key, url: dev.url, index, figures: dev.figures, series: {}, revision: 0, plottedAt: 0,
               plotsDirty: true, figuresDirty: true};
    for (const [name, points] of Object.entries(dev.series)) { d.series[name] = []; addPoints(d, name, points); }
    devices.set(dev.key, d);
    main.append(buildCard(d));
  });
}

function update(msg) {
  for (const u of msg.devices) {
    const d = devices.get(u.key);
    if (!d) continue;
    for (const [name, points] of Object.entries(u.append)) addPoints(d, name, points);
    if (Object.keys(u.append).length) { d.plotsDirty = true; d.revision++; }
    d.figures = u.figures;
    d.figuresDirty = true;
  }
}

function frame() {
  frameAsked = false;
  const now = performance.now();
  for (const d of devices.values()) {
    if (d.figuresDirty) { drawFigures(d); d.figuresDirty = false; }
    drawAges(d);
    if (d.plotsDirty || now - d.plottedAt > 5000) {
      if (now - d.plottedAt >= PLOT_MS) { trim(d); drawPlots(d); } else askFrame();
    }
  }
}

function askFrame() {
  if (!frameAsked) { frameAsked = true; requestAnimationFrame(frame); }
}

// ---- the connection to the server -------------------------------------------------------------

function setServer(state, text) {
  const e = document.getElementById("server");
  e.className = `server ${state}`;
  e.textContent = text;
}

function connect() {
  const ws = new WebSocket(`${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/ws`);
  ws.onopen = () => setServer("live", "live");
  ws.onmessage = event => {
    const msg = JSON.parse(event.data);
    offsetS = msg.server_time - Date.now() / 1000;
    if (msg.type === "snapshot") snapshot(msg); else update(msg);
    askFrame();
  };
  ws.onclose = () => {
    setServer("lost", "no connection to the live server: figures are not current; trying again");
    for (const d of devices.values()) d.card.classList.add("ended");
    setTimeout(connect, 2000);
  };
}

setInterval(askFrame, 250);   // the ages and the moving time axis
connect();
