# Sourced by run.sh. corvel_token_hint REPO SITE prints, when the bot will
# find no TG_BOT_TOKEN (neither in the environment nor in the first .env it
# reads, the same places and order as the bot's loader: its own folder
# SITE/botdesk, then the checkout it was built from), one short paragraph on
# what to do next; otherwise nothing.
corvel_token_hint() {
  local repo=$1 site=$2 env_file='' candidate
  [ -n "${TG_BOT_TOKEN:-}" ] && return 0
  for candidate in "$site/botdesk/.env" "$repo/botdesk/.env" "$repo/.env" "$(dirname "$repo")/bot/.env"; do
    if [ -r "$candidate" ] && [ -f "$candidate" ]; then
      env_file=$candidate
      break
    fi
  done
  if [ -n "$env_file" ]; then
    # KEY=value with blanks around either, as the loader reads it; a
    # commented line does not count.
    if grep -Eq '^[[:space:]]*TG_BOT_TOKEN[[:space:]]*=[[:space:]]*[^[:space:]]' "$env_file"; then
      return 0
    fi
  else
    env_file="$site/botdesk/.env"
  fi
  cat <<MSG
No TG_BOT_TOKEN is set, so the bot starts without its chat side (HTTP-only).
To try the chat at once, with no token and no network: scripts/run.sh --offline
For a real bot, put TG_BOT_TOKEN=<token from @BotFather> into $env_file
and see README.md, "Using a real bot token".
MSG
}
