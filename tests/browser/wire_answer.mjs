// Reads an HTTP/1.1 answer from the bytes a connection carried, as far as
// they go: its status, its headers and its body text after the transfer
// coding (chunked, a length, or up to the close) and the content coding
// (gzip or none). The tests look at what the relay sent without trusting the
// browser's account of it.
import { constants, gunzipSync } from 'node:zlib';

// { status, headers (lower-case names), body (text), complete (the body's
// end was seen; for an answer delimited by the close, whether it closed) }.
export function readAnswer(bytes, closed = false) {
  const text = bytes.toString('latin1');
  const headEnd = text.indexOf('\r\n\r\n');
  if (headEnd < 0) throw new Error(`no whole answer head in ${JSON.stringify(text.slice(0, 200))}`);
  const [statusLine, ...lines] = text.slice(0, headEnd).split('\r\n');
  const status = Number(/^HTTP\/1\.[01] (\d{3})/.exec(statusLine)?.[1]);
  if (!status) throw new Error(`not an HTTP/1.1 status line: ${JSON.stringify(statusLine)}`);
  const headers = {};
  for (const line of lines) {
    const colon = line.indexOf(':');
    headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
  }
  const rest = bytes.subarray(headEnd + 4);
  const { body, complete } = transferDecode(rest, headers, closed);
  const decoded = headers['content-encoding'] === 'gzip' ? gunzipPrefix(body) : body;
  return { status, headers, body: decoded.toString('utf8'), complete };
}

function transferDecode(rest, headers, closed) {
  if (/chunked/i.test(headers['transfer-encoding'] ?? '')) return dechunk(rest);
  if (headers['content-length'] !== undefined) {
    const length = Number(headers['content-length']);
    return { body: rest.subarray(0, length), complete: rest.length >= length };
  }
  return { body: rest, complete: closed };
}

// The chunks' data as far as whole chunks go.
function dechunk(rest) {
  const parts = [];
  let at = 0;
  for (;;) {
    const lineEnd = rest.indexOf('\r\n', at, 'latin1');
    if (lineEnd < 0) break;
    const size = parseInt(rest.subarray(at, lineEnd).toString('latin1'), 16);
    if (Number.isNaN(size)) throw new Error(`a malformed chunk size at byte ${at}`);
    if (size === 0) return { body: Buffer.concat(parts), complete: true };
    const start = lineEnd + 2;
    if (rest.length < start + size + 2) break;
    parts.push(rest.subarray(start, start + size));
    at = start + size + 2;
  }
  return { body: Buffer.concat(parts), complete: false };
}

// What a gzip stream holds so far: a stream cut short gives what was flushed.
function gunzipPrefix(body) {
  if (body.length === 0) return body;
  return gunzipSync(body, { finishFlush: constants.Z_SYNC_FLUSH });
}
