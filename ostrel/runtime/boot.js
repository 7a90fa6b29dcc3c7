'use strict';
// Run by the launcher as `node boot.js <launcher> <app> [args...]`. The app is a script or a folder with a
// package.json, as Electron takes it; inside it process.argv is [<launcher>, <app>, args...].

const fs = require('fs');
const path = require('path');
const Module = require('module');
const host = require('./electron/host');

const [launcher, appArg, ...rest] = process.argv.slice(2);
if (!appArg) {
  process.stderr.write('usage: electron <app script or folder> [arguments...]\n');
  process.exit(1);
}

const appPath = path.resolve(appArg);
let mainPath = appPath;
const info = { appPath: path.dirname(appPath) };
let stat;
try {
  stat = fs.statSync(appPath);
} catch {
  process.stderr.write(`electron: cannot find the app ${appArg}\n`);
  process.exit(1);
}
if (stat.isDirectory()) {
  // A folder is an app by its package.json, whose name and version become the app's.
  info.appPath = appPath;
  let pkg = {};
  try {
    pkg = JSON.parse(fs.readFileSync(path.join(appPath, 'package.json'), 'utf8'));
  } catch { /* a folder without a manifest runs its index.js */ }
  if (pkg.name) info.name = pkg.name;
  if (pkg.productName) info.productName = pkg.productName;
  if (pkg.version) info.version = pkg.version;
  mainPath = path.resolve(appPath, pkg.main || 'index.js');
}

const electronModule = path.join(__dirname, 'electron', 'index.js');
const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveElectron(request, ...more) {
  if (request === 'electron') return electronModule;
  return resolve.call(this, request, ...more);
};

process.argv = [launcher, appArg, ...rest];
process.type = 'browser';
// Electron marks an app it was handed on its command line (rather than one packed with it) this way.
process.defaultApp = true;
try {
  Object.defineProperty(process.versions, 'electron', { value: '7.1.10', enumerable: true });
  Object.defineProperty(process.versions, 'chrome', { value: '78.0.3904.130', enumerable: true });
} catch { /* versions cannot take them: nothing relies on them */ }
host.markLaunched(info);

require(mainPath);
