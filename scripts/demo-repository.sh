#!/usr/bin/env bash
# Makes a small signed engine repository on this machine to try the program with,
# and prints the two paths to enter in the repository form.
#
#   bash scripts/demo-repository.sh [--archive-mib MIB] [DIR]   (default: build/demo-repository)
#
# The repository is signed by the test repository generator, with keys made for this
# run and kept nowhere; its metadata stays valid for 30 days. Running the script again
# makes a new repository under a new root: save it again in the repository form.
# --archive-mib makes the release's "runtime" archive MIB MiB large (1 to 4095), so
# that its download lasts long enough to be watched and cancelled.
set -euo pipefail

usage() { echo "usage: demo-repository.sh [--archive-mib MIB] [DIR]" >&2; exit 2; }
mib=
while [ $# -gt 0 ]; do
  case "$1" in
    --archive-mib)
      [ $# -ge 2 ] || usage
      mib=$2
      shift 2 ;;
    --archive-mib=*)
      mib=${1#--archive-mib=}
      shift ;;
    -*) usage ;;
    *) break ;;
  esac
done
[ $# -le 1 ] || usage
if [ -n "$mib" ] && ! [[ "$mib" =~ ^[1-9][0-9]{0,3}$ && "$mib" -le 4095 ]]; then
  echo "demo-repository: --archive-mib takes a whole number of MiB from 1 to 4095" >&2
  exit 2
fi

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
generator="$root/libs/qel-distribution/tests/tuf-repo"
out=${1:-"$root/build/demo-repository"}

command -v node >/dev/null || { echo "demo-repository: node is missing; run scripts/setup.sh" >&2; exit 1; }
if [ ! -d "$generator/node_modules/@tufjs/models" ]; then
  (cd "$generator" && npm ci --silent --no-audit --no-fund >/dev/null)
fi

mkdir -p "$out"
out=$(cd "$out" && pwd)
node "$generator/make-repositories.js" "$out" demo ${mib:+"$mib"} >/dev/null
echo "Package repository (local folder): $out/repository"
echo "Trusted root file:                 $out/root.json"
echo "Channel:                           stable"
if [ -n "$mib" ]; then
  echo "Runtime archive:                   $mib MiB"
fi
