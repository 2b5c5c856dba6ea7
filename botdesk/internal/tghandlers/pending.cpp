// Commands whose features are not built yet answer that plainly instead of
// falling silent.
#include "botdesk/internal/tghandlers/tghandlers.hpp"

namespace botdesk::tghandlers {

namespace {

constexpr const char* kNotYet = "🚧 此功能暂未开放。";

// Hands the send's result back, so the dispatch methods can return it while the void commands drop
// it.
std::expected<void, tgcore::Error> NotYet(int64_t chatID) { return tgcore::SendMessage(chatID, kNotYet); }

}  // namespace

// The page string goes unread, so each page gets the same reply; Links in the header ends here
// too.
std::expected<void, tgcore::Error> Handlers::dispatchLinks(int64_t chatID, const std::string&) { return NotYet(chatID); }
void Handlers::LinkAdd(int64_t chatID, const std::string&) { (void)NotYet(chatID); }
void Handlers::LinkDel(int64_t chatID, const std::string&) { (void)NotYet(chatID); }
void Handlers::LinkToggle(int64_t chatID, const std::string&) { (void)NotYet(chatID); }
std::expected<void, tgcore::Error> Handlers::dispatchFeeds(int64_t chatID, const std::string&) { return NotYet(chatID); }
void Handlers::FeedAdd(int64_t chatID, const std::string&) { (void)NotYet(chatID); }
void Handlers::FeedDel(int64_t chatID, const std::string&) { (void)NotYet(chatID); }
// MenuCallback calls this for its "stats" action, so the menu button gets the same answer.
void Handlers::Stats(int64_t chatID) { (void)NotYet(chatID); }

}  // namespace botdesk::tghandlers
