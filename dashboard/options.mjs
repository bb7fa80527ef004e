// What the page's own address asks for: the relay (?live=), the topics
// (?topics=all for everything) and a delay (?delay=SECONDS). Each reader
// gives a usable value and, for a value it cannot use, a problem to report.

export const defaultRelay = 'http://localhost:4000';
export const maxDelaySeconds = 60;
// The delays the page offers; ?delay= may name any other from 0 to the most.
export const delayChoices = [0, 5, 10, 20, 30, 60];

// The relay's address, an http or https URL, with a path when the relay sits
// behind a prefix; without one, the relay of scripts/run. Undefined when the
// text is no such URL: there is nothing to connect to then.
export function relayAddress(params) {
  const given = params.get('live');
  if (given === null || given === '') return defaultRelay;
  try {
    const url = new URL(given);
    if (url.protocol === 'http:' || url.protocol === 'https:') {
      return url.origin + url.pathname.replace(/\/+$/, '');
    }
  } catch {
    // not a URL
  }
  return undefined;
}

// The topics to ask for: shown, the ones the page reads, unless ?topics=all
// asks for the whole feed (undefined: no selection).
export function topicsOf(params, shown) {
  const given = params.get('topics');
  if (given === null || given === '') return { topics: shown };
  if (given === 'all') return { topics: undefined };
  return { topics: shown, problem: `?topics= takes only "all", not "${given}": asking for the shown topics` };
}

// The delay in seconds, from 0 to maxDelaySeconds; fractions are allowed.
export function delayOf(params) {
  const given = params.get('delay');
  if (given === null || given.trim() === '') return { seconds: 0 };
  const seconds = Number(given);
  if (!Number.isFinite(seconds)) return { seconds: 0, problem: `?delay= is not a number of seconds: "${given}"` };
  if (seconds < 0 || seconds > maxDelaySeconds) {
    const clamped = Math.min(Math.max(seconds, 0), maxDelaySeconds);
    return { seconds: clamped, problem: `?delay= must be from 0 to ${maxDelaySeconds} s, not ${given}: using ${clamped}` };
  }
  return { seconds };
}

// The event stream's URL on the relay, asking for the topics given (all of
// them when undefined). Topic names are plain letters: no escaping needed.
export function streamUrl(relay, topics) {
  const url = `${relay}/api/sse`;
  return topics === undefined ? url : `${url}?topics=${topics.join(',')}`;
}

// The page's query with the delay set to seconds (left out when 0), every
// other parameter kept as it was written, so that the address stays as
// readable as it came.
export function searchWithDelay(search, seconds) {
  const nameOf = (part) => new URLSearchParams(part).keys().next().value;
  const kept = search
    .replace(/^\?/, '')
    .split('&')
    .filter((part) => part !== '' && nameOf(part) !== 'delay');
  if (seconds > 0) kept.push(`delay=${seconds}`);
  return kept.length === 0 ? '' : `?${kept.join('&')}`;
}
