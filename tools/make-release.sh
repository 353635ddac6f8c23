#!/usr/bin/env bash
# Makes a release of the client for the self-update: the installed tree of a
# build packed as a tarball, its minisign signature, and the release
# manifest that points at it.
#
#   tools/make-release.sh --build build --key release.key \
#       --base-url https://vexa.example/quarnel/client/releases/download/1.42.0 --out dist-release
#
# writes into the output folder:
#   quarnel-<version>-linux-x86_64.tar.gz           the package
#   quarnel-<version>-linux-x86_64.tar.gz.minisig   its signature
#   latest.json                                     the manifest
#
# The secret key is the caller's (minisign -G makes one; a key with a
# password asks for it). The build must have been configured with the
# matching UPDATER_PUBKEY, the key file's text base64-encoded:
#   cmake -S . -B build -DUPDATER_PUBKEY="$(base64 -w0 release.pub)"
#
# The release is the version that the packed client itself carries (read
# from its program file, so a build configured anew but not rebuilt cannot
# pass for another version); --version only says which version the caller
# expects, and a build of any other is refused. That version is written
# three times, and the client installs the package only when all three agree
# and name a version newer than its own: in the signature's trusted comment
# "quarnel <version> linux-x86_64" (under minisign's global signature), in
# the package's .quarnel-bundle, and as the manifest's "version".
set -euo pipefail

usage() {
  echo "usage: $0 --build DIR --key SECRET_KEY --base-url URL --out DIR [--version VERSION]" >&2
  exit 2
}

build="" key="" base_url="" out="" version=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build="$2"; shift 2 ;;
    --key) key="$2"; shift 2 ;;
    --base-url) base_url="${2%/}"; shift 2 ;;
    --out) out="$2"; shift 2 ;;
    --version) version="$2"; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$build" ] && [ -n "$key" ] && [ -n "$base_url" ] && [ -n "$out" ] || usage
command -v minisign >/dev/null || { echo "minisign is missing (apt-get install minisign)" >&2; exit 1; }
command -v objcopy >/dev/null || { echo "objcopy is missing (apt-get install binutils)" >&2; exit 1; }
[ -f "$key" ] || { echo "no secret key at $key" >&2; exit 1; }

stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
cmake --install "$build" --prefix "$stage/tree" >/dev/null
# The version built into the client (a section of its own, build_identity.cpp).
if ! objcopy -O binary --only-section=.quarnel_version "$stage/tree/bin/quarnel" "$stage/version" 2>/dev/null ||
   ! built=$(tr -d '\0' < "$stage/version") || [ -z "$built" ]; then
  echo "cannot read the version of the client in $build" >&2
  exit 1
fi
if [ -n "$version" ] && [ "$version" != "$built" ]; then
  echo "the client in $build is version $built, not $version: nothing released" >&2
  exit 1
fi
version=$built
# The mark of a bundle folder that may update itself, with its version.
printf '%s\n' "$version" > "$stage/tree/.quarnel-bundle"

mkdir -p "$out"
name="quarnel-$version-linux-x86_64.tar.gz"
package="$out/$name"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@0 -C "$stage/tree" -czf "$package" .
rm -f "$package.minisig"
minisign -S -s "$key" -m "$package" -x "$package.minisig" -t "quarnel $version linux-x86_64"

# JSON text of a file: backslashes, quotes and line breaks escaped.
json_text() {
  printf '"'
  sed -e 's/\\/\\\\/g' -e 's/"/\\"/g' -e 's/\t/\\t/g' "$1" | awk 'BEGIN { ORS = "" } { if (NR > 1) print "\\n"; print } END { print "\\n" }'
  printf '"'
}

{
  printf '{\n  "version": "%s",\n  "platforms": {\n    "linux-x86_64": {\n' "$version"
  printf '      "url": "%s/%s",\n' "$base_url" "$name"
  printf '      "signature": %s\n' "$(json_text "$package.minisig")"
  printf '    }\n  }\n}\n'
} > "$out/latest.json"

echo "$package"
echo "$out/latest.json"
