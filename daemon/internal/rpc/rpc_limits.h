#pragma once
// Every bound of the RPC server in one structure, read by each layer: the
// relay's HTTP/2 frames, the call layer's calls and the framework's own
// settings. The accept loop's connection bounds follow from the descriptor
// table at start (admission/acceptor.h).
#include "admission/http2_flood_counter.h"
#include "call_bounds.h"

namespace korvald::rpc {

struct Limits {
  admission::Http2Limits http2;
  CallLimits calls;
};

}  // namespace korvald::rpc
