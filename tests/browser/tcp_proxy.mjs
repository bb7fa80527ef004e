// A TCP proxy of the test's own on a loopback port, between a browser and the
// relay: it passes each connection's bytes through unchanged, records what
// went through and when, and can cut a connection as a broken path would.
// Times are this process's performance.now().
import { connect, createServer } from 'node:net';
import { performance } from 'node:perf_hooks';

// What is kept of an answer; the rest still passes through.
const keptAnswerBytes = 4 * 1024 * 1024;
const headEnd = '\r\n\r\n';

class ProxiedConnection {
  constructor(number, client, upstream) {
    this.number = number;
    this.openedAt = performance.now();
    // The request head as the browser sent it ('' until it is whole).
    this.requestHead = '';
    // The first bytes the relay answered, and when its latest bytes came.
    this.answer = Buffer.alloc(0);
    this.lastAnswerAt = undefined;
    this.closedAt = undefined;
    this.cutAt = undefined;
    this.client = client;
    this.upstream = upstream;
    this.closed = new Promise((resolve) => {
      let open = 2;
      const closed = () => {
        if (--open > 0) return;
        this.closedAt = performance.now();
        resolve();
      };
      client.on('close', closed);
      upstream.on('close', closed);
    });
  }

  // The request head's header of that name (lower case), or undefined.
  header(name) {
    for (const line of this.requestHead.split('\r\n').slice(1)) {
      const colon = line.indexOf(':');
      if (colon > 0 && line.slice(0, colon).trim().toLowerCase() === name) return line.slice(colon + 1).trim();
    }
    return undefined;
  }

  // Both sockets destroyed at once: neither side gets anything more, and
  // each sees its connection end.
  cut() {
    this.cutAt = performance.now();
    this.client.destroy();
    this.upstream.destroy();
  }
}

// Starts a proxy to 127.0.0.1:targetPort. connections lists every
// connection accepted, in order.
export async function startProxy(targetPort) {
  const connections = [];
  const server = createServer((client) => {
    const upstream = connect(targetPort, '127.0.0.1');
    const connection = new ProxiedConnection(connections.length + 1, client, upstream);
    connections.push(connection);
    let head = '';
    client.on('data', (chunk) => {
      if (!connection.requestHead) {
        head += chunk.toString('latin1');
        const end = head.indexOf(headEnd);
        if (end >= 0) connection.requestHead = head.slice(0, end);
      }
      upstream.write(chunk);
    });
    upstream.on('data', (chunk) => {
      connection.lastAnswerAt = performance.now();
      if (connection.answer.length < keptAnswerBytes) {
        connection.answer = Buffer.concat([connection.answer, chunk.subarray(0, keptAnswerBytes - connection.answer.length)]);
      }
      client.write(chunk);
    });
    // An end on one side is passed on; an error on either ends both.
    client.on('end', () => upstream.end());
    upstream.on('end', () => client.end());
    client.on('error', () => upstream.destroy());
    upstream.on('error', () => client.destroy());
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    connections,
    // The connections that carried a request, in order.
    requests: () => connections.filter((connection) => connection.requestHead),
    close: () =>
      new Promise((resolve) => {
        for (const connection of connections) connection.cut();
        server.close(resolve);
      }),
  };
}
