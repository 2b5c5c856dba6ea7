// The parts of the platform layer that are the same on every system: path
// text and the wording of a reader's refusal. Nothing here calls the OS.
#include "platform/platform.hpp"

#include <string>
#include <vector>

namespace platform {

namespace {

// Length of the root at the start of path: "/" on POSIX; on Windows "C:\",
// "C:", "\\host\share\" or "\" (either separator). 0 for a relative path.
size_t RootLength(std::string_view path) {
  if (path.empty()) return 0;
  if constexpr (kPathSeparator == '\\') {
    if (path.size() >= 2 && path[1] == ':' && ((path[0] | 0x20) >= 'a' && (path[0] | 0x20) <= 'z')) {
      return path.size() >= 3 && IsPathSeparator(path[2]) ? 3 : 2;
    }
    if (path.size() >= 2 && IsPathSeparator(path[0]) && IsPathSeparator(path[1])) {
      // \\host\share\ : the two elements after the leading pair belong to the root.
      size_t i = 2;
      for (int elem = 0; elem < 2 && i < path.size(); ++elem) {
        while (i < path.size() && !IsPathSeparator(path[i])) ++i;
        if (i < path.size()) ++i;
      }
      return i;
    }
  }
  return IsPathSeparator(path[0]) ? 1 : 0;
}

// The root in its clean form: separators as the platform writes them.
std::string CleanRoot(std::string_view root) {
  std::string r(root);
  for (char& c : r) {
    if (IsPathSeparator(c)) c = kPathSeparator;
  }
  return r;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const size_t root_len = RootLength(path);
  const std::string root = CleanRoot(path.substr(0, root_len));
  const bool rooted = root_len > 0;
  std::vector<std::string_view> out;
  size_t i = root_len;
  while (i < path.size()) {
    size_t j = i;
    while (j < path.size() && !IsPathSeparator(path[j])) ++j;
    std::string_view elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(elem);
      }
      continue;
    }
    out.push_back(elem);
  }
  std::string result = root;
  for (size_t k = 0; k < out.size(); ++k) {
    if (k > 0) result += kPathSeparator;
    result += out[k];
  }
  return result.empty() ? "." : result;
}

std::string JoinPath(std::initializer_list<std::string_view> elems) {
  std::string joined;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += kPathSeparator;
    joined += e;
  }
  return joined.empty() ? "" : CleanPath(joined);
}

std::string ParentDir(std::string_view path) {
  std::string clean = CleanPath(path);
  const size_t root_len = RootLength(clean);
  size_t sep = clean.size();
  while (sep > root_len && !IsPathSeparator(clean[sep - 1])) --sep;
  if (sep <= root_len) return root_len > 0 ? clean.substr(0, root_len) : ".";
  return clean.substr(0, sep - 1);
}

std::string BaseName(std::string_view path) {
  std::string clean = CleanPath(path);
  const size_t root_len = RootLength(clean);
  if (root_len == clean.size()) return clean;
  size_t sep = clean.size();
  while (sep > root_len && !IsPathSeparator(clean[sep - 1])) --sep;
  return clean.substr(sep);
}

std::string DescribeRefusal(const ReadRefusal& r, size_t max_bytes) {
  using Kind = ReadRefusal::Kind;
  switch (r.kind) {
    case Kind::Link: return "link";
    case Kind::NotRegular: return "not a regular file (" + r.detail + ")";
    case Kind::TooLarge:
      if (max_bytes >= (1u << 20) && max_bytes % (1u << 20) == 0) return "larger than " + std::to_string(max_bytes >> 20) + " MiB";
      if (max_bytes >= (1u << 10) && max_bytes % (1u << 10) == 0) return "larger than " + std::to_string(max_bytes >> 10) + " KiB";
      return "larger than " + std::to_string(max_bytes) + " bytes";
    case Kind::Missing: return "missing";
    case Kind::Failed: break;
  }
  return "cannot read: " + r.detail;
}

bool PathWithin(std::string_view path, std::string_view root) {
  const std::string p = CleanPath(path), r = CleanPath(root);
  // A root ("/", "C:\\") ends in a separator already.
  if (!r.empty() && IsPathSeparator(r.back())) return p.starts_with(r);
  return p == r || (p.size() > r.size() && p.starts_with(r) && IsPathSeparator(p[r.size()]));
}

}  // namespace platform
