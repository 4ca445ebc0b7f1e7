// Placeholder until the page's command client exists: reads the native table's
// command names (one per line, from the file named by the first argument) and
// accepts them.
import { readFileSync } from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: node check-commands.mjs <command names file>');
  process.exit(2);
}
const names = readFileSync(file, 'utf8').split('\n').filter((line) => line.length > 0);
if (names.length === 0) {
  console.error(`${file} names no command`);
  process.exit(1);
}
