// A static server for the pages under test, on a loopback port of its own: the
// page's origin is what the relay's CORS list allows or not. It serves exactly
// the files it is given, by path, and nothing else.
import { readdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname } from 'node:path';
import { fileURLToPath } from 'node:url';

const types = {
  '.html': 'text/html; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
};

// The files of a folder (not its subfolders) by their paths on the server;
// index.html also answers "/".
export function folderFiles(folder) {
  const files = {};
  for (const entry of readdirSync(fileURLToPath(folder), { withFileTypes: true })) {
    if (!entry.isFile() || !types[extname(entry.name)]) continue;
    files[`/${entry.name}`] = new URL(entry.name, folder);
  }
  if (files['/index.html']) files['/'] = files['/index.html'];
  return files;
}

// files maps a path ("/", "/fold.mjs") to the URL of the file it answers with.
export async function startPageServer(files) {
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://page').pathname;
    const file = Object.hasOwn(files, path) ? files[path] : undefined;
    if (request.method !== 'GET' || !file) {
      response.writeHead(404).end();
      return;
    }
    const type = types[extname(fileURLToPath(file))] ?? 'application/octet-stream';
    response.writeHead(200, { 'content-type': type, 'cache-control': 'no-store' });
    response.end(readFileSync(file));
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
