#!/usr/bin/env bash
# Installs what the program needs, builds the optimised desktop program and starts
# QEL Launcher on the user's own per-user (XDG) directories; nothing to configure.
# Arguments are passed to the program (project manifests, `--project <dir>`,
# `qel://` links).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

bash "$root/scripts/setup.sh"
cd "$root"
cmake --preset release >/dev/null
cmake --build --preset release --target qel-launcher
exec "$root/build/release/apps/desktop/src/gtk/qel-launcher" "$@"
