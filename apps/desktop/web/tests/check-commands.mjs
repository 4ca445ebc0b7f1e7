// Holds the page's command client against the native command table:
//
//   node check-commands.mjs <table-file>
//
// The file lists the native table as qel_command_names prints it, one item a line:
//
// - a command: the name, then, after a colon, the keys of its arguments in order,
//   each optional one followed by "?" (`engine_launch: id tool project?`). A line
//   without a colon names a command whose keys are not given; only its name is held
//   against the client;
// - a record an argument is read as: its path, a colon and its keys, each that may be
//   left out followed by "?" (`maintenance_updates.source: repository trusted_root
//   channel`); a nested record's path goes on with `.key`, an alternative of a tagged
//   record's with `[tag=spelling]`;
// - a text the page tells an answer by: "text", its name, a colon and the text
//   (`text install_cancelled: Download cancelled`);
// - the keys of a command's answer: "answer", its name (followed by "[]" when the
//   answer is a list of records), a colon and the keys of the record (of each
//   element), as for a record above (`answer maintenance_updates: registry_id
//   installed channel releases`); none for a plain value or null. Nested records
//   follow as `answer name.key`, alternatives as `answer name[tag=spelling]`. Every
//   command whose keys are given names its answer.
//
// Exits 0 when every command of src/commands.js is in the table and, where the table
// gives keys, has the same keys in the same order with the same ones optional
// (OPTIONAL_KEYS); when the client declares keys (RECORD_KEYS) for exactly the
// arguments the table reads as records, nested ones included, sends only keys those
// records read and leaves out none they require; and when every text of TEXTS is the
// table's; when every command the table gives keys for names its answer; and when
// every key the page's sources read off a command's answer (answer-reads.mjs) is a
// key of that answer in the table. Otherwise lists each fault on standard error and
// exits 1.
// An unreadable file exits 2.
import { readFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';
import { COMMANDS, entryKey, entryRecord, OPTIONAL_KEYS, RECORD_KEYS, TEXTS } from '../src/commands.js';
import { pageReads } from './answer-reads.mjs';

const TEXT = 'text ';
const ANSWER = 'answer ';
const PAGE = fileURLToPath(new URL('../src', import.meta.url));

// Exact names, keys and texts: only the line ending and outer blanks are dropped.
function nativeTable(text) {
  const commands = new Map();
  const records = new Map();
  const texts = new Map();
  const answers = new Map();
  for (const raw of text.split('\n')) {
    const line = raw.trim();
    if (line === '') continue;
    const colon = line.indexOf(':');
    if (colon < 0) {
      commands.set(line, null);
      continue;
    }
    const name = line.slice(0, colon).trim();
    const rest = line.slice(colon + 1);
    if (name.startsWith(TEXT)) texts.set(name.slice(TEXT.length), rest.trim());
    else if (name.startsWith(ANSWER)) answers.set(name.slice(ANSWER.length), rest.split(' ').filter((key) => key !== ''));
    else {
      const keys = rest.split(' ').filter((key) => key !== '');
      (/[.[]/.test(name) ? records : commands).set(name, keys);
    }
  }
  return { commands, records, texts, answers };
}

function clientKeys(name) {
  const optional = OPTIONAL_KEYS[name] ?? [];
  return COMMANDS[name].map((key) => (optional.includes(key) ? `${key}?` : key));
}

// Whether the table reads the value at `path` as a record: a record or an
// alternative of a tagged one has that path.
const readsRecord = (records, path) =>
  records.has(path) || [...records.keys()].some((other) => other.startsWith(`${path}[`));

// The faults of the client's record `shape` at `path` against the table's.
function recordFaults(records, shape, path) {
  if (!Array.isArray(shape)) {
    const [tag, alternatives] = Object.entries(shape)[0];
    return Object.entries(alternatives).flatMap(([spelling, keys]) =>
      recordFaults(records, keys, `${path}[${tag}=${spelling}]`),
    );
  }
  const native = records.get(path);
  if (native === undefined) return [`record ${path}: the native table reads no such record`];
  const found = [];
  const sent = shape.map(entryKey);
  for (const key of sent) {
    if (!native.includes(key) && !native.includes(`${key}?`)) {
      found.push(`record ${path}: the client sends ${key}, which the native record does not read`);
    }
  }
  for (const key of native) {
    if (!key.endsWith('?') && !sent.includes(key)) {
      found.push(`record ${path}: the client leaves out ${key}, which the native record requires`);
    }
  }
  for (const entry of shape) found.push(...valueFaults(records, entryRecord(entry), `${path}.${entryKey(entry)}`));
  return found;
}

// The faults of the value at `path`, for which the client declares `shape` (or none).
function valueFaults(records, shape, path) {
  const record = readsRecord(records, path);
  if (shape === undefined) {
    return record ? [`record ${path}: the native table reads a record, the client declares no keys for it`] : [];
  }
  if (!record) return [`record ${path}: the native table reads no such record`];
  return recordFaults(records, shape, path);
}

// The keys of the answer of `name` in the table, without the "?" of those that may
// be left out, and whether it is a list: a tagged record's are its tag and the keys
// of every alternative. Null when the table gives none.
function answerKeys(answers, name) {
  const plain = (keys) => keys.map((key) => key.replace(/\?$/, ''));
  if (answers.has(name)) return { keys: plain(answers.get(name)), list: false };
  if (answers.has(`${name}[]`)) return { keys: plain(answers.get(`${name}[]`)), list: true };
  for (const base of [name, `${name}[]`]) {
    const keys = new Set();
    for (const [path, alternative] of answers) {
      const tagged = path.startsWith(`${base}[`) && /^\[[^.\]=]+=[^.\]]*\]$/.exec(path.slice(base.length));
      if (!tagged) continue;
      keys.add(path.slice(base.length + 1, path.indexOf('=', base.length)));
      for (const key of plain(alternative)) keys.add(key);
    }
    if (keys.size > 0) return { keys: [...keys], list: base !== name };
  }
  return null;
}

// The faults of the answers: every command whose keys the table gives names its
// answer, and each key the page reads off an answer is a key of it.
function answerFaults(native, answers, reads) {
  const found = new Set();
  for (const [name, keys] of native) {
    if (keys !== null && answerKeys(answers, name) === null) found.add(`answer ${name}: the native row names no answer`);
  }
  for (const { command, key, where } of reads) {
    if (!native.has(command) || native.get(command) === null) continue;
    const answer = answerKeys(answers, command);
    const read = `answer ${command}: the page reads ${key} (${where})`;
    // Its row names none: a fault of its own above.
    if (answer === null) continue;
    if (answer.list) {
      if (key !== 'length') found.add(`${read}, but the native answer is a list`);
    } else if (!answer.keys.includes(key)) found.add(`${read}, which the native answer does not have`);
  }
  return [...found];
}

function faults({ commands: native, records, texts, answers }, reads) {
  const found = [];
  for (const [name, optional] of Object.entries(OPTIONAL_KEYS)) {
    for (const key of optional) {
      if (!COMMANDS[name]?.includes(key)) found.push(`optional key ${key} is not a key of the client's ${name}`);
    }
  }
  for (const [name, shapes] of Object.entries(RECORD_KEYS)) {
    for (const key of Object.keys(shapes)) {
      if (!COMMANDS[name]?.includes(key)) found.push(`record key ${key} is not a key of the client's ${name}`);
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
      continue;
    }
    for (const key of COMMANDS[name]) found.push(...valueFaults(records, RECORD_KEYS[name]?.[key], `${name}.${key}`));
  }
  found.push(...answerFaults(native, answers, reads));
  for (const [name, text] of Object.entries(TEXTS)) {
    if (!texts.has(name)) found.push(`text ${name} is missing from the native table`);
    else if (texts.get(name) !== text) {
      found.push(`text ${name} differs: the client holds "${text}", the native table "${texts.get(name)}"`);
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
  const found = faults(nativeTable(text), await pageReads(PAGE));
  for (const line of found) console.error(line);
  return found.length === 0 ? 0 : 1;
}

process.exitCode = await main(process.argv.slice(2));
