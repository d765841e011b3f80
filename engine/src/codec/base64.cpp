/*
 * Converts bytes to Base64 and back in two independent ways. The codec object owns a plain and an
 * encoded buffer: each conversion first copies its input into one, clears the other and then fills
 * it group by group, so a result lasts only until the next conversion. AppendBase64 keeps no state
 * and writes straight into the caller's string, using a table that yields two characters at a time
 * and breaking lines on request. IsBase64Text only inspects a text and decodes nothing.
 */
#include "engine/src/codec/base64.h"

#include <array>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kv::engine {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Both markers lie above 63, so they cannot be mistaken for a decoded 6-bit value.
constexpr uint8_t kInvalid = 254;
constexpr uint8_t kPad = 255;

// One table for the whole process, complete before any thread can read it
// (built at compile time). The high half mirrors the low half, so a byte with
// its top bit set decodes as its 7-bit character.
constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> t{};
  for (auto& v : t) v = kInvalid;
  for (int i = 0; i < 64; ++i) {
    auto c = static_cast<uint8_t>(kAlphabet[i]);
    t[c] = static_cast<uint8_t>(i);
    // For example 'A' is 65, so entries 65 and 193 both hold 0.
    t[c + 128] = static_cast<uint8_t>(i);
  }
  t['='] = kPad;
  t['=' + 128] = kPad;
  return t;
}
constexpr std::array<uint8_t, 256> kDecode = MakeDecodeTable();

constexpr bool InAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Grows to ((n / 4096) + 1) * 4096 bytes when below n, then zero-fills.
bool Reserve(uint8_t*& buf, uint32_t& capacity, uint32_t& length, uint32_t n) {
  if (n > CBase64Codec::kMaxInput * 2u) return false;
  if (capacity < n || buf == nullptr) {
    std::free(buf);
    // Pointer and capacity are reset before the allocation, because a failed malloc throws and the
    // destructor would otherwise free the old block a second time.
    buf = nullptr;
    capacity = 0;
    // A request for 0 or 1 still gives 4096 bytes, and one for 4096 gives 8192. Encode and Decode
    // rely on that minimum for very short input.
    uint32_t size = ((n / 4096u) + 1u) * 4096u;
    buf = static_cast<uint8_t*>(std::malloc(size));
    if (buf == nullptr) throw std::bad_alloc();
    capacity = size;
  }
  // The whole capacity is cleared, not just n bytes, so nothing of an earlier, longer result stays
  // behind the new one.
  std::memset(buf, 0, capacity);
  length = 0;
  return true;
}

// Pairs of output characters for every 12-bit value: two table reads per
// three input bytes.
struct PairTable {
  // "Man" is 0x4D616E. Its upper 12 bits, 1238, split into 19 and 22, giving "TW"; the lower 12,
  // 366, split into 5 and 46, giving "Fu".
  std::array<uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (int i = 0; i < 4096; ++i) {
      // Stored in memory order: first character in the low byte on
      // little-endian machines, written with memcpy below.
      auto a = static_cast<uint8_t>(kAlphabet[i >> 6]);
      auto b = static_cast<uint8_t>(kAlphabet[i & 63]);
      if constexpr (std::endian::native == std::endian::little) {
        pairs[static_cast<size_t>(i)] = static_cast<uint16_t>(a | (b << 8));
      } else {
        pairs[static_cast<size_t>(i)] = static_cast<uint16_t>((a << 8) | b);
      }
    }
  }
};
constexpr PairTable kPairs;

// Encodes whole groups of 3 bytes; `out` has room for size / 3 * 4 chars.
inline char* EncodeWhole(const uint8_t* in, size_t groups, char* out) {
  for (size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs.pairs[v & 0xFFF], 2);
  }
  return out;
}

// Handles the last one or two bytes, with the missing ones taken as zero: "M" becomes "TQ==" and
// "Ma" becomes "TWE=".
inline char* EncodeTail(const uint8_t* in, size_t rest, char* out) {
  if (rest == 0) return out;
  uint32_t v = uint32_t{in[0]} << 16;
  if (rest == 2) v |= uint32_t{in[1]} << 8;
  out[0] = kAlphabet[(v >> 18) & 63];
  out[1] = kAlphabet[(v >> 12) & 63];
  out[2] = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
  out[3] = '=';
  return out + 4;
}

bool Inside(const void* p, const uint8_t* buf, uint32_t capacity) {
  // Compared as integers, since ordering pointers from unrelated blocks has no specified result.
  auto a = reinterpret_cast<uintptr_t>(p);
  auto b = reinterpret_cast<uintptr_t>(buf);
  return buf != nullptr && a >= b && a < b + capacity;
}

}  // namespace

CBase64Codec::~CBase64Codec() {
  std::free(plain_);
  std::free(encoded_);
}

bool CBase64Codec::EncodeString(const char* text) {
  if (text == nullptr) return true;
  size_t n = std::strlen(text);
  // The length is checked as size_t before it is narrowed; a cast first could wrap a huge length
  // into an acceptable one.
  if (n > kMaxInput) return false;
  return Encode(reinterpret_cast<const uint8_t*>(text), static_cast<uint32_t>(n));
}

bool CBase64Codec::DecodeString(const char* text) {
  if (text == nullptr) return true;
  size_t n = std::strlen(text);
  if (n > kMaxInput) return false;
  return Decode(text, static_cast<uint32_t>(n));
}

bool CBase64Codec::ReserveEncoded(uint32_t n) { return Reserve(encoded_, encodedCapacity_, encodedLength_, n); }

bool CBase64Codec::ReserveDecoded(uint32_t n) { return Reserve(plain_, plainCapacity_, plainLength_, n); }

bool CBase64Codec::SetEncodedInput(const char* chars, uint32_t count) {
  // Reserving clears the buffer, so input that lies in it (decoding the
  // object's own output) is copied first.
  std::string copy;
  if (Inside(chars, encoded_, encodedCapacity_)) {
    copy.assign(chars, count);
    chars = copy.data();
  }
  if (!ReserveEncoded(count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    auto ch = static_cast<uint8_t>(chars[i]);
    // Blanks are dropped here, so the decoder's groups of four count only the characters kept, and
    // encodedLength_ can end up below count.
    if (!IsBlank(ch)) encoded_[encodedLength_++] = ch;
  }
  return true;
}

bool CBase64Codec::SetDecodedInput(const uint8_t* bytes, uint32_t count) {
  // Declared outside the block because bytes may point into it until the memcpy below.
  std::string copy;
  if (Inside(bytes, plain_, plainCapacity_)) {
    copy.assign(reinterpret_cast<const char*>(bytes), count);
    bytes = reinterpret_cast<const uint8_t*>(copy.data());
  }
  if (!ReserveDecoded(count)) return false;
  // Empty input may come with a null pointer, which memcpy must not be given even for zero bytes.
  if (count != 0) std::memcpy(plain_, bytes, count);
  plainLength_ = count;
  return true;
}

// The mask of 63 removes bits that already went into the previous value: 77, 97, 110 become 19,
// 22, 5, 46. JoinGroup reverses this.
void CBase64Codec::SplitGroup(const uint8_t* b, uint8_t* s) {
  s[0] = static_cast<uint8_t>(b[0] >> 2);
  s[1] = static_cast<uint8_t>(((b[0] << 4) | (b[1] >> 4)) & 63);
  s[2] = static_cast<uint8_t>(((b[1] << 2) | (b[2] >> 6)) & 63);
  s[3] = static_cast<uint8_t>(b[2] & 63);
}

void CBase64Codec::JoinGroup(const uint8_t* s, uint8_t* b) {
  b[0] = static_cast<uint8_t>((s[0] << 2) | ((s[1] >> 4) & 3));
  b[1] = static_cast<uint8_t>((s[1] << 4) | ((s[2] >> 2) & 15));
  b[2] = static_cast<uint8_t>((s[2] << 6) | (s[3] & 63));
}

void CBase64Codec::EncodeGroup(const uint8_t* group, uint32_t count, char* out) {
  uint8_t work[4] = {0, 0, 0, 0};
  uint8_t sextets[4];
  std::memcpy(work, group, count > 3 ? 3 : count);
  SplitGroup(work, sextets);
  for (int i = 0; i < 4; ++i) out[i] = kAlphabet[sextets[i]];
  // The zero padding has produced 'A' in the unused places; they are overwritten with '='.
  if (count == 2) out[3] = '=';
  if (count == 1) out[2] = out[3] = '=';
}

int CBase64Codec::DecodeGroup(const uint8_t* sextets, uint8_t* out) {
  JoinGroup(sextets, out);
  int n = 0;
  for (int i = 0; i < 3; ++i) n += out[i] != 255 ? 1 : 0;
  return n;
}

bool CBase64Codec::Encode(const uint8_t* bytes, uint32_t count) {
  // The order matters: input lying in encoded_ is copied to plain_ before ReserveEncoded clears
  // it. Twice the count covers the 4 characters per 3 bytes; only a single byte needs more, 4
  // instead of 2, and the minimum block covers that.
  if (count > kMaxInput || !SetDecodedInput(bytes, count) || !ReserveEncoded(count * 2u)) {
    plainLength_ = 0;
    encodedLength_ = 0;
    return false;
  }
  uint32_t i = 0;
  for (; i + 3 <= count; i += 3) {
    EncodeGroup(plain_ + i, 3, reinterpret_cast<char*>(encoded_) + encodedLength_);
    encodedLength_ += 4;
  }
  if (i < count) {
    EncodeGroup(plain_ + i, count - i, reinterpret_cast<char*>(encoded_) + encodedLength_);
    encodedLength_ += 4;
  }
  return true;
}

bool CBase64Codec::Decode(const char* chars, uint32_t count) {
  if (count > kMaxInput || !SetEncodedInput(chars, count) || !ReserveDecoded(count)) {
    plainLength_ = 0;
    encodedLength_ = 0;
    return false;
  }
  uint32_t i = 0;
  uint8_t s[4];
  for (; i + 4 <= encodedLength_; i += 4) {
    for (int k = 0; k < 4; ++k) s[k] = kDecode[encoded_[i + static_cast<uint32_t>(k)]];
    // The padding marker is 255, so it is replaced by zero to keep its bits out of the joined
    // bytes.
    if (s[2] == kPad) s[2] = 0;
    if (s[3] == kPad) s[3] = 0;
    DecodeGroup(s, plain_ + plainLength_);
    plainLength_ += 3;
  }
  uint32_t rest = encodedLength_ - i;
  if (rest != 0) {
    for (uint32_t k = 0; k < 4; ++k) s[k] = k < rest ? kDecode[encoded_[i + k]] : 0;
    if (s[2] == kPad) s[2] = 0;
    if (s[3] == kPad) s[3] = 0;
    // JoinGroup writes three bytes even for a short group. Five characters thus touch 6 bytes
    // where 5 were reserved, which the minimum block absorbs.
    DecodeGroup(s, plain_ + plainLength_);
    plainLength_ += rest;
  }
  return true;
}

bool IsBase64Text(std::string_view text) {
  if (text.size() < 3) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (InAlphabet(text[i])) continue;
    // The first character outside the alphabet decides the answer, so text with line breaks is
    // refused. The length need not be a multiple of four.
    return text[i] == '=' && i + 2 >= text.size();
  }
  return true;
}

void AppendBase64(std::string& out, const void* data, size_t size, size_t lineWidth) {
  const auto* in = static_cast<const uint8_t*>(data);
  size_t encoded = (size + 2) / 3 * 4;
  // A line must hold whole groups of four characters; any other width turns wrapping off.
  if (lineWidth == 0 || lineWidth % 4 != 0) lineWidth = 0;
  // Breaks stand between lines only. At width 76, 114 bytes give 152 characters and one break,
  // while 115 bytes give 156 and two.
  size_t breaks = lineWidth != 0 && encoded != 0 ? (encoded - 1) / lineWidth : 0;
  size_t start = out.size();
  // The string grows once to the exact final size and keeps its earlier content. This may move its
  // storage, so data must not point into out.
  out.resize(start + encoded + breaks * 2);
  char* p = out.data() + start;
  if (lineWidth == 0) {
    p = EncodeWhole(in, size / 3, p);
    EncodeTail(in + size / 3 * 3, size % 3, p);
    return;
  }
  size_t lineBytes = lineWidth / 4 * 3;
  size_t fullLines = size / lineBytes;
  for (size_t l = 0; l < fullLines; ++l) {
    p = EncodeWhole(in, lineBytes / 3, p);
    in += lineBytes;
    // No break follows the last line, which keeps the count in agreement with breaks above.
    if (l + 1 < fullLines || size % lineBytes != 0) {
      p[0] = '\r';
      p[1] = '\n';
      p += 2;
    }
  }
  size_t rest = size % lineBytes;
  p = EncodeWhole(in, rest / 3, p);
  EncodeTail(in + rest / 3 * 3, rest % 3, p);
}

}  // namespace kv::engine
