#include "service_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>

#include <grpcpp/channel.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/accounts.h"
#include "platform/socket_owner.h"
#include "platform/unique_fd.h"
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

using Clock = std::chrono::steady_clock;

// How long ConnectTunnel waits for the service to take up the connection:
// before it does, the kernel lists the peer's socket without an owner.
constexpr std::chrono::milliseconds kPeerLookupLimit{2000};
constexpr std::chrono::milliseconds kPeerLookupPause{20};

// Opens a TCP connection to 127.0.0.1:`port` within `limit`.
platform::Result<platform::UniqueFd> open_socket(uint16_t port, std::chrono::milliseconds limit) {
  platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return platform::Error("transport error");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (errno != EINPROGRESS) return platform::Error("transport error");
  pollfd waiting{fd.get(), POLLOUT, 0};
  int ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  int failure = 0;
  socklen_t length = sizeof failure;
  if (ready != 1 || ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &failure, &length) != 0 || failure != 0) {
    return platform::Error("transport error");
  }
  return fd;
}

platform::Result<platform::sockets::Endpoint> local_endpoint(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return platform::Error("transport error");
  }
  auto local = platform::sockets::endpoint_of(address);
  if (!local) return platform::Error("transport error");
  return *local;
}

}  // namespace

struct KorvaldClient::Connection {
  ServiceEndpoint endpoint;
  platform::sockets::Endpoint local;
  // A second handle on the socket that gRPC owns, only to see whether the
  // peer has closed or reset it.
  platform::UniqueFd probe;
  // The connected socket until the owner check has passed; then the channel
  // made on it. A channel writes the start of its HTTP/2 exchange as soon as
  // it is made, so nothing is made before the other end is known.
  platform::UniqueFd socket;
  std::shared_ptr<grpc::Channel> channel;
  // The account that must own the other end.
  uid_t trusted_owner = 0;

  static RpcStatus not_ready(const std::string& why = "transport error") {
    return RpcStatus{kUnknown, "Service was not ready: " + why, {}, {}};
  }

  // Whether the connection can still take a call: the peer has neither
  // closed nor reset it.
  bool ready() const {
    pollfd state{probe.get(), POLLRDHUP, 0};
    if (::poll(&state, 1, 0) < 0) return false;
    return (state.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) == 0;
  }

  // The owner of the other end of this connection must be the trusted
  // account; any other process could have taken the port while the service
  // was down. Asked once per connection, before anything is sent on it.
  std::optional<RpcStatus> untrusted() {
    std::call_once(checked, [this] {
      verdict = check_owner();
      if (!verdict) verdict = open_channel();
    });
    return verdict;
  }

  // The channel lives on this one socket: it never dials again, so no
  // other listener can ever receive what is sent on it.
  std::optional<RpcStatus> open_channel() {
    grpc::ChannelArguments args;
    // Replies are a few hundred bytes: probing the link's bandwidth with a
    // ping after each of them only adds a round trip and timer wake-ups.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    channel = grpc::CreateCustomInsecureChannelFromFd("127.0.0.1:" + std::to_string(endpoint.port), socket.release(),
                                                      args);
    if (!channel) return not_ready();
    return std::nullopt;
  }

  std::optional<RpcStatus> check_owner() const {
    const std::string where = "127.0.0.1:" + std::to_string(endpoint.port);
    const platform::sockets::Endpoint remote{"127.0.0.1", endpoint.port};
    auto give_up = Clock::now() + kPeerLookupLimit;
    auto owner = platform::sockets::peer_owner(local, remote);
    while (!owner && Clock::now() < give_up && ready()) {
      std::this_thread::sleep_for(kPeerLookupPause);
      owner = platform::sockets::peer_owner(local, remote);
    }
    if (!ready()) return not_ready();
    if (!owner) return not_ready("cannot verify the service on " + where + ": " + owner.error().message());
    if (*owner != trusted_owner) {
      return not_ready("the listener on " + where + " is not the administrator's service (owner uid " +
                       std::to_string(*owner) + ")");
    }
    return std::nullopt;
  }

  std::once_flag checked;
  std::optional<RpcStatus> verdict;

  template <class Response>
  RpcResult<Response> unary_call(const std::string& method, const google::protobuf::Message& request,
                                 std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::system_clock::now() + limit;
    if (!ready()) return not_ready();
    if (auto refused = untrusted()) return *refused;
    std::string request_bytes;
    if (!request.SerializeToString(&request_bytes)) {
      return RpcStatus{kInternal, "failed to encode request", {}, {}};
    }
    grpc::Slice slice(request_bytes);
    grpc::ByteBuffer request_buffer(&slice, 1);

    // A generic stub with raw bytes, so an OK reply without a message and a
    // damaged reply can be told apart from the service's own statuses.
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(deadline);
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
};

namespace {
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

KorvaldClient::KorvaldClient(std::unique_ptr<Connection> connection, uid_t trusted_owner)
    : connection_(std::move(connection)) {
  connection_->trusted_owner = trusted_owner;
}
KorvaldClient::KorvaldClient(KorvaldClient&&) noexcept = default;
KorvaldClient& KorvaldClient::operator=(KorvaldClient&&) noexcept = default;
KorvaldClient::~KorvaldClient() = default;

const ServiceEndpoint& KorvaldClient::endpoint() const { return connection_->endpoint; }

bool KorvaldClient::ready() const { return connection_->ready(); }

RpcResult<korvald::StatusResponse> KorvaldClient::get_status() {
  return connection_->unary_call<korvald::StatusResponse>("/korvald.Korvald/GetStatus", korvald::StatusRequest(),
                                                          kStatusDeadline);
}

RpcResult<korvald::DisconnectResponse> KorvaldClient::disconnect_tunnel(bool force) {
  korvald::DisconnectRequest request;
  request.set_force(force);
  return connection_->unary_call<korvald::DisconnectResponse>("/korvald.Korvald/DisconnectTunnel", request,
                                                              kDisconnectDeadline);
}

RpcResult<korvald::ConnectResponse> KorvaldClient::connect_tunnel(korvald::ConnectRequest request) {
  return connection_->unary_call<korvald::ConnectResponse>("/korvald.Korvald/ConnectTunnel", request,
                                                           kConnectDeadline);
}

platform::Result<KorvaldClient> connect_service() { return connect_service(platform::accounts::administrator_uid()); }

platform::Result<KorvaldClient> connect_service(uid_t trusted_owner) {
  auto endpoint = resolve_endpoint(korvald_port_text());
  if (!endpoint) return endpoint.error();
  auto socket = open_socket(endpoint->port, kOpenLimit);
  if (!socket) return socket.error();
  auto local = local_endpoint(socket->get());
  if (!local) return local.error();
  auto connection = std::make_unique<KorvaldClient::Connection>();
  connection->endpoint = *endpoint;
  connection->local = *local;
  connection->probe.reset(::fcntl(socket->get(), F_DUPFD_CLOEXEC, 0));
  if (!connection->probe) return platform::Error("transport error");
  connection->socket = std::move(*socket);
  return KorvaldClient(std::move(connection), trusted_owner);
}

}  // namespace quillon::commands

namespace quillon::commands {

platform::Result<RpcResult<korvald::StatusResponse>> shared_status_read() {
  // One new connection per read made the service accept, check and set up a
  // connection every second for a reply of a few bytes.
  static std::mutex mutex;
  static std::shared_ptr<KorvaldClient> shared;
  auto endpoint = resolve_endpoint(korvald_port_text());
  if (!endpoint) return endpoint.error();
  std::shared_ptr<KorvaldClient> client;
  {
    std::lock_guard lock(mutex);
    if (shared && (!shared->ready() || shared->endpoint().port != endpoint->port)) shared.reset();
    client = shared;
  }
  if (!client) {
    auto fresh = connect_service();
    if (!fresh) return fresh.error();
    client = std::make_shared<KorvaldClient>(std::move(*fresh));
    std::lock_guard lock(mutex);
    shared = client;
  }
  auto reply = client->get_status();
  if (!reply.ok()) {
    std::lock_guard lock(mutex);
    if (shared == client) shared.reset();
  }
  return reply;
}

}  // namespace quillon::commands
