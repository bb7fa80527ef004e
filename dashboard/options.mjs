// What the page's own address asks for: the relay (?live=) and the topics
// (?topics=all for everything).

export const defaultRelay = 'http://localhost:4000';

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

// The event stream's URL on the relay, asking for the topics given (all of
// them when undefined). Topic names are plain letters: no escaping needed.
export function streamUrl(relay, topics) {
  const url = `${relay}/api/sse`;
  return topics === undefined ? url : `${url}?topics=${topics.join(',')}`;
}
