// The site's history and posts that go live at a set time: /history,
// /schedule and /scheduled.
#include <memory>
#include <optional>
#include <string>

#include "botdesk/internal/schedule/schedule.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/sitegit/sitegit.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers {

namespace {

using tgcore::EscapeHTML;
using detail::Reply;

constexpr int kHistoryShown = 10;

}  // namespace

// An empty slug leaves path empty, which asks for the log of the whole site under the title "站点";
// a slug narrows it to that post's own directory. A slug that names no post is answered before git
// is asked at all.
void Handlers::History(int64_t chatID, const std::string& arg) {
  if (!sitegit::Enabled()) return Reply(chatID, "ℹ️ 站点没有启用 git 历史（GIT_COMMIT）。");
  const std::string slug(text::TrimSpace(arg));
  std::string path, title = "站点";
  if (!slug.empty()) {
    auto post = corveldesk::pkg::posts::GetPost(slug);
    if (!post) return Reply(chatID, "❌ 未找到该文章。");
    path = post->DirPath;
    // Escaped once here, because both replies below paste title into HTML as it is.
    title = "《" + EscapeHTML(post->FrontMatter.Title) + "》";
  }
  auto log = sitegit::History(path, kHistoryShown);
  if (!log) return Reply(chatID, "❌ " + EscapeHTML(log.error()));
  if (log->empty()) return Reply(chatID, "📜 " + title + "还没有提交记录。");
  std::string text = "📜 <b>" + title + " 最近的提交</b>";
  for (const auto& e : *log) {
    text += "\n" + EscapeHTML(e.Date) + "  " + EscapeHTML(e.Message) + "  <code>" + EscapeHTML(e.Hash) + "</code>";
  }
  Reply(chatID, text);
}

void Handlers::Schedule(int64_t chatID, const std::string& arg) {
  if (text::TrimSpace(arg).empty()) return Reply(chatID, "⏰ 用法：/schedule 2026-12-20 09:00");
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s || s->Title.empty()) return Reply(chatID, "❌ 请先 /new 标题 开始写作。");
  // One reading of the clock serves both the parsing and the wording of the reply, so the two
  // can't disagree about which day or year is current.
  const auto now = schedule::detail::now();
  auto when = schedule::ParseWhen(arg, now);
  // Nothing has been changed up to here, so after a refused time the session is still open and the
  // command can be sent again.
  if (!when) return Reply(chatID, when.error());

  // Saved as a draft first and only then dated and published, so no build
  // ever sees it published with today's date.
  auto saved = sessions::Save(*s, /*isDraft=*/true);
  if (!saved) return Reply(chatID, "❌ " + EscapeHTML(saved.error()));
  auto dated = corveldesk::pkg::posts::UpdatePost(
      *saved, {{"draft", false}, {"date", schedule::DateValue(*when)}}, std::nullopt);
  // Leaving here keeps the session, and nothing has been recorded or committed yet.
  if (!dated) return Reply(chatID, "❌ 已存为草稿，但未能定时：" + EscapeHTML(dated.error()));
  // s shares ownership of the session, so its content and title can still be read below after it
  // is cleared.
  sessions::ClearSession(chatID);
  schedule::Record(*saved, chatID);
  std::vector<std::string> paths = {dated->FilePath};
  for (auto& m : sitegit::MediaFiles(sessions::Content(*s))) paths.push_back(std::move(m));
  // A failed commit only adds a warning to the reply; the post stays scheduled.
  const std::string note = sitegit::Note(sitegit::Commit("定时：" + s->Title, paths));
  Reply(chatID, "⏰ 已定时：" + schedule::FormatWhen(*when, now) + " 发布《" + EscapeHTML(s->Title) + "》" + note);
  sitegit::RequestPush(chatID);
}

void Handlers::Scheduled(int64_t chatID) {
  const auto now = schedule::detail::now();
  const auto upcoming = schedule::ListUpcoming(now);
  if (upcoming.empty()) return Reply(chatID, "⏰ 没有定时发布的文章。");
  std::string text = "⏰ <b>定时发布</b>  共" + std::to_string(upcoming.size()) + "篇";
  for (const auto& u : upcoming) {
    // With a clock in December 2026 a post due that month reads "12月20日 09:00", while one due in
    // January also gets its year.
    text += "\n" + schedule::FormatWhen(u.At, now) + "  《" + EscapeHTML(u.Title) + "》  <code>/edit_" +
            EscapeHTML(u.Slug) + "</code>";
  }
  Reply(chatID, text);
}

}  // namespace botdesk::tghandlers
