// The backend's data: followed feeds and friend links, kept in one JSON file
// in the working folder. Every change is written to disk before it is
// answered, so a change that was confirmed survives a kill of the process.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace corveldesk::server {

// One followed feed. JSON members: url, feedTitle, siteUrl and error (the
// last two left out when empty).
struct Feed {
  std::string URL, FeedTitle, SiteURL, Error;
};

// One friend link, identified by its URL (compared byte for byte).
//
// A hidden link is one the owner keeps but does not show: it stays in the
// store and in listings that ask for everything (?all=1), and is left out of
// the plain listing and of the public page. Hiding is how a link is parked
// without losing its name, description and date.
struct Link {
  std::string Name, URL, Description, Image;
  bool Hidden = false;
  std::string RSS, AddedAt;  // AddedAt: local RFC 3339 time, set on add when the client gave none
};

struct Data {
  std::vector<Feed> Feeds;  // in the order they were added
  std::vector<Link> Links;
};

// The JSON forms: members in record order, optional members left out when
// empty or false.
nlohmann::ordered_json ToJSON(const Feed& f);
nlohmann::ordered_json ToJSON(const Link& l);
// Reads a record from a JSON object. Missing and null members stay empty;
// members of another type fail with "<member> must be a string" (or "hidden
// must be true or false"); unknown members are ignored. An empty url is
// left to the caller to judge.
std::expected<Feed, std::string> FeedFromJSON(const nlohmann::json& j);
std::expected<Link, std::string> LinkFromJSON(const nlohmann::json& j);

// A refused change: the HTTP status to answer and the error text.
struct Fault {
  int status = 400;
  std::string message;
};

// The data file is read only when it is a regular file of at most this size.
inline constexpr size_t kMaxDataFileBytes = 64u << 20;

class Store {
 public:
  using Logger = std::function<void(const std::string&)>;

  Store(std::string path, Logger log) : path_(std::move(path)), log_(std::move(log)) {}
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the data file. A missing file gives an empty store. A file that
  // cannot be read (a link, a FIFO, a device, over kMaxDataFileBytes) or is no valid data file is set aside as path + ".bad"
  // (or ".bad.1", ".bad.2", ... when that name is taken; nothing is ever
  // overwritten), logged, and the store starts empty. Leftover temporary
  // files of an interrupted write are removed. Fails only when a bad file
  // cannot be set aside: starting empty would overwrite it on the first change.
  std::expected<void, std::string> Load();

  // The current data; a consistent snapshot that later changes do not touch.
  std::shared_ptr<const Data> Snapshot() const;

  // Applies change to a copy of the data, writes the copy to disk and only
  // then makes it current. A change returning a Fault, or a failed write,
  // leaves data and file as they were (a failed write is logged and answers
  // 500). Changes run one at a time, so none is lost to a concurrent one.
  std::optional<Fault> Change(const std::function<std::optional<Fault>(Data&)>& change);

  const std::string& path() const { return path_; }

 private:
  std::expected<void, std::string> SetAside(const std::string& why);

  const std::string path_;
  const Logger log_;
  // Serialises changes from copy to publish; held across the disk write.
  std::mutex change_mu_;
  // Guards data_ (the pointer only; the data it points to never changes).
  mutable std::mutex data_mu_;
  std::shared_ptr<const Data> data_ = std::make_shared<Data>();
};

// The file's text for data: {"feeds":[...],"links":[...]}, indented.
std::string Encode(const Data& data);
// Reads a data file's text; fails with a reason when it is no such file.
std::expected<Data, std::string> Decode(std::string_view text);

}  // namespace corveldesk::server
