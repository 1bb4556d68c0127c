#pragma once
// Test helpers: a certificate authority made with openssl at test time,
// and testdata/http_fixture.py serving HTTP and HTTPS on loopback with
// certificates from it (and from a second, unknown authority).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "child_program.h"
#include "loopback_port.h"
#include "platform/process.h"

namespace quillon::http::testing {

inline std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

/// A folder of test keys and certificates:
///   ca.pem           the test authority the tests trust
///   good.pem/.key    for 127.0.0.1 and localhost, from the test authority
///   wrong-host.pem   for wrong-host.test only, from the test authority
///   expired.pem      for 127.0.0.1, from the test authority, expired
///   unknown-ca.pem   for 127.0.0.1, from an authority nobody trusts
class TestPki {
 public:
  TestPki() {
    char pattern[] = "/tmp/http-pki-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    authority("ca", "Quillon Test Root");
    authority("other-ca", "Unknown Test Root");
    leaf("good", "ca", "IP:127.0.0.1,DNS:localhost", "2");
    leaf("wrong-host", "ca", "DNS:wrong-host.test", "2");
    leaf("expired", "ca", "IP:127.0.0.1,DNS:localhost", "-1");
    leaf("unknown-ca", "other-ca", "IP:127.0.0.1,DNS:localhost", "2");
  }
  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string ca_pem() const { return read_all(path("ca.pem")); }

 private:
  void openssl(std::vector<std::string> args) const {
    platform::ProcessSpec spec;
    spec.program = OPENSSL_PROGRAM;
    spec.args = std::move(args);
    spec.working_dir = dir_;
    auto r = platform::run_captured(spec);
    if (!r || r->exit_code != 0) {
      throw std::runtime_error("openssl failed: " + (r ? r->err : r.error().message()));
    }
  }
  void authority(const std::string& name, const std::string& cn) const {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + cn});
  }
  void leaf(const std::string& name, const std::string& ca, const std::string& san, const std::string& days) const {
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", name + ".key",
             "-out", name + ".csr", "-subj", "/CN=" + name});
    std::ofstream(path(name + ".ext")) << "subjectAltName=" << san << "\n";
    // "-days -1" gives a certificate whose validity ended a day ago.
    openssl({"x509", "-req", "-in", name + ".csr", "-CA", ca + ".pem", "-CAkey", ca + ".key", "-set_serial",
             std::to_string(++serial_), "-out", name + ".pem", "-days", days, "-extfile", name + ".ext"});
  }

  std::string dir_;
  mutable int serial_ = 1;
};

/// The fixture server: plain HTTP plus one HTTPS port per test
/// certificate. Stops when the object goes.
class HttpFixture {
 public:
  explicit HttpFixture(const TestPki& pki) {
    char pattern[] = "/tmp/http-fixture-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    log_ = dir_ + "/requests.jsonl";
    std::vector<std::string> args = {PYTHON3_PROGRAM, HTTP_FIXTURE_SCRIPT, log_};
    for (const char* name : {"good", "wrong-host", "expired", "unknown-ca"}) {
      args.push_back(std::string(name) + "=" + pki.path(std::string(name) + ".pem") + ":" +
                     pki.path(std::string(name) + ".key"));
    }
    process_ = std::make_unique<platform::testing::ChildProgram>(args, std::vector<std::string>{}, "");
    const std::string line = process_->wait_for("", std::chrono::minutes(2)).value_or("(no output)");
    ports_ = nlohmann::json::parse(line, nullptr, false);
    if (!ports_.is_object()) {
      process_->stop();
      throw std::runtime_error("the HTTP fixture did not start: " + line);
    }
  }
  ~HttpFixture() {
    process_->stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  /// "http://127.0.0.1:PORT" + path.
  std::string http(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(ports_["http"].get<int>()) + path;
  }
  /// "https://HOST:PORT" + path on the port that serves certificate `cert`.
  std::string https(const std::string& cert, const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(ports_["tls"][cert].get<int>()) + path;
  }
  /// The requests received, in order.
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(read_all(log_));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void clear_requests() const {
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }

 private:
  std::string dir_, log_;
  nlohmann::json ports_;
  std::unique_ptr<platform::testing::ChildProgram> process_;
};

using platform::testing::closed_port;

/// A test suite sharing one authority and one fixture server among its
/// tests; each test starts with an empty request log.
class FixtureSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new TestPki();
    fixture_ = new HttpFixture(*pki_);
    ca_ = new std::string(pki_->ca_pem());
  }
  static void TearDownTestSuite() {
    delete fixture_;
    delete pki_;
    delete ca_;
  }
  void SetUp() override { fixture_->clear_requests(); }

  static const HttpFixture& fx() { return *fixture_; }
  /// The test authority's certificate (PEM).
  static const std::string& ca() { return *ca_; }

  static inline TestPki* pki_ = nullptr;
  static inline HttpFixture* fixture_ = nullptr;
  static inline std::string* ca_ = nullptr;
};

}  // namespace quillon::http::testing
