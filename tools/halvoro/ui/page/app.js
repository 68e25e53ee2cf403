// halvoro ui: the app script's stand-in. The form goes to "setVPNParams" (POST /api/params),
// Connect to "startVPN", Disconnect to "stopVPN"; the status follows the server's event stream
// of "vpnStatusDidChange" as the server saw it, with the path from "getVPNConnectionType".
// Every request carries the access token in a header; the event stream, which cannot, in its URL.
'use strict';

const token = document.querySelector('meta[name="halvoro-token"]').content;
const $ = (id) => document.getElementById(id);
const fieldNames = ['hostname', 'port', 'macAddress', 'password', 'route', 'routeSubnet'];

let current = null;        // the last state from the server
let formFilled = false;    // the form took the stored parameters once
let traffic = [];          // [unix seconds, bytes in, bytes out]

async function api(method, path, body) {
  const headers = { Authorization: 'Bearer ' + token };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  const response = await fetch(path, {
    method, headers, cache: 'no-store', credentials: 'omit',
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  let data = null;
  try { data = await response.json(); } catch (e) { data = null; }
  if (!response.ok) {
    const error = new Error((data && data.message) || response.statusText || 'request failed');
    error.field = data && data.field;
    throw error;
  }
  return data;
}

function statusText(state) {
  if (state.status === 'Connected') {
    return state.connectionType ? 'Connected (' + state.connectionType + ')' : 'Connected';
  }
  if (state.status === 'Disconnected' && state.stopping) return 'Disconnecting';
  return state.status;
}

function statusClass(state) {
  if (state.status === 'Connected') return 'status-connected';
  if (state.stopping) return 'status-stopping';
  if (state.status === 'Connecting') return 'status-connecting';
  if (!state.busy && state.lastFailure) return 'status-failed';
  return 'status-disconnected';
}

function formatBytes(n) {
  const units = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];
  let value = n;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) { value /= 1024; unit += 1; }
  return (unit === 0 ? String(value) : value.toFixed(1)) + ' ' + units[unit];
}

// Connect is enabled while nothing runs, Disconnect while a run can be stopped. A keyboard user
// keeps the focus: when the focused button is disabled it moves to the other one, at once or, while
// both are disabled (a stop finishing), as soon as one is enabled again.
let focusPending = false;

function setButtons(state) {
  const connect = $('connect');
  const disconnect = $('disconnect');
  const focusedButton = document.activeElement === connect || document.activeElement === disconnect;
  const lostFocus = (focusedButton && (
    (document.activeElement === connect && state.busy) ||
    (document.activeElement === disconnect && (!state.busy || state.stopping))));
  connect.disabled = state.busy;
  disconnect.disabled = !state.busy || state.stopping;
  if (lostFocus) focusPending = true;
  if (focusPending && (lostFocus || document.activeElement === document.body || document.activeElement === null)) {
    const target = !connect.disabled ? connect : !disconnect.disabled ? disconnect : null;
    if (target) {
      target.focus();
      focusPending = false;
    }
  } else if (focusPending) {
    focusPending = false;  // the user has moved on elsewhere
  }
}

function fillForm(state) {
  const params = state.params || {};
  for (const name of fieldNames) {
    if (name !== 'password' && typeof params[name] === 'string') $(name).value = params[name];
  }
  if (typeof params.direct === 'boolean') $('direct').checked = params.direct;
}

function render(state) {
  current = state;
  const status = $('status');
  status.textContent = statusText(state);
  status.className = 'status ' + statusClass(state);
  $('path').textContent = state.status === 'Connected' && state.connectionType ? state.connectionType : '–';
  $('server').textContent = state.server || '–';
  $('since').textContent = state.connectedSince ? new Date(state.connectedSince * 1000).toLocaleString() : '–';
  $('password-hint').textContent = state.passwordSet
    ? 'A password is set; leave empty to keep it. Never shown again.'
    : 'Never shown again once set.';
  $('last-failure').textContent = state.lastFailure || 'None.';
  if (!formFilled && state.params && Object.keys(state.params).length > 0) {
    fillForm(state);
    formFilled = true;
  }
  setButtons(state);
  $('traffic').hidden = !state.trafficAvailable;
  traffic = Array.isArray(state.traffic) ? state.traffic.slice() : [];
  renderTraffic();
  if ($('log-details').open) loadLog();
}

function renderTraffic() {
  const last = traffic[traffic.length - 1];
  $('bytes-in').textContent = last ? formatBytes(last[1]) : '–';
  $('bytes-out').textContent = last ? formatBytes(last[2]) : '–';
  drawGraph();
}

// Bytes per second between samples, in and out, over the last five minutes.
function drawGraph() {
  const canvas = $('graph');
  const context = canvas.getContext('2d');
  const width = canvas.width;
  const height = canvas.height;
  context.clearRect(0, 0, width, height);
  if (traffic.length < 2) return;
  const rates = [];
  for (let i = 1; i < traffic.length; i += 1) {
    const seconds = Math.max(1, traffic[i][0] - traffic[i - 1][0]);
    rates.push([traffic[i][0], Math.max(0, (traffic[i][1] - traffic[i - 1][1]) / seconds),
      Math.max(0, (traffic[i][2] - traffic[i - 1][2]) / seconds)]);
  }
  const end = rates[rates.length - 1][0];
  const span = 300;
  const top = Math.max(1, ...rates.map((r) => Math.max(r[1], r[2])));
  const style = getComputedStyle(document.documentElement);
  for (const [column, colour] of [[1, style.getPropertyValue('--in')], [2, style.getPropertyValue('--out')]]) {
    context.beginPath();
    context.strokeStyle = colour.trim() || '#000';
    context.lineWidth = 2;
    rates.forEach((rate, i) => {
      const x = width - ((end - rate[0]) / span) * width;
      const y = height - 2 - (rate[column] / top) * (height - 6);
      if (i === 0) context.moveTo(x, y); else context.lineTo(x, y);
    });
    context.stroke();
  }
}

async function loadLog() {
  try {
    const log = await api('GET', '/api/log');
    $('startup-log').textContent = log.startupLog || '(empty)';
    $('last-failure').textContent = log.lastFailure || 'None.';
  } catch (error) {
    $('startup-log').textContent = 'Cannot read the start-up log: ' + error.message;
  }
}

function clearErrors() {
  $('form-error').textContent = '';
  for (const name of fieldNames) $(name).removeAttribute('aria-invalid');
}

function showError(error) {
  $('form-error').textContent = error.message;
  if (error.field && $(error.field)) {
    $(error.field).setAttribute('aria-invalid', 'true');
    $(error.field).focus();
  }
}

async function connect(event) {
  event.preventDefault();
  if (current && current.busy) return;
  clearErrors();
  const form = {};
  for (const name of fieldNames) form[name] = $(name).value;
  form.direct = $('direct').checked;
  try {
    await api('POST', '/api/params', form);   // "setVPNParams", the seven fields in order
    $('password').value = '';                  // write-only: the page keeps no copy
    await api('POST', '/api/start');           // "startVPN"
  } catch (error) {
    showError(error);
  }
}

async function disconnect() {
  clearErrors();
  try {
    await api('POST', '/api/stop');            // "stopVPN"
  } catch (error) {
    showError(error);
  }
}

function listen() {
  const events = new EventSource('/api/events?token=' + encodeURIComponent(token));
  events.addEventListener('open', () => { $('stream').hidden = true; });
  events.addEventListener('error', () => { $('stream').hidden = false; });
  // The module's own event: the status line follows it at once; "Connected" waits for the state
  // that follows with its path.
  events.addEventListener('vpnStatusDidChange', (event) => {
    const change = JSON.parse(event.data);
    if (change.status !== 'Connected' && current) render({ ...current, status: change.status });
  });
  events.addEventListener('state', (event) => render(JSON.parse(event.data)));
  events.addEventListener('traffic', (event) => {
    traffic.push(JSON.parse(event.data));
    if (traffic.length > 301) traffic.shift();
    renderTraffic();
  });
}

$('form').addEventListener('submit', connect);
$('disconnect').addEventListener('click', disconnect);
$('log-details').addEventListener('toggle', () => { if ($('log-details').open) loadLog(); });
listen();
