// Finds the native lorwick-mcp of the platform package that npm installed
// beside this one: one package per operating system and processor, each
// marked with `os` and `cpu`, so that npm installs only the one that fits.
'use strict';
const path = require('node:path');

const programs = {
  'linux-x64': 'lorwick-mcp',
  'win32-x64': 'lorwick-mcp.exe',
};

// The program's path, or an Error that says why there is none.
function nativeProgram() {
  const platform = `${process.platform}-${process.arch}`;
  const file = programs[platform];
  if (!file) {
    throw new Error(`no program for ${platform}: lorwick-mcp is built for ${Object.keys(programs).join(' and ')}`);
  }
  const name = `@quorvel/lorwick-mcp-${platform}`;
  try {
    return path.join(path.dirname(require.resolve(`${name}/package.json`)), 'bin', file);
  } catch {
    throw new Error(`${name} is not installed; install @quorvel/lorwick-mcp with its optional dependencies`);
  }
}

module.exports = { nativeProgram };
