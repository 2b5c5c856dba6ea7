#include "botdesk/internal/sessions/sessions.hpp"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "corveldesk/pkg/posts/posts.hpp"
#include "botdesk/internal/sessions/internal.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace botdesk::sessions {

namespace {

using ordered_json = nlohmann::ordered_json;

// A chat's file: the session as written when it was last written whole,
// then one line per later change that only added blocks or moved the
// update id, so writing a long session costs what changed, not its size.
// It is written whole again (compacted) when any other field or an earlier
// block changed, or when it grows past twice what a whole write would take.
struct OnDisk {
  Session session;        // what the file reads as
  std::string head;       // encodeHead(session)
  size_t bytes = 0;       // the file's size
  size_t live = 0;        // about what writing the session whole would take
  bool rewrite = false;   // the file's end may not be a whole line: write it anew
};

std::mutex mu;  // guards table, stateDir and written; not the sessions' fields
std::map<int64_t, std::shared_ptr<Session>> table;
std::string stateDir;                  // empty: sessions live in memory only
std::map<int64_t, OnDisk> written;     // chat -> what its file holds now
bool memoryOnly = false;                 // said to each chat once: told
std::set<int64_t> told;

// Requires mu held and a non-empty stateDir. Chat -222 maps to "-222.json", a name that
// chatFromName accepts again.
std::string fileFor(int64_t chatID) { return platform::JoinPath({stateDir, std::to_string(chatID) + ".json"}); }

ordered_json encodeBlock(const Block& b) {
  ordered_json parts = ordered_json::array();
  for (const Part& p : b.Parts) {
    ordered_json part = {{"message", p.MessageID}, {"text", p.Text}};
    if (!p.Image.empty()) {
      part["image"] = p.Image;
      part["alt"] = p.Alt;
    }
    if (!p.Link.empty()) part["link"] = p.Link;
    parts.push_back(std::move(part));
  }
  ordered_json j = {{"parts", std::move(parts)}};
  if (!b.Album.empty()) j["album"] = b.Album;
  if (b.Stored) j["stored"] = true;
  return j;
}

// Every field but the blocks and the update id.
std::string encodeHead(const Session& s) {
  ordered_json j = {{"title", s.Title},     {"slug", s.Slug},       {"categories", s.Categories},
                    {"tags", s.Tags},       {"author", s.Author},   {"draft", s.Draft},
                    {"edit", s.Editing},    {"prompt", s.Prompt},   {"prompt_message", s.PromptMessage}};
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// A line of the log: the blocks from index `from` on, and the update id.
std::string encodeChange(const Session& s, size_t from) {
  ordered_json j = {{"update", s.Update}};
  if (from < s.Blocks.size()) {
    ordered_json blocks = ordered_json::array();
    for (size_t i = from; i < s.Blocks.size(); ++i) blocks.push_back(encodeBlock(s.Blocks[i]));
    j["blocks"] = std::move(blocks);
  }
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

std::string encode(const Session& s) {
  ordered_json blocks = ordered_json::array();
  for (const Block& b : s.Blocks) blocks.push_back(encodeBlock(b));
  ordered_json j = {{"title", s.Title},   {"slug", s.Slug},           {"blocks", std::move(blocks)},
                    {"categories", s.Categories}, {"tags", s.Tags}, {"author", s.Author},
                    {"draft", s.Draft},   {"edit", s.Editing},        {"prompt", s.Prompt}};
  if (s.PromptMessage != 0) j["prompt_message"] = s.PromptMessage;
  if (s.Update > 0) j["update"] = s.Update;
  // Telegram delivers valid UTF-8; only a hand-edited post opened with /edit
  // can hold invalid bytes, and they become U+FFFD rather than fail the save.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// The text under key of j, or the error when it is there and no text.
bool readText(const ordered_json& j, const char* key, std::string& field) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_string()) return false;
  field = it->get<std::string>();
  return true;
}

bool readInt(const ordered_json& j, const char* key, int64_t& field) {
  auto it = j.find(key);
  if (it == j.end()) return true;
  if (!it->is_number_integer()) return false;
  field = it->get<int64_t>();
  return true;
}

std::expected<Block, std::string> decodeBlock(const ordered_json& j) {
  if (!j.is_object()) return std::unexpected(std::string("a block is not a JSON object"));
  Block b;
  auto parts = j.find("parts");
  if (parts == j.end() || !parts->is_array()) return std::unexpected(std::string("a block has no list of parts"));
  for (const auto& pj : *parts) {
    if (!pj.is_object()) return std::unexpected(std::string("a part is not a JSON object"));
    Part p;
    if (!readInt(pj, "message", p.MessageID) || !readText(pj, "text", p.Text) || !readText(pj, "image", p.Image) ||
        !readText(pj, "alt", p.Alt) || !readText(pj, "link", p.Link)) {
      return std::unexpected(std::string("a part has a field of the wrong type"));
    }
    b.Parts.push_back(std::move(p));
  }
  if (!readText(j, "album", b.Album)) return std::unexpected(std::string("\"album\" is not text"));
  if (auto it = j.find("stored"); it != j.end()) {
    if (!it->is_boolean()) return std::unexpected(std::string("\"stored\" is not a flag"));
    b.Stored = it->get<bool>();
  }
  return b;
}

// A session from a file's text; the error names what is wrong.
std::expected<Session, std::string> decode(std::string_view text) {
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  Session s;
  auto flag = [&](const char* key, bool& field) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_boolean()) return false;
    field = it->get<bool>();
    return true;
  };
  auto list = [&](const char* key, std::vector<std::string>& field) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_array()) return false;
    for (const auto& v : *it) {
      if (!v.is_string()) return false;
      field.push_back(v.get<std::string>());
    }
    return true;
  };
  std::string content;
  const std::pair<const char*, std::string*> texts[] = {
      {"title", &s.Title}, {"slug", &s.Slug}, {"content", &content}, {"author", &s.Author}, {"prompt", &s.Prompt}};
  for (const auto& [key, field] : texts) {
    if (!readText(j, key, *field)) return std::unexpected("\"" + std::string(key) + "\" is not text");
  }
  if (auto it = j.find("blocks"); it != j.end()) {
    if (!it->is_array()) return std::unexpected(std::string("\"blocks\" is not a list"));
    for (const auto& bj : *it) {
      auto b = decodeBlock(bj);
      if (!b) return std::unexpected(b.error());
      s.Blocks.push_back(std::move(*b));
    }
  } else if (!content.empty()) {
    // Written before blocks: the text so far is one block, kept as it is.
    s.Blocks.push_back(Block{.Parts = {Part{.Text = std::move(content)}}, .Stored = true});
  }
  if (!list("categories", s.Categories)) return std::unexpected(std::string("\"categories\" is not a list of text"));
  if (!list("tags", s.Tags)) return std::unexpected(std::string("\"tags\" is not a list of text"));
  if (!flag("draft", s.Draft)) return std::unexpected(std::string("\"draft\" is not a flag"));
  if (!flag("edit", s.Editing)) return std::unexpected(std::string("\"edit\" is not a flag"));
  if (!s.Prompt.empty() && s.Prompt != "categories" && s.Prompt != "tags") s.Prompt.clear();
  if (!readInt(j, "prompt_message", s.PromptMessage)) {
    return std::unexpected(std::string("\"prompt_message\" is not an integer"));
  }
  if (!readInt(j, "update", s.Update)) return std::unexpected(std::string("\"update\" is not an integer"));
  return s;
}

// Applies a log line to s; false when it is no change of ours.
bool applyChange(std::string_view line, Session& s) {
  ordered_json j = ordered_json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !readInt(j, "update", s.Update)) return false;
  if (auto it = j.find("blocks"); it != j.end()) {
    if (!it->is_array()) return false;
    for (const auto& bj : *it) {
      auto b = decodeBlock(bj);
      if (!b) return false;
      s.Blocks.push_back(std::move(*b));
    }
  }
  return true;
}

// A session file's text: the whole session on its first line, then the
// changes. A last line without its line end is a write a kill cut short:
// left out. Any other line that is no change is damage. *rewrite: nothing
// may be added to the file as it is (a cut line at its end, no line end at
// all, or the text of before blocks, which goes at the next write).
std::expected<Session, std::string> decodeFile(std::string_view text, bool* rewrite) {
  const size_t first_end = text.find('\n');
  *rewrite = first_end == std::string_view::npos || text.substr(0, first_end).find("\"blocks\"") == std::string_view::npos;
  auto s = decode(text.substr(0, first_end));
  if (!s || first_end == std::string_view::npos) return s;
  bool* torn = rewrite;
  for (size_t at = first_end + 1; at < text.size();) {
    const size_t end = text.find('\n', at);
    if (end == std::string_view::npos) {
      *torn = true;
      break;
    }
    if (!applyChange(text.substr(at, end - at), *s)) return std::unexpected(std::string("a change line is damaged"));
    at = end + 1;
  }
  return s;
}

// The post's body: the content, ending its last line.
std::string fileBody(const Session& s) {
  std::string body = Content(s);
  if (!body.empty() && body.back() != '\n') body += '\n';
  return body;
}

// "<chat id>.json" with a decimal (possibly negative) id; nullopt otherwise.
std::optional<int64_t> chatFromName(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - 5);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
  // Turning the number back into text admits one spelling per chat: "007" parses as 7 but is
  // refused, as is "-0". Otherwise two files could claim the same chat, and only one would have
  // the name fileFor builds.
  if (id.empty() || ec != std::errc() || p != id.data() + id.size() || std::to_string(v) != id) return std::nullopt;
  return v;
}

// Renames path to the first free of path.bad, path.2.bad, ...; the error
// when none can be had.
std::expected<std::string, std::string> setAside(const std::string& path) {
  for (int n = 1; n < 1000; ++n) {
    std::string target = n == 1 ? path + ".bad" : path + "." + std::to_string(n) + ".bad";
    std::error_code ec;
    if (fs::exists(fs::symlink_status(platform::FsPath(target), ec))) continue;
    fs::rename(platform::FsPath(path), platform::FsPath(target), ec);
    if (ec) return std::unexpected("rename " + path + ": " + ec.message());
    return target;
  }
  return std::unexpected("rename " + path + ": no free .bad name");
}

// Removes the chat's file; mu held.
std::expected<void, std::string> removeFile(int64_t chatID) {
  if (stateDir.empty() || !written.contains(chatID)) return {};
  std::error_code ec;
  fs::remove(platform::FsPath(fileFor(chatID)), ec);
  if (ec) return std::unexpected("remove " + fileFor(chatID) + ": " + ec.message());
  written.erase(chatID);
  return {};
}

}  // namespace

// Creates an empty session on first use, which Persist will then write even if nobody changed it;
// FindSession looks without creating. The shared pointer stays usable after ClearSession, but the
// session it holds is then no longer in the table and is not persisted.
std::shared_ptr<Session> GetSession(int64_t chatID) {
  std::lock_guard lock(mu);
  auto& slot = table[chatID];
  if (!slot) slot = std::make_shared<Session>();
  return slot;
}

std::shared_ptr<Session> FindSession(int64_t chatID) {
  std::lock_guard lock(mu);
  auto it = table.find(chatID);
  return it == table.end() ? nullptr : it->second;
}

bool HasSession(int64_t chatID) {
  std::lock_guard lock(mu);
  return table.contains(chatID);
}

void ClearSession(int64_t chatID) {
  std::lock_guard lock(mu);
  // With the table entry gone, a later Persist for this chat takes the removal path.
  table.erase(chatID);
  // A removal that fails now is tried again by the next Persist, which reports it.
  (void)removeFile(chatID);
}

std::string BlockMarkdown(const Block& b) {
  std::string out;
  for (const Part& p : b.Parts) {
    if (!out.empty()) out += '\n';
    if (!p.Link.empty()) {
      out += p.Link;
    } else if (p.Image.empty()) {
      out += p.Text;
      continue;
    } else {
      out += "![" + p.Alt + "](" + p.Image + ")";
    }
    if (!p.Text.empty()) out += "\n" + p.Text;
  }
  return out;
}

std::string Content(const Session& s) {
  std::string out;
  for (const Block& b : s.Blocks) {
    std::string md = BlockMarkdown(b);
    if (md.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += md;
  }
  return out;
}

void AppendText(Session& s, int64_t messageID, std::string markdown) {
  s.Blocks.push_back(Block{.Parts = {Part{.MessageID = messageID, .Text = std::move(markdown)}}});
}

void AppendFile(Session& s, int64_t messageID, std::string link, std::string caption) {
  s.Blocks.push_back(Block{.Parts = {Part{.MessageID = messageID, .Text = std::move(caption), .Link = std::move(link)}}});
}

void AppendImage(Session& s, int64_t messageID, const std::string& album, Part image) {
  image.MessageID = messageID;
  if (!album.empty()) {
    for (auto b = s.Blocks.rbegin(); b != s.Blocks.rend(); ++b) {
      if (b->Album != album || b->Stored) continue;
      auto at = std::find_if(b->Parts.begin(), b->Parts.end(), [&](const Part& p) { return p.MessageID > messageID; });
      b->Parts.insert(at, std::move(image));
      return;
    }
  }
  s.Blocks.push_back(Block{.Parts = {std::move(image)}, .Album = album});
}

bool EditMessage(Session& s, int64_t messageID, const std::string& markdown, const std::string& alt) {
  if (messageID == 0) return false;
  for (Block& b : s.Blocks) {
    for (Part& p : b.Parts) {
      if (p.MessageID != messageID) continue;
      p.Text = markdown;
      if (!p.Image.empty()) p.Alt = alt;
      return true;
    }
  }
  return false;
}

std::optional<Block> Undo(Session& s) {
  for (auto b = s.Blocks.end(); b != s.Blocks.begin();) {
    --b;
    if (b->Stored) continue;
    Block out = std::move(*b);
    s.Blocks.erase(b);
    return out;
  }
  return std::nullopt;
}

std::expected<std::string, std::string> Save(const Session& s, bool isDraft) {
  namespace store = corveldesk::pkg::posts;
  if (s.Slug.empty()) return std::unexpected(std::string("save: the session has no slug"));
  if (s.Editing) {
    std::optional<store::Post> post = store::GetPost(s.Slug);
    if (!post) return std::unexpected(std::string("post not found"));
    nlohmann::json updates = {{"title", s.Title}, {"draft", isDraft}, {"categories", s.Categories}, {"tags", s.Tags}};
    // The stored author stays as it is unless /author changed it.
    if (s.Author != post->FrontMatter.Author) updates["author"] = s.Author;
    auto updated = store::UpdatePost(s.Slug, updates, fileBody(s));
    if (!updated) return std::unexpected(updated.error());
    return updated->Slug;
  }
  corveldesk::posts::FrontMatter fm;
  fm.Title = s.Title;
  fm.Slug = s.Slug;
  fm.Draft = isDraft;
  fm.Categories = s.Categories;
  fm.Tags = s.Tags;
  fm.Author = s.Author;
  auto created = store::CreatePostUnique(fm, fileBody(s));
  if (!created) return std::unexpected(created.error());
  return created->Slug;
}

std::expected<Restored, std::string> OpenStateDir(const std::string& dir) {
  if (auto made = platform::MakePrivateDir(dir); !made) return std::unexpected(made.error());
  std::lock_guard lock(mu);
  stateDir = platform::CleanPath(dir);
  written.clear();
  Restored r;
  std::vector<std::string> names;
  std::vector<std::string> partial;
  platform::ForEachDirEntry(stateDir, [&](std::string_view name, platform::EntryKind kind) {
    if (kind == platform::EntryKind::Folder) return;
    // Links, FIFOs and devices too: the reader refuses them and they are set aside.
    if (chatFromName(name)) names.emplace_back(name);
    if (name.starts_with(".") && name.find(".tmp-") != std::string_view::npos) partial.emplace_back(name);
  });
  for (const std::string& name : partial) {
    const std::string path = platform::JoinPath({stateDir, name});
    std::error_code ec;
    if (std::filesystem::remove(platform::FsPath(path), ec)) r.Removed.push_back(path);
  }
  std::string buf;
  for (const std::string& name : names) {
    const int64_t chatID = *chatFromName(name);
    const std::string path = platform::JoinPath({stateDir, name});
    std::expected<Session, std::string> s = std::unexpected(std::string("cannot be read"));
    bool torn = false;
    size_t bytes = 0;
    if (auto read = platform::ReadFile(path, buf, kMaxSessionFileBytes)) {
      s = decodeFile(*read, &torn);
      bytes = read->size();
    } else {
      s = std::unexpected(platform::DescribeRefusal(read.error(), kMaxSessionFileBytes));
    }
    if (!s) {
      auto moved = setAside(path);
      r.SetAside.push_back(path + ": " + s.error() + (moved ? "; kept as " + *moved : "; " + moved.error()));
      continue;
    }
    OnDisk d{.session = *s, .head = encodeHead(*s), .bytes = bytes, .live = encode(*s).size(), .rewrite = torn};
    table[chatID] = std::make_shared<Session>(std::move(*s));
    written[chatID] = std::move(d);
    ++r.Sessions;
  }
  return r;
}

std::expected<void, std::string> Persist(int64_t chatID) { return PersistWith({chatID}, {}); }

std::expected<void, std::string> PersistWith(const std::vector<int64_t>& chats,
                                             const std::vector<platform::FileWrite>& after) {
  std::lock_guard lock(mu);
  struct Change {
    int64_t chat;
    std::string text;
    bool append;   // a line added to the log; else the file written whole
    size_t from;   // append: the first block the line holds
    std::string head;
  };
  std::vector<Change> changes;
  if (!stateDir.empty()) {
    for (int64_t chatID : chats) {
      if (std::any_of(changes.begin(), changes.end(), [&](const Change& c) { return c.chat == chatID; })) continue;
      auto it = table.find(chatID);
      if (it == table.end()) {
        if (auto removed = removeFile(chatID); !removed) return removed;
        continue;
      }
      const Session& s = *it->second;
      std::string head = encodeHead(s);
      auto w = written.find(chatID);
      if (w != written.end() && !w->second.rewrite && head == w->second.head) {
        const OnDisk& d = w->second;
        const std::vector<Block>& old = d.session.Blocks;
        if (s.Blocks.size() >= old.size() && std::equal(old.begin(), old.end(), s.Blocks.begin())) {
          if (s.Blocks.size() == old.size() && s.Update == d.session.Update) continue;  // nothing new
          std::string line = encodeChange(s, old.size());
          const size_t bytes = d.bytes + line.size(), live = d.live + (s.Blocks.size() > old.size() ? line.size() : 0);
          // Within twice a whole write, and always readable at the next start.
          if (bytes <= 2 * live && bytes <= kMaxSessionFileBytes) {
            changes.push_back({chatID, std::move(line), true, old.size(), std::move(head)});
            continue;
          }
        }
      }
      changes.push_back({chatID, encode(s), false, 0, std::move(head)});
    }
  }
  if (changes.empty() && after.empty()) return {};
  std::vector<platform::FileWrite> files;
  files.reserve(changes.size() + after.size());
  for (const Change& c : changes) files.push_back({fileFor(c.chat), c.text, c.append});
  files.insert(files.end(), after.begin(), after.end());
  if (auto saved = platform::WriteFilesAtomic(files, 0600); !saved) {
    // An append cut back or a rename not done: the next write is whole.
    for (const Change& c : changes) {
      if (auto w = written.find(c.chat); w != written.end()) w->second.rewrite = true;
    }
    return saved;
  }
  for (Change& c : changes) {
    const Session& s = *table.at(c.chat);
    if (!c.append) {
      written[c.chat] = OnDisk{.session = s, .head = std::move(c.head), .bytes = c.text.size(), .live = c.text.size()};
      continue;
    }
    OnDisk& d = written.at(c.chat);
    d.session.Blocks.insert(d.session.Blocks.end(), s.Blocks.begin() + static_cast<std::ptrdiff_t>(c.from), s.Blocks.end());
    if (s.Blocks.size() > c.from) d.live += c.text.size();
    d.session.Update = s.Update;
    d.bytes += c.text.size();
  }
  return {};
}

void ForgetUpdates() {
  std::lock_guard lock(mu);
  for (auto& [chat, s] : table) s->Update = 0;
}

void KeepInMemoryOnly() {
  std::lock_guard lock(mu);
  stateDir.clear();
  written.clear();
  memoryOnly = true;
}

bool TakeMemoryOnlyNotice(int64_t chatID) {
  std::lock_guard lock(mu);
  return memoryOnly && told.insert(chatID).second;
}

namespace detail {

std::string StateDir() {
  std::lock_guard lock(mu);
  return stateDir;
}
std::string Encode(const Session& s) { return encode(s); }
std::expected<Session, std::string> Decode(std::string_view text) { return decode(text); }
std::expected<std::string, std::string> SetAside(const std::string& path) { return setAside(path); }

}  // namespace detail

void ResetForTest() {
  {
    std::lock_guard lock(mu);
    table.clear();
    written.clear();
    stateDir.clear();
    memoryOnly = false;
    told.clear();
  }
  // Outside mu: the drafts' lock is taken before it, never after.
  detail::ForgetDiscardedInMemory();
}

}  // namespace botdesk::sessions
