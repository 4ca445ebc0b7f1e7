// The keys the page reads off the answers of its commands, found in its sources:
// every call `commands.<name>(…)` whose answer is bound to a name (`const x = await
// commands.<name>(…)`, or the first parameter of the function its `.then` is given)
// or destructured at once, and each `x.key` or `x?.key` read of that name in the
// scope the name is bound in, as well as `(await commands.<name>(…)).key`. An answer
// handed on elsewhere (into state, to another function) is not followed: what the
// receiver reads of it is not found here.
import { readdir, readFile } from 'node:fs/promises';
import { join, relative } from 'node:path';
import { parseAst } from 'rolldown/parseAst';

const FUNCTIONS = new Set(['FunctionDeclaration', 'FunctionExpression', 'ArrowFunctionExpression']);

function children(node) {
  const found = [];
  for (const [key, value] of Object.entries(node)) {
    if (key === 'parent') continue;
    if (Array.isArray(value)) found.push(...value.filter((item) => item && typeof item.type === 'string'));
    else if (value && typeof value.type === 'string') found.push(value);
  }
  return found;
}

function withParents(node, parent = null) {
  node.parent = parent;
  for (const child of children(node)) withParents(child, node);
  return node;
}

function* walk(node) {
  yield node;
  for (const child of children(node)) yield* walk(child);
}

// `commands.<name>(…)`: the command's name, or null.
function commandName(node) {
  if (node.type !== 'CallExpression') return null;
  const callee = node.callee;
  if (callee.type !== 'MemberExpression' || callee.computed) return null;
  if (callee.object.type !== 'Identifier' || callee.object.name !== 'commands') return null;
  return callee.property.name;
}

const propertyName = (member) => (member.computed ? null : member.property.name);

// The keys a pattern takes out of the value it destructures.
function patternKeys(pattern) {
  if (pattern.type !== 'ObjectPattern') return [];
  return pattern.properties.flatMap((property) =>
    property.type === 'Property' && !property.computed && property.key.type === 'Identifier' ? [property.key.name] : [],
  );
}

// The reads `name.key` in `scope`.
function readsOf(scope, name) {
  const found = [];
  for (const node of walk(scope)) {
    if (node.type !== 'MemberExpression' || node.object.type !== 'Identifier' || node.object.name !== name) continue;
    const key = propertyName(node);
    if (key !== null) found.push({ key, at: node.start });
  }
  return found;
}

// The function (or the module) whose body holds `node`.
function enclosingScope(node) {
  let at = node.parent;
  while (at && !FUNCTIONS.has(at.type) && at.type !== 'Program') at = at.parent;
  return at;
}

// The reads of the answer of the command call `call`.
function answerReads(call) {
  let value = call;
  if (value.parent.type === 'AwaitExpression') value = value.parent;
  const parent = value.parent;
  if (parent.type === 'MemberExpression' && parent.object === value && value !== call) {
    const key = propertyName(parent);
    return key === null ? [] : [{ key, at: parent.start }];
  }
  if (parent.type === 'VariableDeclarator' && parent.init === value && value !== call) {
    if (parent.id.type === 'Identifier') return readsOf(enclosingScope(parent), parent.id.name);
    return patternKeys(parent.id).map((key) => ({ key, at: parent.id.start }));
  }
  // commands.<name>(…).then(handler, …)
  if (value === call && parent.type === 'MemberExpression' && propertyName(parent) === 'then') {
    const then = parent.parent;
    const handler = then.type === 'CallExpression' && then.callee === parent ? then.arguments[0] : undefined;
    if (!handler || !FUNCTIONS.has(handler.type) || handler.params.length === 0) return [];
    const [param] = handler.params;
    if (param.type === 'Identifier') return readsOf(handler.body, param.name);
    return patternKeys(param).map((key) => ({ key, at: param.start }));
  }
  return [];
}

function lineOf(text, offset) {
  let line = 1;
  for (let i = 0; i < offset; i++) if (text.charCodeAt(i) === 10) line++;
  return line;
}

// The reads in one source text: { command, key, line }, in source order.
export function sourceReads(text, lang = 'jsx') {
  const program = withParents(parseAst(text, { lang }));
  const found = [];
  for (const node of walk(program)) {
    const command = commandName(node);
    if (command === null) continue;
    for (const { key, at } of answerReads(node)) found.push({ command, key, line: lineOf(text, at) });
  }
  return found;
}

async function sources(directory) {
  const found = [];
  for (const entry of await readdir(directory, { withFileTypes: true })) {
    const path = join(directory, entry.name);
    if (entry.isDirectory()) found.push(...(await sources(path)));
    else if (/\.jsx?$/.test(entry.name)) found.push(path);
  }
  return found.sort();
}

// Every read in the page's sources under `root`: { command, key, where }.
export async function pageReads(root) {
  const found = [];
  for (const path of await sources(root)) {
    const text = await readFile(path, 'utf8');
    for (const { command, key, line } of sourceReads(text, path.endsWith('.jsx') ? 'jsx' : 'js')) {
      found.push({ command, key, where: `${relative(root, path)}:${line}` });
    }
  }
  return found;
}
