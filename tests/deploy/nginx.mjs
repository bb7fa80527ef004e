// Debian's nginx as a child process in front of live instances, configured by
// deploy/nginx.conf with the test's addresses and paths, and a self-signed
// certificate for it.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { Child, run } from '../browser/harness.mjs';

export const nginxBin = process.env.NGINX ?? '/usr/sbin/nginx';
export const nginxMissing = existsSync(nginxBin) ? false : `${nginxBin} not found (scripts/setup installs nginx)`;

const templateFile = fileURLToPath(new URL('../../deploy/nginx.conf', import.meta.url));
const dashboardFolder = fileURLToPath(new URL('../../dashboard', import.meta.url));

// A certificate for 127.0.0.1 that is its own authority; gives its PEM text.
export async function selfSignedCertificate(folder) {
  const cert = join(folder, 'cert.pem');
  const key = join(folder, 'key.pem');
  await run('openssl', 'openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '2', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1,DNS:localhost',
  ], 15000);
  return { cert, key, pem: readFileSync(cert, 'utf8') };
}

// Replaces what pattern (global) matches in text, which must match exactly
// `count` times: a template that no longer has the line fails loudly here.
function rewrite(text, pattern, replace, what, count = 1) {
  const found = text.match(pattern)?.length ?? 0;
  if (found !== count) throw new Error(`deploy/nginx.conf: ${found} ${what} instead of ${count}`);
  return text.replace(pattern, replace);
}

// The template's upstream block with one server line per instance: its last
// server line repeated when there are more instances than it lists.
function withServers(template, count) {
  const lines = template.match(/^\s*server [^\s:]+:\d+.*$/gm) ?? [];
  if (lines.length === 0 || count <= lines.length) return template;
  const last = lines[lines.length - 1];
  const more = Array.from({ length: count - lines.length }, () => last);
  return template.replace(last, [last, ...more].join('\n'));
}

// deploy/nginx.conf for this run: the instances' ports in its upstream block,
// listening on 127.0.0.1:port, the test's certificate and dashboard folder,
// and a response header naming the instance that served each request.
export function siteConfig({ instancePorts, port, certificate }) {
  const template = withServers(readFileSync(templateFile, 'utf8'), instancePorts.length);
  let next = 0;
  let site = rewrite(
    template,
    /^(\s*server )[^\s:]+:\d+/gm,
    (_, start) => `${start}127.0.0.1:${instancePorts[next++]}`,
    'upstream servers',
    instancePorts.length,
  );
  site = rewrite(site, /^(\s*listen )443 ssl http2;$/gm,
    (_, start) => `${start}127.0.0.1:${port} ssl http2;`, 'listen lines');
  site = rewrite(site, /^(\s*ssl_certificate )\S+;$/gm, `$1${certificate.cert};`, 'certificates');
  site = rewrite(site, /^(\s*ssl_certificate_key )\S+;$/gm, `$1${certificate.key};`, 'certificate keys');
  site = rewrite(site, /^(\s*root )\S+;$/gm, `$1${dashboardFolder};`, 'roots');
  return rewrite(site, /^(\s*)(server_name .*;)$/gm,
    '$1$2\n$1add_header x-live-instance $upstream_addr always;', 'server names');
}

// The main configuration around the site: everything nginx writes goes into
// prefix. One process (master_process off): it never switches to another
// user, even as root, and killing it leaves no worker behind.
function mainConfig(prefix) {
  return `daemon off;
master_process off;
pid ${prefix}/nginx.pid;
error_log ${prefix}/error.log notice;
events {
    worker_connections 1024;
}
http {
    types {
        text/html html;
        text/css css;
        text/javascript js;
        image/png png;
    }
    default_type application/octet-stream;
    access_log ${prefix}/access.log;
    client_body_temp_path ${prefix}/client_body;
    proxy_temp_path ${prefix}/proxy;
    fastcgi_temp_path ${prefix}/fastcgi;
    uwsgi_temp_path ${prefix}/uwsgi;
    scgi_temp_path ${prefix}/scgi;
    include ${prefix}/live.conf;
}
`;
}

// Writes the configuration into prefix, checks it with nginx -t and starts
// nginx; the caller waits for it to answer.
export async function startNginx({ prefix, instancePorts, port, certificate }) {
  writeFileSync(join(prefix, 'live.conf'), siteConfig({ instancePorts, port, certificate }));
  const config = join(prefix, 'nginx.conf');
  writeFileSync(config, mainConfig(prefix));
  const args = ['-p', prefix, '-c', config, '-e', join(prefix, 'error.log')];
  await run('nginx -t', nginxBin, [...args, '-t', '-q'], 15000);
  const nginx = new Child('nginx', nginxBin, args, {});
  nginx.errorLog = () => {
    const file = join(prefix, 'error.log');
    return existsSync(file) ? readFileSync(file, 'utf8').slice(-4000) : '';
  };
  return nginx;
}
