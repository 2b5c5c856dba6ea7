#include "botdesk/internal/adminpanel/adminpanel.hpp"
#include "botdesk/internal/corvelserver/corvelserver.hpp"
#include "botdesk/internal/helpers/helpers.hpp"

namespace botdesk::adminpanel::detail {

// The panel's Start and Stop are the user's own, like /start and /stop in the
// chat: Stop also ends an auto-started backend and holds the health check back.
Backend DefaultBackend() {
  return {
      .status = [] { return corvelserver::GetCorvelStatus(); },
      .start = [] { return corvelserver::UserStartCorvelServer(); },
      .stop = [] { return corvelserver::UserStop(); },
      // The panel always prefers WLAN, whatever PREFER_IFACE says.
      .lanIP = [] { return helpers::GetLanIP("WLAN"); },
  };
}

}  // namespace botdesk::adminpanel::detail
