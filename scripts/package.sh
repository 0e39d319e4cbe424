#!/usr/bin/env bash
# Cuts a signed release of the counter in one command (`make package`):
#   <out>/halvo-counter-<version>-<platform>.tar.gz          the program, as it is installed
#   <out>/halvo-counter-<version>-<platform>.tar.gz.minisig  its minisign signature
#   <out>/latest.json                                        the update feed offering it
#   <out>/tavrinos-desktop_<debian version>_<arch>.deb       the Debian package (CPack; packaging/)
# Settings (environment, or make variables of the same name):
#   VERSION    the release's version (default: the project's version in CMakeLists.txt)
#   KEY        the minisign secret key that signs it (default: the development key that setup
#              made for the local stand-in); its public half must be the build's update_pubkey
#   OUT        where the three files go (default: .local/dev/updates, which the stand-in serves)
#   URL        the address the archive will be downloaded from, without the file name
#              (default: the folder of the build's update_feed_url)
#   NOTES      release notes for the feed (optional)
#   BUILD_DIR  the configured build tree (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

die() { echo "package: $*" >&2; exit 1; }

BUILD_DIR=${BUILD_DIR:-build}
VERSION=${VERSION:-$(sed -n 's/^project(halvo_counter VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)}
KEY=${KEY:-$root/.local/dev/update-signing/minisign.key}
OUT=${OUT:-$root/.local/dev/updates}
NOTES=${NOTES:-}

[[ "$VERSION" =~ ^[0-9]+\.[0-9]+\.[0-9]+(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$ ]] || die "VERSION $VERSION is not a semantic version"
[[ -f "$KEY" ]] || die "no signing key at $KEY (give KEY=/path/to/minisign.key)"
command -v minisign >/dev/null || die "minisign is not installed (scripts/setup.sh installs it)"
[[ -f "$BUILD_DIR/CMakeCache.txt" ]] || die "$BUILD_DIR is not a configured build tree (run make build)"

settings=$(sed -n 's/^HALVO_SETTINGS_FILE:FILEPATH=//p' "$BUILD_DIR/CMakeCache.txt")
[[ -f "$settings" ]] || die "the build's settings file $settings is missing"
setting() { node -e 'const s=JSON.parse(require("fs").readFileSync(process.argv[1],"utf8")); process.stdout.write(String(s[process.argv[2]] ?? ""))' "$settings" "$1"; }
feed_url=$(setting update_feed_url)
URL=${URL:-${feed_url%/*}}
URL=${URL%/}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The key must be the one the programs out there trust, or every counter would discard the release.
# (A key with a password asks for it on the terminal, here and when signing.)
minisign -R -s "$KEY" -p "$work/signer.pub" >/dev/null || die "cannot read the public half of $KEY"
trusted_line=$(setting update_pubkey | base64 -d | sed -n 2p)
[[ "$(sed -n 2p "$work/signer.pub")" == "$trusted_line" ]] \
  || die "$KEY is not the key whose public half the build trusts (update_pubkey in $settings)"

platform="linux-$(uname -m)"
name="halvo-counter-$VERSION-$platform.tar.gz"

echo "package: building halvo-counter $VERSION"
cmake -S . -B "$BUILD_DIR" -DHALVO_RELEASE_VERSION="$VERSION" >/dev/null
cmake --build "$BUILD_DIR" --target halvo-counter-release -j "${JOBS:-2}" >/dev/null

# The archive holds the installed program: the one executable (its UI and settings are compiled
# in), without debug sections, owned by root, with fixed times.
mkdir -p "$work/program"
cp "$BUILD_DIR/release/halvo-counter" "$work/program/halvo-counter"
strip --strip-debug "$work/program/halvo-counter"
chmod 0755 "$work/program/halvo-counter"
mkdir -p "$OUT"
tar --create --gzip --file "$work/$name" --directory "$work/program" \
  --owner=0 --group=0 --numeric-owner --mtime=@0 --format=posix --pax-option=delete=atime,delete=ctime halvo-counter

minisign -S -s "$KEY" -m "$work/$name" -x "$work/$name.minisig" -t "halvo-counter $VERSION $platform" >/dev/null \
  || die "signing failed"
minisign -V -q -p "$work/signer.pub" -m "$work/$name" -x "$work/$name.minisig" || die "the new signature does not verify"

node - "$work/latest.json" "$VERSION" "$NOTES" "$platform" "$URL/$name" "$work/$name.minisig" <<'JS'
const fs = require("fs");
const [out, version, notes, platform, url, sigFile] = process.argv.slice(2);
const feed = {
  version,
  ...(notes ? { notes } : {}),
  pub_date: new Date().toISOString().replace(/\.\d{3}Z$/, "Z"),
  platforms: { [platform]: { url, signature: fs.readFileSync(sigFile).toString("base64") } },
};
fs.writeFileSync(out, JSON.stringify(feed, null, 2) + "\n");
JS

# The Debian package of the same build: the program, its desktop entry, AppStream metadata and
# icons, with Depends worked out by dpkg-shlibdeps (packaging/CMakeLists.txt).
command -v dpkg-shlibdeps >/dev/null || die "dpkg-shlibdeps is not installed (scripts/setup.sh installs dpkg-dev)"
rm -rf "$BUILD_DIR/package"
(cd "$BUILD_DIR" && cpack --config CPackConfig.cmake -G DEB >"$work/cpack.log" 2>&1) \
  || { cat "$work/cpack.log" >&2; die "the Debian package could not be built"; }
debs=("$BUILD_DIR"/package/*.deb)
[[ ${#debs[@]} -eq 1 && -f "${debs[0]}" ]] || die "CPack made no single .deb in $BUILD_DIR/package"
deb=${debs[0]}
cp "$deb" "$work/"

# The feed last: until it is in place, nothing offers an archive that is not there yet.
mv "$work/$name" "$work/$name.minisig" "$work/${deb##*/}" "$OUT/"
mv "$work/latest.json" "$OUT/latest.json"
echo "package: $OUT/$name (signed), feed $OUT/latest.json -> $URL/$name"
echo "package: $OUT/${deb##*/}"
