// Base64 (RFC 4648 alphabet, '=' padding, no line breaks inside the codec)
// as the engine's sending half and project file use it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::engine {

// Encoder and decoder object, created on the caller's stack for one call.
// Buffers grow in steps of 4096 bytes and are reused by later calls on the
// same object; both always end in at least one zero byte.
class CBase64Codec {
 public:
  // The largest input one call takes (either direction); larger inputs are
  // refused (the call returns false and leaves both lengths at 0).
  static constexpr uint32_t kMaxInput = 0x3FFFFFFFu;

  CBase64Codec() = default;
  CBase64Codec(const CBase64Codec&) = delete;
  CBase64Codec& operator=(const CBase64Codec&) = delete;
  virtual ~CBase64Codec();

  // Nothing for a null text, else Encode(text, strlen(text)).
  virtual bool EncodeString(const char* text);
  virtual bool Encode(const uint8_t* bytes, uint32_t count);
  // Nothing for a null text, else Decode(text, strlen(text)).
  virtual bool DecodeString(const char* text);
  // Blanks (bytes 7 to 13 and 32) are skipped anywhere. A padded or short
  // last group still counts 3 bytes (its padding decodes to zero bytes);
  // characters outside the alphabet are not rejected.
  virtual bool Decode(const char* chars, uint32_t count);
  virtual const uint8_t* GetDecoded() const { return plain_; }
  virtual const char* GetEncoded() const { return reinterpret_cast<const char*>(encoded_); }
  virtual bool ReserveEncoded(uint32_t n);
  virtual bool ReserveDecoded(uint32_t n);
  virtual bool SetEncodedInput(const char* chars, uint32_t count);
  virtual bool SetDecodedInput(const uint8_t* bytes, uint32_t count);
  // 1..3 bytes of `group` (count) to 4 characters with padding.
  virtual void EncodeGroup(const uint8_t* group, uint32_t count, char* out);
  // 4 sextet values to 3 bytes; returns how many of them are not 255.
  virtual int DecodeGroup(const uint8_t* sextets, uint8_t* out);
  virtual void SplitGroup(const uint8_t* bytes, uint8_t* sextets);
  virtual void JoinGroup(const uint8_t* sextets, uint8_t* bytes);
  virtual bool IsBlank(uint8_t ch) const { return (ch >= 7 && ch <= 13) || ch == 32; }

  uint32_t DecodedLength() const { return plainLength_; }
  uint32_t EncodedLength() const { return encodedLength_; }
  std::string_view Encoded() const { return {GetEncoded() ? GetEncoded() : "", encodedLength_}; }
  std::string_view Decoded() const {
    return {plain_ ? reinterpret_cast<const char*>(plain_) : "", plainLength_};
  }

 private:
  uint8_t* plain_ = nullptr;
  uint8_t* encoded_ = nullptr;
  uint32_t plainCapacity_ = 0;
  uint32_t encodedCapacity_ = 0;
  uint32_t plainLength_ = 0;
  uint32_t encodedLength_ = 0;
};

// True when a stored text looks like base64: at least 3 characters, all in
// the alphabet, or the first character outside it is '=' at one of the last
// two positions (nothing after it is examined).
bool IsBase64Text(std::string_view text);

// Appends the RFC 4648 base64 of `data` to `out`, cut into lines of
// `lineWidth` characters (a multiple of 4) joined by CR LF, with no line end
// after the last line. The fast path of the MIME writer; lineWidth 0 gives
// one unbroken line.
void AppendBase64(std::string& out, const void* data, size_t size, size_t lineWidth = 0);

}  // namespace kv::engine
