// The blog's friend links and followed feeds, kept by the backend and reached
// through its API, and the site's statistics. A failing fetch is shown as an
// error, never as an empty list: a backend that is down must not read as a
// blog without links.
#include <algorithm>

#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "corveldesk/pkg/rssapi/rssapi.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers {

namespace {

namespace rss = corveldesk::pkg::rssapi;
using detail::PageNumber;
using detail::Reply;
using tgcore::EscapeHTML;
using tgcore::Json;

constexpr int kPerPage = 8;
constexpr size_t kFeedTitleChars = 50;

void ReplyError(int64_t chatID, const std::string& err) { Reply(chatID, "❌ " + EscapeHTML(err)); }

// The URL before the first run of white space of any kind (a name typed on
// the next line or after a tab must not become part of the stored address)
// and everything after that run.
std::pair<std::string, std::string> SplitAtSpace(const std::string& arg) {
  const std::string_view s = text::TrimSpace(arg);
  size_t i = 0;
  while (i < s.size()) {
    size_t next = i;
    if (text::IsSpace(text::DecodeAt(s, next))) break;
    i = next;
  }
  size_t rest = i;
  while (rest < s.size()) {
    size_t next = rest;
    if (!text::IsSpace(text::DecodeAt(s, next))) break;
    rest = next;
  }
  return {std::string(s.substr(0, i)), std::string(s.substr(rest))};
}

// An absolute http or https address with a host, no white space and no
// control character: what a reader's browser and the backend's fetcher can
// follow. The scheme is matched without regard to case, as URLs define it.
bool WebAddress(std::string_view url) {
  if (!text::ValidUtf8(url)) return false;
  for (size_t i = 0; i < url.size();) {
    char32_t c = text::DecodeAt(url, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F) || text::IsSpace(c)) return false;
  }
  const std::string lower = text::ToLower(url.substr(0, std::min<size_t>(url.size(), 8)));
  size_t after;
  if (lower.starts_with("http://")) {
    after = 7;
  } else if (lower.starts_with("https://")) {
    after = 8;
  } else {
    return false;
  }
  std::string_view authority = url.substr(after);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A backslash reads as a slash in browsers, so it must not hide in the host.
  if (authority.find('\\') != std::string_view::npos) return false;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  if (host.starts_with('[')) {  // an IPv6 literal
    size_t close = host.find(']');
    if (close == std::string_view::npos || close == 1) return false;
    std::string_view port = host.substr(close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    host = host.substr(0, close + 1);
    authority = port;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    authority = host.substr(colon);
    host = host.substr(0, colon);
  } else {
    authority = {};
  }
  if (host.empty()) return false;
  if (!authority.empty()) {  // ":port", digits only, 1..65535
    std::string_view digits = authority.substr(1);
    if (digits.empty() || digits.size() > 5) return false;
    int port = 0;
    for (char d : digits) {
      if (d < '0' || d > '9') return false;
      port = port * 10 + (d - '0');
    }
    if (port < 1 || port > 65535) return false;
  }
  return true;
}

void ReplyBadAddress(int64_t chatID, const std::string& url, const char* usage) {
  Reply(chatID, "❌ 链接格式不对：<code>" + EscapeHTML(url) + "</code>\n用法：" + usage);
}

// One page of count items: the page asked for, clamped to 1..pages, and the
// item range [begin, end) it shows. count is above 0.
struct Page {
  int number = 1, pages = 1;
  size_t begin = 0, end = 0;
};
Page PageOf(const std::string& pageStr, size_t count) {
  Page p;
  p.pages = static_cast<int>((count + kPerPage - 1) / kPerPage);
  p.number = std::min(std::max(PageNumber(pageStr), 1), p.pages);
  p.begin = static_cast<size_t>(p.number - 1) * kPerPage;
  p.end = std::min(static_cast<size_t>(p.number) * kPerPage, count);
  return p;
}

// Sends a listing page with "◀"/"▶" buttons to the neighbouring pages
// (callback data prefix + page number); without neighbours as a plain message.
std::expected<void, tgcore::Error> SendPage(int64_t chatID, const std::string& text, const std::string& prefix,
                                            const Page& p) {
  Json row = Json::array();
  if (p.number > 1) row.push_back({{"text", "◀"}, {"callback_data", prefix + std::to_string(p.number - 1)}});
  if (p.number < p.pages) row.push_back({{"text", "▶"}, {"callback_data", prefix + std::to_string(p.number + 1)}});
  if (row.empty()) return tgcore::SendMessage(chatID, text);
  return tgcore::SendKeyboard(chatID, text, Json{{"inline_keyboard", Json::array({row})}}, /*disablePreview=*/true);
}

std::string Counted(const char* head, size_t count, const Page& p) {
  return std::string(head) + std::to_string(count) + "个 · 第" + std::to_string(p.number) + "/" +
         std::to_string(p.pages) + "页";
}

}  // namespace

std::expected<void, tgcore::Error> Handlers::dispatchLinks(int64_t chatID, const std::string& pageStr) {
  auto links = rss::GetLinks(true);
  if (!links) return tgcore::SendMessage(chatID, "❌ " + EscapeHTML(links.error()));
  if (links->empty()) return tgcore::SendMessage(chatID, "🔗 暂无友链。");
  const Page p = PageOf(pageStr, links->size());
  std::string text = Counted("🔗 <b>友链</b>  共", links->size(), p);
  for (size_t i = p.begin; i < p.end; ++i) {
    const auto& l = (*links)[i];
    text += "\n" + std::string(l.Hidden ? "🔒" : "🌐") + " " + detail::ShownTitle(l.Name) + "\n  " + EscapeHTML(l.URL);
  }
  return SendPage(chatID, text, "links_", p);
}

void Handlers::LinkAdd(int64_t chatID, const std::string& arg) {
  if (arg.empty()) {
    Reply(chatID, "用法：/link_add url 名称");
    return;
  }
  auto [url, name] = SplitAtSpace(arg);
  if (!WebAddress(url)) {
    ReplyBadAddress(chatID, url, "/link_add https://example.com 名称");
    return;
  }
  if (auto added = rss::AddLink({.Name = name, .URL = url}); !added) {
    ReplyError(chatID, added.error());
    return;
  }
  Reply(chatID, "✅ 友链已添加：" + EscapeHTML(url));
}

void Handlers::LinkDel(int64_t chatID, const std::string& url) {
  if (url.empty()) {
    Reply(chatID, "用法：/link_del url");
    return;
  }
  if (auto deleted = rss::DeleteLink(url); !deleted) {
    ReplyError(chatID, deleted.error());
    return;
  }
  Reply(chatID, "✅ 友链已删除：" + EscapeHTML(url));
}

void Handlers::LinkToggle(int64_t chatID, const std::string& url) {
  if (url.empty()) {
    Reply(chatID, "用法：/link_toggle url");
    return;
  }
  auto links = rss::GetLinks(true);
  if (!links) {
    ReplyError(chatID, links.error());
    return;
  }
  auto it = std::find_if(links->begin(), links->end(), [&](const rss::Link& l) { return l.URL == url; });
  if (it == links->end()) {
    Reply(chatID, "❌ 未找到该友链。");
    return;
  }
  const bool hide = !it->Hidden;
  if (auto updated = rss::UpdateLink(url, Json{{"hidden", hide}}); !updated) {
    ReplyError(chatID, updated.error());
    return;
  }
  Reply(chatID, std::string(hide ? "🔒 已隐藏" : "🌐 已显示") + ": " + EscapeHTML(url));
}

std::expected<void, tgcore::Error> Handlers::dispatchFeeds(int64_t chatID, const std::string& pageStr) {
  auto feeds = rss::GetFeeds();
  if (!feeds) return tgcore::SendMessage(chatID, "❌ " + EscapeHTML(feeds.error()));
  if (feeds->empty()) return tgcore::SendMessage(chatID, "📡 暂无订阅源。");
  const Page p = PageOf(pageStr, feeds->size());
  std::string text = Counted("📡 <b>订阅源</b>  共", feeds->size(), p);
  for (size_t i = p.begin; i < p.end; ++i) {
    const auto& f = (*feeds)[i];
    std::string title = f.FeedTitle.empty() ? f.URL : f.FeedTitle;
    // Cut before escaping: the limit counts the title's characters, not its entities.
    if (text::RuneCount(title) > kFeedTitleChars) title = text::FirstRunes(title, kFeedTitleChars);
    text += "\n🗜 " + EscapeHTML(title) + "\n  " + EscapeHTML(f.URL);
  }
  return SendPage(chatID, text, "feeds_", p);
}

void Handlers::FeedAdd(int64_t chatID, const std::string& arg) {
  if (arg.empty()) {
    Reply(chatID, "用法：/feed_add url");
    return;
  }
  auto [url, title] = SplitAtSpace(arg);
  if (!WebAddress(url)) {
    ReplyBadAddress(chatID, url, "/feed_add https://example.com/feed.xml 标题");
    return;
  }
  if (auto added = rss::AddFeed(url, title); !added) {
    ReplyError(chatID, added.error());
    return;
  }
  Reply(chatID, "✅ 订阅源已添加：" + EscapeHTML(url));
}

void Handlers::FeedDel(int64_t chatID, const std::string& url) {
  if (url.empty()) {
    Reply(chatID, "用法：/feed_del url");
    return;
  }
  if (auto deleted = rss::DeleteFeed(url); !deleted) {
    ReplyError(chatID, deleted.error());
    return;
  }
  Reply(chatID, "✅ 订阅源已删除：" + EscapeHTML(url));
}

void Handlers::Stats(int64_t chatID) {
  const int posts = corveldesk::pkg::posts::GetPostCount();
  // The numbers are a summary: an API that does not answer counts as none.
  auto links = rss::GetLinks(true);
  auto feeds = rss::GetFeeds();
  const size_t nlinks = links ? links->size() : 0, nfeeds = feeds ? feeds->size() : 0;
  Reply(chatID, "📊 <b>网站数据</b>\n\n📝 文章：" + std::to_string(posts) + " 篇\n🔗 友链：" + std::to_string(nlinks) +
                    " 个\n📡 订阅源：" + std::to_string(nfeeds) + " 个\n\n🌐 " + EscapeHTML(cfg.SiteDomain));
}

}  // namespace botdesk::tghandlers
