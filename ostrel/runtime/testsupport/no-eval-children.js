'use strict';
// Loaded into every Node process of a test through NODE_OPTIONS: a `node -e` child of the runtime that still carries
// the app's Node options ends at once, as a child that picked up the app's preloads could fail.
if (process.execArgv[0] === '-e') process.exit(9);
