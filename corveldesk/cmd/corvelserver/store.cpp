#include "corveldesk/cmd/corvelserver/store.hpp"

#include <filesystem>
#include <system_error>

#include "platform/fspath.hpp"
#include "platform/platform.hpp"

namespace corveldesk::server {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

namespace {

void PutIfSet(ojson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Reads member key of j into out when it is present and not null.
std::optional<std::string> ReadText(const json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::string(key) + " must be a string";
  out = it->get<std::string>();
  return std::nullopt;
}

}  // namespace

ojson ToJSON(const Feed& f) {
  ojson j = ojson::object();
  j["url"] = f.URL;
  j["feedTitle"] = f.FeedTitle;
  PutIfSet(j, "siteUrl", f.SiteURL);
  PutIfSet(j, "error", f.Error);
  return j;
}

ojson ToJSON(const Link& l) {
  ojson j = ojson::object();
  j["name"] = l.Name;
  j["url"] = l.URL;
  PutIfSet(j, "description", l.Description);
  PutIfSet(j, "image", l.Image);
  if (l.Hidden) j["hidden"] = true;
  PutIfSet(j, "rss", l.RSS);
  PutIfSet(j, "addedAt", l.AddedAt);
  return j;
}

std::expected<Feed, std::string> FeedFromJSON(const json& j) {
  if (!j.is_object()) return std::unexpected("feed must be a JSON object");
  Feed f;
  for (auto [key, field] : {std::pair{"url", &f.URL}, {"feedTitle", &f.FeedTitle}, {"siteUrl", &f.SiteURL},
                            {"error", &f.Error}}) {
    if (auto err = ReadText(j, key, *field)) return std::unexpected(*err);
  }
  return f;
}

std::expected<Link, std::string> LinkFromJSON(const json& j) {
  if (!j.is_object()) return std::unexpected("link must be a JSON object");
  Link l;
  for (auto [key, field] : {std::pair{"name", &l.Name}, {"url", &l.URL}, {"description", &l.Description},
                            {"image", &l.Image}, {"rss", &l.RSS}, {"addedAt", &l.AddedAt}}) {
    if (auto err = ReadText(j, key, *field)) return std::unexpected(*err);
  }
  if (auto it = j.find("hidden"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::unexpected("hidden must be true or false");
    l.Hidden = it->get<bool>();
  }
  return l;
}

std::string Encode(const Data& data) {
  ojson j = ojson::object();
  j["feeds"] = ojson::array();
  for (const Feed& f : data.Feeds) j["feeds"].push_back(ToJSON(f));
  j["links"] = ojson::array();
  for (const Link& l : data.Links) j["links"].push_back(ToJSON(l));
  // Replace, not throw: a URL from a query may hold bytes that are no UTF-8.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::expected<Data, std::string> Decode(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return std::unexpected("not JSON");
  if (!j.is_object()) return std::unexpected("not a JSON object");
  Data data;
  for (const char* key : {"feeds", "links"}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_array()) return std::unexpected(std::string(key) + " is not an array");
  }
  // Every record must have an address: it is what identifies it.
  if (auto it = j.find("feeds"); it != j.end() && it->is_array()) {
    for (const json& e : *it) {
      auto f = FeedFromJSON(e);
      if (!f) return std::unexpected("feeds: " + f.error());
      if (f->URL.empty()) return std::unexpected("feeds: a feed without url");
      data.Feeds.push_back(std::move(*f));
    }
  }
  if (auto it = j.find("links"); it != j.end() && it->is_array()) {
    for (const json& e : *it) {
      auto l = LinkFromJSON(e);
      if (!l) return std::unexpected("links: " + l.error());
      if (l->URL.empty()) return std::unexpected("links: a link without url");
      data.Links.push_back(std::move(*l));
    }
  }
  return data;
}

std::expected<void, std::string> Store::Load() {
  // A kill during a write leaves its temporary file behind (see
  // WriteFileAtomic); the data file itself is then still the old one.
  const std::string dir = platform::ParentDir(path_);
  const std::string tmp_prefix = "." + platform::BaseName(path_) + ".tmp-";
  std::vector<std::string> leftovers;
  platform::ForEachDirEntry(dir, [&](std::string_view name, platform::EntryKind kind) {
    if (kind != platform::EntryKind::Folder && name.starts_with(tmp_prefix)) leftovers.emplace_back(name);
  });
  for (const std::string& name : leftovers) {
    std::error_code ec;
    if (fs::remove(platform::FsPath(platform::JoinPath({dir, name})), ec)) log_("removed " + name + " left by an interrupted write");
  }

  std::string buf;
  // A FIFO, a link or an endless device in its place is refused unread, so
  // the start can neither hang nor exhaust memory.
  auto text = platform::ReadFile(path_, buf, kMaxDataFileBytes);
  if (!text && text.error().kind == platform::ReadRefusal::Kind::Missing) {
    log_("no data file " + path_ + ", starting empty");
    return {};
  }
  if (!text) return SetAside(platform::DescribeRefusal(text.error(), kMaxDataFileBytes));
  auto data = Decode(*text);
  if (!data) return SetAside(data.error());
  log_("loaded " + path_ + ": " + std::to_string(data->Feeds.size()) + " feeds, " +
       std::to_string(data->Links.size()) + " links");
  std::lock_guard lock(data_mu_);
  data_ = std::make_shared<const Data>(std::move(*data));
  return {};
}

std::expected<void, std::string> Store::SetAside(const std::string& why) {
  // A hard link is made only when its name is free, so an earlier .bad
  // file can never be replaced, not even by a second instance racing us.
  for (int n = 0; n < 1000; ++n) {
    const std::string target = path_ + ".bad" + (n == 0 ? "" : "." + std::to_string(n));
    std::error_code ec;
    fs::create_hard_link(platform::FsPath(path_), platform::FsPath(target), ec);
    if (ec == std::errc::file_exists) continue;
    if (ec) {
      // Hard links are not everywhere (some mounted file systems); a
      // checked rename is the fallback.
      if (fs::exists(platform::FsPath(target), ec)) continue;
      fs::rename(platform::FsPath(path_), platform::FsPath(target), ec);
      if (ec) return std::unexpected("set aside " + path_ + ": " + ec.message());
    } else {
      fs::remove(platform::FsPath(path_), ec);
      if (ec) return std::unexpected("set aside " + path_ + ": " + ec.message());
    }
    log_("data file " + path_ + " is unusable (" + why + "); moved to " + target + ", starting empty");
    return {};
  }
  return std::unexpected("set aside " + path_ + ": no free .bad name");
}

std::shared_ptr<const Data> Store::Snapshot() const {
  std::lock_guard lock(data_mu_);
  return data_;
}

std::optional<Fault> Store::Change(const std::function<std::optional<Fault>(Data&)>& change) {
  std::lock_guard change_lock(change_mu_);
  // Only changes replace data_, and they are serialised by change_mu_, so
  // the copy taken here is still current when it is published below.
  Data next = *Snapshot();
  if (auto fault = change(next)) return fault;
  if (auto written = platform::WriteFileAtomic(path_, Encode(next)); !written) {
    log_("cannot save data: " + written.error());
    return Fault{500, "cannot save data"};
  }
  auto published = std::make_shared<const Data>(std::move(next));
  std::lock_guard data_lock(data_mu_);
  data_ = std::move(published);
  return std::nullopt;
}

}  // namespace corveldesk::server
