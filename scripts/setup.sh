#!/usr/bin/env bash
# Installs everything the build, the tests and the application need on Debian 12.
# This is the one place where dependencies are listed. It is quiet and quick when
# everything is already present, and runs `apt-get update` only when a package is missing.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

debian_packages=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  clang-19 libclang-rt-19-dev lld-19 lld
  # libraries
  libsqlite3-dev libssl-dev libcurl4-openssl-dev libidn2-dev libzip-dev libspdlog-dev
  nlohmann-json3-dev uuid-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libdbus-1-dev
  libbrotli-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  nodejs openssl sqlite3 curl python3 unzip libarchive-tools
  xvfb xauth dbus-x11 chromium
  # the real-window tests drive the program through WebDriver, answer its file
  # choosers from the keyboard and run the tray's and notifications' services
  webkit2gtk-driver python3-selenium xdotool python3-dbus python3-gi
  # the link registration is checked with the desktop's own link opener
  xdg-utils
  # a window case that outlasts its deadline prints the program's native stacks
  gdb
  # the power-cut test makes an ext4 file system on a loop device
  e2fsprogs
  # the benchmarks' HTTPS server, started and stopped by the download benchmark
  nginx-light
)

missing=()
for package in "${debian_packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$package")
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# npm projects: each directory listed here gets `npm ci` when its lock file
# is newer than its installed modules.
npm_projects=(
  libs/qel-distribution/tests/tuf-repo
  apps/desktop/web
)

for project in "${npm_projects[@]}"; do
  dir="$root/$project"
  stamp="$dir/node_modules/.package-lock.json"
  if [ ! -f "$stamp" ] || [ "$dir/package-lock.json" -nt "$stamp" ]; then
    echo "setup: npm ci in $project"
    (cd "$dir" && npm ci --silent --no-audit --no-fund >/dev/null)
  fi
done
