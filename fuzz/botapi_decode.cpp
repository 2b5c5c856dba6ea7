// The Bot API client's reading of replies over arbitrary bytes and HTTP
// statuses: the decoder, a method call, a download and a text message, each
// answered by the same reply through the client's transport hook, so no
// network is used. A decoded reply is a JSON object that decodes to itself
// again; an undecodable one is a Decode error that keeps the status and the
// body for the poller; the readers of a reply stay in their ranges.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "botdesk/internal/tgcore/tgcore.hpp"
#include "httpclient/httpclient.hpp"

namespace tg = botdesk::tgcore;

namespace {

int g_status = 200;
std::string g_body;
int g_calls = 0;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  tg::Init("123456:fuzz-token", "http://127.0.0.1:9");
  httpclient::SetTransport([](const httpclient::Request&) -> std::expected<httpclient::Reply, httpclient::Error> {
    ++g_calls;
    return httpclient::Reply{g_status, "", g_body};
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  g_status = in.ConsumeIntegralInRange<int>(0, 999);
  const bool send = in.ConsumeBool();
  std::string text = in.ConsumeRandomLengthString(64);
  g_body = in.ConsumeRemainingBytesAsString();

  auto decoded = tg::DecodeJSON(g_body);
  if (decoded) {
    if (!decoded->is_object()) __builtin_trap();
    auto again = tg::DecodeJSON(decoded->dump(-1, ' ', false, tg::Json::error_handler_t::replace));
    if (!again || *again != *decoded) __builtin_trap();
  }

  auto reply = tg::TG("getUpdates", tg::Json{{"offset", 1}, {"timeout", 0}});
  if (reply.has_value() != decoded.has_value()) __builtin_trap();
  if (reply) {
    const int64_t retry = tg::RetryAfterS(*reply);
    if (retry < 0 || retry > tg::kMaxRetryAfterS) __builtin_trap();
    (void)tg::GetInt64(*reply, "error_code");
    (void)tg::GetString(*reply, "description");
    const tg::Json& result = (*reply).contains("result") ? (*reply)["result"] : *reply;
    (void)tg::GetInt64(result, "update_id");
    (void)tg::GetString(result, "file_path");
  } else if (reply.error().kind != tg::Error::Kind::Decode || reply.error().code != g_status ||
             reply.error().body != g_body) {
    __builtin_trap();
  }

  auto file = tg::DownloadFile("photos/file_1.jpg");
  if (file.has_value() != (g_status == 200) || (file && *file != g_body)) __builtin_trap();

  // A flood-control reply would make the client wait out its pause.
  if (send && !(reply && tg::GetInt64(*reply, "error_code") == 429 && tg::RetryAfterS(*reply) > 0)) {
    g_calls = 0;
    auto sent = tg::SendMessage(42, text);
    // One part, and at most once more without markup.
    if (g_calls < 1 || g_calls > 2) __builtin_trap();
    const bool ok = reply && reply->contains("ok") && (*reply)["ok"] == true;
    if (sent.has_value() != ok) __builtin_trap();
  }
  return 0;
}
