// An event stream of the test's own on a loopback port, for what the relay
// cannot be made to do on cue: each connection to /api/sse is handed to the
// test, which answers it when and as it likes. Cross-origin reads are
// allowed for the origin given.
import { createServer } from 'node:http';

// A connection waiting for the test: its request's Last-Event-ID ('' without
// one), and the means to answer it.
class Stream {
  constructor(request, response, origin) {
    this.lastEventId = request.headers['last-event-id'] ?? '';
    this.url = request.url;
    this.response = response;
    this.origin = origin;
    this.closed = new Promise((resolve) => response.on('close', resolve));
  }

  // The head of the answer; the browser counts the stream open from here.
  open() {
    this.response.writeHead(200, {
      'content-type': 'text/event-stream',
      'cache-control': 'no-store',
      'access-control-allow-origin': this.origin,
    });
    this.response.flushHeaders();
  }

  // One event as the relay writes it, with an id when one is given.
  send(name, data, id) {
    this.response.write(`event: ${name}\n${id === undefined ? '' : `id: ${id}\n`}data: ${JSON.stringify(data)}\n\n`);
  }

  // The browser's wait before it reconnects a stream that ended.
  retry(ms) {
    this.response.write(`retry: ${ms}\n\n`);
  }

  end() {
    this.response.end();
  }
}

// Streams come in order; next() gives the next one, waiting for it at most
// limitMs. Requests other than GET /api/sse are kept in others and refused.
export async function startScriptedFeed(origin) {
  const arrived = [];
  const waiters = [];
  const others = [];
  const server = createServer((request, response) => {
    if (request.method !== 'GET' || new URL(request.url, 'http://feed').pathname !== '/api/sse') {
      others.push(`${request.method} ${request.url}`);
      response.writeHead(404, { 'access-control-allow-origin': origin }).end();
      return;
    }
    const stream = new Stream(request, response, origin);
    const waiter = waiters.shift();
    if (waiter) waiter(stream);
    else arrived.push(stream);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    others,
    next(limitMs = 10000) {
      if (arrived.length > 0) return Promise.resolve(arrived.shift());
      return new Promise((resolve, reject) => {
        const waiter = (stream) => {
          clearTimeout(timer);
          resolve(stream);
        };
        const timer = setTimeout(() => {
          waiters.splice(waiters.indexOf(waiter), 1);
          reject(new Error(`no stream came within ${limitMs} ms`));
        }, limitMs);
        waiters.push(waiter);
      });
    },
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
