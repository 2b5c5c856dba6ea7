// The recycle bin: a deleted post's folder moves to RECYCLE_DIR/posts/<slug>
// and a JSON record of what it was goes to RECYCLE_DIR/meta/<slug>.json.
// The library only fills the bin; something else empties it. Only one task
// moves posts at a time, so nothing here is locked.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace corveldesk::recycle {

// The bin's two folders, recomputed from RECYCLE_DIR by every InitRecycleBin.
inline std::string RECYCLE_POSTS_DIR;
inline std::string RECYCLE_META_DIR;

// Sets the two folders and creates them (0755). Throws std::runtime_error
// carrying the file system's error when one cannot be created.
void InitRecycleBin();

// Moves the post folder sourceDir to the bin under slug, replacing an earlier
// entry of the same slug, then saves its record. Fails before touching
// anything when slug is not a single path element, with the rename's error
// (no record saved), or with the record's save error. Throws as
// InitRecycleBin does.
std::expected<void, std::string> MoveToRecycle(std::string_view slug, std::string_view sourceDir,
                                               std::string_view title);

namespace detail {
// The clock deletion times come from; tests pin it.
inline std::function<std::chrono::system_clock::time_point()> now = [] {
  return std::chrono::system_clock::now();
};
}  // namespace detail

}  // namespace corveldesk::recycle
