// What the dashboard shows, read from the folded live state: the timing tower,
// the track status, the lap count, the weather and race control's messages.
// Keys are camel-cased as the relay sends them. A real session leaves topics
// and members out, sends some only in later updates, and sends lists either as
// arrays or as objects keyed by index, so every reader here takes whatever it
// finds and falls back to an empty text.

// The top-level topics that the readers below use, in byte order: the page
// asks the relay for these alone. Keep it in step with the readers.
export const shownTopics = [
  'driverList',
  'extrapolatedClock',
  'heartbeat',
  'lapCount',
  'raceControlMessages',
  'sessionInfo',
  'timingAppData',
  'timingData',
  'trackStatus',
  'weatherData',
];

export function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function text(value) {
  return typeof value === 'string' || typeof value === 'number' ? String(value) : '';
}

function number(value) {
  if (typeof value === 'string' && value.trim() === '') return undefined;
  const n = typeof value === 'number' || typeof value === 'string' ? Number(value) : NaN;
  return Number.isFinite(n) ? n : undefined;
}

// The entries of a list that arrived as an array, or as an object keyed by
// index (in index order); anything else is empty.
export function entries(list) {
  if (Array.isArray(list)) return list;
  if (!isObject(list)) return [];
  return Object.keys(list)
    .filter((key) => /^[0-9]+$/.test(key))
    .sort((a, b) => Number(a) - Number(b))
    .map((key) => list[key]);
}

function membersOf(value) {
  return isObject(value) ? value : {};
}

// The fastest of the session, the driver's own best, or neither.
function best(record) {
  if (!isObject(record)) return '';
  if (record.overallFastest === true) return 'overall';
  if (record.personalFastest === true) return 'personal';
  return '';
}

const neutralColour = '#8a8f98';

// A team colour as the feed gives it (six hexadecimal digits, no '#'), made
// light enough to read on the dark page; anything else gets a neutral grey.
export function readableColour(teamColour) {
  if (typeof teamColour !== 'string' || !/^#?[0-9a-fA-F]{6}$/.test(teamColour)) return neutralColour;
  const hex = teamColour.replace('#', '');
  let [r, g, b] = [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16));
  const luminance = (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255;
  if (luminance < 0.45) {
    // Mix with white until it stands out from the background.
    const share = Math.min(0.6, 0.45 - luminance + 0.15);
    [r, g, b] = [r, g, b].map((c) => Math.round(c + (255 - c) * share));
  }
  return `#${[r, g, b].map((c) => c.toString(16).padStart(2, '0')).join('')}`;
}

const compounds = {
  SOFT: 'S',
  MEDIUM: 'M',
  HARD: 'H',
  INTERMEDIATE: 'I',
  WET: 'W',
};

function tyreOf(appLine) {
  const stints = entries(membersOf(appLine).stints).filter(isObject);
  if (stints.length === 0) return { compound: '', letter: '', age: '', fresh: false };
  const stint = stints[stints.length - 1];
  const compound = text(stint.compound).toUpperCase();
  return {
    compound,
    letter: compounds[compound] ?? (compound ? '?' : ''),
    age: text(number(stint.totalLaps) ?? ''),
    fresh: stint.new === 'true' || stint.new === true,
  };
}

function statusOf(line) {
  if (line.retired === true) return 'RET';
  if (line.stopped === true) return 'STOP';
  if (line.inPit === true) return 'PIT';
  if (line.pitOut === true) return 'OUT';
  return '';
}

// One row per driver of the timing data or the driver list, ordered by
// position; drivers without a position follow, by their line, then number.
export function towerRows(state) {
  const timing = membersOf(membersOf(membersOf(state).timingData).lines);
  const drivers = membersOf(membersOf(state).driverList);
  const app = membersOf(membersOf(membersOf(state).timingAppData).lines);
  const numbers = new Set(
    [...Object.keys(timing), ...Object.keys(drivers)].filter(
      (key) => isObject(timing[key]) || isObject(drivers[key]),
    ),
  );
  const rows = [...numbers].map((key) => {
    const line = membersOf(timing[key]);
    const driver = membersOf(drivers[key]);
    const interval = line.intervalToPositionAhead;
    const sectors = entries(line.sectors);
    return {
      number: text(driver.racingNumber) || text(line.racingNumber) || key,
      key,
      position: number(line.position),
      order: number(line.line) ?? number(driver.line),
      tla: text(driver.tla) || text(driver.broadcastName) || key,
      name: text(driver.fullName) || [text(driver.firstName), text(driver.lastName)].join(' ').trim(),
      team: text(driver.teamName),
      colour: readableColour(driver.teamColour),
      gap: text(line.gapToLeader) || text(line.timeDiffToFastest),
      interval: isObject(interval) ? text(interval.value) : text(line.timeDiffToPositionAhead),
      catching: isObject(interval) && interval.catching === true,
      lastLap: { text: text(membersOf(line.lastLapTime).value), best: best(line.lastLapTime) },
      sectors: [0, 1, 2].map((i) => ({ text: text(membersOf(sectors[i]).value), best: best(sectors[i]) })),
      tyre: tyreOf(app[key]),
      pitStops: text(number(line.numberOfPitStops) ?? ''),
      status: statusOf(line),
    };
  });
  const rank = (row) => [row.position ?? Infinity, row.order ?? Infinity, number(row.number) ?? Infinity];
  rows.sort((a, b) => {
    const [x, y] = [rank(a), rank(b)];
    for (let i = 0; i < x.length; i++) if (x[i] !== y[i]) return x[i] < y[i] ? -1 : 1;
    return a.key < b.key ? -1 : a.key > b.key ? 1 : 0;
  });
  return rows;
}

const trackStates = {
  1: ['Green', 'green'],
  2: ['Yellow', 'yellow'],
  3: ['Flag', 'yellow'],
  4: ['Safety car', 'safety-car'],
  5: ['Red flag', 'red'],
  6: ['Virtual safety car', 'safety-car'],
  7: ['VSC ending', 'safety-car'],
};

export function trackStatus(state) {
  const status = membersOf(membersOf(state).trackStatus);
  const known = trackStates[text(status.status)];
  if (known) return { text: known[0], kind: known[1] };
  return { text: text(status.message), kind: '' };
}

export function lapCount(state) {
  const laps = membersOf(membersOf(state).lapCount);
  const current = text(laps.currentLap);
  const total = text(laps.totalLaps);
  if (!current) return '';
  return total ? `Lap ${current} / ${total}` : `Lap ${current}`;
}

export function sessionTitle(state) {
  const info = membersOf(membersOf(state).sessionInfo);
  return [text(membersOf(info.meeting).name), text(info.name)].filter(Boolean).join(' · ');
}

// The session clock's time left as the feed writes it ("01:28:55").
export function remainingTime(state) {
  const remaining = membersOf(membersOf(state).extrapolatedClock).remaining;
  return typeof remaining === 'string' ? remaining : '';
}

// The upstream's heartbeat time: it changes every few seconds while the
// session is fed, whatever else is quiet.
export function heartbeatOf(state) {
  return text(membersOf(membersOf(state).heartbeat).utc);
}

// A state with no topic at all: what the relay serves before its upstream
// has sent one.
export function isEmptyState(state) {
  return !isObject(state) || Object.keys(state).length === 0;
}

// The weather as label and value pairs, each only when the feed has it.
export function weather(state) {
  const w = membersOf(membersOf(state).weatherData);
  const items = [];
  const add = (label, value, unit) => {
    const v = text(value);
    if (v) items.push({ label, value: `${v}${unit}` });
  };
  add('Air', w.airTemp, ' °C');
  add('Track', w.trackTemp, ' °C');
  add('Humidity', w.humidity, ' %');
  if (text(w.rainfall)) items.push({ label: 'Rain', value: Number(w.rainfall) > 0 ? 'Yes' : 'No' });
  add('Wind', w.windSpeed, ' m/s');
  add('Direction', w.windDirection, '°');
  return items;
}

export function raining(state) {
  return Number(membersOf(membersOf(state).weatherData).rainfall) > 0;
}

// A message's flag as a class name: "DOUBLE YELLOW" becomes double-yellow, and
// the safety car's messages count as a flag of their own.
function flagOf(message) {
  const flag = text(message.flag).toLowerCase().replace(/[^a-z]+/g, '-');
  return flag || (text(message.category) === 'SafetyCar' ? 'safety-car' : '');
}

// The latest messages first, at most limit of them.
export function raceControl(state, limit = 12) {
  const messages = entries(membersOf(membersOf(state).raceControlMessages).messages).filter(isObject);
  return messages
    .slice(-limit)
    .reverse()
    .map((m) => ({
      time: /T(\d\d:\d\d:\d\d)/.exec(text(m.utc))?.[1] ?? '',
      lap: text(m.lap),
      text: text(m.message),
      flag: flagOf(m),
    }));
}

export function messageCount(state) {
  return entries(membersOf(membersOf(state).raceControlMessages).messages).length;
}
