// Server reflection in both published versions, with the library's own
// client messages, raw bytes for v1alpha and, when it is built, grpcurl.
// Root: the server runs with its caller check.
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "call_bounds.h"
#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "platform/process.h"
#include "testing/raw_call.h"
#include "testing/test_server.h"

namespace korvald::rpc {
namespace {

namespace v1 = grpc::reflection::v1;
using testing::TestServer;

const std::set<std::string> kServices = {"korvald.Korvald", "grpc.reflection.v1.ServerReflection",
                                         "grpc.reflection.v1alpha.ServerReflection"};

class Reflection : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    server_ = std::make_unique<TestServer>();
    ASSERT_NE(server_->port, 0);
  }

  // One request and its answer on a stream of its own, for either version
  // (their messages are the same on the wire).
  v1::ServerReflectionResponse ask(const std::string& version, const v1::ServerReflectionRequest& req) {
    auto o = testing::rawCall(server_->channel(), "/grpc.reflection." + version + ".ServerReflection/ServerReflectionInfo",
                              true, req.SerializeAsString());
    EXPECT_EQ(o.code, grpc::StatusCode::OK) << o.message;
    v1::ServerReflectionResponse res;
    if (o.bodies.size() == 1) {
      EXPECT_TRUE(res.ParseFromString(o.bodies[0]));
    }
    return res;
  }

  std::unique_ptr<TestServer> server_;
};

std::vector<std::string> fileNames(const v1::ServerReflectionResponse& res) {
  std::vector<std::string> names;
  for (const std::string& bytes : res.file_descriptor_response().file_descriptor_proto()) {
    google::protobuf::FileDescriptorProto file;
    EXPECT_TRUE(file.ParseFromString(bytes));
    names.push_back(file.name());
  }
  return names;
}

TEST_F(Reflection, BothVersionsListTheServices) {
  v1::ServerReflectionRequest req;
  req.set_list_services("");
  for (const char* version : {"v1", "v1alpha"}) {
    v1::ServerReflectionResponse res = ask(version, req);
    std::set<std::string> names;
    for (const auto& s : res.list_services_response().service()) names.insert(s.name());
    EXPECT_EQ(names, kServices) << version;
  }
}

TEST_F(Reflection, BothVersionsDescribeKorvald) {
  v1::ServerReflectionRequest req;
  req.set_file_containing_symbol("korvald.Korvald");
  for (const char* version : {"v1", "v1alpha"}) {
    v1::ServerReflectionResponse res = ask(version, req);
    std::vector<std::string> names = fileNames(res);
    ASSERT_FALSE(names.empty()) << version;
    EXPECT_EQ(names[0], "daemon/proto/daemon.proto") << version;
    EXPECT_NE(std::find(names.begin(), names.end(), "google/protobuf/timestamp.proto"), names.end()) << version;
    google::protobuf::FileDescriptorProto file;
    ASSERT_TRUE(file.ParseFromString(res.file_descriptor_response().file_descriptor_proto(0)));
    ASSERT_EQ(file.service_size(), 1);
    EXPECT_EQ(file.service(0).method_size(), 8);
    EXPECT_EQ(file.message_type_size(), 22);
    EXPECT_EQ(file.enum_type_size(), 2);
  }
}

TEST_F(Reflection, V1AnswersEachKindOfRequestOnOneStream) {
  auto stub = v1::ServerReflection::NewStub(server_->channel());
  grpc::ClientContext ctx;
  auto stream = stub->ServerReflectionInfo(&ctx);
  auto roundTrip = [&](const v1::ServerReflectionRequest& req) {
    EXPECT_TRUE(stream->Write(req));
    v1::ServerReflectionResponse res;
    EXPECT_TRUE(stream->Read(&res));
    EXPECT_EQ(res.original_request().SerializeAsString(), req.SerializeAsString());
    return res;
  };

  v1::ServerReflectionRequest req;
  req.set_host("localhost");
  req.set_file_containing_symbol("korvald.Korvald.GetStatus");
  v1::ServerReflectionResponse res = roundTrip(req);
  EXPECT_EQ(res.valid_host(), "localhost");
  EXPECT_EQ(fileNames(res), (std::vector<std::string>{"daemon/proto/daemon.proto", "google/protobuf/timestamp.proto"}));

  // Files already sent on this stream are not sent again, except the one asked for.
  req.Clear();
  req.set_file_by_filename("daemon/proto/daemon.proto");
  EXPECT_EQ(fileNames(roundTrip(req)), std::vector<std::string>{"daemon/proto/daemon.proto"});

  req.Clear();
  req.set_file_containing_symbol("korvald.ConnectionState");
  EXPECT_EQ(fileNames(roundTrip(req)), std::vector<std::string>{"daemon/proto/daemon.proto"});

  req.Clear();
  req.set_all_extension_numbers_of_type("google.protobuf.Timestamp");
  res = roundTrip(req);
  EXPECT_EQ(res.all_extension_numbers_response().base_type_name(), "google.protobuf.Timestamp");
  EXPECT_EQ(res.all_extension_numbers_response().extension_number_size(), 0);

  struct Missing {
    std::function<void(v1::ServerReflectionRequest&)> set;
    grpc::StatusCode code;
  };
  const std::vector<Missing> missing = {
      {[](auto& r) { r.set_file_containing_symbol("korvald.Nothing"); }, grpc::StatusCode::NOT_FOUND},
      {[](auto& r) { r.set_file_by_filename("no/such.proto"); }, grpc::StatusCode::NOT_FOUND},
      {[](auto& r) { r.set_all_extension_numbers_of_type("korvald.Nothing"); }, grpc::StatusCode::NOT_FOUND},
      {[](auto& r) {
         r.mutable_file_containing_extension()->set_containing_type("korvald.ConnectRequest");
         r.mutable_file_containing_extension()->set_extension_number(100);
       },
       grpc::StatusCode::NOT_FOUND},
      {[](auto&) {}, grpc::StatusCode::UNIMPLEMENTED},
  };
  for (const Missing& m : missing) {
    req.Clear();
    m.set(req);
    res = roundTrip(req);
    EXPECT_EQ(res.error_response().error_code(), m.code) << req.ShortDebugString();
    EXPECT_FALSE(res.error_response().error_message().empty());
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(Reflection, BothVersionsTakeRequestsUpToTheirLimitOnly) {
  // A request of exactly the limit is answered (and echoed); one byte more
  // ends the stream by name.
  v1::ServerReflectionRequest req;
  req.set_list_services("");
  req.set_host(std::string(kMaxReflectionRequestBytes, 'h'));
  while (req.ByteSizeLong() > kMaxReflectionRequestBytes) req.mutable_host()->pop_back();
  ASSERT_EQ(req.ByteSizeLong(), kMaxReflectionRequestBytes);
  v1::ServerReflectionRequest over = req;
  over.mutable_host()->push_back('h');
  for (const std::string version : {"v1", "v1alpha"}) {
    const std::string method = "/grpc.reflection." + version + ".ServerReflection/ServerReflectionInfo";
    auto at = testing::rawCall(server_->channel(), method, true, req.SerializeAsString());
    EXPECT_EQ(at.code, grpc::StatusCode::OK) << version << ": " << at.message;
    ASSERT_EQ(at.bodies.size(), 1u) << version;
    v1::ServerReflectionResponse res;
    ASSERT_TRUE(res.ParseFromString(at.bodies[0]));
    EXPECT_EQ(res.original_request().SerializeAsString(), req.SerializeAsString()) << version;

    auto past = testing::rawCall(server_->channel(), method, true, over.SerializeAsString());
    EXPECT_EQ(past.code, grpc::StatusCode::RESOURCE_EXHAUSTED) << version;
    EXPECT_EQ(past.message, "reflection request too large: at most 4096 bytes") << version;
    EXPECT_TRUE(past.bodies.empty()) << version;
  }
}

TEST(ReflectionBytes, AnAnswerPastTheAccountsBytesInFlightIsNotSent) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  // The bound lets a list of the services through but not the file that
  // describes korvald.Korvald, which is larger than it alone.
  google::protobuf::FileDescriptorProto daemonFile;
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  pool->FindFileByName("daemon/proto/daemon.proto")->CopyTo(&daemonFile);
  Limits limits;
  limits.calls.bytesPerAccount = daemonFile.ByteSizeLong();
  TestServer server(TestServer::defaults(), std::chrono::seconds(10), limits);
  ASSERT_NE(server.port, 0);
  auto stub = v1::ServerReflection::NewStub(server.channel());
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    auto stream = stub->ServerReflectionInfo(&ctx);
    v1::ServerReflectionRequest req;
    req.set_list_services("");
    ASSERT_TRUE(stream->Write(req));
    v1::ServerReflectionResponse res;
    ASSERT_TRUE(stream->Read(&res));
    EXPECT_EQ(res.list_services_response().service_size(), 3);
    req.set_file_containing_symbol("korvald.Korvald");
    ASSERT_TRUE(stream->Write(req));
    EXPECT_FALSE(stream->Read(&res));
    grpc::Status status = stream->Finish();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
    EXPECT_EQ(status.error_message(), "too many bytes in flight: at most " +
                                          std::to_string(limits.calls.bytesPerAccount) +
                                          " bytes of one account's requests and replies at once");
  }
}

TEST_F(Reflection, GrpcurlListsAndDescribesTheService) {
  struct stat st {};
  if (::stat(GRPCURL_PATH, &st) != 0) GTEST_SKIP() << "grpcurl not built (scripts/install-grpcurl.sh)";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-plaintext", "-max-time", "20", server_->address()});
    platform::ProcessSpec spec;
    spec.program = GRPCURL_PATH;
    spec.args = std::move(args);
    platform::Result<platform::Captured> out = platform::run_captured(spec);
    EXPECT_TRUE(out.ok());
    EXPECT_EQ(out->exit_code, 0) << out->err;
    return out->out;
  };
  std::string listed = run({"list"});
  for (const std::string& name : kServices) EXPECT_NE(listed.find(name + "\n"), std::string::npos) << listed;

  std::string described = run({"describe", "korvald.Korvald"});
  EXPECT_NE(described.find("korvald.Korvald is a service:"), std::string::npos) << described;
  for (const char* method : {"ConnectTunnel", "DisconnectTunnel", "GetStatus", "ListServers", "PingServers",
                             "SetProtocol", "GetConfig", "StreamStatus"}) {
    EXPECT_NE(described.find(std::string("rpc ") + method + " ("), std::string::npos) << method;
  }
  EXPECT_NE(described.find("returns ( stream .korvald.StatusUpdate )"), std::string::npos) << described;

  std::string message = run({"describe", "korvald.ConnectRequest"});
  EXPECT_NE(message.find("string singbox_binary = 11;"), std::string::npos) << message;
}

}  // namespace
}  // namespace korvald::rpc
