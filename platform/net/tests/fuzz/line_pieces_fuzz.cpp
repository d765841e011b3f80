// Fuzz target: any bytes as the input of the line reader's piece mode. The
// first byte chooses the piece bound (1..256), the rest is read whole and
// again one byte per read. Aborts when the two readings differ, a piece is
// over the bound, or the pieces with a CR LF after each ended one are not
// the input's beginning up to its last line end.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/net.h"

namespace {

std::string Read(std::string_view in, size_t chunk, size_t max) {
  size_t pos = 0;
  kv::net::LineReader r([&](char* buf, size_t room, std::chrono::milliseconds, kv::net::NetError*) {
    const size_t n = in.substr(pos).copy(buf, std::min(chunk, room));
    pos += n;
    return static_cast<long>(n);
  });
  std::string out, piece;
  bool ended = false;
  while (r.ReadPiece(max, &piece, &ended, std::chrono::milliseconds(-1), nullptr) ==
         kv::net::LineReader::Result::Line) {
    if (piece.size() > max || (piece.empty() && !ended)) std::abort();
    out += piece;
    if (ended) out += "\r\n";
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t max = size_t{data[0]} + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string whole = Read(in, in.size() + 1, max);
  if (Read(in, 1, max) != whole) std::abort();
  // Everything up to the last line end comes out, and nothing past it but
  // whole pieces of a line that goes on.
  const size_t lastEnd = in.rfind("\r\n");
  const size_t upTo = lastEnd == std::string_view::npos ? 0 : lastEnd + 2;
  if (whole.size() < upTo || in.substr(0, whole.size()) != whole) std::abort();
  if (whole.size() - upTo > in.size() - upTo) std::abort();
  return 0;
}
