// The bot's way into the recycle bin: replaceable values that start out as
// the operations themselves. A test may swap one; the bot never does.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "corveldesk/internal/recycle/recycle.hpp"

namespace corveldesk::pkg::recycle {

using Entry = ::corveldesk::recycle::Entry;
using Listing = ::corveldesk::recycle::Listing;
using RestoreError = ::corveldesk::recycle::RestoreError;
using Restored = ::corveldesk::recycle::Restored;
using PurgeReport = ::corveldesk::recycle::PurgeReport;

inline std::function<std::expected<void, std::string>(std::string_view, std::string_view, std::string_view)>
    MoveToRecycle = ::corveldesk::recycle::MoveToRecycle;
inline std::function<Listing()> ListRecycleBin = ::corveldesk::recycle::ListRecycleBin;
inline std::function<bool()> BinInsideContent = ::corveldesk::recycle::BinInsideContent;
inline std::function<void()> InitRecycleBin = ::corveldesk::recycle::InitRecycleBin;
inline std::function<std::expected<Restored, RestoreError>(std::string_view)> RestoreFromRecycle =
    ::corveldesk::recycle::RestoreFromRecycle;
inline std::function<PurgeReport(std::chrono::system_clock::time_point)> PurgeExpired =
    ::corveldesk::recycle::PurgeExpired;

}  // namespace corveldesk::pkg::recycle
