/*
 * Computes MD5 over input that arrives in pieces, and keyed HMAC-MD5 on top of it. A context
 * carries the chaining state, the bit count and up to 63 bytes waiting for a full block. Md5Init
 * has to run first, Md5Update may follow repeatedly, and Md5Final pads, writes the digest and
 * zeroes the context, so reuse needs another Md5Init. The HMAC functions run this sequence twice,
 * and the hex helpers format the 16 result bytes.
 */
#include "engine/src/codec/md5.h"

#include <cstdio>
#include <cstring>

namespace kv::engine {
namespace {

// Per-round shift amounts and the sine-derived constants of RFC 1321
// section 3.4.
constexpr uint32_t kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                                 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                                 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                                 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};
constexpr uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Needs n from 1 to 31, since a shift by 32 would be undefined; the kShift entries lie between 4
// and 23.
constexpr uint32_t Rotl(uint32_t x, uint32_t n) { return (x << n) | (x >> (32 - n)); }

// Little-endian packing (RFC 1321 Decode / Encode).
void Unpack(uint32_t* out, const uint8_t* in, size_t len) {
  // len counts bytes and must be a multiple of 4.
  for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
    // Building the word from single bytes makes the result independent of host byte order and
    // alignment: 01 02 03 04 gives 0x04030201.
    out[i] = uint32_t{in[j]} | (uint32_t{in[j + 1]} << 8) | (uint32_t{in[j + 2]} << 16) | (uint32_t{in[j + 3]} << 24);
  }
}
void Pack(uint8_t* out, const uint32_t* in, size_t len) {
  for (size_t i = 0, j = 0; j < len; ++i, j += 4) {
    out[j] = static_cast<uint8_t>(in[i]);
    out[j + 1] = static_cast<uint8_t>(in[i] >> 8);
    out[j + 2] = static_cast<uint8_t>(in[i] >> 16);
    out[j + 3] = static_cast<uint8_t>(in[i] >> 24);
  }
}

void Transform(uint32_t state[4], const uint8_t block[64]) {
  uint32_t x[16];
  Unpack(x, block, 64);
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (uint32_t i = 0; i < 64; ++i) {
    uint32_t f;
    uint32_t g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (b & d) | (c & ~d);
      // The multipliers 5, 3 and 7 are coprime to 16, so each round uses every message word once,
      // in a different order; steps 16, 17 and 18 read words 1, 6 and 11.
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    uint32_t next = b + Rotl(a + f + kSine[i] + x[g], kShift[i]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  // Adding to the previous state, modulo 2^32, chains this block to the ones before it.
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
  std::memset(x, 0, sizeof x);
}

}  // namespace

void Md5Init(Md5Context* ctx) {
  ctx->count[0] = ctx->count[1] = 0;
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  std::memset(ctx->buffer, 0, sizeof ctx->buffer);
}

void Md5Update(Md5Context* ctx, const uint8_t* input, size_t len) {
  // Bytes already waiting in the buffer, taken before the count is advanced: 520 bits are 65
  // bytes, so index is 1.
  size_t index = (ctx->count[0] >> 3) & 0x3F;
  uint64_t bits = (uint64_t{ctx->count[1]} << 32 | ctx->count[0]) + (uint64_t{len} << 3);
  ctx->count[0] = static_cast<uint32_t>(bits);
  ctx->count[1] = static_cast<uint32_t>(bits >> 32);
  size_t partLen = 64 - index;
  size_t i = 0;
  // With index 60 and len 100, 4 bytes complete the buffered block, one block is hashed straight
  // from input at offset 4, and the last 32 bytes are buffered from position 0.
  if (len >= partLen) {
    std::memcpy(&ctx->buffer[index], input, partLen);
    Transform(ctx->state, ctx->buffer);
    for (i = partLen; i + 63 < len; i += 64) Transform(ctx->state, &input[i]);
    index = 0;
  }
  // An empty input reaches neither copy, so its pointer may be null.
  if (len > i) std::memcpy(&ctx->buffer[index], &input[i], len - i);
}

void Md5Final(uint8_t digest[16], Md5Context* ctx) {
  static constexpr uint8_t kPadding[64] = {0x80};
  uint8_t bits[8];
  // The length is saved before padding, because Md5Update counts the padding too.
  Pack(bits, ctx->count, 8);
  size_t index = (ctx->count[0] >> 3) & 0x3f;
  // Padding is 1 to 64 bytes and stops at offset 56, leaving 8 for the length: index 55 gives 1,
  // index 56 gives 64.
  size_t padLen = index < 56 ? 56 - index : 120 - index;
  Md5Update(ctx, kPadding, padLen);
  Md5Update(ctx, bits, 8);
  Pack(digest, ctx->state, 16);
  std::memset(ctx, 0, sizeof *ctx);
}

void HmacMd5(const uint8_t* text, size_t textLength, const uint8_t* key, size_t keyLength, uint8_t digest[16]) {
  uint8_t keyDigest[16];
  if (keyLength > 64) {
    Md5Context k;
    Md5Init(&k);
    Md5Update(&k, key, keyLength);
    Md5Final(keyDigest, &k);
    key = keyDigest;
    keyLength = 16;
  }
  // The zero fill extends a shorter key to the full block.
  uint8_t ipad[64] = {};
  uint8_t opad[64] = {};
  if (keyLength != 0) {
    std::memcpy(ipad, key, keyLength);
    std::memcpy(opad, key, keyLength);
  }
  for (int i = 0; i < 64; ++i) {
    ipad[i] ^= 0x36;
    opad[i] ^= 0x5c;
  }
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, ipad, 64);
  Md5Update(&ctx, text, textLength);
  Md5Final(digest, &ctx);
  Md5Init(&ctx);
  Md5Update(&ctx, opad, 64);
  // The inner digest is copied into the context here, so Md5Final can then overwrite the same
  // array with the outer one.
  Md5Update(&ctx, digest, 16);
  Md5Final(digest, &ctx);
  std::memset(ipad, 0, sizeof ipad);
  std::memset(opad, 0, sizeof opad);
  std::memset(keyDigest, 0, sizeof keyDigest);
}

bool HmacMd5Guarded(const char* text, const char* key, uint8_t* digest) {
  if (text == nullptr || key == nullptr || digest == nullptr) return false;
  HmacMd5(reinterpret_cast<const uint8_t*>(text), std::strlen(text), reinterpret_cast<const uint8_t*>(key),
          std::strlen(key), digest);
  return true;
}

bool CHmacMd5Result::HmacMd5Hex(const char* text, const char* key) {
  uint8_t digest[16];
  if (!HmacMd5Guarded(text, key, digest)) return false;
  std::memset(hex_, 0, sizeof hex_);
  // Each call writes two digits and a terminator that the next call overwrites; the last
  // terminator lands in hex_[32].
  for (int i = 0; i < 16; ++i) std::snprintf(hex_ + 2 * i, 3, "%02x", digest[i]);
  return true;
}

std::string Md5Hex(std::string_view bytes) {
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  uint8_t d[16];
  Md5Final(d, &ctx);
  char hex[33];
  for (int i = 0; i < 16; ++i) std::snprintf(hex + 2 * i, 3, "%02x", d[i]);
  return std::string(hex, 32);
}

}  // namespace kv::engine
