#!/usr/bin/env bash
# Installs what is missing, builds the sanitizer configuration and runs every test
# through CTest. Exits non-zero on any failure.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

bash scripts/setup.sh

jobs=$(nproc)

# The sanitizer and fuzz builds take about 10 GiB and the tests write their homes,
# repositories and archives below the temporary folder: a full disk shows up as
# tests failing for no reason of their own, so the free space is printed first.
df -h --output=target,avail "$root" "${TMPDIR:-/tmp}" | sed 's/^/test: /'

cmake --preset test >/dev/null
cmake --build --preset test -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The usual desktop soft limit on open descriptors: code whose descriptor use grows
# with its input fails here as it would for a user.
ulimit -n 1024
ctest --preset test -j "$jobs"

# Fuzz targets are built with clang (libFuzzer) in a build of their own and
# each runs for a bounded time; any crash, leak, hang or sanitizer report fails.
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "$jobs"
ctest --preset fuzz -j "$jobs"
