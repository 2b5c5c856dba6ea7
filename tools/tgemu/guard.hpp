// The one gate every request of the emulator passes before its route: a web
// page the tester has open must not drive the bot through it (queue /new,
// /delete or /stop) by posting to loopback, nor reach it through a host name
// that it rebinds to 127.0.0.1.
#pragma once

#include <string_view>

namespace httplib {
class Server;
}

namespace tgemu {

// True when host_port (a Host header's value) names a loopback address
// (127.0.0.0/8, [::1]) or localhost, with exactly this port.
bool LoopbackHost(std::string_view host_port, int port);

// Installs the gate on svr: a request whose Host is no LoopbackHost of
// *port, and a request other than GET or HEAD whose Origin is present and is
// not "http://" + such a host, is answered 403 before its body is read.
// port is read at each request (it is known only after the bind).
void GuardRequests(httplib::Server& svr, const int* port);

}  // namespace tgemu
