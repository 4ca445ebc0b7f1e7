#!/usr/bin/env bash
# Makes a small signed engine repository on this machine to try the program with,
# and prints the two paths to enter in the repository form.
#
#   bash scripts/demo-repository.sh [DIR]      (default: build/demo-repository)
#
# The repository is signed by the test repository generator, with keys made for this
# run and kept nowhere; its metadata stays valid for 30 days. Running the script again
# makes a new repository under a new root: save it again in the repository form.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
generator="$root/libs/qel-distribution/tests/tuf-repo"
out=${1:-"$root/build/demo-repository"}

command -v node >/dev/null || { echo "demo-repository: node is missing; run scripts/setup.sh" >&2; exit 1; }
if [ ! -d "$generator/node_modules/@tufjs/models" ]; then
  (cd "$generator" && npm ci --silent --no-audit --no-fund >/dev/null)
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
node "$generator/make-repositories.js" "$out" demo >/dev/null
echo "Package repository (local folder): $out/repository"
echo "Trusted root file:                 $out/root.json"
echo "Channel:                           stable"
