// libFuzzer harness for the datagram and SESSION_REQ decoders. Build with -DFUZZ=ON and clang:
//   CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DFUZZ=ON && cmake --build build-fuzz
//   build-fuzz/fuzz/packet_fuzz -max_total_time=60
#include "fuzz/decode_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  fuzzchecks::CheckPacketDecode(in);
  fuzzchecks::CheckSessionReqDecode(in);
  if (size >= 24) fuzzchecks::CheckSessionReqDecode(in.subspan(24));
  return 0;
}
