// The chat command handlers: one operation per command or button. Every
// operation takes the chat id first and replies to that chat itself; none
// passes an error upwards (a failed reply is simply not seen).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "botdesk/internal/tgcore/tgcore.hpp"

namespace botdesk::tghandlers {

// Settings of the handlers, filled by the poller from the program's configuration.
struct Config {
  int CorvelPort = 8016;
  int ControlPort = 8017;
  std::string PreferIface = "WLAN";
  std::string SiteDomain = "localhost:1313";  // the blog's public domain, shown by /stats
  std::string PostAuthor;  // the author of new posts; empty: no author line
};

class Handlers : public tgcore::TgHandler {
 public:
  explicit Handlers(const Config& cfg) : cfg(cfg) {}

  // Writing a post.
  void New(int64_t chatID, const std::string& title);
  void Edit(int64_t chatID, const std::string& slug);
  void Title(int64_t chatID, const std::string& arg);
  void Categories(int64_t chatID, const std::string& arg);
  void Tags(int64_t chatID, const std::string& arg);
  void Author(int64_t chatID, const std::string& arg);
  void Publish(int64_t chatID);
  void Draft(int64_t chatID);
  void Preview(int64_t chatID);
  void Cancel(int64_t chatID);
  // ↩️ 恢复草稿: the draft the last drop kept becomes the session again.
  void Undiscard(int64_t chatID);
  void Undo(int64_t chatID);
  void SessionCallback(int64_t chatID, const std::string& action) override;
  // When a category or tag button's question is waiting and replyTo (the
  // message_id the text replies to) is that question's message, text answers
  // it as the /categories or /tags argument would, and true is returned; the
  // question is then gone. False (nothing done) otherwise.
  bool AnswerPrompt(int64_t chatID, const std::string& text, int64_t replyTo);

  // Browsing posts.
  std::expected<void, tgcore::Error> dispatchList(int64_t chatID, const std::string& pageStr);
  void List(int64_t chatID, const std::string& page) override { (void)dispatchList(chatID, page); }
  void View(int64_t chatID, const std::string& slug);
  void Delete(int64_t chatID, const std::string& slug);
  void Search(int64_t chatID, const std::string& words);

  // The recycle bin.
  std::expected<void, tgcore::Error> dispatchTrash(int64_t chatID, const std::string& pageStr);
  void Trash(int64_t chatID, const std::string& page) override { (void)dispatchTrash(chatID, page); }
  void Restore(int64_t chatID, const std::string& name);

  // The site's history in git and posts that go live at a set time.
  void History(int64_t chatID, const std::string& slug);
  void Schedule(int64_t chatID, const std::string& when);
  void Scheduled(int64_t chatID);

  // Friend links and feeds.
  std::expected<void, tgcore::Error> dispatchLinks(int64_t chatID, const std::string& pageStr);
  void Links(int64_t chatID, const std::string& page) override { (void)dispatchLinks(chatID, page); }
  void LinkAdd(int64_t chatID, const std::string& arg);
  void LinkDel(int64_t chatID, const std::string& arg);
  void LinkToggle(int64_t chatID, const std::string& arg);
  std::expected<void, tgcore::Error> dispatchFeeds(int64_t chatID, const std::string& pageStr);
  void Feeds(int64_t chatID, const std::string& page) override { (void)dispatchFeeds(chatID, page); }
  void FeedAdd(int64_t chatID, const std::string& arg);
  void FeedDel(int64_t chatID, const std::string& arg);
  void Stats(int64_t chatID);

  // Services and menus.
  void Start(int64_t chatID);
  void Stop(int64_t chatID);
  void Status(int64_t chatID);
  void IP(int64_t chatID);
  void Help(int64_t chatID);
  void MenuCallback(int64_t chatID, const std::string& action) override;

 private:
  const Config& cfg;
};

// Makes sure the backend serves and asks Hugo to start: with the backend
// running (ready, or its port answering) at once; otherwise launches it
// (telling the chat it waits) and waits up to 30 s for its port to answer.
// False when the launch failed or the port stayed silent (process control
// then has stopped that launch). Counts as the user's start. corvelPort is
// the one process control was given.
bool EnsureCorvelReady(int64_t chatID, int corvelPort);

// The handler object for cfg, which must outlive it.
inline Handlers New(const Config& cfg) { return Handlers(cfg); }

}  // namespace botdesk::tghandlers
