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
#include "corveldesk/pkg/posts/posts.hpp"

namespace botdesk::tghandlers::detail {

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

}  // namespace botdesk::tghandlers::detail
