#include "reflection_v1.h"

#include <set>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

namespace korvald::rpc {
namespace {

namespace pb = google::protobuf;

// The answers follow the published protocol, the same in both versions: a
// file comes with those of its transitive dependencies that this stream has
// not sent yet.
template <class Request, class Response>
class Answerer {
 public:
  explicit Answerer(const std::vector<std::string>& services) : services_(services) {}

  Response answer(const Request& req) {
    Response res;
    res.set_valid_host(req.host());
    *res.mutable_original_request() = req;
    switch (req.message_request_case()) {
      case Request::kListServices:
        for (const std::string& name : services_) res.mutable_list_services_response()->add_service()->set_name(name);
        break;
      case Request::kFileByFilename:
        sendFile(pool_->FindFileByName(req.file_by_filename()), res, "file not found");
        break;
      case Request::kFileContainingSymbol:
        sendFile(pool_->FindFileContainingSymbol(req.file_containing_symbol()), res, "symbol not found");
        break;
      case Request::kFileContainingExtension: {
        const auto& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool_->FindMessageTypeByName(ext.containing_type());
        const pb::FieldDescriptor* field = type ? pool_->FindExtensionByNumber(type, ext.extension_number()) : nullptr;
        sendFile(field ? field->file() : nullptr, res, "extension not found");
        break;
      }
      case Request::kAllExtensionNumbersOfType: {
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
      default:
        fail(res, grpc::StatusCode::UNIMPLEMENTED, "the server does not support this reflection request");
        break;
    }
    return res;
  }

 private:
  static void fail(Response& res, grpc::StatusCode code, const std::string& message) {
    res.mutable_error_response()->set_error_code(code);
    res.mutable_error_response()->set_error_message(message);
  }

  void sendFile(const pb::FileDescriptor* file, Response& res, const char* missing) {
    if (!file) {
      fail(res, grpc::StatusCode::NOT_FOUND, missing);
      return;
    }
    auto* files = res.mutable_file_descriptor_response();
    // The requested file itself always goes first, even when sent before.
    add(file, files, true);
  }

  template <class Files>
  void add(const pb::FileDescriptor* file, Files* files, bool always) {
    bool fresh = sent_.insert(file->name()).second;
    if (!fresh && !always) return;
    pb::FileDescriptorProto proto;
    file->CopyTo(&proto);
    files->add_file_descriptor_proto(proto.SerializeAsString());
    for (int i = 0; i < file->dependency_count(); ++i) add(file->dependency(i), files, false);
  }

  const std::vector<std::string>& services_;
  const pb::DescriptorPool* pool_ = pb::DescriptorPool::generated_pool();
  std::set<std::string> sent_;
};

// Reads a request, writes its answer, reads the next: one message in each
// direction at a time, until the client ends its side, a write fails or a
// request breaks a bound.
template <class Request, class Response>
class ReflectionStream final : public grpc::ServerBidiReactor<Request, Response> {
 public:
  ReflectionStream(grpc::CallbackServerContext* ctx, const ReflectionSource& source)
      : ctx_(ctx), source_(source), answerer_(source.services) {
    this->StartRead(&req_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    const size_t size = req_.ByteSizeLong();
    if (size > source_.maxRequestBytes) {
      this->Finish({grpc::StatusCode::RESOURCE_EXHAUSTED, "reflection request too large: at most " +
                                                              std::to_string(source_.maxRequestBytes) + " bytes"});
      return;
    }
    if (grpc::Status refused = source_.bounds->admit(ctx_, size); !refused.ok()) {
      this->Finish(std::move(refused));
      return;
    }
    res_ = answerer_.answer(req_);
    this->StartWrite(&res_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      this->Finish(grpc::Status::OK);
      return;
    }
    // The request is answered; the stream holds none until the next.
    (void)source_.bounds->admit(ctx_, 0);
    this->StartRead(&req_);
  }
  void OnDone() override { delete this; }

 private:
  grpc::CallbackServerContext* const ctx_;
  const ReflectionSource& source_;
  Answerer<Request, Response> answerer_;
  Request req_;
  Response res_;
};

}  // namespace

grpc::ServerBidiReactor<grpc::reflection::v1::ServerReflectionRequest, grpc::reflection::v1::ServerReflectionResponse>*
ReflectionV1::ServerReflectionInfo(grpc::CallbackServerContext* ctx) {
  return new ReflectionStream<grpc::reflection::v1::ServerReflectionRequest,
                              grpc::reflection::v1::ServerReflectionResponse>(ctx, source_);
}

grpc::ServerBidiReactor<grpc::reflection::v1alpha::ServerReflectionRequest,
                        grpc::reflection::v1alpha::ServerReflectionResponse>*
ReflectionV1alpha::ServerReflectionInfo(grpc::CallbackServerContext* ctx) {
  return new ReflectionStream<grpc::reflection::v1alpha::ServerReflectionRequest,
                              grpc::reflection::v1alpha::ServerReflectionResponse>(ctx, source_);
}

}  // namespace korvald::rpc
