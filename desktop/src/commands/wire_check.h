#pragma once
// A strict check of a Protocol Buffers message on the wire against its
// declared fields, before it is parsed. The stock parser treats a known
// field with the wrong wire type as unknown; a reply like that is damaged
// and must fail instead.
#include <string_view>

#include <google/protobuf/descriptor.h>

#include "platform/result.h"

namespace quillon::commands {

/// Fails on field number 0, a wire type that does not fit a declared
/// field's type, a malformed varint, a length past the end, an unknown wire
/// type, or a text field that is not UTF-8. Unknown field numbers are
/// skipped by their wire type; embedded messages are checked in turn.
platform::Status check_wire(const google::protobuf::Descriptor& message, std::string_view bytes);

}  // namespace quillon::commands
