#!/usr/bin/env bash
# debian-source.sh DEST PACKAGE...
# Fetches Debian's source packages (with Debian's patches applied) into DEST,
# one unpacked folder each, through an apt configuration private to DEST (its
# own source list, package lists and cache), so the machine's apt setup stays
# as it is; the one source list is the machine's own Debian list with deb-src
# in place of deb. Also sourced for its function by build-windows.sh.
set -euo pipefail

debian_source() {  # debian_source DEST PACKAGE...
  local dest=$1 apt list
  shift
  apt=$dest/apt
  rm -rf "$apt" "$dest/src"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$dest/src"
  for list in /etc/apt/sources.list.d/*.sources; do
    [ -f "$list" ] || continue
    grep -q '^Types:.*\bdeb\b' "$list" && grep -qi 'debian' "$list" || continue
    sed -E 's/^Types:.*/Types: deb-src/' "$list" >"$apt/sources.list.d/debian.sources"
    break
  done
  # Machines set up the older way list their sources in one-line form.
  if [ ! -s "$apt/sources.list.d/debian.sources" ] && [ -f /etc/apt/sources.list ]; then
    sed -nE 's/^deb[[:space:]]+/deb-src /p' /etc/apt/sources.list >"$apt/sources.list.d/debian.list"
  fi
  if [ ! -s "$apt/sources.list.d/debian.sources" ] && [ ! -s "$apt/sources.list.d/debian.list" ]; then
    echo "no Debian sources list in /etc/apt" >&2
    return 1
  fi
  local opts=(-o "Dir::Etc::SourceParts=$apt/sources.list.d" -o Dir::Etc::SourceList=/dev/null
    -o "Dir::State::Lists=$apt/lists" -o "Dir::Cache=$apt/cache" -o APT::Sandbox::User=root)
  apt-get "${opts[@]}" update -qq
  (cd "$dest/src" && apt-get "${opts[@]}" source --download-only -qq "$@" &&
    for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  [ $# -ge 2 ] || { echo "usage: $0 DEST PACKAGE..." >&2; exit 2; }
  debian_source "$@"
fi
