// The recycle bin from the chat: the paged list of deleted posts and
// bringing one back.
#include <algorithm>

#include "botdesk/internal/sitegit/sitegit.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/pkg/recycle/recycle.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers {

namespace {

using tgcore::EscapeHTML;
using tgcore::Json;
using detail::PageNumber;
using detail::Reply;
using detail::SiteRelative;

namespace bin = corveldesk::pkg::recycle;

constexpr int kPerPage = 5;

// The day part of a stored RFC 3339 time; nothing when it is shorter.
std::string Day(const std::string& at) { return at.size() < 10 ? "" : at.substr(0, 10); }

// The command carries the entry's Name and not its title, because Name is what Restore looks up.
// All stored values are escaped, as the text is sent with HTML tags.
std::string EntryLines(const bin::Entry& e) {
  const std::string title = e.Title.empty() ? "Untitled" : e.Title;
  return "▫️ <b>" + EscapeHTML(title) + "</b>\n    <code>/restore " + EscapeHTML(e.Name) + "</code>  删除 " +
         EscapeHTML(Day(e.DeletedAt)) + " · 到期 " + EscapeHTML(Day(e.ExpiresAt));
}

// Why a restore was refused, in words the user can act on.
std::string Refusal(const bin::RestoreError& err, const std::string& name) {
  using Kind = bin::RestoreError::Kind;
  // Failed leaves the switch and uses the return below it. Texts from the bin can hold server
  // paths, so they pass through SiteRelative first and are escaped after that.
  switch (err.kind) {
    case Kind::Unknown: return "❌ 回收站中没有 " + EscapeHTML(name) + "。先用 /trash 查看。";
    case Kind::Unreadable: return "❌ 回收站条目已损坏，无法恢复：" + EscapeHTML(SiteRelative(err.text));
    case Kind::Outside: return "❌ 原路径不在文章目录内，未恢复。";
    case Kind::Failed: break;
  }
  return "❌ " + EscapeHTML(SiteRelative(err.text));
}

}  // namespace

std::expected<void, tgcore::Error> Handlers::dispatchTrash(int64_t chatID, const std::string& pageStr) {
  const auto listing = bin::ListRecycleBin();
  const auto& entries = listing.Entries;
  if (entries.empty()) return tgcore::SendMessage(chatID, "🗑 回收站是空的。");

  const int total = static_cast<int>(entries.size());
  const int pages = (total + kPerPage - 1) / kPerPage;
  // Needs the check for an empty bin above: with at least one entry pages is 1 or more, so the
  // bounds of clamp are in order. Seven entries give (7 + 4) / 5 = 2 pages, and a request for page
  // 99 shows page 2.
  const int page = std::clamp(PageNumber(pageStr), 1, pages);
  std::string text = "🗑 <b>回收站</b>  共" + std::to_string(total) + "篇 · 第" + std::to_string(page) + "/" +
                     std::to_string(pages) + "页";
  const size_t start = static_cast<size_t>(page - 1) * kPerPage;
  // Page 2 of seven entries runs from 5 to min(10, 7) = 7, so it shows two.
  const size_t end = std::min(start + kPerPage, entries.size());
  for (size_t i = start; i < end; ++i) text += "\n" + EntryLines(entries[i]);

  Json row = Json::array();
  // The button names a fixed page. If the bin has shrunk when that number comes back as pageStr,
  // the clamp above picks the last page left.
  if (page > 1) row.push_back({{"text", "◀"}, {"callback_data", "trash_" + std::to_string(page - 1)}});
  if (page < pages) row.push_back({{"text", "▶"}, {"callback_data", "trash_" + std::to_string(page + 1)}});
  if (row.empty()) return tgcore::SendMessage(chatID, text);
  return tgcore::SendMessage(chatID, text, Json{{"reply_markup", {{"inline_keyboard", Json::array({row})}}}});
}

// Each path answers through Reply, but only a successful restore commits and asks for a push.
void Handlers::Restore(int64_t chatID, const std::string& arg) {
  const std::string name(text::TrimSpace(arg));
  if (name.empty()) {
    Reply(chatID, "♻️ 用法：/restore 名称\n先用 /trash 查看。");
    return;
  }
  auto restored = bin::RestoreFromRecycle(name);
  if (!restored) {
    Reply(chatID, Refusal(restored.error(), name));
    return;
  }
  const std::string title = restored->Was.Title.empty() ? "Untitled" : restored->Was.Title;
  std::string text = "♻️ <b>" + EscapeHTML(title) + "</b> 已恢复。";
  if (restored->Renamed) text += "\nℹ️ 原位置已有文章，已恢复为 <code>" + EscapeHTML(restored->Slug) + "</code>";
  // The commit runs while the reply is being built, so its note can be part of the message. The
  // commit text takes the title unescaped; only the chat text is HTML.
  Reply(chatID, text + sitegit::Note(sitegit::Commit("恢复：" + title, {restored->Path})));
  sitegit::RequestPush(chatID);
}

}  // namespace botdesk::tghandlers
