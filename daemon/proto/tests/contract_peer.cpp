// The C++ side of the cross-language contract test, driven by the Python
// client:
//   contract_peer serve            serves korvald.Korvald on 127.0.0.1 with a
//                                  port the kernel picks, prints "PORT <n>",
//                                  and stops when standard input closes.
//   contract_peer encode NAME      prints the hex encoding of fixture NAME.
//   contract_peer check NAME HEX   decodes HEX as fixture NAME's type and
//                                  compares it with the fixture.
// Every served method checks the request it decoded against what the client
// was meant to send and answers INVALID_ARGUMENT with the difference.
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <iostream>
#include <string>

#include "contract_fixtures.h"
#include "daemon/proto/daemon.grpc.pb.h"

namespace {

namespace fx = korvald::testing;
using google::protobuf::Message;

// Empty when equal, else what differs.
std::string difference(const Message& got, const Message& want) {
  // The report string must be attached before Compare runs, because the differencer writes into it
  // during the comparison.
  std::string report;
  google::protobuf::util::MessageDifferencer diff;
  diff.ReportDifferencesToString(&report);
  if (diff.Compare(got, want)) return "";
  // The fallback keeps the "non-empty means different" rule even when the differencer writes
  // nothing.
  return report.empty() ? "messages differ" : report;
}

// This wraps difference for handlers: OK when the messages are equal, otherwise INVALID_ARGUMENT
// with the type name and the report.
grpc::Status expect(const Message& got, const Message& want) {
  std::string d = difference(got, want);
  if (d.empty()) return grpc::Status::OK;
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, got.GetTypeName() + " differs:\n" + d);
}

// Each unary handler fills the reply first and then returns the check's status. When the status is
// not OK, the client gets the status and its message.
class FixedKorvald final : public korvald::Korvald::Service {
 public:
  grpc::Status ConnectTunnel(grpc::ServerContext*, const korvald::ConnectRequest* req,
                             korvald::ConnectResponse* reply) override {
    *reply = fx::connect_response();
    return expect(*req, fx::connect_request());
  }

  grpc::Status DisconnectTunnel(grpc::ServerContext*, const korvald::DisconnectRequest* req,
                                korvald::DisconnectResponse* reply) override {
    // The client is expected to send force set to true and nothing else.
    korvald::DisconnectRequest want;
    want.set_force(true);
    *reply = fx::disconnect_response();
    return expect(*req, want);
  }

  grpc::Status GetStatus(grpc::ServerContext*, const korvald::StatusRequest* req,
                         korvald::StatusResponse* reply) override {
    *reply = fx::status_response();
    // A default StatusRequest is the expected value, so any field the client sets makes the
    // comparison fail.
    return expect(*req, korvald::StatusRequest());
  }

  grpc::Status ListServers(grpc::ServerContext*, const korvald::ListServersRequest* req,
                           korvald::ListServersResponse* reply) override {
    *reply = fx::list_servers_response();
    return expect(*req, fx::list_servers_request());
  }

  grpc::Status PingServers(grpc::ServerContext*, const korvald::PingRequest* req,
                           grpc::ServerWriter<korvald::PingResponse>* writer) override {
    // A mismatch returns before anything is written, so the client sees no elements, only the
    // error. Otherwise it sees the two elements in index order.
    if (auto s = expect(*req, fx::ping_request()); !s.ok()) return s;
    writer->Write(fx::ping_response(0));
    writer->Write(fx::ping_response(1));
    return grpc::Status::OK;
  }

  grpc::Status SetProtocol(grpc::ServerContext*, const korvald::SetProtocolRequest* req,
                           korvald::SetProtocolResponse* reply) override {
    korvald::SetProtocolRequest want;
    // This is the same unknown number 9 as the fixtures' constant, which sits in that file's
    // anonymous namespace.
    want.set_protocol(static_cast<korvald::Protocol>(9));
    *reply = fx::set_protocol_response();
    return expect(*req, want);
  }

  grpc::Status GetConfig(grpc::ServerContext*, const korvald::GetConfigRequest* req,
                         korvald::GetConfigResponse* reply) override {
    *reply = fx::get_config_response();
    return expect(*req, korvald::GetConfigRequest());
  }

  grpc::Status StreamStatus(grpc::ServerContext*, const korvald::StatusRequest* req,
                            grpc::ServerWriter<korvald::StatusUpdate>* writer) override {
    // The streaming status method expects an empty request, and it stops before writing when the
    // request differs.
    if (auto s = expect(*req, korvald::StatusRequest()); !s.ok()) return s;
    writer->Write(fx::status_update(0));
    writer->Write(fx::status_update(1));
    return grpc::Status::OK;
  }
};

int serve() {
  FixedKorvald service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the kernel choose. gRPC writes the bound port into `port` once BuildAndStart
  // succeeds, so a 0 left there means the bind failed.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) {
    std::cerr << "contract_peer: cannot listen on 127.0.0.1\n";
    return 1;
  }
  // std::endl flushes, so a client reading the pipe sees the port line at once.
  std::cout << "PORT " << port << std::endl;
  // The client closes our standard input when it is done (or dies).
  for (int c; (c = std::getchar()) != EOF;) {
  }
  // The server shuts down only after standard input reaches EOF, and the loop above discards
  // anything the client writes.
  server->Shutdown();
  return 0;
}

// Each byte becomes two lowercase digits, high nibble first, for example 0xff becomes "ff". Using
// unsigned char keeps >> 4 from sign-extending.
std::string to_hex(const std::string& bytes) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Only lowercase digits are accepted. An odd length or any other character returns false. Decoded
// bytes are appended to `out`, so "0a07" adds 0x0a then 0x07.
bool from_hex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  auto digit = [](char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1; };
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = digit(hex[i]), lo = digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Exit codes are 0 on success, 1 for a listen, decode or comparison failure, and 2 for bad usage
  // or an unknown fixture.
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "serve" && argc == 2) return serve();
  if ((mode == "encode" && argc == 3) || (mode == "check" && argc == 4)) {
    auto want = fx::make(argv[2]);
    if (!want) {
      std::cerr << "contract_peer: no fixture " << argv[2] << "\n";
      return 2;
    }
    if (mode == "encode") {
      std::cout << to_hex(want->SerializeAsString()) << "\n";
      return 0;
    }
    std::string bytes;
    // New() creates an empty message of the fixture's concrete type, so the bytes are parsed as
    // that type.
    auto got = std::unique_ptr<Message>(want->New());
    if (!from_hex(argv[3], bytes) || !got->ParseFromString(bytes)) {
      std::cerr << "contract_peer: cannot decode " << argv[2] << "\n";
      return 1;
    }
    std::string d = difference(*got, *want);
    if (!d.empty()) {
      std::cerr << argv[2] << " differs:\n" << d;
      return 1;
    }
    return 0;
  }
  std::cerr << "usage: contract_peer serve | encode NAME | check NAME HEX\n";
  return 2;
}
