// The control panel's request reader on hostile bytes: whatever arrives, in
// whatever pieces, it ends in one of its few outcomes, the same one however
// the bytes were cut, and it never keeps more than its limits allow.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "botdesk/internal/adminpanel/adminpanel.hpp"

namespace ap = botdesk::adminpanel::detail;

namespace {

struct Outcome {
  ap::RequestReader::Step step;
  int status;
  ap::Request req;
};

// Feeds data in pieces whose sizes come from cuts (0: all at once).
Outcome Read(std::string_view data, std::string_view cuts, const ap::Limits& limits) {
  ap::RequestReader r(limits);
  ap::RequestReader::Step step = ap::RequestReader::Step::NeedMore;
  size_t at = 0, k = 0;
  while (at < data.size() && step == ap::RequestReader::Step::NeedMore) {
    size_t n = cuts.empty() ? data.size() : static_cast<unsigned char>(cuts[k++ % cuts.size()]) % 64 + 1;
    n = std::min(n, data.size() - at);
    step = r.Feed(data.substr(at, n));
    at += n;
  }
  Outcome o{step, r.error_status(), {}};
  if (step == ap::RequestReader::Step::Complete) o.req = r.TakeRequest();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(bytes), size);
  // The first bytes choose the piece sizes; the rest is what the peer sends.
  size_t ncuts = in.empty() ? 0 : static_cast<unsigned char>(in[0]) % 8;
  if (in.size() < 1 + ncuts) return 0;
  std::string_view cuts = in.substr(1, ncuts), data = in.substr(1 + ncuts);
  // Small limits, so that the fuzzer reaches them.
  const ap::Limits limits{.max_head_bytes = 256, .max_body_bytes = 128};
  Outcome whole = Read(data, {}, limits), cut = Read(data, cuts, limits);
  if (whole.step != cut.step || whole.status != cut.status) std::abort();
  if (whole.step == ap::RequestReader::Step::Error) {
    switch (whole.status) {
      case 400: case 413: case 431: case 501: break;
      default: std::abort();
    }
  }
  if (whole.step == ap::RequestReader::Step::Complete) {
    if (whole.req.method != cut.req.method || whole.req.path != cut.req.path || whole.req.hosts != cut.req.hosts ||
        whole.req.origins != cut.req.origins) {
      std::abort();
    }
  }
  // An answer's bytes carry the length of the body they hold.
  ap::Response res{.status = 413, .content_type = "application/json", .body = std::string(data.substr(0, 40))};
  std::string wire = ap::SerializeResponse(res, false);
  if (wire.find("Content-Length: " + std::to_string(res.body.size()) + "\r\n") == std::string::npos) std::abort();
  return 0;
}
