// The bot's way into the recycle bin: a replaceable value that starts out as
// the operation itself. A test may swap it; the bot never does.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "corveldesk/internal/recycle/recycle.hpp"

namespace corveldesk::pkg::recycle {

inline std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view)>
    MoveToRecycle = ::corveldesk::recycle::MoveToRecycle;

}  // namespace corveldesk::pkg::recycle
