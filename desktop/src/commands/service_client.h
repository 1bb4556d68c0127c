#pragma once
// The desktop program's client of the tunnel service: HTTP/2 to 127.0.0.1
// on a socket the client connects itself. Connect and disconnect each open
// a fresh connection; status reads share one (shared_status_read). Every
// call has a deadline, nothing is retried.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/proto/daemon.pb.h"
#include "platform/result.h"

namespace quillon::commands {

/// How long each call may take before it ends with DeadlineExceeded. A
/// status read and a disconnect are quick on the service's side; a connect
/// waits there for the clean-up of the last tunnel and for the engine, up to
/// 30 s for an OpenVPN handshake.
inline constexpr std::chrono::seconds kStatusDeadline{5};
inline constexpr std::chrono::seconds kDisconnectDeadline{10};
inline constexpr std::chrono::seconds kConnectDeadline{60};
/// How long opening the TCP connection may take.
inline constexpr std::chrono::seconds kOpenLimit{3};

/// The failure of a call: gRPC status code (0 to 16), message, details and
/// the header fields that came with it.
struct RpcStatus {
  int code = 2;
  std::string message;
  std::string details;
  std::vector<std::pair<std::string, std::string>> metadata;
};

/// The name of a status code in the status text ("Ok" ... "Unauthenticated").
std::string_view status_code_name(int code);

/// The one text form of a failed call: status: NAME, message: "...",
/// details: [b, ...], metadata: MetadataMap { headers: {"k": "v", ...} }.
std::string status_text(const RpcStatus& status);

/// A call's response, or the status it failed with.
template <class T>
class RpcResult {
 public:
  RpcResult(T value) : v_(std::move(value)) {}
  RpcResult(RpcStatus status) : v_(std::move(status)) {}
  bool ok() const { return v_.index() == 0; }
  const T& value() const { return std::get<0>(v_); }
  const RpcStatus& status() const { return std::get<1>(v_); }

 private:
  std::variant<T, RpcStatus> v_;
};

/// Where the service is: the endpoint text "http://127.0.0.1:PORT-TEXT" and
/// the port that text carries (80, the http default, when it names none).
struct ServiceEndpoint {
  std::string text;
  uint16_t port = 80;
};

/// KORVALD_PORT unchanged, or nullopt when it is unset or not UTF-8.
std::optional<std::string> korvald_port_text();

/// The endpoint for a port text (nullopt means "50051"). A text holding a
/// character that no address can hold, or one that would move the host away
/// from 127.0.0.1 ("@", "[", "]", ":"), fails with "invalid URI".
platform::Result<ServiceEndpoint> resolve_endpoint(const std::optional<std::string>& port_text);

/// A client bound to one connection that it opened itself; the channel is
/// made on that socket and never reconnects: once the service closes it,
/// the client is done with. Before its first call the owner of the
/// connection's other end is checked once: a listener that is not the
/// trusted account's, or one whose owner cannot be learnt, gets nothing, not
/// a byte, and every call fails with Unknown,
/// "Service was not ready: " and why.
class KorvaldClient {
 public:
  /// The connected socket and the channel on it.
  struct Connection;
  /// `trusted_owner` is the account that must own the service's end.
  KorvaldClient(std::unique_ptr<Connection> connection, uid_t trusted_owner);
  KorvaldClient(KorvaldClient&&) noexcept;
  KorvaldClient& operator=(KorvaldClient&&) noexcept;
  ~KorvaldClient();

  /// GetStatus with an empty request.
  RpcResult<korvald::StatusResponse> get_status();
  /// DisconnectTunnel with the given `force`.
  RpcResult<korvald::DisconnectResponse> disconnect_tunnel(bool force);
  /// ConnectTunnel with the request unchanged.
  RpcResult<korvald::ConnectResponse> connect_tunnel(korvald::ConnectRequest request);

  const ServiceEndpoint& endpoint() const;
  /// Whether the connection can still take a call (the service has neither
  /// closed nor reset it).
  bool ready() const;

 private:
  std::unique_ptr<Connection> connection_;
};

/// Opens a new TCP connection to the service (KORVALD_PORT, else 50051)
/// within kOpenLimit; HTTP/2 starts on it at the first call, once the owner
/// of its other end is known to be `trusted_owner` (KorvaldClient). Errors:
/// "invalid URI", "transport error".
platform::Result<KorvaldClient> connect_service(uid_t trusted_owner);
/// connect_service trusting the administrator's account, as the program
/// always does.
platform::Result<KorvaldClient> connect_service();

/// GetStatus over the connection that status reads share (the traffic
/// updater's once a second, the page's every few seconds), opened again
/// whenever the service has closed it or the port changed; a call that fails
/// leaves it, so the next one starts on a new connection.
/// Thread safety: any number of threads may call this at once. A lock guards
/// only which client is the shared one and is never held during a call;
/// calls that overlap go out side by side as separate streams of the one
/// channel (gRPC channels take concurrent calls), or, while none is shared
/// yet, each may open a connection and the last one opened is kept.
platform::Result<RpcResult<korvald::StatusResponse>> shared_status_read();

}  // namespace quillon::commands
