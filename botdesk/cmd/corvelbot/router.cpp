#include <exception>
#include <functional>
#include <map>

#include "botdesk/cmd/corvelbot/corvelbot.hpp"

namespace botdesk::corvelbot {

namespace {

using H = tghandlers::Handlers;
using WithArg = std::function<void(H&, int64_t, const std::string&)>;
using NoArg = std::function<void(H&, int64_t)>;

const std::map<std::string, WithArg>& ArgTable() {
  static const std::map<std::string, WithArg> table = {
      {"new", &H::New},
      {"title", &H::Title},
      {"categories", &H::Categories},
      {"tags", &H::Tags},
      {"author", &H::Author},
      {"edit", &H::Edit},
      {"view", &H::View},
      {"delete", &H::Delete},
      {"link_add", &H::LinkAdd},
      {"link_del", &H::LinkDel},
      {"link_toggle", &H::LinkToggle},
      {"feed_add", &H::FeedAdd},
      {"feed_del", &H::FeedDel},
      {"list", [](H& h, int64_t c, const std::string& a) { (void)h.dispatchList(c, a); }},
      {"links", [](H& h, int64_t c, const std::string& a) { (void)h.dispatchLinks(c, a); }},
      {"feeds", [](H& h, int64_t c, const std::string& a) { (void)h.dispatchFeeds(c, a); }},
      {"trash", [](H& h, int64_t c, const std::string& a) { (void)h.dispatchTrash(c, a); }},
      {"restore", &H::Restore},
      {"search", &H::Search},
      {"history", &H::History},
      {"schedule", &H::Schedule},
  };
  return table;
}

const std::map<std::string, NoArg>& PlainTable() {
  static const std::map<std::string, NoArg> table = {
      {"ip", &H::IP},         {"help", &H::Help},     {"stop", &H::Stop},     {"draft", &H::Draft},
      {"start", &H::Start},   {"stats", &H::Stats},   {"cancel", &H::Cancel}, {"status", &H::Status},
      {"preview", &H::Preview}, {"publish", &H::Publish}, {"scheduled", &H::Scheduled},
      {"undo", &H::Undo},
  };
  return table;
}

}  // namespace

const std::set<std::string>& argCommands() {
  static const std::set<std::string> names = {"new",  "title",       "categories", "tags",     "author",   "edit",
                                              "view", "delete",      "link_add",   "link_del", "link_toggle",
                                              "feed_add", "feed_del", "list",      "links",    "feeds",
                                              "trash",    "restore",  "search",    "history",  "schedule"};
  return names;
}

std::vector<std::string> commandNames() {
  std::vector<std::string> names;
  for (const auto& [name, op] : ArgTable()) names.push_back(name);
  for (const auto& [name, op] : PlainTable()) names.push_back(name);
  return names;
}

void handleSlashCmd(tghandlers::Handlers& h, int64_t chatID, const std::string& cmd, const std::string& arg,
                    const std::set<std::string>& argCmds) {
  try {
    if (argCmds.contains(cmd)) {
      // A name in argCmds without a table entry falls through to the unknown reply; PlainTable is
      // not tried.
      if (auto it = ArgTable().find(cmd); it != ArgTable().end()) {
        it->second(h, chatID, arg);
        return;
      }
    } else if (auto it = PlainTable().find(cmd); it != PlainTable().end()) {
      it->second(h, chatID);
      return;
    }
    (void)tgcore::SendMessage(chatID, "❌ Unknown: /" + tgcore::EscapeHTML(cmd));
  } catch (const std::exception& e) {
    // Also reached when sending the unknown reply throws.
    log.Error("handler panic", {{"cmd", cmd}, {"panic", std::string(e.what())}});
  } catch (...) {
    log.Error("handler panic", {{"cmd", cmd}, {"panic", "unknown exception"}});
  }
}

}  // namespace botdesk::corvelbot
