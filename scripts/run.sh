#!/usr/bin/env bash
# Builds the programs (Release), installs them into a Hugo site folder and
# starts the bot there. The site is the first argument, else $CORVEL_SITE,
# else site/ in the checkout; a site without a Hugo config is seeded from
# site-template/. Without TG_BOT_TOKEN the bot runs in HTTP-only mode.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
source scripts/deps.sh
corvel_install_deps

site=${1:-${CORVEL_SITE:-$repo/site}}
mkdir -p "$site"
site=$(cd "$site" && pwd)

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-release -j "$(nproc)"

has_config=no
for f in hugo.toml hugo.yaml hugo.json config.toml config.yaml config.json; do
  [ -e "$site/$f" ] && has_config=yes
done
if [ "$has_config" = no ]; then
  echo "seeding $site from site-template/"
  cp -Rn site-template/. "$site/"
  find "$site" -name .keep -delete
fi
# Installs the programs only; the site's own files are never touched.
cmake --install build-release --prefix "$site" >/dev/null
# The bot finds its site through SITE/corveldesk; a site installed by an older
# checkout may lack it.
mkdir -p "$site/corveldesk"

cd "$site/botdesk"
exec ./corvelbot
