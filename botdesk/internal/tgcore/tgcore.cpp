#include "botdesk/internal/tgcore/tgcore.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

#include "httpclient/httpclient.hpp"

namespace botdesk::tgcore {

namespace {

// Set once by Init before any task calls Telegram; read-only afterwards.
std::string g_token;
std::string g_api;        // base + "/bot" + token
std::string g_file_base;  // base + "/file/bot" + token

constexpr int kMaxRetryAfterS = 60;

// Every call goes through the process's one shared HTTP client.
using httpclient::Collect;
using httpclient::Easy;

struct HttpReply {
  long status = 0;
  std::string body;
};

// One request over the shared client; a POST when body is given. No overall
// time limit (long polls last 30 s); TCP keep-alive notices a dead peer.
std::expected<HttpReply, std::string> Request(const std::string& url, const std::string* body) {
  Easy easy;
  if (!easy.get()) return std::unexpected("curl: cannot create a handle");
  CURL* h = easy.get();
  HttpReply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_slist* headers = nullptr;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  if (body) {
    headers = curl_slist_append(headers, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::unexpected(errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc));
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  return reply;
}

Error MakeError(Error::Kind kind, std::string text, int code = 0) {
  return Error{kind, MaskToken(text), code};
}

bool Mentions(const std::string& text, std::string_view word) { return text.find(word) != std::string::npos; }

// One sendMessage with the flood-control wait; "ok" not true is an Api error.
std::expected<void, Error> SendOnce(const Json& body) {
  for (int attempt = 0;; ++attempt) {
    auto reply = TG("sendMessage", body);
    if (!reply) return std::unexpected(reply.error());
    const Json& r = *reply;
    if (r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>()) return {};
    int code = static_cast<int>(GetInt64(r, "error_code"));
    int64_t retry_after = r.contains("parameters") ? GetInt64(r["parameters"], "retry_after") : 0;
    if (code == 429 && retry_after > 0 && attempt == 0) {
      std::this_thread::sleep_for(std::chrono::seconds(std::min<int64_t>(retry_after, kMaxRetryAfterS)));
      continue;
    }
    std::string desc = GetString(r, "description");
    if (desc.empty()) desc = "sendMessage rejected";
    return std::unexpected(MakeError(Error::Kind::Api, desc, code));
  }
}

}  // namespace

void Init(std::string_view token, std::string_view api_base) {
  g_token = token;
  g_api = std::string(api_base) + "/bot" + std::string(token);
  g_file_base = std::string(api_base) + "/file/bot" + std::string(token);
  httpclient::Share();
}

std::expected<Json, Error> TG(std::string_view method, const Json& body) {
  std::string payload;
  try {
    // Invalid UTF-8 (a hand-edited post file) becomes U+FFFD instead of
    // failing the whole message.
    payload = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return std::unexpected(MakeError(Error::Kind::Encode, "encode " + std::string(method) + ": " + e.what()));
  }
  std::string url = g_api + "/" + std::string(method);
  auto reply = Request(url, &payload);
  if (!reply) {
    return std::unexpected(MakeError(Error::Kind::Transport, "Post \"" + url + "\": " + reply.error()));
  }
  Json decoded = Json::parse(reply->body, nullptr, /*allow_exceptions=*/false);
  if (decoded.is_discarded() || !decoded.is_object()) {
    // Worded without the body's text, so a proxy page cannot steer the fallback.
    return std::unexpected(MakeError(Error::Kind::Decode,
                                     "decode " + std::string(method) + " reply: not a JSON object (HTTP " +
                                         std::to_string(reply->status) + ")",
                                     static_cast<int>(reply->status)));
  }
  return decoded;
}

std::expected<void, Error> SendMessage(int64_t chatID, std::string_view text, const Json& opts) {
  Json body = {{"chat_id", chatID}, {"text", std::string(text)}, {"parse_mode", "HTML"},
               {"disable_web_page_preview", true}};
  if (opts.is_object()) {
    for (auto it = opts.begin(); it != opts.end(); ++it) body[it.key()] = it.value();
  }
  auto first = SendOnce(body);
  if (first) return first;
  if (Mentions(first.error().text, "parse") || Mentions(first.error().text, "HTML")) {
    body.erase("parse_mode");
    return SendOnce(body);
  }
  return first;
}

std::expected<std::string, Error> DownloadFile(std::string_view file_path) {
  std::string url = g_file_base + "/" + std::string(file_path);
  auto reply = Request(url, nullptr);
  if (!reply) return std::unexpected(MakeError(Error::Kind::Transport, "Get \"" + url + "\": " + reply.error()));
  if (reply->status != 200) {
    return std::unexpected(MakeError(Error::Kind::Transport,
                                     "Get \"" + url + "\": HTTP " + std::to_string(reply->status),
                                     static_cast<int>(reply->status)));
  }
  return std::move(reply->body);
}

std::string GetString(const Json& m, std::string_view key) {
  if (!m.is_object()) return "";
  auto it = m.find(key);
  if (it == m.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

int64_t GetInt64(const Json& m, std::string_view key) {
  if (!m.is_object()) return 0;
  auto it = m.find(key);
  if (it == m.end()) return 0;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned()) {
    auto u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                          : static_cast<int64_t>(u);
  }
  if (it->is_number_float()) {
    double d = std::trunc(it->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

bool Allowed(int64_t chatID, const std::vector<int64_t>& allowedIDs) {
  return allowedIDs.empty() || std::find(allowedIDs.begin(), allowedIDs.end(), chatID) != allowedIDs.end();
}

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string MaskToken(std::string_view s) {
  std::string out(s);
  if (g_token.empty()) return out;
  // The token may also appear percent-encoded in an address ("123%3AABC").
  std::string encoded;
  for (char c : g_token) encoded += (c == ':') ? std::string("%3A") : std::string(1, c);
  for (const std::string& t : {g_token, encoded}) {
    for (size_t pos = out.find(t); pos != std::string::npos; pos = out.find(t, pos + 3)) out.replace(pos, t.size(), "***");
  }
  return out;
}

void HandleCallback(int64_t chatID, const std::string& queryID, const std::string& data, TgHandler& h) {
  if (data.empty()) return;
  std::exception_ptr failure;
  try {
    if (data.starts_with("session_")) {
      h.SessionCallback(chatID, data.substr(8));
    } else if (data.starts_with("menu_")) {
      h.MenuCallback(chatID, data.substr(5));
    } else if (size_t us = data.find('_'); us != std::string::npos) {
      std::string name = data.substr(0, us), page = data.substr(us + 1);
      if (name == "list") {
        h.List(chatID, page);
      } else if (name == "feeds") {
        h.Feeds(chatID, page);
      } else if (name == "links") {
        h.Links(chatID, page);
      }
    }
  } catch (...) {
    failure = std::current_exception();
  }
  (void)TG("answerCallbackQuery", Json{{"callback_query_id", queryID}});
  if (failure) std::rethrow_exception(failure);
}

}  // namespace botdesk::tgcore
