// Calls one method of the service with request bytes given in hexadecimal
// and prints "CODE<TAB>REPLIES<TAB>MESSAGE". The security tests run it under
// other accounts. A "stream" is read to its end, a "first" stream only to
// its first reply (then the caller ends it).
//
//   korvald_rpc_test_caller ADDRESS METHOD_PATH unary|stream|first [HEX]
#include <cstdio>
#include <string>

#include "raw_call.h"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s ADDRESS METHOD_PATH unary|stream|first [HEX]\n", argv[0]);
    return 2;
  }
  std::string hex = argc > 4 ? argv[4] : "";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto channel = grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args);
  // Every call ends by an answer of the service or by the caller after a
  // reply; the deadline is only a bound for a hang.
  const std::string form = argv[3];
  auto out = korvald::rpc::testing::rawCall(channel, argv[2], form != "unary", bytes, std::chrono::seconds(60),
                                            form == "first" ? 1 : 0);
  std::printf("%d\t%d\t%s\n", static_cast<int>(out.code), out.replies, out.message.c_str());
  return 0;
}
