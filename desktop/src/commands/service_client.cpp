#include "service_client.h"

#include <array>
#include <cstdio>
#include <cstdlib>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/accounts.h"
#include "platform/socket_owner.h"
#include "text.h"
#include "wire_check.h"

namespace quillon::commands {
namespace {

constexpr std::array<std::string_view, 17> kCodeNames{
    "Ok",           "Cancelled",         "Unknown",          "InvalidArgument", "DeadlineExceeded",
    "NotFound",     "AlreadyExists",     "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
    "Aborted",      "OutOfRange",        "Unimplemented",    "Internal",        "Unavailable",
    "DataLoss",     "Unauthenticated"};

constexpr std::string_view kDefaultPort = "50051";
constexpr int kUnknown = 2;
constexpr int kPermissionDenied = 7;
constexpr int kInternal = 13;

// Characters an http URI may hold at all (RFC 3986 unreserved, reserved and
// the percent sign).
bool uri_character(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : to_valid_utf8(text)) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Waits, without a time limit, until the channel is connected; false when
// the connection attempt fails.
bool wait_until_ready(grpc::Channel& channel) {
  grpc_connectivity_state state = channel.GetState(/*try_to_connect=*/true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN) return false;
    channel.WaitForStateChange(state, gpr_inf_future(GPR_CLOCK_MONOTONIC));
    state = channel.GetState(/*try_to_connect=*/true);
  }
  return true;
}

std::string string_of(grpc::string_ref ref) { return std::string(ref.data(), ref.size()); }

RpcStatus from_grpc(const grpc::Status& status, const grpc::ClientContext& context) {
  RpcStatus out;
  out.code = static_cast<int>(status.error_code());
  out.message = to_valid_utf8(status.error_message());
  out.details = status.error_details();
  for (const auto* headers : {&context.GetServerInitialMetadata(), &context.GetServerTrailingMetadata()}) {
    for (const auto& [name, value] : *headers) {
      if (name == "grpc-status-details-bin") continue;  // carried as `details`
      out.metadata.emplace_back(string_of(name), string_of(value));
    }
  }
  return out;
}

template <class Response>
RpcResult<Response> unary_call(grpc::Channel& channel, const std::string& method,
                               const google::protobuf::Message& request) {
  if (!wait_until_ready(channel)) {
    return RpcStatus{kUnknown, "Service was not ready: transport error", {}, {}};
  }
  std::string request_bytes;
  if (!request.SerializeToString(&request_bytes)) {
    return RpcStatus{kInternal, "failed to encode request", {}, {}};
  }
  grpc::Slice slice(request_bytes);
  grpc::ByteBuffer request_buffer(&slice, 1);

  // A generic stub with raw bytes, so an OK reply without a message and a
  // damaged reply can be told apart from the service's own statuses.
  grpc::GenericStub stub(std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  grpc::CompletionQueue queue;
  auto reader = stub.PrepareUnaryCall(&context, method, request_buffer, &queue);
  reader->StartCall();
  grpc::ByteBuffer reply;
  grpc::Status status;
  reader->Finish(&reply, &status, reinterpret_cast<void*>(1));
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }

  if (!status.ok()) return from_grpc(status, context);
  if (!reply.Valid()) return RpcStatus{kInternal, "Missing response message.", {}, {}};
  grpc::Slice whole;
  if (!reply.DumpToSingleSlice(&whole).ok()) {
    return RpcStatus{kInternal, "failed to decode response: unreadable reply", {}, {}};
  }
  std::string_view bytes(reinterpret_cast<const char*>(whole.begin()), whole.size());
  if (auto checked = check_wire(*Response::descriptor(), bytes); !checked) {
    return RpcStatus{kInternal, "failed to decode response: " + checked.error().message(), {}, {}};
  }
  Response response;
  if (!response.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return RpcStatus{kInternal, "failed to decode response: invalid message", {}, {}};
  }
  return response;
}

// The listener on the service's port must be the administrator's before a
// request with secrets goes out; any other process could have taken the
// port while the service was down.
std::optional<RpcStatus> refuse_unless_administrator(const ServiceEndpoint& endpoint) {
  auto owner = platform::sockets::listener_owner({"127.0.0.1", endpoint.port});
  std::string where = "127.0.0.1:" + std::to_string(endpoint.port);
  if (!owner) {
    return RpcStatus{kPermissionDenied,
                     "cannot verify the service on " + where + ": " + owner.error().message(), {}, {}};
  }
  if (*owner != platform::accounts::administrator_uid()) {
    return RpcStatus{kPermissionDenied,
                     "refusing to send: the listener on " + where +
                         " is not the administrator's service (owner uid " + std::to_string(*owner) + ")",
                     {}, {}};
  }
  return std::nullopt;
}

}  // namespace

std::string_view status_code_name(int code) {
  return code >= 0 && code < static_cast<int>(kCodeNames.size()) ? kCodeNames[code] : "Unknown";
}

std::string status_text(const RpcStatus& status) {
  std::string out = "status: " + std::string(status_code_name(status.code));
  out += ", message: " + quoted(status.message);
  out += ", details: [";
  for (size_t i = 0; i < status.details.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<unsigned char>(status.details[i]));
  }
  out += "], metadata: MetadataMap { headers: {";
  for (size_t i = 0; i < status.metadata.size(); ++i) {
    if (i > 0) out += ", ";
    out += quoted(status.metadata[i].first) + ": " + quoted(status.metadata[i].second);
  }
  return out + "} }";
}

std::optional<std::string> korvald_port_text() {
  const char* value = std::getenv("KORVALD_PORT");
  if (value == nullptr || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

platform::Result<ServiceEndpoint> resolve_endpoint(const std::optional<std::string>& port_text) {
  std::string port = port_text.value_or(std::string(kDefaultPort));
  ServiceEndpoint endpoint{"http://127.0.0.1:" + port, 80};
  for (char c : port) {
    if (!uri_character(c)) return platform::Error("invalid URI");
  }
  std::string_view authority_port = std::string_view(port).substr(0, port.find_first_of("/?#"));
  if (authority_port.find_first_of("@[]:") != std::string_view::npos) return platform::Error("invalid URI");
  // Only a decimal number up to 65535 (leading zeros allowed) is a port;
  // anything else leaves the http default.
  bool digits = !authority_port.empty() &&
                authority_port.find_first_not_of("0123456789") == std::string_view::npos;
  if (digits) {
    auto first = authority_port.find_first_not_of('0');
    auto significant = first == std::string_view::npos ? std::string_view("0") : authority_port.substr(first);
    if (significant.size() <= 5) {
      unsigned long n = std::stoul(std::string(significant));
      if (n <= 65535) endpoint.port = static_cast<uint16_t>(n);
    }
  }
  return endpoint;
}

KorvaldClient::KorvaldClient(std::shared_ptr<grpc::Channel> channel, ServiceEndpoint endpoint)
    : channel_(std::move(channel)), endpoint_(std::move(endpoint)) {}
KorvaldClient::KorvaldClient(KorvaldClient&&) noexcept = default;
KorvaldClient& KorvaldClient::operator=(KorvaldClient&&) noexcept = default;
KorvaldClient::~KorvaldClient() = default;

RpcResult<korvald::StatusResponse> KorvaldClient::get_status() {
  return unary_call<korvald::StatusResponse>(*channel_, "/korvald.Korvald/GetStatus", korvald::StatusRequest());
}

RpcResult<korvald::DisconnectResponse> KorvaldClient::disconnect_tunnel(bool force) {
  korvald::DisconnectRequest request;
  request.set_force(force);
  return unary_call<korvald::DisconnectResponse>(*channel_, "/korvald.Korvald/DisconnectTunnel", request);
}

RpcResult<korvald::ConnectResponse> KorvaldClient::connect_tunnel(korvald::ConnectRequest request) {
  if (auto refused = refuse_unless_administrator(endpoint_)) return *refused;
  return unary_call<korvald::ConnectResponse>(*channel_, "/korvald.Korvald/ConnectTunnel", request);
}

platform::Result<KorvaldClient> connect_service() {
  auto endpoint = resolve_endpoint(korvald_port_text());
  if (!endpoint) return endpoint.error();
  grpc::ChannelArguments args;
  // Each client is its own connection: no subchannel shared with other
  // channels, and never through an HTTP proxy from the environment.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel("ipv4:127.0.0.1:" + std::to_string(endpoint->port),
                                           grpc::InsecureChannelCredentials(), args);
  if (!channel || !wait_until_ready(*channel)) return platform::Error("transport error");
  return KorvaldClient(std::move(channel), *endpoint);
}

}  // namespace quillon::commands
