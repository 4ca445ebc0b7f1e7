// Holds the page's command client against the native command table:
//
//   node check-commands.mjs <table-file>
//
// The file lists the commands of the native table, one a line: the name, then,
// after a colon, the keys of its arguments in order, each optional one followed by
// "?" (`engine_launch: id tool project?`). A line without a colon names a command
// whose keys are not given; only its name is held against the client. Exits 0 when
// every command of src/commands.js is in the table and, where the table gives keys,
// has the same keys in the same order with the same ones optional (OPTIONAL_KEYS);
// otherwise lists each fault on standard error and exits 1. An unreadable file
// exits 2.
import { readFile } from 'node:fs/promises';
import { COMMANDS, OPTIONAL_KEYS } from '../src/commands.js';

// Exact names and keys: only the line ending and outer blanks are dropped.
function nativeTable(text) {
  const table = new Map();
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const colon = line.indexOf(':');
    if (colon < 0) table.set(line, null);
    else table.set(line.slice(0, colon).trim(), line.slice(colon + 1).split(' ').filter((key) => key !== ''));
  }
  return table;
}

function clientKeys(name) {
  const optional = OPTIONAL_KEYS[name] ?? [];
  return COMMANDS[name].map((key) => (optional.includes(key) ? `${key}?` : key));
}

function faults(native) {
  const found = [];
  for (const [name, optional] of Object.entries(OPTIONAL_KEYS)) {
    for (const key of optional) {
      if (!COMMANDS[name]?.includes(key)) found.push(`optional key ${key} is not a key of the client's ${name}`);
    }
  }
  for (const name of Object.keys(COMMANDS)) {
    if (!native.has(name)) {
      found.push(`missing from the native command table: ${name}`);
      continue;
    }
    const keys = native.get(name);
    if (keys === null) continue;
    const client = clientKeys(name);
    if (client.join(' ') !== keys.join(' ')) {
      found.push(`keys of ${name} differ: the client sends (${client.join(' ')}), the native table reads (${keys.join(' ')})`);
    }
  }
  return found;
}

async function main(argv) {
  if (argv.length !== 1) {
    console.error('usage: node check-commands.mjs <table-file>');
    return 2;
  }
  let text;
  try {
    text = await readFile(argv[0], 'utf8');
  } catch (error) {
    console.error(`cannot read the native command names: ${error.message}`);
    return 2;
  }
  const found = faults(nativeTable(text));
  for (const line of found) console.error(line);
  return found.length === 0 ? 0 : 1;
}

process.exitCode = await main(process.argv.slice(2));
