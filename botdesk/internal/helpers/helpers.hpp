// Network probes of the supervision side and the text helpers of the chat
// commands. None of the probes logs or reports an error: each answers with a
// plain value.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"

namespace botdesk::helpers {

// The IPv4 address under which this machine is reachable on the local
// network, preferring an interface whose name holds preferIface (any case);
// "0.0.0.0" when none qualifies. Cached for 30 s whatever the preference.
std::string GetLanIP(std::string_view preferIface);
// True when 127.0.0.1:port accepts a TCP connection within 1.5 s.
bool CheckPort(int port);
// Probes CheckPort until it succeeds or timeoutMs (<= 0 means 30000) passes,
// pausing 1.5 s between attempts; the deadline is tested between attempts.
bool WaitForReady(int port, int timeoutMs);

// The slug of a new post: today's local date, a dash, and the title with every
// character but CJK ideographs, ASCII letters, digits and '-' turned into '-',
// dashes trimmed at both ends, ASCII lower-cased; "post" when nothing is left.
std::string MakeSlug(std::string_view title);
// The one-line overview of a session: title, categories, tags, lines and characters.
// Title, categories and tags are placed as given: a caller sending HTML escapes them.
std::string SessionSummary(std::string_view title, const std::vector<std::string>& categories,
                           const std::vector<std::string>& tags, std::string_view content);

namespace detail {

// MakeSlug for the given local date, so tests need not depend on today.
std::string MakeSlugOn(std::string_view title, const platform::LocalTime& day);

// The selection over enumerated (interface, address) pairs, in OS order.
std::string SelectLanIP(const std::vector<platform::InterfaceAddress>& addrs, std::string_view preferIface);

using Enumerate = std::function<std::expected<std::vector<platform::InterfaceAddress>, std::string>()>;

// The 30 s address cache; ts comes from a monotonic clock.
class LanIPCache {
 public:
  std::string Get(std::string_view preferIface, const Enumerate& enumerate, std::chrono::steady_clock::time_point now);

 private:
  std::mutex mu_;  // guards ip_ and ts_ together
  std::string ip_;
  std::chrono::steady_clock::time_point ts_;
};

}  // namespace detail

}  // namespace botdesk::helpers
