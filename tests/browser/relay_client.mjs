// Plain HTTP reads of the relay from Node, without gzip: a route's JSON answer,
// and the first event of a fresh event stream.
import { get } from 'node:http';

function request(url, limitMs, onResponse) {
  return new Promise((resolve, reject) => {
    const req = get(url, { timeout: limitMs }, (response) => onResponse(response, resolve, reject, req));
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

// The name and data text of one event of a stream, its lines without the
// blank line that ends it; a block of comments alone has no data.
export function readEvent(block) {
  let name = 'message';
  const data = [];
  for (const line of block.split('\n')) {
    if (line.startsWith('event: ')) name = line.slice(7);
    else if (line.startsWith('data: ')) data.push(line.slice(6));
  }
  return { name, data: data.length > 0 ? data.join('\n') : undefined };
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
    let text = '';
    response.setEncoding('utf8');
    response.on('data', (chunk) => {
      text += chunk;
      const end = text.indexOf('\n\n');
      if (end < 0) return;
      req.destroy();
      const { name, data } = readEvent(text.slice(0, end));
      try {
        resolve({ name, data: JSON.parse(data) });
      } catch (error) {
        reject(new Error(`the first event of ${url} is not JSON: ${error.message}`));
      }
    });
    response.on('error', () => {});
  });
}
