#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the bot need.
# Sourced by run.sh and test.sh; as root it installs what is missing, otherwise
# it prints the one install line to run and fails.
corvel_packages=(cmake ninja-build g++ pkg-config libcurl4-openssl-dev nlohmann-json3-dev
  libcpp-httplib-dev libutf8proc-dev libgtest-dev libgmock-dev libbenchmark-dev hugo tzdata)

corvel_install_deps() {
  local missing=() p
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
