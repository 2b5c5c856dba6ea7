// The hidden names a move into or out of the recycle bin uses, apart from
// the rest of the bin so the post store can skip them without the bin.
#pragma once

#include <string_view>

namespace corveldesk::recycle {

// A move across file systems copies to ".<name>.partial" beside its
// destination and renames the original to ".<name>.moving" before removing
// it; readers of the content tree and of the bin skip both names.
inline constexpr std::string_view kStagingSuffix = ".partial";
inline constexpr std::string_view kRetiredSuffix = ".moving";
inline bool IsMoveLeftover(std::string_view name) {
  return name.size() > 1 && name.starts_with('.') && (name.ends_with(kStagingSuffix) || name.ends_with(kRetiredSuffix));
}

}  // namespace corveldesk::recycle
