/*
 * Walks a serialized protobuf message tag by tag against its descriptor, refusing bytes the stock
 * parser would quietly accept. A Reader cursor yields varints and length-bounded slices. check
 * matches each known field's wire type, recurses into embedded messages and validates string
 * payloads. skip_field and skip_group consume unknown fields and groups while still verifying
 * their structure, and nesting past 64 levels fails.
 */
#include "wire_check.h"

#include <cstdint>
#include <string>

#include "text.h"

namespace quillon::commands {
namespace {

using google::protobuf::FieldDescriptor;

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kStartGroup = 3, kEndGroup = 4, kFixed32 = 5 };

class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  bool done() const { return pos_ >= bytes_.size(); }

  // Seven bits per byte, least significant first, at most ten bytes: 0x96 0x01 gives 0x16 | (1 <<
  // 7) = 150; a tenth byte that still has its high bit set is malformed.
  platform::Result<uint64_t> varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (pos_ >= bytes_.size()) return platform::Error("truncated varint");
      auto byte = static_cast<uint8_t>(bytes_[pos_++]);
      value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
      if ((byte & 0x80) == 0) return value;
    }
    return platform::Error("malformed varint");
  }

  platform::Result<std::string_view> take(uint64_t n) {
    // Compared against the bytes left rather than pos_ + n, so a huge length read from the wire
    // cannot overflow the sum.
    if (n > bytes_.size() - pos_) return platform::Error("length past the end of the data");
    auto out = bytes_.substr(pos_, n);
    pos_ += n;
    return out;
  }

 private:
  std::string_view bytes_;
  size_t pos_ = 0;
};

uint32_t expected_wire_type(const FieldDescriptor& field) {
  switch (field.type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return kFixed64;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return kFixed32;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return kLen;
    case FieldDescriptor::TYPE_GROUP:
      return kStartGroup;
    // The remaining types (signed and unsigned integers, bool, enum) travel as varints.
    default:
      return kVarint;
  }
}

platform::Status skip_field(Reader& in, uint32_t number, uint32_t wire_type, int depth);

platform::Status skip_group(Reader& in, uint32_t number, int depth) {
  if (depth > 64) return platform::Error("nesting too deep");
  while (!in.done()) {
    auto tag = in.varint();
    if (!tag) return tag.error();
    auto inner_number = static_cast<uint32_t>(*tag >> 3);
    auto wire_type = static_cast<uint32_t>(*tag & 7);
    // A group ends only at an end tag carrying its own number; running out of bytes first gives
    // "unterminated group".
    if (wire_type == kEndGroup) {
      if (inner_number != number) return platform::Error("mismatched end of group");
      return {};
    }
    if (inner_number == 0) return platform::Error("field number 0");
    if (auto skipped = skip_field(in, inner_number, wire_type, depth + 1); !skipped) return skipped;
  }
  return platform::Error("unterminated group");
}

platform::Status skip_field(Reader& in, uint32_t number, uint32_t wire_type, int depth) {
  switch (wire_type) {
    case kVarint: {
      auto v = in.varint();
      if (!v) return v.error();
      return {};
    }
    case kFixed64:
    case kFixed32: {
      auto v = in.take(wire_type == kFixed64 ? 8 : 4);
      if (!v) return v.error();
      return {};
    }
    case kLen: {
      auto n = in.varint();
      if (!n) return n.error();
      auto v = in.take(*n);
      if (!v) return v.error();
      return {};
    }
    case kStartGroup:
      return skip_group(in, number, depth);
    // Covers an end-group tag seen outside any group and the unused wire types 6 and 7.
    default:
      return platform::Error("wire type " + std::to_string(wire_type) + " of field " +
                             std::to_string(number) + " is not valid here");
  }
}

platform::Status check(const google::protobuf::Descriptor& message, std::string_view bytes, int depth) {
  if (depth > 64) return platform::Error("nesting too deep");
  Reader in(bytes);
  while (!in.done()) {
    auto tag = in.varint();
    if (!tag) return tag.error();
    auto number = static_cast<uint32_t>(*tag >> 3);
    // The low three bits are the wire type and the rest the number: tag 0x12 is field 2 with wire
    // type 2 (length-delimited).
    auto wire_type = static_cast<uint32_t>(*tag & 7);
    if (number == 0) return platform::Error("field number 0");
    const FieldDescriptor* field = message.FindFieldByNumber(static_cast<int>(number));
    if (field == nullptr) {
      if (auto skipped = skip_field(in, number, wire_type, depth); !skipped) return skipped;
      continue;
    }
    uint32_t expected = expected_wire_type(*field);
    // A repeated numeric field may arrive packed as one length-delimited run, which is accepted
    // even though its declared type does not map to kLen.
    bool packed = field->is_repeated() && field->is_packable() && wire_type == kLen;
    if (wire_type != expected && !packed) {
      return platform::Error("field " + std::string(field->full_name()) + " has wire type " +
                             std::to_string(wire_type) + ", expected " + std::to_string(expected));
    }
    if (wire_type != kLen) {
      if (auto skipped = skip_field(in, number, wire_type, depth); !skipped) return skipped;
      continue;
    }
    auto length = in.varint();
    if (!length) return length.error();
    auto payload = in.take(*length);
    if (!payload) return payload.error();
    // A packed run or a bytes field is taken whole without looking inside; only messages recurse,
    // and only strings are checked for UTF-8.
    if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
      if (auto inner = check(*field->message_type(), *payload, depth + 1); !inner) return inner;
    } else if (field->type() == FieldDescriptor::TYPE_STRING && !is_valid_utf8(*payload)) {
      return platform::Error("field " + std::string(field->full_name()) + " is not valid UTF-8");
    }
  }
  return {};
}

}  // namespace

platform::Status check_wire(const google::protobuf::Descriptor& message, std::string_view bytes) {
  return check(message, bytes, 0);
}

}  // namespace quillon::commands
