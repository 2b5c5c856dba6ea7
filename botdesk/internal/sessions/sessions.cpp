#include "botdesk/internal/sessions/sessions.hpp"

#include <charconv>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "corveldesk/pkg/posts/posts.hpp"
#include "platform/fspath.hpp"
#include "platform/platform.hpp"

namespace fs = std::filesystem;

namespace botdesk::sessions {

namespace {

using ordered_json = nlohmann::ordered_json;

std::mutex mu;  // guards table, stateDir and written; not the sessions' fields
std::map<int64_t, std::shared_ptr<Session>> table;
std::string stateDir;                  // empty: sessions live in memory only
std::map<int64_t, std::string> written;  // chat -> the text its file holds now

std::string fileFor(int64_t chatID) { return platform::JoinPath({stateDir, std::to_string(chatID) + ".json"}); }

std::string encode(const Session& s) {
  ordered_json j = {{"title", s.Title},   {"slug", s.Slug},           {"content", s.Content},
                    {"categories", s.Categories}, {"tags", s.Tags}, {"author", s.Author},
                    {"draft", s.Draft},   {"edit", s.Editing},        {"prompt", s.Prompt}};
  if (s.Update > 0) j["update"] = s.Update;
  // Telegram delivers valid UTF-8; only a hand-edited post opened with /edit
  // can hold invalid bytes, and they become U+FFFD rather than fail the save.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

// A session from a file's text; the error names what is wrong.
std::expected<Session, std::string> decode(std::string_view text) {
  ordered_json j = ordered_json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(std::string("not JSON"));
  if (!j.is_object()) return std::unexpected(std::string("not a JSON object"));
  Session s;
  auto str = [&](const char* key, std::string& field) -> bool {
    auto it = j.find(key);
    if (it == j.end()) return true;
    if (!it->is_string()) return false;
    field = it->get<std::string>();
    return true;
  };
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
  const std::pair<const char*, std::string*> texts[] = {
      {"title", &s.Title}, {"slug", &s.Slug}, {"content", &s.Content}, {"author", &s.Author}, {"prompt", &s.Prompt}};
  for (const auto& [key, field] : texts) {
    if (!str(key, *field)) return std::unexpected("\"" + std::string(key) + "\" is not text");
  }
  if (!list("categories", s.Categories)) return std::unexpected(std::string("\"categories\" is not a list of text"));
  if (!list("tags", s.Tags)) return std::unexpected(std::string("\"tags\" is not a list of text"));
  if (!flag("draft", s.Draft)) return std::unexpected(std::string("\"draft\" is not a flag"));
  if (!flag("edit", s.Editing)) return std::unexpected(std::string("\"edit\" is not a flag"));
  if (!s.Prompt.empty() && s.Prompt != "categories" && s.Prompt != "tags") s.Prompt.clear();
  if (auto it = j.find("update"); it != j.end()) {
    if (!it->is_number_integer()) return std::unexpected(std::string("\"update\" is not an integer"));
    s.Update = it->get<int64_t>();
  }
  return s;
}

// "<chat id>.json" with a decimal (possibly negative) id; nullopt otherwise.
std::optional<int64_t> chatFromName(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - 5);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(id.data(), id.data() + id.size(), v);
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
  table.erase(chatID);
  // A removal that fails now is tried again by the next Persist, which reports it.
  (void)removeFile(chatID);
}

void Append(Session& s, std::string_view piece) {
  if (!s.Content.empty() && s.Content.back() != '\n') s.Content += '\n';
  s.Content += piece;
}

std::expected<std::string, std::string> Save(const Session& s, bool isDraft) {
  namespace store = corveldesk::pkg::posts;
  if (s.Slug.empty()) return std::unexpected(std::string("save: the session has no slug"));
  if (s.Editing) {
    std::optional<store::Post> post = store::GetPost(s.Slug);
    if (!post) return std::unexpected(std::string("post not found"));
    nlohmann::json updates = {{"title", s.Title}, {"draft", isDraft}, {"categories", s.Categories}, {"tags", s.Tags}};
    // /edit shows "suvane" for a post without an author; saving must not
    // write that in unless the user chose it.
    if (!(post->FrontMatter.Author.empty() && s.Author == "suvane")) updates["author"] = s.Author;
    auto updated = store::UpdatePost(s.Slug, updates, s.Content);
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
  auto created = store::CreatePostUnique(fm, s.Content);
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
  platform::ForEachDirEntry(stateDir, [&](std::string_view name, bool is_dir) {
    if (is_dir) return;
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
    std::string text;
    if (auto read = platform::ReadFileInto(path, buf)) {
      text = std::string(*read);
      s = decode(text);
    }
    if (!s) {
      auto moved = setAside(path);
      r.SetAside.push_back(path + ": " + s.error() + (moved ? "; kept as " + *moved : "; " + moved.error()));
      continue;
    }
    table[chatID] = std::make_shared<Session>(std::move(*s));
    written[chatID] = std::move(text);
    ++r.Sessions;
  }
  return r;
}

std::expected<void, std::string> Persist(int64_t chatID) {
  std::lock_guard lock(mu);
  if (stateDir.empty()) return {};
  auto it = table.find(chatID);
  if (it == table.end()) return removeFile(chatID);
  std::string text = encode(*it->second);
  if (auto w = written.find(chatID); w != written.end() && w->second == text) return {};
  if (auto saved = platform::WriteFileAtomic(fileFor(chatID), text, 0600); !saved) return saved;
  written[chatID] = std::move(text);
  return {};
}

void ResetForTest() {
  std::lock_guard lock(mu);
  table.clear();
  written.clear();
  stateDir.clear();
}

}  // namespace botdesk::sessions
