// Holds the page's command client against the native command table:
//
//   node check-commands.mjs <names-file>
//
// The file lists the names of the native table, one a line. Exits 0 when every
// command of src/commands.js is among them; otherwise lists each missing one on
// standard error and exits 1. An unreadable file exits 2.
import { readFile } from 'node:fs/promises';
import { COMMANDS } from '../src/commands.js';

function missingCommands(clientNames, nativeText) {
  // Exact names: a line is one name, only its line ending and outer blanks dropped.
  const native = new Set(nativeText.split('\n').map((line) => line.trim()).filter((line) => line !== ''));
  return clientNames.filter((name) => !native.has(name));
}

async function main(argv) {
  if (argv.length !== 1) {
    console.error('usage: node check-commands.mjs <names-file>');
    return 2;
  }
  let text;
  try {
    text = await readFile(argv[0], 'utf8');
  } catch (error) {
    console.error(`cannot read the native command names: ${error.message}`);
    return 2;
  }
  const missing = missingCommands(Object.keys(COMMANDS), text);
  for (const name of missing) console.error(`missing from the native command table: ${name}`);
  return missing.length === 0 ? 0 : 1;
}

process.exitCode = await main(process.argv.slice(2));
