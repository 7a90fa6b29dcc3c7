// The web UI benchmarks' page: the built page of a build folder served from 127.0.0.1, and playwright-core from
// that build's staged npm packages.
import { existsSync, readFileSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));

// The build folder named on the command line (default build-ci), its dist/ and its playwright-core; exits 2 when
// the page was not built.
export function builtPage(arg) {
  const build = resolve(arg || join(here, '..', '..', 'build-ci'));
  const dist = join(build, 'app', 'webui', 'dist');
  const stage = join(build, 'app', 'webui', 'stage');
  if (!existsSync(join(dist, 'index.html'))) {
    console.error(`no built page in ${dist}: cmake --build ${build} --target webui_dist`);
    process.exit(2);
  }
  const { chromium } = createRequire(join(stage, 'package.json'))('playwright-core');
  return { dist, chromium, executablePath: process.env.OSTREL_CHROMIUM || '/usr/bin/chromium' };
}

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.svg': 'image/svg+xml', '.png': 'image/png' };

// Serves `dist` and an empty /settings.json; resolves to { origin, close }.
export async function serve(dist) {
  const server = createServer((req, res) => {
    const path = new URL(req.url, 'http://127.0.0.1').pathname;
    if (path === '/settings.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end('{"accountSiteUrl":"","supportUrl":"","avatarUrl":""}');
      return;
    }
    const file = join(dist, path === '/' ? 'index.html' : normalize(path).replace(/^\/+/, ''));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    res.end(readFileSync(file));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() };
}

// One measure's line: label, value, unit, and the target with whether it was met (`met` null: no target).
export function line(label, value, unit, target, met) {
  const v = typeof value === 'number' ? value.toFixed(1) : String(value);
  return `${label.padEnd(62)} ${v.padStart(8)} ${unit.padEnd(5)} ${target ? `target ${target}: ${met ? 'yes' : 'NO'}` : ''}`;
}
