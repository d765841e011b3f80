/*
 * Writes a record buffer to a stream and reads records back, with numbers in little-endian order
 * on any host. The first failed read or rejected length clears ok_, and every later read then
 * fails too, so a caller may chain reads and test the result once.
 */
#include "engine/src/records/transfer.h"

namespace kv::engine {

HRESULT TransferWriter::WriteTo(IStream* stream) const {
  if (!stream) return E_POINTER;
  ULONG written = 0;
  HRESULT hr = stream->Write(buf_.data(), static_cast<ULONG>(buf_.size()), &written);
  if (FAILED(hr)) return hr;
  // A stream may succeed and still take fewer bytes, which counts as a full medium here.
  return written == buf_.size() ? S_OK : STG_E_MEDIUMFULL;
}

ComPtr<IStream> TransferWriter::ToStream() const {
  auto s = kv::MemoryStream::Create();
  s->Write(buf_.data(), static_cast<ULONG>(buf_.size()), nullptr);
  // Rewinds to the start, as a reader would otherwise begin behind the data.
  s->Seek(0, STREAM_SEEK_SET, nullptr);
  return ComPtr<IStream>(s.get());
}

bool TransferReader::Bytes(void* out, size_t n) {
  if (!ok_) return false;
  ULONG got = 0;
  if (!stream_ || FAILED(stream_->Read(out, static_cast<ULONG>(n), &got)) || got != n) ok_ = false;
  return ok_;
}

bool TransferReader::U8(uint8_t* v) { return Bytes(v, 1); }

bool TransferReader::U16(uint16_t* v) {
  uint8_t b[2];
  if (!Bytes(b, 2)) return false;
  *v = static_cast<uint16_t>(b[0] | (b[1] << 8));
  return true;
}

bool TransferReader::I16(int16_t* v) {
  uint16_t u;
  if (!U16(&u)) return false;
  *v = static_cast<int16_t>(u);
  return true;
}

bool TransferReader::U32(uint32_t* v) {
  uint8_t b[4];
  if (!Bytes(b, 4)) return false;
  *v = static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
       (static_cast<uint32_t>(b[3]) << 24);
  return true;
}

bool TransferReader::Count(uint32_t* v) {
  if (!U32(v)) return false;
  // The limit stops a damaged count before a caller loops over it.
  if (*v > kMaxCount) ok_ = false;
  return ok_;
}

bool TransferReader::Str(Bstr* v) {
  uint32_t len;
  if (!U32(&len)) return false;
  if (len == 0) {
    *v = Bstr();
    return true;
  }
  // The length counts bytes and includes a two-byte closing zero: "AB" has length 6, gives three
  // units and loses the last one below.
  if (len % 2 != 0 || len > kMaxStringBytes) {
    ok_ = false;
    return false;
  }
  std::u16string s(len / 2, u'\0');
  if (!Bytes(s.data(), len)) return false;
  for (auto& c : s) {  // the record is little-endian
    auto* p = reinterpret_cast<uint8_t*>(&c);
    c = static_cast<char16_t>(p[0] | (p[1] << 8));
  }
  s.pop_back();  // the terminating zero
  *v = Bstr(std::move(s));
  return true;
}

}  // namespace kv::engine
