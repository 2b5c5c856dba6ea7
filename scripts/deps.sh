#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the bot need.
# Sourced by run.sh and test.sh; as root it installs what is missing, otherwise
# it prints the one install line to run and fails.
# The HTTP client's libcurl is built from Debian's curl source (dpkg-dev
# unpacks it) against OpenSSL and zlib; the fuzz targets and a build with
# CORVEL_SYSTEM_CURL=ON link Debian's libcurl. ca-certificates is the trust
# store TLS peers are verified against.
corvel_packages=(cmake ninja-build g++ pkg-config dpkg-dev libssl-dev zlib1g-dev ca-certificates
  libcurl4-openssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libutf8proc-dev libexif-dev libgtest-dev libgmock-dev libbenchmark-dev hugo tzdata)
# The browser tests: Debian's chromium, driven from Node (playwright-core from npm);
# the fonts make Chinese text and emoji readable in their screenshots. The
# image tools make and decode the phone photos the metadata tests strip.
corvel_test_packages=(chromium fonts-wqy-microhei fonts-noto-color-emoji imagemagick webp libheif-examples)
# The fuzz targets: clang 16 with libFuzzer and its libc++ (which has std::expected).
# The Windows build: mingw-w64 (GCC 12, posix threads) and Wine to run its
# tests (the source packages built for Windows come the same way as curl's).
corvel_windows_packages=(g++-mingw-w64-x86-64-posix wine wine64)
corvel_fuzz_packages=(clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev)

corvel_install_deps() {
  local missing=() p
  # Node may come from another repository than Debian's (with npm inside it).
  command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
  for p in "${corvel_packages[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; run: sudo apt-get install -y ${missing[*]}" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
