// The page: follows the relay's event stream, holds each event for the delay
// the viewer chose (none by default), folds it into a copy of the live state
// and redraws what changed. window.dashboard holds the copy, the stream's
// counts and the connection, for a look from the console or a test.
import { Feed } from './feed.mjs';
import { delayChoices, delayOf, relayAddress, searchWithDelay, streamUrl, topicsOf } from './options.mjs';
import { connectionStatus, delayNotice, staleAfterMs, statusLine } from './status.mjs';
import {
  lapCount,
  messageCount,
  raceControl,
  raining,
  remainingTime,
  sessionTitle,
  shownTopics,
  towerRows,
  trackStatus,
  weather,
} from './view.mjs';

// Durations, which a test may shorten through window.dashboardSettings, set
// before this module runs.
const settings = {
  // A browser retries a dropped stream by itself; one whose stream it gave
  // up on (an HTTP error, a refused origin) is retried from here after this.
  retryMs: 5000,
  // Quiet this long, the data is no longer called live.
  staleMs: staleAfterMs,
  // How long a row shows that its car gained or lost places.
  moveMarkMs: 2500,
  // How often the status is brought up to date while nothing arrives.
  statusTickMs: 250,
  ...window.dashboardSettings,
};
// Race control's latest messages, as many as fit beside the tower.
const shownMessages = 7;

// The page asks the relay for the topics it shows; ?topics=all asks for
// every one (to look at the whole state from the console).
const params = new URLSearchParams(location.search);
const relay = relayAddress(params);
const { topics, problem: topicsProblem } = topicsOf(params, shownTopics);
if (topicsProblem) console.warn(topicsProblem);
// ?delay=SECONDS holds the events that long, to match a picture that runs
// behind; the control in the header changes it, and the address with it.
const { seconds: delaySeconds, problem: delayProblem } = delayOf(params);
if (delayProblem) console.warn(delayProblem);
const feed = new Feed({ delayMs: delaySeconds * 1000 });
const connection = {
  phase: relay === undefined ? 'invalid' : 'connecting',
  opens: 0,
  errors: 0,
  openedAt: undefined,
  reconnectedAt: '',
  retryMs: settings.retryMs,
  reason: '',
};
window.dashboard = {
  relay,
  topics,
  feed,
  connection,
  settings,
  get state() {
    return feed.state;
  },
  get initials() {
    return feed.initials;
  },
  get updates() {
    return feed.updates;
  },
  get lastEventAt() {
    return feed.lastEventAt;
  },
};

const $ = (id) => document.getElementById(id);

function setText(element, value) {
  if (element.textContent !== value) element.textContent = value;
}

function clockTime(date = new Date()) {
  return [date.getHours(), date.getMinutes(), date.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':');
}

// The connection marker and the status line, as they are at the time given.
function showStatus(at = performance.now()) {
  const { kind, text } = connectionStatus(connection, feed, at, settings.staleMs);
  const marker = $('connection');
  const className = `connection ${kind}`;
  if (marker.className !== className) marker.className = className;
  setText(marker, text);
  const notice = delayNotice(feed, at);
  setText($('notice'), notice);
  $('notice').hidden = notice === '';
  $('waiting').hidden = rowElements.size > 0 || notice !== '';
  setText($('status-line'), statusLine(feed, at, relay));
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
  const moving = move && now - move.at < settings.moveMarkMs ? move.kind : '';
  const rowClass = [moving, row.status === 'RET' ? 'retired' : ''].filter(Boolean).join(' ');
  if (parts.tr.className !== rowClass) parts.tr.className = rowClass;
}

// The marks of moved rows go with the next draw after they expire, which a
// quiet feed would not bring.
let clearMarksTimer;
function clearMarksLater() {
  clearTimeout(clearMarksTimer);
  clearMarksTimer = setTimeout(draw, settings.moveMarkMs + 50);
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
  setText($('remaining'), remainingTime(state));
  const track = trackStatus(state);
  const trackElement = $('track');
  setText(trackElement, track.text);
  trackElement.className = track.kind ? `track ${track.kind}` : 'track';
  trackElement.hidden = !track.text;
  const laps = lapCount(state);
  setText($('laps'), laps);
  $('laps').hidden = !laps;
  drawTower(state, now);
  drawWeather(state);
  drawMessages(state);
}

function onEvent(stream, name, event) {
  if (stream !== source) return;
  if (!feed.receive(name, event.data, event.lastEventId, performance.now())) {
    // What was folded so far may be missing this event: start afresh, from
    // the "initial" of a new stream, after the pause that protects the relay
    // from a page that gets the same bad data again and again.
    console.warn(`the relay sent an "${name}" event whose data is not JSON; reconnecting`);
    stream.close();
    retryLater('the relay sent data that is not JSON');
    return;
  }
  showDue();
}

// Shows the held events that are due, and waits for the next one.
let releaseTimer;
function showDue() {
  clearTimeout(releaseTimer);
  const at = performance.now();
  const { shown, replaced } = feed.release(at);
  if (replaced) {
    // A new copy of the whole state: nothing moved against the old one.
    lastPositions.clear();
    moves.clear();
    drawnMessages = -1;
  }
  if (shown > 0) draw();
  const next = feed.nextReleaseAt();
  if (next !== undefined) releaseTimer = setTimeout(showDue, Math.max(0, next - at));
  showStatus(at);
}

function setUpDelayControl() {
  const control = $('delay');
  const choices = [...new Set([...delayChoices, delaySeconds])].sort((a, b) => a - b);
  control.replaceChildren(...choices.map((seconds) => new Option(seconds === 0 ? 'none' : `${seconds} s`, seconds)));
  control.value = String(delaySeconds);
  control.addEventListener('change', () => {
    const seconds = Number(control.value);
    feed.setDelay(seconds * 1000);
    const search = searchWithDelay(location.search, seconds);
    history.replaceState(history.state, '', `${location.pathname}${search}${location.hash}`);
    showDue();
  });
}

let source;
function retryLater(reason) {
  connection.phase = 'retrying';
  connection.reason = reason;
  setTimeout(connect, settings.retryMs);
  showStatus();
}

function connect() {
  const stream = new EventSource(streamUrl(relay, topics));
  source = stream;
  stream.onopen = () => {
    connection.opens++;
    connection.openedAt = performance.now();
    if (connection.opens > 1) connection.reconnectedAt = clockTime();
    connection.phase = 'open';
    showStatus();
  };
  stream.onerror = () => {
    if (stream !== source) return;
    connection.errors++;
    if (stream.readyState === EventSource.CLOSED) retryLater('disconnected');
    else {
      connection.phase = 'reconnecting';
      showStatus();
    }
  };
  for (const name of ['initial', 'update']) stream.addEventListener(name, (event) => onEvent(stream, name, event));
}

setUpDelayControl();
showStatus();
if (relay !== undefined) {
  draw();
  connect();
  setInterval(showStatus, settings.statusTickMs);
}
