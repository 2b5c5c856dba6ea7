// TLS peers are verified against the system's trust store: a certificate
// from no CA in the store, or one from a trusted CA for another name, ends
// the request as a connection failure; one from a trusted CA for the host is
// accepted. The peers are `openssl s_server` processes with certificates made
// for the test. The trusted cases put the test's CA into the store inside a
// private mount namespace of the test process (root only; skipped otherwise),
// so that the client meets it exactly where it meets the real ones.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "httpclient/httpclient.hpp"
#include "tests/support/files.hpp"
#include "tests/support/tgemu.hpp"

namespace {

using namespace std::chrono_literals;
using testsupport::ChildProgram;
using testsupport::TempDir;

// A CA, and three peer certificates: from the CA for 127.0.0.1, from the CA
// for another name, and one signed by itself for 127.0.0.1; and trust/, a
// copy of the system's trust folder with the CA added (hashed and in the
// bundle). Empty on success, else what went wrong.
std::string MakeCertificates(const std::string& dir) {
  const std::string script =
      "set -e; cd '" + dir + "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj '/CN=test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign; "
      "for p in good:IP:127.0.0.1 other:DNS:other.example; do n=${p%%:*}; "
      "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=peer; "
      "printf 'subjectAltName=%s\\nextendedKeyUsage=serverAuth\\n' ${p#*:} >$n.ext; "
      "openssl x509 -req -in $n.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile $n.ext -out $n.pem; "
      "done; "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout self.key -out self.pem -days 2 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1; "
      "cp -a /etc/ssl/certs trust; rm -f trust/ca-certificates.crt; "
      "cat /etc/ssl/certs/ca-certificates.crt ca.pem >trust/ca-certificates.crt; cp ca.pem trust/test-ca.pem; "
      "openssl rehash trust || true; openssl verify -CApath trust good.pem";
  if (std::system(("(" + script + ") >'" + dir + "/make.log' 2>&1").c_str()) == 0) return "";
  return testsupport::ReadAll(dir + "/make.log");
}

// Puts dir/trust over /etc/ssl/certs for this process only. Empty on
// success, else why not.
std::string TrustTestCa(const std::string& dir) {
  if (::geteuid() != 0) return "needs root";
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((dir + "/trust").c_str(), "/etc/ssl/certs", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("mount: ") + std::strerror(errno);
  }
  return "";
}

// An `openssl s_server` on a free loopback port presenting name.pem.
std::expected<std::pair<ChildProgram, int>, std::string> StartPeer(const std::string& dir, const std::string& name) {
  const int port = testsupport::FreePort();
  auto p = ChildProgram::Start({.path = "/usr/bin/openssl",
                                .args = {"s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                         dir + "/" + name + ".pem", "-key", dir + "/" + name + ".key", "-www"}});
  if (!p) return std::unexpected(p.error());
  if (!p->WaitForLine("ACCEPT", 10s)) return std::unexpected("s_server did not start: " + p->Output());
  return std::pair{std::move(*p), port};
}

TEST(HttpClientTls, PeersAreVerifiedAgainstTheSystemTrustStore) {
  if (!std::filesystem::exists("/usr/bin/openssl")) GTEST_SKIP() << "no /usr/bin/openssl";
  auto dir = TempDir::Create("tls");
  ASSERT_TRUE(dir) << dir.error();
  const std::string made = MakeCertificates(dir->path());
  ASSERT_EQ(made, "");
  // Before any thread starts: the namespace is the calling thread's.
  const std::string untrusted_only = TrustTestCa(dir->path());

  struct Case {
    const char* peer;
    bool needs_trust;  // the test's CA in the store
    bool reached;
  } cases[] = {
      {"self", false, false},
      {"good", true, true},
      {"other", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    if (c.needs_trust && !untrusted_only.empty()) {
      std::printf("skipped the case %s: %s\n", c.peer, untrusted_only.c_str());
      continue;
    }
    auto peer = StartPeer(dir->path(), c.peer);
    ASSERT_TRUE(peer) << peer.error();
    httpclient::Request req;
    req.url = "https://127.0.0.1:" + std::to_string(peer->second) + "/";
    req.total_ms = 10'000;
    req.stall_ms = 5'000;
    req.max_reply_bytes = httpclient::kMiB;
    auto r = httpclient::Send(req);
    if (c.reached) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, 200);
    } else {
      ASSERT_FALSE(r) << "reached a peer it must not trust";
      EXPECT_EQ(r.error().kind, httpclient::Error::Kind::Connect) << r.error().text;
      EXPECT_EQ(r.error().text.rfind("GET https://127.0.0.1:" + std::to_string(peer->second) + ": ", 0), 0u)
          << r.error().text;
    }
  }
}

}  // namespace
