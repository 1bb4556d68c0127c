#pragma once
// Messages with values at the edges of their types (the largest uint64,
// negative int32 and int64, enumeration numbers outside the declared values,
// empty repeated elements, non-ASCII text), as the C++ side builds them. The
// Python client builds the same messages on its own; both sides compare.
#include <memory>
#include <string>

#include <google/protobuf/message.h>

#include "daemon/proto/daemon.pb.h"

namespace korvald::testing {

/// The message named `name` ("connect_request", ...), or null.
std::unique_ptr<google::protobuf::Message> make(const std::string& name);

korvald::ConnectRequest connect_request();
korvald::ConnectResponse connect_response();
korvald::DisconnectResponse disconnect_response();
korvald::StatusResponse status_response();
korvald::ListServersRequest list_servers_request();
korvald::ListServersResponse list_servers_response();
korvald::PingRequest ping_request();
korvald::PingResponse ping_response(int index);
korvald::SetProtocolResponse set_protocol_response();
korvald::GetConfigResponse get_config_response();
korvald::StatusUpdate status_update(int index);

}  // namespace korvald::testing
