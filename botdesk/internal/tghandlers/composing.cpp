// The commands and buttons that compose a post in a chat session and save it.
// Every user text (titles, list items, authors, content, error texts) is
// escaped before it goes into an HTML reply: a title such as "a<b" would
// otherwise make the Bot API refuse the whole message.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "botdesk/internal/helpers/helpers.hpp"
#include "botdesk/internal/sessions/sessions.hpp"
#include "botdesk/internal/sitegit/sitegit.hpp"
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
// The characters of an undone text shown in the reply.
constexpr size_t kUndoShownChars = 30;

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

// Said with the first session a chat opens while sessions cannot be kept on
// disk, so that nobody counts on a draft surviving a restart.
constexpr const char* kMemoryOnly =
    "\n\n⚠️ 状态目录位于网站发布的目录内，写作会话只保存在内存中，重启后会丢失。请修改 STATE_DIR。";
// Opens a session's reply: the text, and the memory-only notice once per chat.
void SendSessionOpened(int64_t chatID, std::string text) {
  if (sessions::TakeMemoryOnlyNotice(chatID)) text += kMemoryOnly;
  SendWithKeyboard(chatID, text);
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
                                 detail::ShownItems(s.Tags), sessions::Content(s));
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
  sessions::Session s{
      .Title = fm.Title,
      .Slug = slug,
      .Categories = fm.Categories,
      .Tags = fm.Tags,
      .Author = fm.Author,
      .Draft = fm.Draft,
      .Editing = true,
  };
  // The stored body is one block: what is written next goes after it.
  if (std::string body = EditableBody(post.Body); !body.empty()) {
    s.Blocks.push_back(sessions::Block{.Parts = {sessions::Part{.Text = std::move(body)}}, .Stored = true});
  }
  return s;
}

// A session that holds unsaved text is never replaced by /new or /edit:
// that text would be gone without a word. The user saves or drops it first.
bool RefuseOverUnsaved(int64_t chatID) {
  std::shared_ptr<sessions::Session> open = sessions::FindSession(chatID);
  if (!open || sessions::Content(*open).empty()) return false;
  if (open->Editing) {
    // An edit nobody has changed yet holds nothing the post does not.
    auto stored = corveldesk::pkg::posts::GetPost(open->Slug);
    if (stored) {
      const sessions::Session loaded = EditSession(*stored, open->Slug);
      if (loaded.Title == open->Title && sessions::Content(loaded) == sessions::Content(*open) &&
          loaded.Categories == open->Categories &&
          loaded.Tags == open->Tags && loaded.Author == open->Author && loaded.Draft == open->Draft)
        return false;
    }
  }
  Reply(chatID, "⚠️ 《" + detail::ShownTitle(open->Title) + "》还没有保存。\n请先 /publish 或 /draft 保存，或 /cancel 放弃，再开始新的。");
  return true;
}

// A question the chat answers by replying: the messenger opens the reply
// at once (force_reply). Returns the question's message_id; 0 when it was
// not sent, and then no reply can answer it.
int64_t SendQuestion(int64_t chatID, const std::string& text, const char* placeholder) {
  Json body = {{"chat_id", chatID},
               {"text", text},
               {"parse_mode", "HTML"},
               {"reply_markup", {{"force_reply", true}, {"input_field_placeholder", placeholder}}}};
  auto sent = tgcore::TG("sendMessage", body);
  if (!sent || !sent->is_object() || !sent->value("ok", false)) return 0;
  return tgcore::GetInt64(sent->value("result", Json::object()), "message_id");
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
  reply += detail::CommitSave((s->Editing ? "修改：" : isDraft ? "草稿：" : "发布：") + s->Title, *saved, sessions::Content(*s));
  Reply(chatID, reply);
  sitegit::RequestPush(chatID);
}

}  // namespace

void Handlers::New(int64_t chatID, const std::string& title) {
  if (title.empty()) return Reply(chatID, "📝 请提供标题：/new 你的标题");
  if (RefuseOverUnsaved(chatID)) return;
  std::shared_ptr<sessions::Session> s = sessions::GetSession(chatID);
  *s = sessions::Session{};  // an empty earlier session goes, an edit binding too
  s->Author = cfg.PostAuthor;
  s->Title = title;
  s->Slug = helpers::MakeSlug(title);
  SendSessionOpened(chatID, "📝 <b>" + EscapeHTML(title) + "</b>\n\n直接发消息开始写作\n用下方按钮管理文章属性");
}

void Handlers::Edit(int64_t chatID, const std::string& slug) {
  if (slug.empty()) return Reply(chatID, "✏️ 用法：/edit slug\n先用 /list 查看 slug。");
  std::optional<corveldesk::pkg::posts::Post> post = corveldesk::pkg::posts::GetPost(slug);
  if (!post) return Reply(chatID, "❌ 未找到该文章。");
  // Saving could not rewrite it in place; better no session than a post
  // that gets a second front matter on top.
  if (!post->Editable) {
    return Reply(chatID, "❌ 这篇文章的 front matter 格式不支持在聊天中编辑（TOML 或 YAML 锚点），请在编辑器中修改。");
  }
  if (RefuseOverUnsaved(chatID)) return;
  std::shared_ptr<sessions::Session> s = sessions::GetSession(chatID);
  *s = EditSession(*post, slug);
  SendSessionOpened(chatID, "✏️ <b>" + detail::ShownTitle(s->Title) + "</b>\n\n" + Summary(*s) + "\n\n直接发消息继续写作");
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
  if (arg.empty()) {
    return Reply(chatID, "当前作者：" + (s->Author.empty() ? std::string("（未设置）") : EscapeHTML(s->Author)) +
                             "\n修改：/author 新作者");
  }
  s->Author = arg;
  Reply(chatID, "✅ 作者：<b>" + EscapeHTML(arg) + "</b>");
}

void Handlers::Publish(int64_t chatID) { SaveAndClose(chatID, false); }

void Handlers::Draft(int64_t chatID) { SaveAndClose(chatID, true); }

void Handlers::Preview(int64_t chatID) {
  std::shared_ptr<sessions::Session> s = SessionOrRefuse(chatID);
  if (!s) return;
  if (s->Title.empty()) return Reply(chatID, kNoTitle);
  detail::SendInParts(chatID, Summary(*s), sessions::Content(*s), SessionKeyboard());
}

// A drop that holds text keeps it as the chat's discarded draft, so one
// careless tap on ❌ loses nothing; when it cannot be kept, nothing is dropped.
void Handlers::Cancel(int64_t chatID) {
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s || sessions::Content(*s).empty()) {
    sessions::ClearSession(chatID);
    return Reply(chatID, "🗑 已丢弃当前写作内容。");
  }
  if (auto kept = sessions::KeepDiscarded(chatID, *s); !kept) {
    return Reply(chatID, "❌ 草稿无法保留（状态目录无法写入），当前文章没有丢弃。");
  }
  sessions::ClearSession(chatID);
  const Json undo = {{"inline_keyboard", Json::array({Json::array({Json{
                                             {"text", "↩️ 恢复草稿"}, {"callback_data", "session_undiscard"}}})})}};
  (void)tgcore::SendKeyboard(chatID, "🗑 已丢弃当前写作内容。", undo, /*disablePreview=*/true);
}

void Handlers::Undiscard(int64_t chatID) {
  if (std::shared_ptr<sessions::Session> open = sessions::FindSession(chatID);
      open && !sessions::Content(*open).empty()) {
    return Reply(chatID, "❌ 请先保存或丢弃当前的文章。");
  }
  using K = sessions::Undiscarded::Kind;
  const sessions::Undiscarded back = sessions::RestoreDiscarded(chatID);
  if (back.kind == K::Gone) return Reply(chatID, "❌ 草稿已过期。");
  if (back.kind == K::Unreadable) return Reply(chatID, "❌ 草稿文件无法读取，已改名为 .bad 留在状态目录。");
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s) return Reply(chatID, "❌ 草稿已过期。");
  std::string text = "↩️ 已恢复草稿：<b>" + detail::ShownTitle(s->Title) + "</b>\n\n" + Summary(*s) + "\n\n直接发消息继续写作";
  if (back.kind == K::NotSaved) text += "\n⚠️ 草稿暂时只在内存中，状态目录无法写入。";
  SendWithKeyboard(chatID, text);
}

void Handlers::Undo(int64_t chatID) {
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  std::optional<sessions::Block> undone = s ? sessions::Undo(*s) : std::nullopt;
  if (!undone) return Reply(chatID, "❌ 没有可撤销的内容。");
  size_t images = 0;
  for (const auto& p : undone->Parts) images += p.Image.empty() ? 0 : 1;
  size_t files = 0;
  for (const auto& p : undone->Parts) files += p.Link.empty() ? 0 : 1;
  if (files > 0 && images == 0) return Reply(chatID, "↩️ 已撤销一个文件。");
  if (images == 1) return Reply(chatID, "↩️ 已撤销一张图片。");
  if (images > 1) return Reply(chatID, "↩️ 已撤销一组图片（" + std::to_string(images) + " 张）。");
  std::string shown = sessions::BlockMarkdown(*undone);
  std::replace(shown.begin(), shown.end(), '\n', ' ');
  const bool cut = text::RuneCount(shown) > kUndoShownChars;
  shown = text::FirstRunes(shown, kUndoShownChars);
  Reply(chatID, "↩️ 已撤销：<i>" + EscapeHTML(shown) + (cut ? "…" : "") + "</i>");
}

bool Handlers::AnswerPrompt(int64_t chatID, const std::string& text, int64_t replyTo) {
  std::shared_ptr<sessions::Session> s = sessions::FindSession(chatID);
  if (!s || s->Prompt.empty() || replyTo == 0 || replyTo != s->PromptMessage) return false;
  s->PromptMessage = 0;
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
    // Only a reply to this question answers it (the poller routes it):
    // anything else written meanwhile is writing, and a command or button
    // drops the question.
    s->Prompt = action;
    const bool cats = action == "categories";
    s->PromptMessage = SendQuestion(
        chatID,
        cats ? "📂 当前分类：" + JoinEscaped(s->Categories) + "\n\n请发送新的分类（逗号分隔）："
             : "🏷 当前标签：" + JoinEscaped(s->Tags) + "\n\n请发送新的标签（逗号分隔）：",
        cats ? "分类1，分类2" : "标签1，标签2");
  } else if (action == "publish") {
    Publish(chatID);
  } else if (action == "draft") {
    Draft(chatID);
  } else if (action == "preview") {
    Preview(chatID);
  } else if (action == "cancel") {
    Cancel(chatID);
  } else if (action == "undiscard") {
    Undiscard(chatID);
  }
  // Any other action is a stale or foreign button: nothing to say.
}

}  // namespace botdesk::tghandlers
