// The page: follows the relay's event stream, folds it into a copy of the live
// state and redraws what changed after every event. window.dashboard holds
// the copy and the stream's counts, for a look from the console or a test.
import { foldEvent } from './fold.mjs';
import {
  lapCount,
  messageCount,
  raceControl,
  raining,
  sessionTitle,
  towerRows,
  trackStatus,
  weather,
} from './view.mjs';

const defaultRelay = 'http://localhost:4000';
// A browser retries a dropped stream by itself; one whose stream it gave up
// on (an HTTP error, a refused origin) is retried from here after this long.
const retryMs = 5000;
// How long a row shows that its car gained or lost places.
const moveMarkMs = 2500;
// Race control's latest messages, as many as fit beside the tower.
const shownMessages = 7;

// The relay's address from ?live=, an http or https URL, with a path when the
// relay sits behind a prefix; without it, the relay of scripts/run.
function relayAddress(search) {
  const given = new URLSearchParams(search).get('live');
  if (given === null || given === '') return defaultRelay;
  try {
    const url = new URL(given);
    if (url.protocol === 'http:' || url.protocol === 'https:') {
      return url.origin + url.pathname.replace(/\/+$/, '');
    }
  } catch {
    // not a URL: reported below
  }
  return undefined;
}

const feed = {
  relay: relayAddress(location.search),
  state: undefined,
  initials: 0,
  updates: 0,
  opens: 0,
  errors: 0,
  lastEventAt: 0,
  reconnectedAt: '',
};
window.dashboard = feed;

const $ = (id) => document.getElementById(id);

function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

function clockTime(date = new Date()) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

function showConnection(kind, message) {
  const marker = $('connection');
  marker.className = `connection ${kind}`;
  setText(marker, message);
}

// Tower rows, kept per driver and moved into the new order, so that a redraw
// only touches the cells whose text changed.
const rowElements = new Map();
const lastPositions = new Map();
const moves = new Map(); // key -> { kind: 'gained' | 'lost', at }

function cell(row, className) {
  const td = document.createElement('td');
  td.className = className;
  row.append(td);
  return td;
}

function newRow(key) {
  const tr = document.createElement('tr');
  tr.dataset.key = key;
  const parts = { tr };
  parts.pos = cell(tr, 'pos');
  parts.no = cell(tr, 'no');
  const driver = cell(tr, 'driver');
  parts.stripe = document.createElement('span');
  parts.stripe.className = 'stripe';
  parts.tla = document.createElement('span');
  parts.tla.className = 'tla';
  parts.name = document.createElement('span');
  parts.name.className = 'name';
  parts.status = document.createElement('span');
  parts.status.className = 'badge';
  driver.append(parts.stripe, parts.tla, parts.name, parts.status);
  parts.gap = cell(tr, 'time gap');
  parts.interval = cell(tr, 'time interval');
  parts.lastLap = cell(tr, 'time last');
  parts.sectors = [cell(tr, 'sector'), cell(tr, 'sector'), cell(tr, 'sector')];
  const tyre = cell(tr, 'tyre');
  parts.compound = document.createElement('span');
  parts.age = document.createElement('span');
  parts.age.className = 'age';
  tyre.append(parts.compound, parts.age);
  parts.pits = cell(tr, 'pits');
  return parts;
}

function timed(element, baseClass, value) {
  setText(element, value.text);
  const className = value.best ? `${baseClass} ${value.best}` : baseClass;
  if (element.className !== className) element.className = className;
}

function drawRow(parts, row, now) {
  parts.tr.dataset.number = row.number;
  setText(parts.pos, row.position === undefined ? '' : String(row.position));
  setText(parts.no, row.number);
  parts.stripe.style.background = row.colour;
  parts.tla.style.color = row.colour;
  setText(parts.tla, row.tla);
  setText(parts.name, row.name);
  parts.name.title = row.team;
  setText(parts.status, row.status);
  parts.status.className = row.status ? `badge ${row.status.toLowerCase()}` : 'badge';
  setText(parts.gap, row.gap);
  setText(parts.interval, row.interval);
  parts.interval.className = row.catching ? 'time interval catching' : 'time interval';
  timed(parts.lastLap, 'time last', row.lastLap);
  row.sectors.forEach((sector, i) => timed(parts.sectors[i], 'sector', sector));
  parts.compound.className = `compound ${row.tyre.compound.toLowerCase().replace(/[^a-z]+/g, '-') || 'none'}`;
  setText(parts.compound, row.tyre.letter);
  parts.compound.title = row.tyre.compound;
  setText(parts.age, row.tyre.age);
  setText(parts.pits, row.pitStops);

  const move = moves.get(row.key);
  const moving = move && now - move.at < moveMarkMs ? move.kind : '';
  const rowClass = [moving, row.status === 'RET' ? 'retired' : ''].filter(Boolean).join(' ');
  if (parts.tr.className !== rowClass) parts.tr.className = rowClass;
}

// The marks of moved rows go with the next draw after they expire, which a
// quiet feed would not bring.
let clearMarksTimer;
function clearMarksLater() {
  clearTimeout(clearMarksTimer);
  clearMarksTimer = setTimeout(draw, moveMarkMs + 50);
}

function drawTower(state, now) {
  const rows = towerRows(state);
  const body = $('tower').tBodies[0];
  const present = new Set();
  rows.forEach((row, index) => {
    present.add(row.key);
    const before = lastPositions.get(row.key);
    if (before !== undefined && row.position !== undefined && before !== row.position) {
      moves.set(row.key, { kind: row.position < before ? 'gained' : 'lost', at: now });
      clearMarksLater();
    }
    if (row.position !== undefined) lastPositions.set(row.key, row.position);
    let parts = rowElements.get(row.key);
    if (!parts) {
      parts = newRow(row.key);
      rowElements.set(row.key, parts);
    }
    drawRow(parts, row, now);
    if (body.children[index] !== parts.tr) body.insertBefore(parts.tr, body.children[index] ?? null);
  });
  for (const [key, parts] of rowElements) {
    if (!present.has(key)) {
      parts.tr.remove();
      rowElements.delete(key);
      lastPositions.delete(key);
    }
  }
  $('waiting').hidden = rows.length > 0;
}

let drawnWeather = '';
function drawWeather(state) {
  const items = weather(state);
  const key = JSON.stringify(items);
  if (key === drawnWeather) return;
  drawnWeather = key;
  const list = $('weather');
  list.replaceChildren();
  for (const { label, value } of items) {
    const item = document.createElement('div');
    const term = document.createElement('dt');
    term.textContent = label;
    const detail = document.createElement('dd');
    detail.textContent = value;
    item.append(term, detail);
    if (label === 'Rain') item.className = 'rain';
    list.append(item);
  }
  list.classList.toggle('wet', raining(state));
}

let drawnMessages = -1;
function drawMessages(state) {
  const count = messageCount(state);
  if (count === drawnMessages) return;
  drawnMessages = count;
  const list = $('messages');
  list.replaceChildren();
  for (const message of raceControl(state, shownMessages)) {
    const item = document.createElement('li');
    if (message.flag) item.className = `flag-${message.flag}`;
    const when = document.createElement('span');
    when.className = 'when';
    when.textContent = [message.time, message.lap && `lap ${message.lap}`].filter(Boolean).join(' · ');
    const what = document.createElement('span');
    what.className = 'what';
    what.textContent = message.text;
    item.append(when, what);
    list.append(item);
  }
}

function draw() {
  const state = feed.state ?? {};
  const now = performance.now();
  setText($('session'), sessionTitle(state) || 'Live timing');
  const remaining = state.extrapolatedClock?.remaining;
  setText($('remaining'), typeof remaining === 'string' ? remaining : '');
  const track = trackStatus(state);
  const trackElement = $('track');
  setText(trackElement, track.text);
  trackElement.className = track.kind ? `track ${track.kind}` : 'track';
  trackElement.hidden = !track.text;
  setText($('laps'), lapCount(state));
  drawTower(state, now);
  drawWeather(state);
  drawMessages(state);
  setText($('counts'), `${feed.initials} initial, ${feed.updates} updates`);
}

function onEvent(name, event) {
  const data = JSON.parse(event.data);
  if (name === 'initial') {
    feed.initials++;
    // A new copy of the whole state: nothing moved against the old one.
    lastPositions.clear();
    moves.clear();
    drawnMessages = -1;
  } else {
    feed.updates++;
  }
  feed.state = foldEvent(feed.state, name, data);
  feed.lastEventAt = performance.now();
  draw();
}

let source;
function connect() {
  source = new EventSource(`${feed.relay}/api/sse`);
  let failed = false;
  source.onopen = () => {
    feed.opens++;
    if (failed || feed.opens > 1) {
      feed.reconnectedAt = clockTime();
      showConnection('live', `live · reconnected at ${feed.reconnectedAt}`);
    } else {
      showConnection('live', 'live');
    }
    failed = false;
  };
  source.onerror = () => {
    feed.errors++;
    failed = true;
    if (source.readyState === EventSource.CLOSED) {
      showConnection('down', `disconnected · retrying in ${retryMs / 1000} s`);
      setTimeout(connect, retryMs);
    } else {
      showConnection('down', 'reconnecting…');
    }
  };
  for (const name of ['initial', 'update']) source.addEventListener(name, (event) => onEvent(name, event));
}

if (feed.relay === undefined) {
  showConnection('down', 'the ?live= address is not an http or https URL');
} else {
  setText($('relay'), feed.relay);
  draw();
  connect();
}
