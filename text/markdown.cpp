#include "text/markdown.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <tuple>
#include <vector>

#include "text/text.hpp"

namespace text {

namespace {

// Outermost first when two spans cover the same characters: a quote holds
// a fenced block, a link holds emphasis, nothing is inside code.
enum class Kind { Quote, Pre, Link, Bold, Italic, Strike, Code, None };

Kind KindOf(std::string_view type) {
  if (type == "bold") return Kind::Bold;
  if (type == "italic") return Kind::Italic;
  if (type == "strikethrough") return Kind::Strike;
  if (type == "code") return Kind::Code;
  if (type == "pre") return Kind::Pre;
  if (type == "text_link") return Kind::Link;
  if (type == "blockquote" || type == "expandable_blockquote") return Kind::Quote;
  return Kind::None;  // underline, spoiler, mentions, custom emoji, ...: the text alone
}

bool Emphasis(Kind k) { return k == Kind::Bold || k == Kind::Italic || k == Kind::Strike; }
bool Inline(Kind k) { return Emphasis(k) || k == Kind::Code || k == Kind::Link; }

// Punctuation as CommonMark's flanking rules see it: Unicode P* and S*.
bool IsPunct(char32_t c) {
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_PC: case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO: case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK: case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

// The text as code points, with the byte and UTF-16 position of each.
class CodePoints {
 public:
  explicit CodePoints(std::string_view s) : s_(s) {
    size_t units = 0;
    for (size_t i = 0; i < s.size();) {
      bytes_.push_back(i);
      units_.push_back(units);
      char32_t c = DecodeAt(s, i);
      chars_.push_back(c);
      units += c > 0xFFFF ? 2 : 1;
    }
    bytes_.push_back(s.size());
    units_.push_back(units);
  }
  size_t size() const { return chars_.size(); }
  char32_t at(size_t i) const { return chars_[i]; }
  std::string_view Bytes(size_t b, size_t e) const { return s_.substr(bytes_[b], bytes_[e] - bytes_[b]); }
  // The character holding UTF-16 offset u (a span's start), past the text cut to its end.
  size_t Floor(size_t u) const {
    auto it = std::upper_bound(units_.begin(), units_.end(), u);
    return std::min(static_cast<size_t>(it - units_.begin()) - 1, size());
  }
  // The first character boundary at or after u (a span's end).
  size_t Ceil(size_t u) const {
    return std::min(static_cast<size_t>(std::lower_bound(units_.begin(), units_.end(), u) - units_.begin()), size());
  }

 private:
  std::string_view s_;
  std::vector<size_t> bytes_;  // per character, and the end
  std::vector<size_t> units_;  // per character, and the total
  std::vector<char32_t> chars_;
};

struct Span {
  Kind kind = Kind::None;
  size_t begin = 0, end = 0;  // characters
  const Entity* e = nullptr;
};

struct Node {
  Span span;
  std::vector<Node> kids;
};

bool Before(const Span& a, const Span& b) {
  // Earlier start first, then the longer, then the outer kind.
  return std::tuple(a.begin, b.end, static_cast<int>(a.kind)) < std::tuple(b.begin, a.end, static_cast<int>(b.kind));
}

// The spans in pre-order with every crossing removed: a span that runs past
// the end of one it starts in is cut there and its rest queued. A span inside
// code, or inside one of its own kind, adds nothing and is left out.
std::vector<Span> Nested(std::vector<Span> queue) {
  std::sort(queue.begin(), queue.end(), Before);
  std::vector<Span> flat;
  std::vector<Span> open;
  for (size_t i = 0; i < queue.size(); ++i) {
    Span s = queue[i];
    while (!open.empty() && open.back().end <= s.begin) open.pop_back();
    if (!open.empty() && s.end > open.back().end) {
      Span rest = s;
      rest.begin = open.back().end;
      s.end = open.back().end;
      queue.insert(std::upper_bound(queue.begin() + static_cast<std::ptrdiff_t>(i) + 1, queue.end(), rest, Before), rest);
    }
    bool pointless = std::any_of(open.begin(), open.end(), [&](const Span& o) {
      return o.kind == s.kind || o.kind == Kind::Code || o.kind == Kind::Pre;
    });
    if (pointless || s.begin >= s.end) continue;
    flat.push_back(s);
    open.push_back(s);
  }
  return flat;
}

std::vector<Node> Tree(const std::vector<Span>& flat, size_t& pos, size_t end) {
  std::vector<Node> out;
  while (pos < flat.size() && flat[pos].begin < end) {
    Node n{flat[pos++], {}};
    n.kids = Tree(flat, pos, n.span.end);
    out.push_back(std::move(n));
  }
  return out;
}

// Narrows n into its parent's [pb, pe), then moves out of an inline span the
// blanks at its edges and the punctuation next to a letter outside (CommonMark
// would not let the marker open or close there), and out of a block span the
// line breaks at its edges. Its children follow into what is left.
void Adjust(Node& n, const CodePoints& cp, size_t pb, size_t pe) {
  size_t& b = n.span.begin;
  size_t& e = n.span.end;
  b = std::max(b, pb);
  e = std::max(std::min(e, pe), b);
  auto word = [&](size_t i) { return !IsSpace(cp.at(i)) && !IsPunct(cp.at(i)); };
  if (Inline(n.span.kind)) {
    for (bool moved = true; moved && b < e;) {
      moved = false;
      while (b < e && IsSpace(cp.at(b))) ++b, moved = true;
      while (e > b && IsSpace(cp.at(e - 1))) --e, moved = true;
      if (!Emphasis(n.span.kind) || b == e) break;
      if (IsPunct(cp.at(e - 1)) && e < cp.size() && word(e)) --e, moved = true;
      if (b < e && IsPunct(cp.at(b)) && b > 0 && word(b - 1)) ++b, moved = true;
    }
  } else {
    while (b < e && (cp.at(b) == '\n' || cp.at(b) == '\r')) ++b;
    while (e > b && (cp.at(e - 1) == '\n' || cp.at(e - 1) == '\r')) --e;
  }
  for (Node& kid : n.kids) Adjust(kid, cp, b, e);
}

size_t LongestRun(std::string_view s, char c) {
  size_t best = 0, run = 0;
  for (char ch : s) {
    run = ch == c ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

bool SafeURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = ToLower(url.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tg" || scheme == "ftp";
}

// A link destination that stays one: blanks and controls percent-encoded,
// parentheses and backslashes escaped, angle brackets encoded.
std::string Destination(std::string_view url) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F || c == '<' || c == '>') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == '(' || c == ')' || c == '\\') {
      out += '\\';
      out += ch;
    } else {
      out += ch;
    }
  }
  return out;
}

std::string EscapeLinkText(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '[' || c == ']' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// The output of one span's inside. A block (fence, quote) starts on a line
// of its own, and what follows it starts after as many line breaks as it
// needs: one after a fence, a blank line after a quote, which would
// otherwise take the next line in.
class Out {
 public:
  void Text(std::string_view t) {
    if (t.empty()) return;
    // "**a*b***" then "*c*" would make one run of four, which CommonMark
    // pairs wrongly; an empty comment (dropped by Hugo, invisible in any
    // page) keeps the closing run and the opening run apart.
    if (closed_ && t.front() == *closed_) s_ += "<!---->";
    closed_.reset();
    if (need_ > 0) {
      size_t have = 0;
      while (have < t.size() && t[have] == '\n') ++have;
      for (; have < need_; ++have) s_ += '\n';
      need_ = 0;
    }
    s_ += t;
  }
  void Block(std::string_view t, size_t need_after) {
    if (!s_.empty() && s_.back() != '\n') s_ += '\n';
    need_ = 0;
    closed_.reset();
    Text(t);
    need_ = need_after;
  }
  // After a span: its closing marker must not run into the next span's opening one.
  void SpanEnded() {
    if (!s_.empty() && (s_.back() == '*' || s_.back() == '~')) closed_ = s_.back();
  }
  std::string Take() { return std::move(s_); }

 private:
  std::string s_;
  std::optional<char> closed_;  // the marker a span just ended with, while nothing followed
  size_t need_ = 0;
};

class Renderer {
 public:
  explicit Renderer(const CodePoints& cp) : cp_(cp) {}

  std::string Walk(const std::vector<Node>& kids, size_t b, size_t e, bool in_link) const {
    Out out;
    size_t pos = b;
    for (const Node& kid : kids) {
      if (kid.span.begin >= kid.span.end) continue;
      out.Text(Raw(pos, kid.span.begin, in_link));
      Emit(out, kid, in_link);
      out.SpanEnded();
      pos = kid.span.end;
    }
    out.Text(Raw(pos, e, in_link));
    return out.Take();
  }

 private:
  std::string Raw(size_t b, size_t e, bool in_link) const {
    if (b >= e) return {};
    std::string_view t = cp_.Bytes(b, e);
    return in_link ? EscapeLinkText(t) : std::string(t);
  }

  void Emit(Out& out, const Node& n, bool in_link) const {
    const Span& s = n.span;
    const std::string_view raw = cp_.Bytes(s.begin, s.end);
    switch (s.kind) {
      case Kind::Code: {
        // A fence longer than any backtick run inside; a space keeps a
        // backtick at an edge from joining the fence.
        const std::string fence(LongestRun(raw, '`') + 1, '`');
        const std::string pad = raw.front() == '`' || raw.back() == '`' ? " " : "";
        out.Text(fence + pad + std::string(raw) + pad + fence);
        return;
      }
      case Kind::Pre: {
        const std::string fence(std::max<size_t>(3, LongestRun(raw, '`') + 1), '`');
        std::string lang;
        for (char c : s.e->Language) {
          if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '#' || c == '-' || c == '_' || c == '.') {
            lang += c;
          }
        }
        out.Block(fence + lang + "\n" + std::string(raw) + "\n" + fence, 1);
        return;
      }
      case Kind::Quote: {
        const std::string inner = Walk(n.kids, s.begin, s.end, in_link);
        std::string quoted;
        size_t start = 0;
        while (start <= inner.size()) {
          size_t nl = inner.find('\n', start);
          if (nl == std::string::npos) nl = inner.size();
          std::string_view line = std::string_view(inner).substr(start, nl - start);
          if (!quoted.empty()) quoted += '\n';
          quoted += line.empty() ? ">" : "> " + std::string(line);
          start = nl + 1;
        }
        out.Block(quoted, 2);
        return;
      }
      case Kind::Link:
        if (!SafeURL(s.e->URL)) {
          out.Text(Walk(n.kids, s.begin, s.end, in_link));
          return;
        }
        out.Text("[" + Walk(n.kids, s.begin, s.end, true) + "](" + Destination(s.e->URL) + ")");
        return;
      case Kind::Bold:
      case Kind::Italic:
      case Kind::Strike: {
        const char* mark = s.kind == Kind::Bold ? "**" : s.kind == Kind::Italic ? "*" : "~~";
        out.Text(mark + Walk(n.kids, s.begin, s.end, in_link) + mark);
        return;
      }
      case Kind::None:
        out.Text(Walk(n.kids, s.begin, s.end, in_link));
        return;
    }
  }

  const CodePoints& cp_;
};

}  // namespace

size_t Utf16Units(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) n += DecodeAt(s, i) > 0xFFFF ? 2 : 1;
  return n;
}

std::string EntitiesToMarkdown(std::string_view text, std::span<const Entity> entities) {
  const CodePoints cp(text);
  std::vector<Span> spans;
  for (const Entity& e : entities) {
    const Kind k = KindOf(e.Type);
    if (k == Kind::None || e.Length == 0) continue;
    const size_t b = cp.Floor(e.Offset);
    const size_t end = cp.Ceil(e.Offset > SIZE_MAX - e.Length ? SIZE_MAX : e.Offset + e.Length);
    if (b < end) spans.push_back({k, b, end, &e});
  }
  if (spans.empty()) return std::string(text);
  const std::vector<Span> flat = Nested(std::move(spans));
  size_t pos = 0;
  std::vector<Node> roots = Tree(flat, pos, cp.size());
  for (Node& n : roots) Adjust(n, cp, 0, cp.size());
  return Renderer(cp).Walk(roots, 0, cp.size(), false);
}

std::string ImageAlt(std::string_view caption, size_t max_chars) {
  std::string line;
  bool blank = false;
  for (size_t i = 0; i < caption.size();) {
    const char32_t c = DecodeAt(caption, i);
    if (IsSpace(c)) {
      blank = !line.empty();
      continue;
    }
    if (blank) line += ' ';
    blank = false;
    AppendUtf8(line, c);
  }
  if (line.empty()) return "image";
  // Hugo writes the alt attribute from the Markdown source as it is, so a
  // backslash escape would show in it. Balanced brackets keep the image
  // whole by themselves; an unmatched one, and a backslash (which could
  // escape the closing bracket), become their full-width forms.
  const std::string cut = FirstRunes(line, max_chars);
  std::vector<size_t> open;     // byte offsets of '[' not yet matched
  std::vector<bool> unmatched(cut.size(), false);
  for (size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] == '[') {
      open.push_back(i);
    } else if (cut[i] == ']') {
      if (open.empty()) {
        unmatched[i] = true;
      } else {
        open.pop_back();
      }
    }
  }
  for (size_t i : open) unmatched[i] = true;
  std::string out;
  for (size_t i = 0; i < cut.size(); ++i) {
    if (cut[i] == '\\') {
      out += "＼";
    } else if (unmatched[i]) {
      out += cut[i] == '[' ? "［" : "］";
    } else {
      out += cut[i];
    }
  }
  return out;
}

}  // namespace text
