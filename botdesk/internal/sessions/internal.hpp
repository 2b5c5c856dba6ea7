// What the session table's files share with the discarded drafts' file.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "botdesk/internal/sessions/sessions.hpp"

namespace botdesk::sessions::detail {

// The state folder; empty when sessions live in memory only.
std::string StateDir();
// A session as its file holds it, and back; the error names what is wrong.
std::string Encode(const Session& s);
std::expected<Session, std::string> Decode(std::string_view text);
// Renames path to the first free path.bad, path.2.bad, ...; the new name.
std::expected<std::string, std::string> SetAside(const std::string& path);
// Drops the drafts kept in memory (tests).
void ForgetDiscardedInMemory();

}  // namespace botdesk::sessions::detail
