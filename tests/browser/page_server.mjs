// A static server for the dashboard page, on a loopback port of its own: the
// page's origin is what the relay's CORS list allows or not.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';

const files = {
  '/': ['index.html', 'text/html; charset=utf-8'],
  '/fold.mjs': ['fold.mjs', 'text/javascript; charset=utf-8'],
};

export async function startPageServer(folder) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    const file = files[path];
    if (path === '/favicon.ico') {
      response.writeHead(204).end(); // no icon, and no 404 in the page's console
      return;
    }
    if (request.method !== 'GET' || !file) {
      response.writeHead(404).end();
      return;
    }
    const [name, type] = file;
    response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    response.end(readFileSync(new URL(name, folder)));
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  return {
    origin: `http://127.0.0.1:${server.address().port}`,
    close: () =>
      new Promise((resolve) => {
        server.closeAllConnections();
        server.close(resolve);
      }),
  };
}
