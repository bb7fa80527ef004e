// A browser tab's event stream through nginx, as EventSource follows it, over
// HTTP/1.1 (a TLS connection of its own) or HTTP/2 (a shared session), plain
// or gzip: it parses the stream field by field, folds every event into its own
// copy of the state, and opens the stream again when it ends or breaks,
// sending the last event id it received (Last-Event-ID). It waits a short
// delay of the test's choosing first, where a browser waits the stream's
// retry time.
//
// What the fleet test checks is recorded as it happens: every stream (the
// instance that served it, how it ended), and every event id that does not
// follow the one before (a gap or a repeat) and every "initial" after the
// first, each with the phase of the test it happened in.
import { request as httpsRequest } from 'node:https';
import { request as httpRequest } from 'node:http';
import { constants as http2 } from 'node:http2';
import { createGunzip, constants as zlib } from 'node:zlib';

import { foldEvent } from '../../dashboard/fold.mjs';

// The numbering of an event id: its trailing digits, and the text before them.
export function readId(id) {
  const match = /^(.*?)(\d+)$/.exec(id);
  return match ? { prefix: match[1], sequence: Number(match[2]) } : undefined;
}

// Splits an event stream's text into events: the fields of each block up to
// a blank line, comments skipped, the last id carried over as EventSource
// does. Feeds what it has read to onEvent({name, data, id}) and onRetry(ms).
export class EventParser {
  constructor(onEvent, onRetry = () => {}) {
    this.onEvent = onEvent;
    this.onRetry = onRetry;
    this.pending = '';
    this.reset();
  }

  reset() {
    this.name = '';
    this.data = [];
    this.id = undefined;
  }

  push(text) {
    this.pending += text;
    for (let end = this.pending.indexOf('\n'); end >= 0; end = this.pending.indexOf('\n')) {
      const line = this.pending.slice(0, end).replace(/\r$/, '');
      this.pending = this.pending.slice(end + 1);
      this.line(line);
    }
  }

  line(line) {
    if (line === '') {
      if (this.data.length > 0) {
        this.onEvent({ name: this.name || 'message', data: this.data.join('\n'), id: this.id });
      }
      this.name = '';
      this.data = [];
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? '' : line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'event') this.name = value;
    else if (field === 'data') this.data.push(value);
    else if (field === 'id' && !value.includes('\0')) this.id = value;
    else if (field === 'retry' && /^\d+$/.test(value)) this.onRetry(Number(value));
  }
}

// The last address of nginx's $upstream_addr: "a, b" when a was tried first.
function servedBy(headers) {
  const tried = String(headers['x-live-instance'] ?? '').split(',');
  return tried[tried.length - 1].trim() || undefined;
}

// Every client records into one shared log of ids and phases.
export class Observations {
  constructor() {
    this.phase = 'start';
    this.sequences = new Set(); // every id sequence any client received
  }
}

export class SseClient {
  // target: { kind: 'h1' | 'h2', gzip, session (h2), host, port, ca, secure }
  // maxStreams bounds the reconnections; one past it is a failure.
  constructor(label, target, observations, { reconnectMs = 250, maxStreams = 20 } = {}) {
    this.label = label;
    this.target = target;
    this.observations = observations;
    this.reconnectMs = reconnectMs;
    this.maxStreams = maxStreams;
    this.streams = [];
    this.state = undefined;
    this.lastEventId = undefined;
    this.lastSequence = undefined;
    this.lastEventAt = 0;
    this.events = 0;
    this.anomalies = []; // { kind, phase, stream, detail }
    // The longest wait for an event, per phase in which it ended: what the
    // tab's page would show as a feed without data.
    this.longestSilence = {};
    this.failure = undefined;
    this.stopped = false;
  }

  get current() {
    return this.streams[this.streams.length - 1];
  }

  open() {
    if (this.stopped) return;
    if (this.streams.length >= this.maxStreams) {
      this.failure ??= `more than ${this.maxStreams} streams: ${JSON.stringify(this.streams.map((s) => s.ending))}`;
      return;
    }
    const stream = {
      index: this.streams.length,
      openedAt: Date.now(),
      phase: this.observations.phase,
      sentLastEventId: this.lastEventId,
      instance: undefined,
      status: undefined,
      protocol: undefined,
      encoding: undefined,
      initials: 0,
      updates: 0,
      firstEvent: undefined,
      firstEventAt: undefined,
      endedAt: undefined,
      endedPhase: undefined,
      ending: undefined,
    };
    this.streams.push(stream);
    const headers = { accept: 'text/event-stream' };
    if (this.target.gzip) headers['accept-encoding'] = 'gzip';
    if (this.lastEventId !== undefined) headers['last-event-id'] = this.lastEventId;
    const parser = new EventParser((event) => this.onEvent(stream, event));
    if (this.target.kind === 'h2') this.openH2(stream, headers, parser);
    else this.openH1(stream, headers, parser);
  }

  // The response body as text, through gunzip when it is compressed; ended()
  // is called once, with a failure text or nothing.
  readBody(stream, body, parser, ended) {
    let done = false;
    const finish = (failure) => {
      if (done) return;
      done = true;
      ended(failure);
    };
    if (stream.encoding === 'gzip') {
      const gunzip = createGunzip({ flush: zlib.Z_SYNC_FLUSH });
      gunzip.setEncoding('utf8');
      gunzip.on('data', (text) => parser.push(text));
      gunzip.on('end', () => finish());
      gunzip.on('error', (error) => finish(`gzip: ${error.message}`));
      body.on('data', (chunk) => gunzip.write(chunk));
      body.on('end', () => gunzip.end());
      return { broke: (failure) => finish(failure) };
    }
    body.setEncoding('utf8');
    body.on('data', (text) => parser.push(text));
    body.on('end', () => finish());
    return { broke: (failure) => finish(failure) };
  }

  openH1(stream, headers, parser) {
    const { host, port, ca, secure } = this.target;
    const request = (secure ? httpsRequest : httpRequest)({
      host,
      port,
      path: '/api/sse',
      headers,
      ca,
      agent: false,
    });
    this.abort = () => request.destroy();
    let reader;
    request.on('response', (response) => {
      stream.status = response.statusCode;
      stream.protocol = `HTTP/${response.httpVersion}`;
      stream.instance = servedBy(response.headers);
      stream.encoding = response.headers['content-encoding'];
      if (stream.status !== 200) {
        response.resume();
        response.on('end', () => this.onClose(stream, `status ${stream.status}`));
        return;
      }
      reader = this.readBody(stream, response, parser, (failure) => this.onClose(stream, failure));
      // A connection that breaks mid-body: the body never ends properly.
      response.on('aborted', () => reader.broke('aborted'));
      response.on('error', (error) => reader.broke(`error: ${error.message}`));
      response.on('close', () => {
        if (!response.complete) reader.broke('closed before its end');
      });
    });
    request.on('error', (error) => {
      if (reader) reader.broke(`error: ${error.message}`);
      else this.onClose(stream, `error: ${error.message}`);
    });
    request.end();
  }

  openH2(stream, headers, parser) {
    const session = this.target.session;
    if (session.closed || session.destroyed) {
      this.failure ??= 'its HTTP/2 connection closed';
      return;
    }
    const request = session.request({ ':path': '/api/sse', ...headers });
    this.abort = () => request.close(http2.NGHTTP2_CANCEL);
    let reader;
    request.on('response', (received) => {
      stream.status = received[':status'];
      stream.protocol = 'HTTP/2';
      stream.instance = servedBy(received);
      stream.encoding = received['content-encoding'];
      if (stream.status !== 200) {
        request.close(http2.NGHTTP2_CANCEL);
        return;
      }
      reader = this.readBody(stream, request, parser, (failure) => this.onClose(stream, failure));
    });
    request.on('error', (error) => reader?.broke(`error: ${error.message}`));
    request.on('close', () => {
      if (stream.status !== 200) {
        this.onClose(stream, stream.status ? `status ${stream.status}` : `reset, code ${request.rstCode}`);
      } else if (request.rstCode !== http2.NGHTTP2_NO_ERROR) {
        reader?.broke(`reset, code ${request.rstCode}`);
      }
    });
    request.end();
  }

  note(kind, stream, detail) {
    this.anomalies.push({ kind, phase: this.observations.phase, stream: stream.index, detail });
  }

  onEvent(stream, { name, data, id }) {
    if (stream.endedAt !== undefined) return; // gunzip's last words after a break
    let parsed;
    try {
      parsed = JSON.parse(data);
    } catch (error) {
      this.note('not JSON', stream, `${name}: ${error.message}`);
      return;
    }
    try {
      this.state = foldEvent(this.state, name, parsed);
    } catch (error) {
      this.note('fold', stream, error.message);
      return;
    }
    this.events++;
    const now = Date.now();
    if (this.lastEventAt > 0) {
      const phase = this.observations.phase;
      this.longestSilence[phase] = Math.max(this.longestSilence[phase] ?? 0, now - this.lastEventAt);
    }
    this.lastEventAt = now;
    stream.firstEventAt ??= this.lastEventAt;
    stream.firstEvent ??= name;
    if (name === 'initial') {
      stream.initials++;
      if (this.events > 1) this.note('initial', stream, `id ${id}`);
    } else {
      stream.updates++;
    }
    if (id === undefined) {
      this.note('no id', stream, name);
      return;
    }
    const read = readId(id);
    if (!read) {
      this.note('bad id', stream, id);
      return;
    }
    this.observations.sequences.add(read.sequence);
    if (this.lastSequence !== undefined) {
      const previous = readId(this.lastEventId);
      if (previous.prefix !== read.prefix) this.note('numbering', stream, `${this.lastEventId} then ${id}`);
      else if (read.sequence <= this.lastSequence) this.note('repeat', stream, `${this.lastEventId} then ${id}`);
      else if (read.sequence > this.lastSequence + 1 && name !== 'initial') {
        this.note('gap', stream, { from: this.lastSequence, to: read.sequence });
      }
    }
    this.lastEventId = id;
    this.lastSequence = read.sequence;
  }

  onClose(stream, failure) {
    if (stream.endedAt !== undefined) return;
    stream.endedAt = Date.now();
    stream.endedPhase = this.observations.phase;
    stream.ending = failure ?? 'clean';
    if (this.stopped) return;
    setTimeout(() => this.open(), this.reconnectMs);
  }

  stop() {
    this.stopped = true;
    this.abort?.();
  }

  // The gaps whose missing ids some client did receive: events this one lost.
  losses() {
    const lost = [];
    for (const anomaly of this.anomalies) {
      if (anomaly.kind !== 'gap') continue;
      for (let s = anomaly.detail.from + 1; s < anomaly.detail.to; s++) {
        if (this.observations.sequences.has(s)) {
          lost.push({ ...anomaly, missing: s });
          break;
        }
      }
    }
    return lost;
  }
}
