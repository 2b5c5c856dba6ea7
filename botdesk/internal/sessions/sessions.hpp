// Per-chat writing sessions: the post being composed in each chat, kept in
// memory only. The table hands out shared references, so a session stays
// valid for a caller after it has been removed from the table.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace botdesk::sessions {

struct Session {
  std::string Title;  // empty: no post started; saving and preview refuse
  std::string Slug;   // key by which saving finds an existing post
  std::string Content;
  std::vector<std::string> Categories;
  std::vector<std::string> Tags;
  std::string Author = "suvane";
  bool Draft = true;
};

// The chat's session; creates an empty one (author "suvane", draft) when none.
std::shared_ptr<Session> GetSession(int64_t chatID);
// True when the chat has a session; creates nothing.
bool HasSession(int64_t chatID);
// Removes the chat's session, if any.
void ClearSession(int64_t chatID);

// Appends one piece of writing; when the content so far does not end with a
// line feed one is added first, so a piece never glues onto an old last line.
void Append(Session& s, std::string_view piece);

// Saves s as a post with the given draft flag: updates the post that has the
// session's slug, or creates a new one. Changes neither s nor the table.
// Errors are the post store's, unchanged.
std::expected<void, std::string> Save(const Session& s, bool isDraft);

}  // namespace botdesk::sessions
