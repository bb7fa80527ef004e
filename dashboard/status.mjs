// The words the page uses for the condition of its feed: the connection
// marker in the header, the delay notice over the tower and the status line
// at the foot of the page.
import { formatBytes } from './traffic.mjs';
import { isEmptyState } from './view.mjs';

// Quiet this long, the page stops calling its data live. The relay's
// keep-alive comments come every 10 s but never reach the page (EventSource
// does not pass comments on), so only events and heartbeats count.
export const staleAfterMs = 5000;

const waiting = { kind: 'waiting', text: 'waiting for the feed' };

function seconds(ms) {
  return String(Number((ms / 1000).toFixed(1)));
}

// connection: { phase, openedAt, reconnectedAt, retryMs, reason }, where
// phase is 'connecting', 'open', 'reconnecting' (the browser retries by
// itself), 'retrying' (the page retries after retryMs, for reason) or
// 'invalid' (no usable relay address). feed: the page's Feed.
export function connectionStatus(connection, feed, at, staleMs = staleAfterMs) {
  switch (connection.phase) {
    case 'invalid':
      return { kind: 'down', text: 'the ?live= address is not an http or https URL' };
    case 'connecting':
      return { kind: 'connecting', text: 'connecting…' };
    case 'reconnecting':
      return { kind: 'down', text: 'reconnecting…' };
    case 'retrying':
      return { kind: 'down', text: `${connection.reason} · retrying in ${seconds(connection.retryMs)} s` };
    default:
      break;
  }
  // The relay answers but its upstream has not sent a state yet.
  if (feed.state !== undefined && isEmptyState(feed.state)) return waiting;
  const quietMs = at - (feed.freshAt() ?? connection.openedAt);
  if (quietMs > staleMs) return { kind: 'stale', text: `no data for ${Math.floor(quietMs / 1000)} s` };
  // Connected, and no event yet; unless the events are held for a delay.
  if (feed.state === undefined && feed.delayWait(at) === undefined) return waiting;
  const text = connection.reconnectedAt ? `live · reconnected at ${connection.reconnectedAt}` : 'live';
  return { kind: 'live', text };
}

// While the first events under a delay are held: what the page waits for.
export function delayNotice(feed, at) {
  const wait = feed.delayWait(at);
  if (wait === undefined) return '';
  const delay = seconds(wait.delayMs);
  return `delayed by ${delay} s: showing the feed from ${delay} s ago in ${Math.max(1, Math.ceil(wait.remainingMs / 1000))} s`;
}

const counts = new Intl.NumberFormat('en-US');

// The quiet line at the foot of the page: events received, their estimated
// bytes in the last minute and the relay's address (when there is one).
export function statusLine(feed, at, relay) {
  const events = `${counts.format(feed.received)} ${feed.received === 1 ? 'event' : 'events'} received`;
  const bytes = `≈ ${formatBytes(feed.bytesInLastMinute(at))} in the last minute (uncompressed)`;
  return [events, bytes, relay && `relay ${relay}`].filter(Boolean).join(' · ');
}
