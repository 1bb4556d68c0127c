/*
 * Gives tests a Manager that runs the real engine from /usr/sbin/openvpn, plus a throwaway
 * certificate authority. SetUp skips when openvpn or openssl is absent, links the engine in as the
 * service's own openvpn.exe, builds the Manager with longer OpenVPN waits and local targets
 * allowed, then makes the PKI; tests can put its files into profiles with inline_block. run and
 * capture wrap run_captured for commands whose success or output a test needs.
 */
#pragma once
// Test support for the OpenVPN road with Debian's OpenVPN: a PKI made for
// the test, a server on loopback with the "null" device (no tun, no route)
// and the manager's client started on the real engine.
#include <unistd.h>

#include <mutex>

#include "tunnel/free_port.h"
#include "tunnel/testing/manager_test_support.h"

namespace korvald::tunnel::openvpn::testing {

// What every test of the tunnel shares.
using namespace tunnel::testing;

const char* const kOpenvpn = "/usr/sbin/openvpn";
const char* const kOpenssl = "/usr/bin/openssl";
const char* const kIp = "/usr/sbin/ip";

inline platform::Status run(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto done = platform::run_captured(spec);
  if (!done.ok()) return done.error();
  // A non-zero exit becomes an error carrying the program and its standard error, so a failing
  // openssl step shows why.
  if (done->exit_code != 0) return platform::Error(program + ": " + done->err);
  return {};
}

inline std::string capture(const std::string& program, std::vector<std::string> args) {
  platform::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto done = platform::run_captured(spec);
  // A command that cannot start gives "", the same as one that printed nothing.
  return done.ok() ? done->out : "";
}

/// A manager whose openvpn.exe is Debian's OpenVPN, and a test PKI.
class RealOpenvpn : public ManagerTest {
 protected:
  void SetUp() override {
    if (::access(kOpenvpn, X_OK) != 0 || ::access(kOpenssl, X_OK) != 0) {
      GTEST_SKIP() << "needs " << kOpenvpn << " and " << kOpenssl;
    }
    ManagerTest::SetUp();
    // create_symlink fails where the name already exists, so whatever is there is removed first.
    fs::remove(own_ / "openvpn" / "openvpn.exe");
    fs::create_symlink(kOpenvpn, own_ / "openvpn" / "openvpn.exe");
    Timings timings = shortTimings();
    // Only the OpenVPN waits change; every other timing stays as shortTimings gives it.
    timings.openvpnHandshakeTimeout = 20s;
    timings.openvpnPollInterval = 200ms;
    // The test's servers listen on loopback.
    EnginePolicy policy;
    policy.localTargetsRefused = false;
    manager_ = Manager::NewManager(log_.log, dns_, singbox(), reach_, timings, policy);
    manager_->Subscribe(events_.queue);
    pki_ = root_ / "pki";
    fs::create_directories(pki_);
    makePki();
  }

  void makePki() {
    auto p = [&](const std::string& name) { return (pki_ / name).string(); };
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
      a.insert(a.end(), b.begin(), b.end());
      return a;
    };
    // A self-signed CA on a P-256 key with no passphrase (-nodes), valid two days, which then
    // signs both leaf certificates.
    ASSERT_TRUE(run(kOpenssl, with({"req", "-x509"}, with(ec, {"-keyout", p("ca.key"), "-out", p("ca.crt"), "-days",
                                                               "2", "-subj", "/CN=test-ca"})))
                    .ok());
    for (const std::string who : {"server", "client"}) {
      // The extension file marks each leaf as no CA, with serverAuth for the server and clientAuth
      // for the client.
      network::testing::write_file(pki_ / (who + ".ext"),
                                   "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" +
                                       std::string(who == "server" ? "serverAuth" : "clientAuth") + "\n");
      ASSERT_TRUE(run(kOpenssl, with({"req"}, with(ec, {"-keyout", p(who + ".key"), "-out", p(who + ".csr"), "-subj",
                                                         "/CN=" + who})))
                      .ok());
      ASSERT_TRUE(run(kOpenssl, {"x509", "-req", "-in", p(who + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
                                 "-CAcreateserial", "-out", p(who + ".crt"), "-days", "2", "-extfile", p(who + ".ext")})
                      .ok());
    }
  }

  // For example, inline_block("ca", "ca.crt") gives "<ca>\n", the file's text and then "</ca>\n".
  std::string inline_block(const std::string& tag, const std::string& file) {
    return "<" + tag + ">\n" + readText(pki_ / file) + "</" + tag + ">\n";
  }

  fs::path pki_;
};

}  // namespace korvald::tunnel::openvpn::testing
