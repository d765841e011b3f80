// MD5 message digest (RFC 1321) and HMAC-MD5 (RFC 2104), used for the
// CRAM-MD5 answer of SMTP authentication.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kv::engine {

struct Md5Context {
  uint32_t state[4];
  uint32_t count[2];  // bit count, low word first
  uint8_t buffer[64];
};

void Md5Init(Md5Context* ctx);
void Md5Update(Md5Context* ctx, const uint8_t* bytes, size_t count);
// Pads, appends the bit count, writes the digest and clears the context.
void Md5Final(uint8_t digest[16], Md5Context* ctx);

// RFC 2104 with a 64-byte block; a key longer than 64 bytes is replaced by
// its MD5 digest.
void HmacMd5(const uint8_t* text, size_t textLength, const uint8_t* key, size_t keyLength, uint8_t digest[16]);
// NUL-terminated text and key; false (nothing computed) for a null text,
// key or output.
bool HmacMd5Guarded(const char* text, const char* key, uint8_t* digest);

// Holds the lower-case hexadecimal form of one HMAC-MD5 digest.
class CHmacMd5Result {
 public:
  // On success the buffer holds 32 hexadecimal digits; on failure it is left
  // as it was.
  bool HmacMd5Hex(const char* text, const char* key);
  const char* Text() const { return hex_; }

 private:
  char hex_[33] = {};
};

// Convenience over the above for byte strings.
std::string Md5Hex(std::string_view bytes);

}  // namespace kv::engine
