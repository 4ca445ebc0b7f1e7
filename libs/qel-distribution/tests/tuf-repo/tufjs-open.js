#!/usr/bin/env node
// Opens a local repository with the tuf-js client, for comparison in the benchmark:
//   node tufjs-open.js ROOT REPOSITORY METADATA_DIR
// METADATA_DIR is tuf-js's datastore; the root is copied into it when it is empty.
// Prints the milliseconds the refresh took.
'use strict';

const fs = require('fs');
const path = require('path');
const { Readable } = require('stream');
const { pathToFileURL, fileURLToPath } = require('url');
const { Updater, BaseFetcher } = require('tuf-js');
const { DownloadHTTPError } = require('tuf-js/dist/error');

class FileFetcher extends BaseFetcher {
  async fetch(url) {
    const file = fileURLToPath(url);
    if (!fs.existsSync(file)) throw new DownloadHTTPError(`not found: ${url}`, 404);
    return Readable.toWeb(fs.createReadStream(file));
  }
}

async function main() {
  const [root, repository, metadataDir] = process.argv.slice(2);
  fs.mkdirSync(metadataDir, { recursive: true });
  if (!fs.existsSync(path.join(metadataDir, 'root.json'))) {
    fs.copyFileSync(root, path.join(metadataDir, 'root.json'));
  }
  const updater = new Updater({
    metadataDir,
    metadataBaseUrl: pathToFileURL(path.join(repository, 'metadata')).href,
    targetBaseUrl: pathToFileURL(path.join(repository, 'targets')).href,
    fetcher: new FileFetcher(),
  });
  const start = process.hrtime.bigint();
  await updater.refresh();
  const elapsed = Number(process.hrtime.bigint() - start) / 1e6;
  console.log(elapsed.toFixed(3));
}

main().catch((e) => {
  console.error(e.message);
  process.exit(1);
});
