// Streams and stream persistence: IStream (the members the system uses),
// IPersistStreamInit, and a growable in-memory stream in place of a stream
// on global memory.
#pragma once
#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/com/object.h"

// The three origins Seek accepts; it refuses other values with STG_E_INVALIDFUNCTION.
constexpr DWORD STREAM_SEEK_SET = 0;
constexpr DWORD STREAM_SEEK_CUR = 1;
constexpr DWORD STREAM_SEEK_END = 2;
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHresult(0x80030001);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHresult(0x80030070);

struct ISequentialStream : IUnknown {
  static constexpr IID iid = MakeGuid("{0C733A30-2A1C-11CE-ADE5-00AA0044773D}");
  // Reads up to `size` bytes; fewer at the end (S_FALSE when short).
  virtual HRESULT Read(void* buffer, ULONG size, ULONG* read) = 0;
  virtual HRESULT Write(const void* buffer, ULONG size, ULONG* written) = 0;
};

struct IStream : ISequentialStream {
  static constexpr IID iid = MakeGuid("{0000000C-0000-0000-C000-000000000046}");
  virtual HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) = 0;
  virtual HRESULT SetSize(uint64_t size) = 0;
};

struct IPersist : IUnknown {
  static constexpr IID iid = MakeGuid("{0000010C-0000-0000-C000-000000000046}");
  virtual HRESULT GetClassID(CLSID* clsid) = 0;
};

struct IPersistStreamInit : IPersist {
  static constexpr IID iid = MakeGuid("{7FD52380-4E07-101B-AE2D-08002B2EC713}");
  // By COM convention S_OK means there are unsaved changes and S_FALSE means there are none, so
  // SUCCEEDED cannot tell the two apart; compare with S_OK.
  virtual HRESULT IsDirty() = 0;
  virtual HRESULT Load(IStream* stream) = 0;
  virtual HRESULT Save(IStream* stream, BOOL clearDirty) = 0;
  virtual HRESULT GetSizeMax(uint64_t* size) = 0;
  virtual HRESULT InitNew() = 0;
};

namespace kv {

// A stream over a byte vector that grows on write. One thread at a time.
class MemoryStream final : public ComObject<MemoryStream, IStream> {
 public:
  HRESULT Read(void* buffer, ULONG size, ULONG* read) override {
    if (!buffer && size) return E_POINTER;
    // A position at or past the end gives 0 here, which keeps the unsigned subtraction from
    // wrapping. With 10 bytes held and pos_ at 7, a request for 5 copies 3 and returns S_FALSE.
    size_t n = pos_ < data_.size() ? std::min<size_t>(size, data_.size() - pos_) : 0;
    if (n) std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return n == size ? S_OK : S_FALSE;
  }
  HRESULT Write(const void* buffer, ULONG size, ULONG* written) override {
    if (!buffer && size) return E_POINTER;
    // Only a write grows the data, and resize fills any gap with zeros: with 4 bytes held and pos_
    // at 10, writing 2 bytes leaves 12, of which bytes 4 to 9 are zero.
    if (pos_ + size > data_.size()) data_.resize(pos_ + size);
    if (size) std::memcpy(data_.data() + pos_, buffer, size);
    pos_ += size;
    if (written) *written = size;
    return S_OK;
  }
  HRESULT Seek(int64_t move, DWORD origin, uint64_t* newPosition) override {
    // -1 marks an unknown origin; the real bases are not negative.
    int64_t base = origin == STREAM_SEEK_SET ? 0
                   : origin == STREAM_SEEK_CUR ? static_cast<int64_t>(pos_)
                   : origin == STREAM_SEEK_END ? static_cast<int64_t>(data_.size())
                                               : -1;
    if (base < 0) return STG_E_INVALIDFUNCTION;
    int64_t p = base + move;
    // Only a position before the start is refused. One past the end is accepted and leaves data_
    // as it is until the next Write.
    if (p < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(p);
    if (newPosition) *newPosition = pos_;
    return S_OK;
  }
  HRESULT SetSize(uint64_t size) override {
    // pos_ stays where it was, so after shrinking it may lie past the end: Read then returns no
    // bytes, and Write first fills the gap with zeros.
    data_.resize(static_cast<size_t>(size));
    return S_OK;
  }

  // Refers to the live buffer: a later Write or SetSize may move the bytes, so don't keep pointers
  // into it across those calls.
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  std::vector<uint8_t> data_;
  size_t pos_ = 0;
};

// The caller receives the stream's single reference and must release it; Detach gives the pointer
// up without releasing it.
inline HRESULT CreateMemoryStream(IStream** out) {
  if (!out) return E_POINTER;
  *out = MemoryStream::Create().Detach();
  return S_OK;
}

}  // namespace kv
