// A browser tab's event stream over HTTPS and HTTP/2, as EventSource follows
// it: gzip offered, every event folded into its own copy of the state, and a
// stream that ends opened again on the same connection, at once (a browser
// first waits its reconnection delay, a few seconds). Each stream keeps what
// the test checks: the instance that served it (the x-live-instance header
// of the test's nginx), its events, and how it ended.
import { connect, constants as http2 } from 'node:http2';
import { createGunzip, constants as zlib } from 'node:zlib';

import { readEvent } from '../browser/relay_client.mjs';
import { foldEvent } from '../../dashboard/fold.mjs';

// An HTTP/2 connection to origin that trusts the certificate ca (PEM text).
export function openSession(origin, ca) {
  const session = connect(origin, { ca });
  session.on('error', () => {}); // its streams report it
  return session;
}

// A GET on session: status, headers and body text, within limitMs.
export function fetchText(session, path, limitMs = 5000, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = session.request({ ':path': path, ...headers });
    request.setTimeout(limitMs, () => request.close(http2.NGHTTP2_CANCEL));
    let responseHeaders;
    const chunks = [];
    request.on('response', (received) => (responseHeaders = received));
    request.on('data', (chunk) => chunks.push(chunk));
    request.on('end', () =>
      resolve({ status: responseHeaders[':status'], headers: responseHeaders, body: Buffer.concat(chunks).toString() }),
    );
    request.on('error', reject);
    request.on('close', () => {
      if (!responseHeaders) reject(new Error(`GET ${path}: no answer within ${limitMs} ms (code ${request.rstCode})`));
    });
    request.end();
  });
}

// The last address of nginx's $upstream_addr: "a, b" when a was tried first.
function servedBy(headers) {
  const tried = String(headers['x-live-instance'] ?? '').split(',');
  return tried[tried.length - 1].trim() || undefined;
}

export class Viewer {
  // maxStreams bounds the reconnections; one past it is a failure.
  constructor(session, maxStreams = 8) {
    this.session = session;
    this.maxStreams = maxStreams;
    this.streams = [];
    this.state = undefined;
    this.lastEventAt = 0;
    this.failure = undefined;
    this.stopped = false;
  }

  get current() {
    return this.streams[this.streams.length - 1];
  }

  open() {
    if (this.session.closed || this.session.destroyed) {
      this.failure ??= 'its HTTP/2 connection closed';
      return;
    }
    if (this.streams.length >= this.maxStreams) {
      this.failure ??= `more than ${this.maxStreams} streams: ${JSON.stringify(this.streams.map((s) => s.ending))}`;
      return;
    }
    const stream = {
      openedAt: Date.now(),
      instance: undefined,
      status: undefined,
      encoding: undefined,
      initials: 0,
      updates: 0,
      firstEventAt: undefined,
      ending: undefined,
    };
    this.streams.push(stream);
    const request = this.session.request({
      ':path': '/api/sse',
      accept: 'text/event-stream',
      'accept-encoding': 'gzip, deflate, br',
    });
    this.request = request;
    // Settles once the gzip stream has ended (with its trailer) or failed.
    let gunzipped = Promise.resolve();
    let text = '';
    const onText = (chunk) => {
      text += chunk;
      for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
        this.onEvent(stream, text.slice(0, end));
        text = text.slice(end + 2);
      }
    };
    request.on('response', (headers) => {
      stream.status = headers[':status'];
      stream.instance = servedBy(headers);
      stream.encoding = headers['content-encoding'];
      if (stream.status !== 200) {
        request.close(http2.NGHTTP2_CANCEL);
        return;
      }
      if (stream.encoding === 'gzip') {
        const gunzip = createGunzip({ flush: zlib.Z_SYNC_FLUSH });
        gunzip.setEncoding('utf8');
        gunzip.on('data', onText);
        gunzipped = new Promise((resolve) => {
          gunzip.on('end', resolve);
          gunzip.on('error', (error) => resolve(`gzip: ${error.message}`));
        });
        request.pipe(gunzip);
      } else {
        request.setEncoding('utf8');
        request.on('data', onText);
      }
    });
    request.on('error', (error) => (stream.ending ??= `error: ${error.message}`));
    request.on('close', () => {
      // A stream that ended properly ended its gzip stream too, a moment later.
      const ended = request.rstCode === http2.NGHTTP2_NO_ERROR && stream.status === 200;
      (ended ? gunzipped : Promise.resolve()).then((gzipFailure) =>
        this.onClose(stream, request.rstCode, gzipFailure),
      );
    });
    request.end();
  }

  onEvent(stream, block) {
    const { name, data } = readEvent(block);
    if (data === undefined) return; // a keep-alive comment
    this.state = foldEvent(this.state, name, JSON.parse(data));
    this.lastEventAt = Date.now();
    stream.firstEventAt ??= this.lastEventAt;
    if (name === 'initial') stream.initials++;
    else stream.updates++;
  }

  onClose(stream, rstCode, gzipFailure) {
    stream.closedAt = Date.now();
    if (stream.status !== undefined && stream.status !== 200) stream.ending ??= `status ${stream.status}`;
    else if (rstCode !== http2.NGHTTP2_NO_ERROR) stream.ending ??= `reset, code ${rstCode}`;
    else if (gzipFailure) stream.ending ??= gzipFailure;
    stream.ending ??= 'clean';
    if (!this.stopped) this.open();
  }

  stop() {
    this.stopped = true;
    this.request?.close(http2.NGHTTP2_CANCEL);
  }
}
