#!/usr/bin/env bash
# Cross-builds the four programs and every unit test for Windows x64 into
# build-windows/ (Release, statically linked), with the libraries the Linux
# build takes from Debian's binary packages built here for Windows from
# Debian's own sources. Pass --test to run the unit tests under Wine too,
# --package to write the release zip into dist/ (both may be given).
#
# Source packages are fetched through an apt configuration private to the
# build folder (its own source list, package lists and cache), so the
# machine's apt setup stays as it is; the one source list is the machine's
# own Debian list with deb-src in place of deb.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
corvel_install_deps "${corvel_windows_packages[@]}"

out=${CORVEL_WINDOWS_BUILD:-build-windows}
mkdir -p "$out"
out=$(cd "$out" && pwd)
deps=$out/deps
prefix=$deps/prefix
toolchain=$PWD/cmake/mingw-w64-x86_64.cmake
jobs=${CORVEL_JOBS:-$(nproc)}
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)

# The source packages, and what is built from them; a new version in the
# machine's lists (or a changed recipe) builds them again.
sources=(cpp-httplib utf8proc libexif)
recipe=$(sha256sum "$0" "$toolchain" | sha256sum | cut -c1-16)

fetch_sources() {
  local apt=$deps/apt list
  rm -rf "$apt" "$deps/src"
  mkdir -p "$apt/sources.list.d" "$apt/lists/partial" "$apt/cache/archives/partial" "$deps/src"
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
  (cd "$deps/src" && apt-get "${opts[@]}" source --download-only -qq "${sources[@]}" &&
    for dsc in *.dsc; do dpkg-source --no-check -x "$dsc" >/dev/null; done)
}

cmake_deps() {  # cmake_deps SOURCE_DIR BUILD_NAME [cache options...]
  local src=$1 name=$2
  shift 2
  cmake -S "$src" -B "$deps/build/$name" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" -DBUILD_SHARED_LIBS=OFF \
    "${launcher[@]}" "$@" >/dev/null
  cmake --build "$deps/build/$name" -j "$jobs" >/dev/null
  cmake --install "$deps/build/$name" >/dev/null
}

build_deps() {
  rm -rf "$prefix" "$deps/build"
  mkdir -p "$prefix/include"
  fetch_sources
  # cpp-httplib is one header; Debian's binary package splits it into a
  # header and a compiled Linux library, so the source package's header it is.
  cp "$(find "$deps/src" -maxdepth 2 -name httplib.h | head -1)" "$prefix/include/"
  cmake_deps "$(find "$deps/src" -maxdepth 1 -type d -name 'utf8proc-*' | head -1)" utf8proc \
    -DUTF8PROC_ENABLE_TESTING=OFF
  # libexif's source package carries no generated configure script (and
  # autotools would be three more packages); its library is plain C, so a
  # small CMake project of our own builds it, without translations.
  local exif
  exif=$(find "$deps/src" -maxdepth 1 -type d -name 'libexif-*' | head -1)
  mkdir -p "$deps/libexif-cmake/libexif"
  # configure's generated header, which a C99 library needs no more than this.
  echo '#include <stdint.h>' >"$deps/libexif-cmake/libexif/_stdint.h"
  printf '#define GETTEXT_PACKAGE "libexif-12"\n#define LOCALEDIR ""\n#define HAVE_LOCALTIME_S 1\n' \
    >"$deps/libexif-cmake/config.h"
  cat >"$deps/libexif-cmake/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(libexif C)
file(GLOB_RECURSE sources $exif/libexif/*.c)
add_library(exif STATIC \${sources})
target_include_directories(exif PRIVATE $deps/libexif-cmake $exif $exif/libexif)
install(TARGETS exif ARCHIVE DESTINATION lib)
install(DIRECTORY $exif/libexif/ DESTINATION include/libexif FILES_MATCHING PATTERN "*.h")
install(FILES $deps/libexif-cmake/libexif/_stdint.h DESTINATION include/libexif)
CMAKE
  cmake_deps "$deps/libexif-cmake" libexif
  # GoogleTest from the sources its Debian package ships.
  cmake_deps /usr/src/googletest googletest -DINSTALL_GTEST=ON -Dgtest_disable_pthreads=OFF
  # nlohmann-json is header-only: its Debian package's headers serve as they are.
  cp -r /usr/include/nlohmann "$prefix/include/"
  echo "$recipe" >"$prefix/.recipe"
}

[ "$(cat "$prefix/.recipe" 2>/dev/null)" = "$recipe" ] || build_deps

cmake -S . -B "$out" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DCORVEL_WINDOWS_DEPS="$prefix" "${launcher[@]}" >/dev/null
cmake --build "$out" -j "$jobs"

run_tests=no pack=no
for arg in "$@"; do
  case $arg in
    --test) run_tests=yes ;;
    --package) pack=yes ;;
    *) echo "usage: $0 [--test] [--package]" >&2; exit 2 ;;
  esac
done

if [ "$run_tests" = yes ]; then
  ctest --test-dir "$out" -L unit --output-on-failure -j "$jobs"
fi

# The release: a zip laid out as an installed site (botdesk\, corveldesk\,
# pathecho\, tools\) with the site template beside it, not over it, so
# unzipping into an existing blog replaces none of its files; try-offline.cmd
# seeds a folder that has no Hugo config. Programs are stripped: the
# libraries' debug information names the machines they were built on.
# Texts get CRLF line ends (Notepad and cmd.exe); the readme a byte-order
# mark, so every Notepad reads it as UTF-8.
package() {
  local version name stage zip
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$out/CMakeCache.txt")
  [ -n "$version" ] || { echo "no project version in $out/CMakeCache.txt" >&2; return 1; }
  name=corvel-desk-$version-windows-x64
  stage=$out/package/$name
  zip=$PWD/dist/$name.zip
  rm -rf "$stage"
  mkdir -p "$stage" dist
  cmake --install "$out" --prefix "$stage" --strip >/dev/null
  cmake --install "$out" --prefix "$stage" --strip --component release >/dev/null
  cp -R site-template "$stage/site-template"
  find "$stage/site-template" -name .keep -delete
  crlf() { sed 's/\r*$/\r/' "$1" >"$2"; }
  crlf packaging/windows/env.example "$stage/botdesk/.env.example"
  crlf packaging/windows/try-offline.cmd "$stage/try-offline.cmd"
  { printf '\xef\xbb\xbf'; sed 's/\r*$/\r/' packaging/windows/README-Windows.txt; } >"$stage/README-Windows.txt"
  rm -f "$zip"
  # Files (and empty folders) in a fixed order and with one date, so the
  # same tree packs the same; a listed folder would be packed with all below it.
  (cd "$stage" && find . \( -type f -o -type d -empty \) | LC_ALL=C sort | sed 's|^\./||' >"$out/package/files" &&
    cmake -E tar cf "$zip" --format=zip --mtime="2000-01-01 00:00:00 UTC" --files-from="$out/package/files")
  echo "wrote $zip"
}

if [ "$pack" = yes ]; then
  package
fi
