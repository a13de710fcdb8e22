// Runs after npm installed the package: puts the native program in the
// place of the command's launcher, so that `lorwick-mcp` (and `npx -y
// @quorvel/lorwick-mcp`) starts the program itself, with no Node process
// between the client and it. Windows keeps the launcher, since npm starts
// commands there through a .cmd file written for the launcher's node line.
// Where no program fits, the launcher stays and says why when it starts.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const { nativeProgram } = require('./lib.js');

if (process.platform !== 'win32') {
  let program;
  try {
    program = nativeProgram();
  } catch {
    process.exit(0);
  }
  const command = path.join(__dirname, 'bin', 'lorwick-mcp');
  const next = `${command}.${process.pid}`;
  fs.copyFileSync(program, next);
  fs.chmodSync(next, 0o755);
  fs.renameSync(next, command);
}
