// The post-file reader over arbitrary bytes: it must never crash, hang or
// read out of bounds, whatever a hand-edited index.md holds.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "corveldesk/internal/posts/posts.hpp"

namespace posts = corveldesk::posts;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  auto [fm, body] = posts::ParseFrontMatter(raw);
  // The listing's cheap reader must agree with the full one on what it stores.
  posts::FrontMatter listing;
  std::string_view listingBody = posts::detail::parseFrontMatterInto(raw, listing, posts::detail::Fields::Listing);
  if (listingBody != body || listing.Title != fm.Title || listing.Date != fm.Date || listing.Slug != fm.Slug ||
      listing.Draft != fm.Draft || listing.Categories != fm.Categories || listing.Tags != fm.Tags ||
      listing.Author != fm.Author)
    __builtin_trap();
  (void)posts::parseYAMLList(raw);
  return 0;
}
