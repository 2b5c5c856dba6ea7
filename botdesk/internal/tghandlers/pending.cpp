// Commands whose features are not built yet answer that plainly instead of
// falling silent.
#include "botdesk/internal/tghandlers/tghandlers.hpp"

namespace botdesk::tghandlers {

namespace {

constexpr const char* kNotYet = "🚧 此功能暂未开放。";

std::expected<void, tgcore::Error> NotYet(int64_t chatID) { return tgcore::SendMessage(chatID, kNotYet); }

}  // namespace

void Handlers::Start(int64_t chatID) { (void)NotYet(chatID); }
void Handlers::Stop(int64_t chatID) { (void)NotYet(chatID); }
void Handlers::Status(int64_t chatID) { (void)NotYet(chatID); }
void Handlers::IP(int64_t chatID) { (void)NotYet(chatID); }
void Handlers::Help(int64_t chatID) { (void)NotYet(chatID); }
void Handlers::MenuCallback(int64_t chatID, const std::string&) { (void)NotYet(chatID); }

}  // namespace botdesk::tghandlers
