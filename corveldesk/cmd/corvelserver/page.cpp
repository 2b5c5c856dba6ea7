// The page at "/": a phone-sized list of the visible friend links and the
// followed feeds. The frame is page.html, built into the program; the lists
// are filled in per request.
#include <cctype>
#include <string>
#include <string_view>

#include "corveldesk/cmd/corvelserver/api.hpp"
#include "text/text.hpp"

namespace corveldesk::server {

extern const std::string_view kPageTemplate;

namespace {

// Only web addresses become links: a "javascript:" or "data:" address from
// a client would otherwise run in the reader's browser.
bool IsWebAddress(std::string_view url) {
  auto starts = [url](std::string_view p) {
    if (url.size() < p.size()) return false;
    for (size_t i = 0; i < p.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(url[i])) != p[i]) return false;
    }
    return true;
  };
  return starts("http://") || starts("https://");
}

// A link to url showing text, or the text alone when url is no web address.
std::string Anchor(std::string_view url, std::string_view text, std::string_view cls = "") {
  std::string cls_attr = cls.empty() ? "" : " class=\"" + std::string(cls) + "\"";
  if (!IsWebAddress(url)) return "<span" + cls_attr + ">" + text::EscapeMarkup(text) + "</span>";
  return "<a" + cls_attr + " href=\"" + text::EscapeMarkup(url) + "\" target=\"_blank\" rel=\"noopener noreferrer\">" +
         text::EscapeMarkup(text) + "</a>";
}

std::string LinkItems(const Data& data, int& count) {
  std::string html;
  count = 0;
  for (const Link& l : data.Links) {
    if (l.Hidden) continue;
    ++count;
    html += "<li>" + Anchor(l.URL, l.Name.empty() ? l.URL : l.Name, "name");
    if (!l.Description.empty()) html += "<div>" + text::EscapeMarkup(l.Description) + "</div>";
    html += "<div class=\"sub\">" + text::EscapeMarkup(l.URL);
    if (!l.RSS.empty()) html += " · " + Anchor(l.RSS, "RSS");
    html += "</div></li>\n";
  }
  return count == 0 ? "<p class=\"empty\">暂无友链。</p>\n" : "<ul>\n" + html + "</ul>\n";
}

std::string FeedItems(const Data& data) {
  std::string html;
  for (const Feed& f : data.Feeds) {
    const std::string& title = f.FeedTitle.empty() ? f.URL : f.FeedTitle;
    html += "<li>" + Anchor(f.SiteURL.empty() ? f.URL : f.SiteURL, title, "name");
    html += "<div class=\"sub\">" + Anchor(f.URL, f.URL) + "</div>";
    if (!f.Error.empty()) html += "<div class=\"err\">" + text::EscapeMarkup(f.Error) + "</div>";
    html += "</li>\n";
  }
  return html.empty() ? "<p class=\"empty\">暂无订阅源。</p>\n" : "<ul>\n" + html + "</ul>\n";
}

void ReplaceOnce(std::string& s, std::string_view key, const std::string& value) {
  if (auto at = s.find(key); at != std::string::npos) s.replace(at, key.size(), value);
}

}  // namespace

std::string RenderPage(const Data& data) {
  int link_count = 0;
  const std::string links = LinkItems(data, link_count);
  std::string page(kPageTemplate);
  // Placeholders from the last to the first: client text inserted for one
  // may look like another, and it then lies after the one still to replace.
  ReplaceOnce(page, "@LINK_COUNT@", std::to_string(link_count));
  ReplaceOnce(page, "@FEED_COUNT@", std::to_string(data.Feeds.size()));
  ReplaceOnce(page, "@FEEDS@", FeedItems(data));
  ReplaceOnce(page, "@LINKS@", links);
  return page;
}

}  // namespace corveldesk::server
