#!/usr/bin/env bash
# What run.sh says before a bot that will find no token, for each place the
# bot's loader reads a .env from. Run as: token_hint_test.sh SOURCE_DIR
set -euo pipefail
source "$1/scripts/token-hint.sh"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# check NAME WANT_FILE: the hint must name WANT_FILE, or (WANT_FILE empty) be silent.
check() {
  local name=$1 want=$2 out
  out=$(corvel_token_hint "$work/repo" "$work/site")
  if [ -z "$want" ]; then
    [ -z "$out" ] && return 0
    echo "FAIL $name: expected no hint, got: $out"
  else
    if [[ "$out" == *"scripts/run.sh --offline"* && "$out" == *"into $want"* && "$out" == *'"Using a real bot token"'* ]]; then
      return 0
    fi
    echo "FAIL $name: expected a hint naming $want, got: $out"
  fi
  failures=$((failures + 1))
}

reset() { rm -rf "$work/repo" "$work/bot" "$work/site"; mkdir -p "$work/repo/botdesk" "$work/site/botdesk"; }

unset TG_BOT_TOKEN
reset
check "no .env anywhere" "$work/site/botdesk/.env"
TG_BOT_TOKEN=1:x check "token in the environment" ""
echo "TG_BOT_TOKEN=1:abc" >"$work/repo/.env"
check "token in the checkout's .env" ""
echo "  TG_BOT_TOKEN = 1:abc" >"$work/repo/.env"
check "blanks around the key and value" ""
printf '# TG_BOT_TOKEN=1:abc\nTG_BOT_TOKEN=\n' >"$work/repo/.env"
check "commented or empty token" "$work/repo/.env"
# Only the first file that exists is read: botdesk/.env hides the checkout's.
echo "TG_ALLOWED_CHAT_IDS=1" >"$work/repo/botdesk/.env"
echo "TG_BOT_TOKEN=1:abc" >"$work/repo/.env"
check "first .env holds no token" "$work/repo/botdesk/.env"
reset
mkdir -p "$work/bot"
echo "TG_BOT_TOKEN=1:abc" >"$work/bot/.env"
check "token in ../bot/.env" ""
# The bot's own folder comes first and hides the checkout's files.
echo "TG_BOT_TOKEN=1:abc" >"$work/site/botdesk/.env"
rm "$work/bot/.env"
check "token in the site's botdesk/.env" ""
echo "# nothing yet" >"$work/site/botdesk/.env"
echo "TG_BOT_TOKEN=1:abc" >"$work/repo/.env"
check "the site's .env hides the checkout's" "$work/site/botdesk/.env"

[ "$failures" -eq 0 ] && echo "all token hint cases pass"
exit "$failures"
