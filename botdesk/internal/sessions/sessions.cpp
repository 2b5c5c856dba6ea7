#include "botdesk/internal/sessions/sessions.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "corveldesk/pkg/posts/posts.hpp"

namespace botdesk::sessions {

namespace {

std::mutex mu;  // guards the table's lookups, insertions and removals, not the sessions' fields
std::map<int64_t, std::shared_ptr<Session>> table;

}  // namespace

std::shared_ptr<Session> GetSession(int64_t chatID) {
  std::lock_guard lock(mu);
  auto& slot = table[chatID];
  if (!slot) slot = std::make_shared<Session>();
  return slot;
}

bool HasSession(int64_t chatID) {
  std::lock_guard lock(mu);
  return table.contains(chatID);
}

void ClearSession(int64_t chatID) {
  std::lock_guard lock(mu);
  table.erase(chatID);
}

void Append(Session& s, std::string_view piece) {
  if (!s.Content.empty() && s.Content.back() != '\n') s.Content += '\n';
  s.Content += piece;
}

std::expected<void, std::string> Save(const Session& s, bool isDraft) {
  namespace store = corveldesk::pkg::posts;
  if (store::GetPost(s.Slug)) {
    nlohmann::json updates = {{"title", s.Title},           {"draft", isDraft}, {"categories", s.Categories},
                              {"tags", s.Tags},             {"author", s.Author}};
    auto updated = store::UpdatePost(s.Slug, updates, s.Content);
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  corveldesk::posts::FrontMatter fm;
  fm.Title = s.Title;
  fm.Slug = s.Slug;
  fm.Draft = isDraft;
  fm.Categories = s.Categories;
  fm.Tags = s.Tags;
  fm.Author = s.Author;
  auto created = store::CreatePost(fm, s.Content);
  if (!created) return std::unexpected(created.error());
  return {};
}

}  // namespace botdesk::sessions
