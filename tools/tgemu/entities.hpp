// What the service accepts in the parts of a message a person sends and a
// bot reacts with: message entities and reaction emoji.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tgemu {

// Checks MessageEntity objects against text (offset and length count UTF-16
// code units) and returns them in the service's order: by offset, then the
// longer (outer) one first. Fails with a detail naming the faulty entity.
std::expected<nlohmann::json, std::string> CheckEntities(std::string_view text, const nlohmann::json& entities);

// True for the emoji a bot may react with (ReactionTypeEmoji), spelled
// exactly as the service lists them: "✍" without a variation selector.
bool IsReactionEmoji(std::string_view emoji);

}  // namespace tgemu
