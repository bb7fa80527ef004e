// What the browser tests compare: documents, and the end of a recording.
import assert from 'node:assert/strict';

// The Utc of the last Heartbeat frame: once a page shows it, the recording
// has played to its end.
export function lastHeartbeat(recordingText) {
  let utc;
  for (const line of recordingText.split('\n')) {
    if (!/^[0-9]/.test(line)) continue;
    const frame = JSON.parse(line.slice(line.indexOf(' ') + 1));
    for (const call of frame.M ?? []) {
      if (call.A?.[0] === 'Heartbeat') utc = call.A[1].Utc;
    }
  }
  assert.ok(utc, 'the generated recording has no Heartbeat frame');
  return utc;
}

// The JSON pointer of the first place where two documents differ, with both
// values; undefined when they are equal. Member order does not count.
export function firstDifference(actual, expected, path = '') {
  const show = (v) => (JSON.stringify(v) ?? String(v)).slice(0, 200);
  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  if (kind(actual) !== kind(expected)) return `${path || '/'}: ${show(actual)} instead of ${show(expected)}`;
  if (kind(actual) === 'array') {
    const n = Math.max(actual.length, expected.length);
    for (let i = 0; i < n; i++) {
      if (i >= actual.length || i >= expected.length) {
        return `${path}: ${actual.length} elements instead of ${expected.length}`;
      }
      const d = firstDifference(actual[i], expected[i], `${path}/${i}`);
      if (d) return d;
    }
    return undefined;
  }
  if (kind(actual) === 'object') {
    const keys = new Set([...Object.keys(actual), ...Object.keys(expected)]);
    for (const key of [...keys].sort()) {
      if (!Object.hasOwn(actual, key)) return `${path}/${key}: missing, expected ${show(expected[key])}`;
      if (!Object.hasOwn(expected, key)) return `${path}/${key}: ${show(actual[key])} is not expected`;
      const d = firstDifference(actual[key], expected[key], `${path}/${key}`);
      if (d) return d;
    }
    return undefined;
  }
  return Object.is(actual, expected) ? undefined : `${path || '/'}: ${show(actual)} instead of ${show(expected)}`;
}
