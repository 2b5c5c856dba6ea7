// Reply helpers shared by the handler files of this package (not part of its interface).
#pragma once

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "botdesk/internal/sitegit/sitegit.hpp"
#include "botdesk/internal/tgcore/tgcore.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "platform/platform.hpp"
#include "corveldesk/pkg/posts/posts.hpp"

namespace botdesk::tghandlers::detail {

// The most messages one long text is shown in; past them the chat would
// be flooded and the service starts refusing.
inline constexpr size_t kMaxTextParts = 10;

// Sends header (HTML), a blank line and body (user text, escaped here) in
// as many messages as the service's limit asks, at most kMaxTextParts; past
// that the last one ends "…（已截断，共 N 字）" with N the body's characters.
// keyboard (reply_markup; null for none) goes on the last message.
void SendInParts(int64_t chatID, const std::string& header, const std::string& body, const tgcore::Json& keyboard);

// Sends text with HTML markup; a failed send is not seen by anyone.
inline void Reply(int64_t chatID, const std::string& text) { (void)tgcore::SendMessage(chatID, text); }

// User-given items escaped for an HTML reply, joined by "、".
inline std::string JoinEscaped(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += "、";
    out += tgcore::EscapeHTML(items[i]);
  }
  return out;
}

// Commits a saved post's file and the stored photos its content links, and
// returns the line the reply gains when that failed ("" otherwise).
inline std::string CommitSave(const std::string& message, const std::string& slug, const std::string& content) {
  auto post = corveldesk::pkg::posts::GetPost(slug);
  if (!post) return "";
  std::vector<std::string> paths = {post->FilePath};
  for (auto& m : sitegit::MediaFiles(content)) paths.push_back(std::move(m));
  return sitegit::Note(sitegit::Commit(message, paths));
}

// A page number: a decimal integer with an optional sign; anything else counts as 0.
inline int PageNumber(const std::string& s) {
  std::string_view v = s;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.starts_with('+')) return 0;
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec == std::errc::result_out_of_range) return v.starts_with('-') ? 0 : std::numeric_limits<int>::max();
  if (ec != std::errc() || p != v.data() + v.size()) return 0;
  return n;
}

// An error text for the chat: the server's own folders are no business of
// the chat, so paths below CONTENT_DIR lose that prefix and paths in the
// bin read "回收站/…".
inline std::string SiteRelative(std::string text) {
  auto strip = [&text](const std::string& root, std::string_view shown) {
    const std::string prefix = platform::CleanPath(root) + platform::kPathSeparator;
    if (prefix.size() < 2) return;
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix, at + shown.size())) {
      text.replace(at, prefix.size(), shown);
    }
  };
  // The bin first: it may lie below the content folder's parent.
  strip(corveldesk::config::RECYCLE_DIR, "回收站/");
  strip(corveldesk::config::CONTENT_DIR, "");
  return text;
}

}  // namespace botdesk::tghandlers::detail
