/*
 * Serves grpc.reflection.v1 streams from the process's generated descriptor pool.
 * ServerReflectionInfo creates a self-owning ReflectionStream per call. The stream reads one
 * request, hands it to its Answerer, writes the response and reads again. Each Answerer keeps the
 * names of files already sent on its stream, so a dependency goes out at most once per stream
 * while the requested file is sent every time. Lookup failures become an error_response inside a
 * normal message and do not end the stream.
 */
#include "reflection_v1.h"

#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace korvald::rpc {
namespace {

namespace pb = google::protobuf;
namespace v1 = grpc::reflection::v1;

// Hand-written because Debian's gRPC ships no v1 reflection; the answers
// follow the published protocol: a file comes with those of its transitive
// dependencies that this stream has not sent yet.
class Answerer {
 public:
  explicit Answerer(const std::vector<std::string>& services) : services_(services) {}

  v1::ServerReflectionResponse answer(const v1::ServerReflectionRequest& req) {
    v1::ServerReflectionResponse res;
    // Every response echoes the host and the whole request, whatever the request kind.
    res.set_valid_host(req.host());
    *res.mutable_original_request() = req;
    switch (req.message_request_case()) {
      case v1::ServerReflectionRequest::kListServices:
        for (const std::string& name : services_) res.mutable_list_services_response()->add_service()->set_name(name);
        break;
      case v1::ServerReflectionRequest::kFileByFilename:
        sendFile(pool_->FindFileByName(req.file_by_filename()), res, "file not found");
        break;
      case v1::ServerReflectionRequest::kFileContainingSymbol:
        sendFile(pool_->FindFileContainingSymbol(req.file_containing_symbol()), res, "symbol not found");
        break;
      case v1::ServerReflectionRequest::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool_->FindMessageTypeByName(ext.containing_type());
        // An unknown containing type skips the extension lookup; either miss ends in the same
        // NOT_FOUND text.
        const pb::FieldDescriptor* field = type ? pool_->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        sendFile(field ? field->file() : nullptr, res, "extension not found");
        break;
      }
      case v1::ServerReflectionRequest::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type = pool_->FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (!type) {
          fail(res, grpc::StatusCode::NOT_FOUND, "type not found");
          break;
        }
        std::vector<const pb::FieldDescriptor*> extensions;
        pool_->FindAllExtensions(type, &extensions);
        auto* numbers = res.mutable_all_extension_numbers_response();
        numbers->set_base_type_name(type->full_name());
        for (const pb::FieldDescriptor* f : extensions) numbers->add_extension_number(f->number());
        break;
      }
      // Also reached by a request with no kind set.
      default:
        fail(res, grpc::StatusCode::UNIMPLEMENTED, "the server does not support this reflection request");
        break;
    }
    return res;
  }

 private:
  static void fail(v1::ServerReflectionResponse& res, grpc::StatusCode code, const std::string& message) {
    res.mutable_error_response()->set_error_code(code);
    res.mutable_error_response()->set_error_message(message);
  }

  void sendFile(const pb::FileDescriptor* file, v1::ServerReflectionResponse& res, const char* missing) {
    if (!file) {
      fail(res, grpc::StatusCode::NOT_FOUND, missing);
      return;
    }
    auto* files = res.mutable_file_descriptor_response();
    // The requested file itself always goes first, even when sent before.
    add(file, files, true);
  }

  void add(const pb::FileDescriptor* file, v1::FileDescriptorResponse* files, bool always) {
    // The name is marked before recursing, so each file is marked once; the returned flag tells
    // whether it was new.
    bool fresh = sent_.insert(file->name()).second;
    if (!fresh && !always) return;
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    files->add_file_descriptor_proto(proto.SerializeAsString());
    // Dependencies follow depth-first and never with always set. On one stream, a request for
    // a.proto that imports b.proto yields [a, b], a later one for b yields [b], and a second one
    // for a yields [a] alone.
    for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i), files, false);
  }

  // Refers to the vector held by ReflectionV1, which must outlive every stream.
  const std::vector<std::string>& services_;
  const pb::DescriptorPool* pool_ = pb::DescriptorPool::generated_pool();
  std::set<std::string> sent_;
};

// Reads a request, writes its answer, reads the next: one message in each
// direction at a time, until the client ends its side or a write fails.
class ReflectionStream final : public grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse> {
 public:
  // The first read is posted at construction. From then on exactly one read or one write is
  // outstanding, so req_ and res_ are reused without copies.
  explicit ReflectionStream(const std::vector<std::string>& services) : answerer_(services) { StartRead(&req_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read means the client closed its side, which ends the stream as OK.
      Finish(grpc::Status::OK);
      return;
    }
    res_ = answerer_.answer(req_);
    StartWrite(&res_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&req_);
  }
  // The framework calls this once after Finish; it is the only place the stream is freed.
  void OnDone() override { delete this; }

 private:
  Answerer answerer_;
  v1::ServerReflectionRequest req_;
  v1::ServerReflectionResponse res_;
};

}  // namespace

grpc::ServerBidiReactor<v1::ServerReflectionRequest, v1::ServerReflectionResponse>*
ReflectionV1::ServerReflectionInfo(grpc::CallbackServerContext*) {
  // Ownership passes to the stream itself, which deletes itself in OnDone.
  return new ReflectionStream(services_);
}

}  // namespace korvald::rpc
