#!/usr/bin/env bash
# Builds the programs (Release), installs them into a Hugo site folder and
# starts the bot there. The site is the first argument, else $CORVEL_SITE,
# else site/ in the checkout; a site without a Hugo config is seeded from
# site-template/. Without TG_BOT_TOKEN the bot runs in HTTP-only mode.
#
#   scripts/run.sh --offline [SITE]
# runs the bot against tgemu, the local Bot API emulator, instead of
# Telegram: no token and no network needed. tgemu listens on a free loopback
# port (or TGEMU_PORT) and serves a chat page; the token and the allow list
# for its one chat are set in the bot's environment for this run only, never
# written into the site or .env. The last line before the bot's banner is the
# chat page's address. Ctrl+C (or SIGTERM) stops both.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

offline=no
if [ "${1:-}" = "--offline" ]; then
  offline=yes
  shift
fi

source scripts/deps.sh
corvel_install_deps

site=${1:-${CORVEL_SITE:-$repo/site}}
mkdir -p "$site"
site=$(cd "$site" && pwd)

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
# The programs only: the tests are scripts/test.sh's business.
cmake --build build-release -j "$(nproc)" --target corvelbot corvelserver pathecho tgemu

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
if [ "$offline" = no ]; then
  source "$repo/scripts/token-hint.sh"
  corvel_token_hint "$repo" "$site"
  exec ./corvelbot
fi

# ---- offline: the bot against tgemu ------------------------------------------------
chat_id=10001
token="$((RANDOM % 9000 + 1000)):offline-$(od -An -N8 -tx1 /dev/urandom | tr -d ' \n')"
work=$(mktemp -d "${TMPDIR:-/tmp}/corvel-offline.XXXXXX")
emu_pid='' bot_pid=''
stop_all() {
  # The bot first, so its last poll still finds tgemu; then tgemu.
  [ -n "$bot_pid" ] && kill -TERM "$bot_pid" 2>/dev/null || true
  [ -n "$bot_pid" ] && wait "$bot_pid" 2>/dev/null || true
  [ -n "$emu_pid" ] && kill -TERM "$emu_pid" 2>/dev/null || true
  [ -n "$emu_pid" ] && wait "$emu_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap 'stop_all; exit 130' INT
trap 'stop_all; exit 143' TERM
trap 'stop_all' EXIT

mkfifo "$work/ready"
# In a session of its own, so Ctrl+C reaches only the bot: tgemu is stopped
# after the bot, which would otherwise log its last poll failing.
setsid "$repo/build-release/tools/tgemu/tgemu" --token "$token" --host 127.0.0.1 --port "${TGEMU_PORT:-0}" \
  --chat-id "$chat_id" >"$work/ready" 2>"$work/tgemu.log" &
emu_pid=$!
# tgemu's one stdout line says where it listens; it ends before printing it
# when it cannot bind. The pipe stays open so tgemu never writes into a closed one.
exec 3<"$work/ready"
if ! read -r ready <&3 || [[ "$ready" != "tgemu listening on "* ]]; then
  echo "tgemu did not start:" >&2
  cat "$work/tgemu.log" >&2
  exit 1
fi
address=${ready#tgemu listening on }

echo "offline mode: tgemu (local Bot API emulator) on $address, one chat with id $chat_id"
echo "chat page: http://$address/"
TG_BOT_TOKEN="$token" TG_API_BASE="http://$address" TG_ALLOWED_CHAT_IDS="$chat_id" ./corvelbot 3<&- &
bot_pid=$!
# wait returns early when a signal comes; the traps then stop both.
status=0
wait "$bot_pid" || status=$?
bot_pid=''
exit "$status"
