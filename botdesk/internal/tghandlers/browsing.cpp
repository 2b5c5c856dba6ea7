// Looking through the blog's posts from the chat: the paged listing, one
// post's view, search, and deletion into the recycle bin.
#include <algorithm>

#include "botdesk/internal/sitegit/sitegit.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/internal/config/config.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "corveldesk/pkg/recycle/recycle.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers {

namespace {

using tgcore::EscapeHTML;
using tgcore::Json;
using detail::JoinEscaped;
using detail::PageNumber;
using detail::Reply;

constexpr int kPerPage = 5;
constexpr int kFetchAll = 9999;
constexpr int kSearchShown = 10;

const char* Mark(bool draft) { return draft ? "📝" : "✅"; }

// The year-month-day part of a stored date; nothing when it is shorter.
std::string Day(const std::string& date) { return date.size() < 10 ? "" : date.substr(0, 10); }

// One post in the listing's line form, with the slug ready to tap.
std::string ListingLine(const corveldesk::pkg::posts::PostListItem& it) {
  return std::string(Mark(it.Draft)) + " " + EscapeHTML(it.Title) + "  <code>/edit_" + EscapeHTML(it.Slug) +
         "</code>  " + EscapeHTML(Day(it.Date));
}

}  // namespace

std::expected<void, tgcore::Error> Handlers::dispatchList(int64_t chatID, const std::string& pageStr) {
  int page = std::max(PageNumber(pageStr), 1);
  auto listing = corveldesk::pkg::posts::ListPosts("", 1, kFetchAll, true);
  const auto& items = listing.Items;
  if (items.empty()) return tgcore::SendMessage(chatID, "📭 暂无文章。");

  const int total = listing.Total;
  const int pages = (total + kPerPage - 1) / kPerPage;
  page = std::min(page, pages);
  // Past the fetch limit the total counts posts that were not fetched; such a
  // page shows the last page that has items instead of reading past them.
  const int pages_with_items = static_cast<int>((items.size() + kPerPage - 1) / kPerPage);
  page = std::min(page, pages_with_items);

  std::string text = "📋 <b>文章列表</b>  共" + std::to_string(total) + "篇 · 第" + std::to_string(page) + "/" +
                     std::to_string(pages) + "页";
  const size_t start = static_cast<size_t>(page - 1) * kPerPage;
  const size_t end = std::min(static_cast<size_t>(page) * kPerPage, items.size());
  for (size_t i = start; i < end; ++i) text += "\n" + ListingLine(items[i]);

  Json row = Json::array();
  if (page > 1) row.push_back({{"text", "◀ 上一页"}, {"callback_data", "list_" + std::to_string(page - 1)}});
  // Only towards a page that has items (all of them, unless the fetch was cut).
  if (page < pages_with_items) row.push_back({{"text", "下一页 ▶"}, {"callback_data", "list_" + std::to_string(page + 1)}});
  if (row.empty()) return tgcore::SendMessage(chatID, text);

  return tgcore::SendKeyboard(chatID, text, Json{{"inline_keyboard", Json::array({row})}}, /*disablePreview=*/true);
}

void Handlers::View(int64_t chatID, const std::string& slug) {
  if (slug.empty()) {
    Reply(chatID, "🔍 用法：/view slug");
    return;
  }
  auto post = corveldesk::pkg::posts::GetPost(slug);
  if (!post) {
    Reply(chatID, "❌ 未找到该文章。");
    return;
  }
  const auto& fm = post->FrontMatter;
  std::string header = std::string(Mark(fm.Draft)) + " <b>" + EscapeHTML(fm.Title) + "</b>\n📂 " +
                       JoinEscaped(fm.Categories) + "  🏷 " + JoinEscaped(fm.Tags) + "  ✍️ " +
                       EscapeHTML(fm.Author) + "  📅 " + EscapeHTML(Day(fm.Date));
  detail::SendInParts(chatID, header, post->Content, nullptr);
}

void Handlers::Delete(int64_t chatID, const std::string& slug) {
  if (slug.empty()) {
    Reply(chatID, "🗑 用法：/delete slug\n先用 /list 查看。");
    return;
  }
  // Hugo would publish whatever the bin keeps.
  if (corveldesk::pkg::recycle::BinInsideContent()) {
    Reply(chatID, "❌ 回收站位于文章目录内，已停用删除。请修改 RECYCLE_DIR。");
    return;
  }
  auto post = corveldesk::pkg::posts::GetPost(slug);
  if (!post) {
    Reply(chatID, "❌ 未找到该文章。");
    return;
  }
  const std::string& title = post->FrontMatter.Title;
  if (auto moved = corveldesk::pkg::recycle::MoveToRecycle(slug, post->DirPath, title); !moved) {
    Reply(chatID, "❌ " + EscapeHTML(detail::SiteRelative(moved.error())));
    return;
  }
  // The bin's own period, which the purge task keeps.
  Reply(chatID, "🗑 <b>" + EscapeHTML(title) + "</b> 已移入回收站（" +
                    std::to_string(corveldesk::config::RECYCLE_DAYS) + "天后自动清除）。" +
                    sitegit::Note(sitegit::Commit("删除：" + title, {post->DirPath})));
  sitegit::RequestPush(chatID);
}

void Handlers::Search(int64_t chatID, const std::string& words) {
  const std::string query(text::TrimSpace(words));
  if (query.empty()) {
    Reply(chatID, "🔍 用法：/search 关键词");
    return;
  }
  auto found = corveldesk::pkg::posts::SearchPosts(query, kSearchShown, true);
  if (found.Total == 0 || found.Hits.empty()) {
    Reply(chatID, "📭 没有找到相关文章。");
    return;
  }
  std::string text = "🔍 <b>" + EscapeHTML(query) + "</b>  共找到" + std::to_string(found.Total) + "篇";
  if (found.Total > kSearchShown) text += " · 显示前" + std::to_string(kSearchShown) + "篇";
  // Body hits come last; the mark says why a post with none of the words
  // in its title or tags is listed.
  for (const auto& hit : found.Hits) text += "\n" + ListingLine(hit.Item) + (hit.InBody ? " · 正文" : "");
  Reply(chatID, text);
}

}  // namespace botdesk::tghandlers
