// The commands and buttons that compose a post in a chat session and save it.
// Every user text (titles, list items, authors, content, error texts) is
// escaped before it goes into an HTML reply: a title such as "a<b" would
// otherwise make the Bot API refuse the whole message.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "botdesk/internal/helpers/helpers.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/tghandlers/replies.hpp"
#include "botdesk/internal/tghandlers/tghandlers.hpp"
#include "corveldesk/pkg/posts/posts.hpp"
#include "text/text.hpp"

namespace botdesk::tghandlers {

namespace {

using tgcore::EscapeHTML;
using tgcore::Json;
using detail::JoinEscaped;
using detail::Reply;

constexpr const char* kNoTitle = "❌ 请先 /new 标题 开始写作。";
// Leaves room for the summary under the Bot API's 4096-character message limit.
constexpr size_t kPreviewChars = 3500;

Json SessionKeyboard() {
  auto button = [](const char* text, const char* data) { return Json{{"text", text}, {"callback_data", data}}; };
  return Json{{"inline_keyboard", Json::array({
                                      Json::array({button("📂 分类", "session_categories"),
                                                   button("🏷 标签", "session_tags")}),
                                      Json::array({button("🚀 发布", "session_publish"),
                                                   button("📄 存草稿", "session_draft")}),
                                      Json::array({button("🔍 预览", "session_preview"),
                                                   button("❌ 丢弃", "session_cancel")}),
                                  })}};
}

// A message with the session keyboard; a failed send is logged by the client.
void SendWithKeyboard(int64_t chatID, const std::string& text) {
  (void)tgcore::SendKeyboard(chatID, text, SessionKeyboard(), /*disablePreview=*/false);
}

// The separators of a list argument: the ASCII comma and the two commas
// Chinese input methods type, the full-width "，" and the ideographic "、"
// (the bot itself joins lists with the latter).
constexpr std::string_view kListSeparators[] = {",", "，", "、"};

// Splits at every separator; pieces empty after trimming are dropped.
std::vector<std::string> ParseList(std::string_view arg) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t cut = std::string_view::npos, width = 0;
    for (std::string_view sep : kListSeparators) {
      size_t at = arg.find(sep, start);
      if (at < cut) cut = at, width = sep.size();
    }
    std::string_view piece =
        text::TrimSpace(arg.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (cut == std::string_view::npos) break;
    start = cut + width;
  }
  return out;
}

// The summary for an HTML reply: user parts escaped and cut as every view shows
// them, counts taken from the raw content.
std::string Summary(const sessions::Session& s) {
  return helpers::SessionSummary(detail::ShownTitle(s.Title), detail::ShownItems(s.Categories),
                                 detail::ShownItems(s.Tags), s.Content);
}

// A stored body for writing on: the blank lines around it go, but the first
// line keeps its indentation (Markdown code), which a plain trim would take.
std::string EditableBody(std::string_view body) {
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\n') start = i + 1;
    else if (!text::IsSpace(static_cast<unsigned char>(body[i]))) break;
  }
  body.remove_prefix(start);
  const std::string_view trimmed = text::TrimSpace(body);
  if (trimmed.empty()) return {};
  return std::string(body.substr(0, static_cast<size_t>(trimmed.data() - body.data()) + trimmed.size()));
}

// The chat's session, or null after telling the chat to start one: only
// /new and /edit open a session, so that nothing the user writes next can
// vanish into one they never asked for.
std::shared_ptr<sessions::Session> SessionOrRefuse(int64_t chatID) {
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s) Reply(chatID, kNoTitle);
  return s;
}

// The session /edit opens on a stored post.
sessions::Session EditSession(const corveldesk::pkg::posts::Post& post, const std::string& slug) {
  const auto& fm = post.FrontMatter;
  return sessions::Session{
      .Title = fm.Title,
      .Slug = slug,
      .Content = EditableBody(post.Body),
      .Categories = fm.Categories,
      .Tags = fm.Tags,
      .Author = fm.Author.empty() ? "suvane" : fm.Author,
      .Draft = fm.Draft,
      .Editing = true,
  };
}

// A session that holds unsaved text is never replaced by /new or /edit:
// that text would be gone without a word. The user saves or drops it first.
bool RefuseOverUnsaved(int64_t chatID) {
  std::shared_ptr<sessions::Session> open = sessions::FindSession(chatID);
  if (!open || open->Content.empty()) return false;
  if (open->Editing) {
    // An edit nobody has changed yet holds nothing the post does not.
    auto stored = corveldesk::pkg::posts::GetPost(open->Slug);
    if (stored) {
      const sessions::Session loaded = EditSession(*stored, open->Slug);
      if (loaded.Title == open->Title && loaded.Content == open->Content && loaded.Categories == open->Categories &&
          loaded.Tags == open->Tags && loaded.Author == open->Author && loaded.Draft == open->Draft)
        return false;
    }
  }
  Reply(chatID, "⚠️ 《" + detail::ShownTitle(open->Title) + "》还没有保存。\n请先 /publish 或 /draft 保存，或 /cancel 放弃，再开始新的。");
  return true;
}

void SaveAndClose(int64_t chatID, bool isDraft) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (s->Title.empty()) return Reply(chatID, kNoTitle);
  auto saved = sessions::Save(*s, isDraft);
  if (!saved) return Reply(chatID, "❌ " + EscapeHTML(saved.error()));
  // s keeps the record alive after it has left the table.
  sessions::ClearSession(chatID);
  const std::string title = detail::ShownTitle(s->Title);
  std::string reply = isDraft ? "📄 <b>" + title + "</b> 已存为草稿。" : "🚀 <b>" + title + "</b> 已发布！";
  if (*saved != s->Slug) reply += "\nℹ️ slug 已被占用，已保存为 <code>" + EscapeHTML(*saved) + "</code>";
  Reply(chatID, reply);
}

}  // namespace

void Handlers::New(int64_t chatID, const std::string& title) {
  if (title.empty()) return Reply(chatID, "📝 请提供标题：/new 你的标题");
  if (RefuseOverUnsaved(chatID)) return;
  std::shared_ptr<sessions::Session> s = sessions::GetSession(chatID);
  *s = sessions::Session{};  // an empty earlier session goes, an edit binding too
  s->Title = title;
  s->Slug = helpers::MakeSlug(title);
  SendWithKeyboard(chatID, "📝 <b>" + EscapeHTML(title) + "</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
}

void Handlers::Edit(int64_t chatID, const std::string& slug) {
  if (slug.empty()) return Reply(chatID, "✏️ 用法：/edit slug\n先用 /list 查看 slug。");
  std::optional<corveldesk::pkg::posts::Post> post = corveldesk::pkg::posts::GetPost(slug);
  if (!post) return Reply(chatID, "❌ 未找到该文章。");
  if (RefuseOverUnsaved(chatID)) return;
  std::shared_ptr<sessions::Session> s = sessions::GetSession(chatID);
  *s = EditSession(*post, slug);
  SendWithKeyboard(chatID, "✏️ <b>" + detail::ShownTitle(s->Title) + "</b>\n\n" + Summary(*s) + "\n\n直接发消息继续写作");
}

void Handlers::Title(int64_t chatID, const std::string& arg) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (arg.empty()) return Reply(chatID, "当前标题：" + EscapeHTML(s->Title) + "\n修改：/title 新标题");
  s->Title = arg;  // the slug stays the one /new derived
  Reply(chatID, "✅ 标题已更新：<b>" + EscapeHTML(arg) + "</b>");
}

void Handlers::Categories(int64_t chatID, const std::string& arg) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (arg.empty()) {
    return Reply(chatID, "当前分类：" + JoinEscaped(s->Categories) + "\n修改：/categories 分类1,分类2");
  }
  s->Categories = ParseList(arg);
  Reply(chatID, "✅ 分类：<b>" + JoinEscaped(s->Categories) + "</b>");
}

void Handlers::Tags(int64_t chatID, const std::string& arg) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (arg.empty()) return Reply(chatID, "当前标签：" + JoinEscaped(s->Tags) + "\n修改：/tags 标签1,标签2");
  s->Tags = ParseList(arg);
  Reply(chatID, "✅ 标签：<b>" + JoinEscaped(s->Tags) + "</b>");
}

void Handlers::Author(int64_t chatID, const std::string& arg) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (arg.empty()) return Reply(chatID, "当前作者：" + EscapeHTML(s->Author) + "\n修改：/author 新作者");
  s->Author = arg;
  Reply(chatID, "✅ 作者：<b>" + EscapeHTML(arg) + "</b>");
}

void Handlers::Publish(int64_t chatID) { SaveAndClose(chatID, false); }

void Handlers::Draft(int64_t chatID) { SaveAndClose(chatID, true); }

void Handlers::Preview(int64_t chatID) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (s->Title.empty()) return Reply(chatID, kNoTitle);
  // Cut before escaping, so the limit counts the user's characters and no
  // entity is split.
  std::string shown = text::RuneCount(s->Content) <= kPreviewChars
                          ? s->Content
                          : text::FirstRunes(s->Content, kPreviewChars) + "\n\n... (内容过长)";
  Reply(chatID, Summary(*s) + "\n\n" + EscapeHTML(shown));
}

void Handlers::Cancel(int64_t chatID) {
  sessions::ClearSession(chatID);
  Reply(chatID, "🗑 已丢弃当前写作内容。");
}

bool Handlers::AnswerPrompt(int64_t chatID, const std::string& text) {
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s || s->Prompt.empty()) return false;
  const std::string prompt = std::exchange(s->Prompt, std::string());
  if (prompt == "categories") {
    Categories(chatID, text);
  } else {
    Tags(chatID, text);
  }
  return true;
}

void Handlers::SessionCallback(int64_t chatID, const std::string& action) {
  if (action == "categories" || action == "tags") {
    auto s = SessionOrRefuse(chatID);
    if (!s) return;
    // The chat's next plain message answers this (the poller routes it);
    // any command or button before it drops the question.
    s->Prompt = action;
    if (action == "categories") {
      Reply(chatID, "📂 当前分类：" + JoinEscaped(s->Categories) + "\n\n请发送新的分类（逗号分隔）：");
    } else {
      Reply(chatID, "🏷 当前标签：" + JoinEscaped(s->Tags) + "\n\n请发送新的标签（逗号分隔）：");
    }
  } else if (action == "publish") {
    Publish(chatID);
  } else if (action == "draft") {
    Draft(chatID);
  } else if (action == "preview") {
    Preview(chatID);
  } else if (action == "cancel") {
    Cancel(chatID);
  }
  // Any other action is a stale or foreign button: nothing to say.
}

}  // namespace botdesk::tghandlers
