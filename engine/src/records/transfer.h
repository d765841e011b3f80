// Transfer records: the little-endian byte records through which the owners
// of the record collections (data provider, workbook reader, parser, script
// host) fill them. Elements: u8, u16/i16, u32, and strings written as a u32
// byte length that counts a terminating zero character, then the UTF-16
// characters and the zero; a length of 0 stands for a missing string.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com/com.h"
#include "platform/com/stream.h"

namespace kv::engine {

class TransferWriter {
 public:
  TransferWriter& U8(uint8_t v) {
    buf_.push_back(v);
    return *this;
  }
  TransferWriter& U16(uint16_t v) {
    buf_.push_back(static_cast<uint8_t>(v));
    buf_.push_back(static_cast<uint8_t>(v >> 8));
    return *this;
  }
  TransferWriter& I16(int16_t v) { return U16(static_cast<uint16_t>(v)); }
  TransferWriter& U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  TransferWriter& Str(std::u16string_view s) {
    U32(static_cast<uint32_t>((s.size() + 1) * 2));
    for (char16_t c : s) U16(c);
    return U16(0);
  }
  TransferWriter& Str(const Bstr& s) {
    if (s.IsNull()) return U32(0);
    return Str(s.view());
  }
  TransferWriter& MissingStr() { return U32(0); }

  // Overwrites a u32 written earlier at byte offset `at`.
  void PatchU32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) buf_[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
  const std::vector<uint8_t>& bytes() const { return buf_; }
  void clear() { buf_.clear(); }
  // Writes the record at the stream's position.
  HRESULT WriteTo(IStream* stream) const;
  // A new memory stream holding the record, positioned at its start.
  ComPtr<IStream> ToStream() const;

 private:
  std::vector<uint8_t> buf_;
};

// Reads elements from a stream. The first failure (end of the stream, a
// malformed or over-long string) sticks: later reads fail at once.
class TransferReader {
 public:
  // Longest string accepted, in bytes (terminator included).
  static constexpr uint32_t kMaxStringBytes = 16u << 20;
  // Largest element count accepted in a record.
  static constexpr uint32_t kMaxCount = 1u << 20;

  explicit TransferReader(IStream* stream) : stream_(stream) {}
  bool U8(uint8_t* v);
  bool U16(uint16_t* v);
  bool I16(int16_t* v);
  bool U32(uint32_t* v);
  bool Count(uint32_t* v);  // a u32 within kMaxCount
  bool Str(Bstr* v);
  bool ok() const { return ok_; }

 private:
  bool Bytes(void* out, size_t n);
  IStream* stream_;
  bool ok_ = true;
};

// The HRESULT a collection's Load returns for a record it cannot read.
constexpr HRESULT kBadTransferRecord = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

}  // namespace kv::engine
