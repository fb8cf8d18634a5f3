// Serves the page folder the way the window shell does: only the three page files, and the
// HTML under a content security policy whose script hashes are computed from the files.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const FRONTEND_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../../app/frontend');

const TYPES = {
  '/index.html': 'text/html; charset=utf-8',
  '/main.js': 'text/javascript; charset=utf-8',
  '/styles.css': 'text/css; charset=utf-8',
};

export function readPageFile(name) {
  return readFileSync(path.join(FRONTEND_DIR, name), 'utf8');
}

function hashSource(text) {
  return `'sha256-${createHash('sha256').update(text, 'utf8').digest('base64')}'`;
}

// Every <script> element without a src attribute, its text exactly as written between the tags.
export function inlineScripts(html) {
  const found = [];
  const re = /<script\b([^>]*)>([\s\S]*?)<\/script>/gi;
  for (const m of html.matchAll(re)) {
    if (!/\bsrc\s*=/i.test(m[1])) found.push(m[2]);
  }
  return found;
}

export function contentSecurityPolicy(mainJs, html) {
  const hashes = [hashSource(mainJs), ...inlineScripts(html).map(hashSource)];
  return `default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' ${hashes.join(' ')}`;
}

// files: optional replacements of what is served ({'/index.html': text}); the policy is always
// computed from the files on disk, as the build does, so a replacement shows what the policy
// does to a page that changed after its hashes were taken.
export async function startServer({ files = {} } = {}) {
  const disk = {
    '/index.html': readPageFile('index.html'),
    '/main.js': readPageFile('main.js'),
    '/styles.css': readPageFile('styles.css'),
  };
  const csp = contentSecurityPolicy(disk['/main.js'], disk['/index.html']);
  const served = { ...disk, ...files };

  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = url.pathname === '/' ? '/index.html' : url.pathname;
    // Chromium asks for an icon on its own; answering "nothing" keeps a 404 out of the console.
    if (key === '/favicon.ico') {
      res.writeHead(204);
      res.end();
      return;
    }
    if (req.method !== 'GET' || !(key in served)) {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('not found');
      return;
    }
    const headers = { 'Content-Type': TYPES[key], 'Cache-Control': 'no-store' };
    if (key === '/index.html') headers['Content-Security-Policy'] = csp;
    res.writeHead(200, headers);
    res.end(served[key]);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', resolve);
  });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    csp,
    // The browser keeps idle connections open; waiting for them would stall the next test.
    close: () => new Promise((resolve) => {
      server.close(resolve);
      server.closeAllConnections();
    }),
  };
}
