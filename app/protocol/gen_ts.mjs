// Writes the page's types of the window protocol from window.json beside this script:
//   node app/protocol/gen_ts.mjs [out.ts]          write (default: app/webui/src/protocol.gen.ts)
//   node app/protocol/gen_ts.mjs --check [out.ts]  fail when out.ts is not what the table gives
// The output is committed, so the page type-checks without this step; the web UI's build runs the check, so a
// table changed without the page's types fails the build.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tablePath = resolve(here, 'window.json');

// A record's TypeScript name: its own prefixed, so that File and the DOM's File never meet.
const recordType = (name) => `Wire${name}`;

export function typeOf(t, records, where) {
  if (t === null) return 'undefined';
  if (typeof t === 'object') return objectType(t, records, where);
  if (typeof t !== 'string') throw new Error(`${where}: a type is text, an object or null`);
  if (t.endsWith('[]')) return `${typeOf(t.slice(0, -2), records, where)}[]`;
  switch (t) {
    case 'string':
      return 'string';
    case 'integer':
    case 'number':
      return 'number';
    case 'boolean':
      return 'boolean';
    case 'any':
      return 'unknown';
  }
  if (Object.prototype.hasOwnProperty.call(records, t)) return recordType(t);
  throw new Error(`${where}: unknown type ${JSON.stringify(t)}`);
}

function objectType(fields, records, where) {
  const parts = Object.entries(fields).map(([key, t]) => {
    const optional = key.endsWith('?');
    const name = optional ? key.slice(0, -1) : key;
    const quoted = /^[A-Za-z_$][A-Za-z0-9_$]*$/.test(name) ? name : JSON.stringify(name);
    return `${quoted}${optional ? '?' : ''}: ${typeOf(t, records, `${where}.${name}`)}`;
  });
  return parts.length === 0 ? 'Record<string, never>' : `{ ${parts.join('; ')} }`;
}

const doc = (note, indent = '') => (note ? `${indent}/** ${note} */\n` : '');

export function generate(table) {
  const records = table.records || {};
  let out =
    '// Generated from app/protocol/window.json by app/protocol/gen_ts.mjs: change the table and run the script,\n' +
    '// never this file.\n\n';
  for (const [name, rec] of Object.entries(records)) {
    out += doc(rec.note);
    out += `export type ${recordType(name)} = ${typeOf(rec.fields, records, name)};\n\n`;
  }
  out += '// Every command: what the page sends as "params" (null: it sends null) and what the reply\'s "data" holds.\n';
  out += 'export interface Commands {\n';
  for (const [name, c] of Object.entries(table.commands || {})) {
    const params = c.params === null ? 'null' : typeOf(c.params, records, `${name} params`);
    out += doc(c.note, '  ');
    out += `  '${name}': { params: ${params}; reply: ${typeOf(c.reply, records, `${name} reply`)} };\n`;
  }
  out += '}\n\n';
  out += '// Every push: what its "data" holds.\n';
  out += 'export interface Pushes {\n';
  for (const [name, p] of Object.entries(table.pushes || {})) {
    out += doc(p.note, '  ');
    out += `  '${name}': ${typeOf(p.data, records, `${name} data`)};\n`;
  }
  out += '}\n';
  return out;
}

function main(args) {
  const check = args[0] === '--check';
  if (check) args = args.slice(1);
  const outPath = resolve(args[0] || resolve(here, '../webui/src/protocol.gen.ts'));
  const text = generate(JSON.parse(readFileSync(tablePath, 'utf8')));
  if (!check) {
    writeFileSync(outPath, text);
    return 0;
  }
  let now = '';
  try {
    now = readFileSync(outPath, 'utf8');
  } catch {
    // A missing file is as stale as a different one.
  }
  if (now === text) return 0;
  console.error(
    `${relative(process.cwd(), outPath)} is not what app/protocol/window.json gives: run node app/protocol/gen_ts.mjs`,
  );
  return 1;
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  process.exitCode = main(process.argv.slice(2));
}
