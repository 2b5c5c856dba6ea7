// Producer and reader together: every text value the bot writes into a post
// file reads back unchanged (the body up to white space at its ends), and writing what was read gives the same bytes.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "corveldesk/internal/posts/posts.hpp"
#include "text/text.hpp"

namespace posts = corveldesk::posts;

namespace {

std::vector<std::string> list(FuzzedDataProvider& in) {
  std::vector<std::string> items(in.ConsumeIntegralInRange<size_t>(0, 4));
  for (std::string& item : items) item = in.ConsumeRandomLengthString(40);
  return items;
}

bool sameFields(const posts::FrontMatter& a, const posts::FrontMatter& b) {
  return a.Title == b.Title && a.Date == b.Date && a.Slug == b.Slug && a.Draft == b.Draft &&
         a.Categories == b.Categories && a.Tags == b.Tags && a.Author == b.Author && a.AiComment == b.AiComment &&
         a.Pid == b.Pid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  posts::FrontMatter fm;
  fm.Title = in.ConsumeRandomLengthString(80);
  // Date and slug are made by the bot itself (a timestamp, a sanitized title), never quoted.
  fm.Date = "2024-05-06T07:08:09+08:00";
  fm.Slug = posts::detail::sanitizePath(in.ConsumeRandomLengthString(40));
  fm.Draft = in.ConsumeBool();
  fm.Categories = list(in);
  fm.Tags = list(in);
  fm.Author = in.ConsumeRandomLengthString(30);
  fm.AiComment = in.ConsumeRandomLengthString(30);
  fm.Pid = in.ConsumeIntegral<int64_t>();
  const std::string content = in.ConsumeBytesAsString(in.remaining_bytes());

  const std::string file = posts::buildMarkdown(fm, content);
  auto [back, body] = posts::ParseFrontMatter(file);
  if (back.Slug.empty()) back.Slug = fm.Slug;  // an empty slug is not written back as text
  // The store hands bodies out without white space at either end.
  if (!sameFields(fm, back) || text::TrimSpace(body) != text::TrimSpace(content)) __builtin_trap();
  if (posts::buildMarkdown(back, content) != file) __builtin_trap();
  return 0;
}
