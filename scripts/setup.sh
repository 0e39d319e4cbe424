#!/usr/bin/env bash
# Installs everything the counter needs to build, run and test, and nothing twice:
# Debian packages through apt-get, npm packages through `npm ci`, and the development secrets of
# the local stand-in. Safe to run again; a second run on a set-up machine takes a second or two.
# `--bench` adds the packages only the benchmarks need.
set -euo pipefail
cd "$(dirname "$0")/.."

DEBIAN_PACKAGES=(
  build-essential cmake pkg-config git ca-certificates openssl
  # the compiler cache every build directory uses (tools/ccache.cmake)
  ccache
  libgtk-3-dev libwebkit2gtk-4.1-dev webkit2gtk-driver
  xvfb xauth fonts-dejavu-core
  # real key events through the X server (XTest) in the end-to-end tests: a scanner's pace
  xdotool
  # receipts: the metric twin of Arial; printing to PDF through WebKit and reading it back in tests
  fonts-liberation poppler-utils python3-gi gir1.2-webkit2-4.1
  # receipt printers: the print server's client library; the print server and its tools for the
  # test that prints through a real one
  libcups2-dev cups-daemon cups-client cups-filters xdotool
  libsqlite3-dev libbrotli-dev nlohmann-json3-dev libsodium-dev
  libcurl4-openssl-dev libarchive-dev minisign
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  postgresql-15 postgresql-client-15
  # fuzzing: libFuzzer comes with clang's runtime libraries (clang 16 compiles <expected>)
  clang-16 libclang-rt-16-dev
  # the Debian package: CPack's Depends (dpkg-shlibdeps, which needs file), checks of its desktop
  # entry and metadata
  dpkg-dev file desktop-file-utils appstream
  # GTK's own SVG icons (radio and check marks of the native dialogs): the loader is only a
  # recommendation of GTK's, which --no-install-recommends leaves out
  librsvg2-common
)
# Benchmarks only (`make bench` runs `scripts/setup.sh --bench`): the browser the memory benchmark
# compares the counter with, and its WebDriver.
BENCH_PACKAGES=(chromium chromium-driver)
if [[ "${1:-}" == "--bench" ]]; then DEBIAN_PACKAGES+=("${BENCH_PACKAGES[@]}"); fi

# npm packages: installed when node_modules is missing or older than the lock file. They need
# only Node.js and a C++ compiler (better-sqlite3 compiles SQLite from source, because its prebuilt
# binaries come from outside the npm registry), so on a fresh machine they install beside apt's
# download instead of after it; an install that failed for want of a Debian package runs again
# once apt is done. Through ccache when it is there, keyed as the native build is
# (tools/ccache.cmake), so another checkout on the machine compiles SQLite once.
npm_needed() { [[ ! -f node_modules/.package-lock.json || package-lock.json -nt node_modules/.package-lock.json ]]; }
node_ok() { command -v node >/dev/null && (($(node -p 'process.versions.node.split(".")[0]') >= 20)); }
install_npm() {
  local compiler=()
  if command -v ccache >/dev/null; then
    compiler=(CC="ccache gcc" CXX="ccache g++" CCACHE_BASEDIR="$(pwd)" CCACHE_NOHASHDIR=1)
  fi
  env "${compiler[@]}" npm ci --no-audit --no-fund --loglevel=error
}
npm_pid=
npm_log=
if npm_needed && node_ok; then
  echo "setup: installing npm packages (beside the Debian packages)"
  npm_log=$(mktemp)
  install_npm >"$npm_log" 2>&1 &
  npm_pid=$!
  # An apt failure ends the setup: the npm install goes with it.
  trap 'kill "$npm_pid" 2>/dev/null; rm -f "$npm_log"' EXIT
fi

missing=()
for pkg in "${DEBIAN_PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$pkg")
done

if ((${#missing[@]})); then
  echo "setup: installing Debian packages: ${missing[*]}"
  SUDO=()
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || { echo "setup: need root (or sudo) to install: ${missing[*]}" >&2; exit 1; }
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  # Update the package lists once when they are missing or an install cannot find a package.
  if ! ls /var/lib/apt/lists/*_Packages >/dev/null 2>&1; then
    "${SUDO[@]}" apt-get update -qq
  fi
  if ! "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/halvo-apt.log 2>&1; then
    "${SUDO[@]}" apt-get update -qq
    "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/halvo-apt.log 2>&1 \
      || { cat /tmp/halvo-apt.log >&2; exit 1; }
  fi
fi

node_ok || { echo "setup: Node.js 20 or newer is required (found $(node --version 2>/dev/null || echo none))" >&2; exit 1; }

if [[ -n "$npm_pid" ]]; then
  if ! wait "$npm_pid"; then
    echo "setup: the npm install beside apt's failed; installing again. Its last lines:"
    tail -n 5 "$npm_log"
    rm -f node_modules/.package-lock.json
  fi
  trap - EXIT
  rm -f "$npm_log"
fi
if npm_needed; then
  echo "setup: installing npm packages"
  install_npm
fi

node scripts/gen-dev-secrets.mjs
