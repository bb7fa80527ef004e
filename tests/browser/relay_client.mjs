// Plain HTTP reads of the relay from Node, without gzip: a route's JSON answer,
// the first event of a fresh event stream, and a stream followed event by
// event. Each request has a connection of its own, closed once it is done
// (no keep-alive pool), so that none stays open against the relay's
// connection limits.
import { get } from 'node:http';
import { performance } from 'node:perf_hooks';

function request(url, limitMs, onResponse) {
  return new Promise((resolve, reject) => {
    const req = get(url, { timeout: limitMs, agent: false }, (response) => onResponse(response, resolve, reject, req));
    req.on('timeout', () => req.destroy(new Error(`no answer from ${url} within ${limitMs} ms`)));
    req.on('error', reject);
  });
}

// Status and body text of a GET.
export function getText(url, limitMs = 5000) {
  return request(url, limitMs, (response, resolve, reject) => {
    let body = '';
    response.setEncoding('utf8');
    response.on('data', (chunk) => (body += chunk));
    response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body }));
    response.on('error', reject);
  });
}

// The name, id and data text of one event of a stream, its lines without the
// blank line that ends it; a block of comments or a retry field alone has no
// data.
export function readEvent(block) {
  let name = 'message';
  let id;
  const data = [];
  for (const line of block.split('\n')) {
    if (line.startsWith('event: ')) name = line.slice(7);
    else if (line.startsWith('id: ')) id = line.slice(4);
    else if (line.startsWith('data: ')) data.push(line.slice(6));
  }
  return { name, id, data: data.length > 0 ? data.join('\n') : undefined };
}

// Calls onEvent with each event of a stream's text as it comes in pieces;
// blocks without data are skipped.
function eventSplitter(onEvent) {
  let text = '';
  return (chunk) => {
    text += chunk;
    for (let end = text.indexOf('\n\n'); end >= 0; end = text.indexOf('\n\n')) {
      const event = readEvent(text.slice(0, end));
      text = text.slice(end + 2);
      if (event.data !== undefined) onEvent(event);
    }
  };
}

// The name and parsed data of the first event of the stream at url; the
// connection is closed once it is read.
export function firstEvent(url, limitMs = 10000) {
  return request(url, limitMs, (response, resolve, reject, req) => {
    if (response.statusCode !== 200) {
      req.destroy();
      reject(new Error(`${url} answered ${response.statusCode}`));
      return;
    }
    let done = false;
    const split = eventSplitter(({ name, data }) => {
      if (done) return;
      done = true;
      req.destroy();
      try {
        resolve({ name, data: JSON.parse(data) });
      } catch (error) {
        reject(new Error(`the first event of ${url} is not JSON: ${error.message}`));
      }
    });
    response.setEncoding('utf8');
    response.on('data', split);
    response.on('error', () => {});
  });
}

// Follows the event stream at url once it answered 200 within limitMs:
// events lists each event ({ name, id, data, at }, at on this process's
// performance.now()) as it arrives; ended tells whether the stream ended;
// close() leaves.
export function followStream(url, limitMs = 10000) {
  return request(url, limitMs, (response, resolve, reject, req) => {
    if (response.statusCode !== 200) {
      req.destroy();
      reject(new Error(`${url} answered ${response.statusCode}`));
      return;
    }
    // A stream may stay quiet for longer than the wait for its answer.
    req.setTimeout(0);
    const stream = {
      events: [],
      ended: false,
      close: () => req.destroy(),
    };
    response.setEncoding('utf8');
    response.on('data', eventSplitter((event) => stream.events.push({ ...event, at: performance.now() })));
    response.on('end', () => (stream.ended = true));
    response.on('close', () => (stream.ended = true));
    response.on('error', () => {});
    resolve(stream);
  });
}
