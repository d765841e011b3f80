// Base64 codec object, the fast base64 used by the MIME writer, MD5 and
// HMAC-MD5 against the RFC test vectors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

#include "engine/src/codec/base64.h"
#include "engine/src/codec/md5.h"

using namespace kv::engine;

namespace {

// Runs a fresh codec object over the view's bytes. The length comes from the view, not from a
// terminator, so zero bytes inside the input are encoded like the others. The text is copied into
// a string so that it outlives the local codec.
std::string Encode(std::string_view in) {
  CBase64Codec c;
  EXPECT_TRUE(c.Encode(reinterpret_cast<const uint8_t*>(in.data()), static_cast<uint32_t>(in.size())));
  // The buffer is NUL-terminated right after the text.
  EXPECT_EQ(c.GetEncoded()[c.EncodedLength()], '\0');
  return std::string(c.Encoded());
}

// The last case uses high bytes: FF FE FD splits into the 6-bit values 63, 63, 59, 61, which are
// '/', '/', '7', '9'.
TEST(Base64Codec, EncodesRfc4648Vectors) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},          {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
  for (const auto& c : cases) EXPECT_EQ(Encode(c.in), c.want) << c.in;
}

// Each group of four characters yields three bytes, and '=' yields a zero byte instead of
// shortening the result: "Zm8=" decodes to 'f', 'o', 0 with length 3. Callers that need the
// original length must drop those zeros themselves.
TEST(Base64Codec, DecodeKeepsPaddingBytesInTheLengthAndSkipsBlanks) {
  struct Case {
    const char* in;
    std::string want;  // with the zero bytes that padding leaves
  } cases[] = {
      {"Zg==", std::string("f\0\0", 3)},
      {"Zm8=", std::string("fo\0", 3)},
      {"Zm9v", "foo"},
      {" Zm9v\r\nYmFy\t", "foobar"},
      {"Zm 9v\x0bYg==", std::string("foob\0\0", 6)},
      // A short last group adds as many bytes as it has characters.
      {"Zm9vYg", std::string("foob\0", 5)},
      {"", ""},
  };
  for (const auto& c : cases) {
    CBase64Codec codec;
    ASSERT_TRUE(codec.DecodeString(c.in));
    EXPECT_EQ(std::string(codec.Decoded()), c.want) << c.in;
    // One more zero follows the counted bytes, so for "Zg==" index 3 is read, past the two zeros
    // that are part of the length.
    EXPECT_EQ(codec.GetDecoded()[codec.DecodedLength()], 0);
  }
}

TEST(Base64Codec, ObjectIsReusableAndNullStringsDoNothing) {
  CBase64Codec c;
  EXPECT_TRUE(c.EncodeString(nullptr));
  EXPECT_EQ(c.EncodedLength(), 0u);
  std::string big(5000, 'x');
  ASSERT_TRUE(c.EncodeString(big.c_str()));
  // 5000 bytes make 1667 groups of three, the last one padded, and 1667 * 4 is 6668.
  EXPECT_EQ(c.EncodedLength(), 6668u);
  ASSERT_TRUE(c.EncodeString("fo"));
  EXPECT_EQ(c.Encoded(), "Zm8=");
  EXPECT_EQ(c.GetEncoded()[4], '\0');  // the longer earlier output is gone
  // The input here is the object's own encoded text, so decoding must not overwrite that text
  // while reading it.
  ASSERT_TRUE(c.DecodeString(c.GetEncoded()));
  EXPECT_EQ(c.Decoded(), std::string_view("fo\0", 3));
}

// Lengths 0 to 299 cover each remainder modulo 3 and several wrapped lines. The fixed seed makes a
// failing length repeatable.
TEST(Base64Codec, RoundTripsEveryLengthAndTheFastEncoderAgrees) {
  std::mt19937 rng(7);
  for (size_t n = 0; n < 300; ++n) {
    std::string in(n, '\0');
    for (auto& ch : in) ch = static_cast<char>(rng());
    std::string enc = Encode(in);
    std::string fast;
    AppendBase64(fast, in.data(), in.size());
    ASSERT_EQ(fast, enc) << n;
    std::string wrapped;
    AppendBase64(wrapped, in.data(), in.size(), 76);
    std::string unwrapped;
    // A full line is 76 characters plus CR LF, hence steps of 78. With n = 58 the 80 characters
    // become 76 + 2 + 4, and the second line starts at 78.
    for (size_t i = 0; i < wrapped.size(); i += 78) {
      std::string line = wrapped.substr(i, 76);
      ASSERT_TRUE(line.size() == 76 || i + line.size() == wrapped.size()) << n;
      unwrapped += line;
      if (i + 76 < wrapped.size()) {
        ASSERT_EQ(wrapped.substr(i + 76, 2), "\r\n") << n;
      }
    }
    ASSERT_EQ(unwrapped, enc) << n;
    CBase64Codec d;
    ASSERT_TRUE(d.Decode(wrapped.data(), static_cast<uint32_t>(wrapped.size())));
    // The outer modulo turns 3 into 0 when n is a multiple of 3; n = 4 gives 2, the zero bytes
    // left by "==".
    size_t pad = (3 - n % 3) % 3;
    ASSERT_EQ(std::string(d.Decoded()), in + std::string(pad, '\0')) << n;
  }
}

// Three characters are enough, and the length need not be a multiple of four. The first '=' must
// be one of the last two characters: in "DSN=x" it is at index 3 of 5 and passes, in "DS=xy" it is
// at index 2 and fails.
TEST(Base64Codec, IsBase64Text) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {{"", false},       {"ab", false},       {"==", false},         {"abc", true},
               {"QUJD", true},    {"QU==", true},      {"QUJ=", true},        {"Q=JDa", false},
               {"QUJD=x", true},  {"my dsn", false},   {"QUJD===", false},    {"abc-", false},
               {"a+/9", true},
               // Only the position of the first '=' counts, not what follows it.
               {"DSN=x", true},   {"DS=xy", false}};
  for (const auto& c : cases) EXPECT_EQ(IsBase64Text(c.text), c.want) << c.text;
}

// The 62-byte input has no room left in its 64-byte block for the padding byte and the 8-byte
// length, so a second block is needed; the 80-byte input crosses a block by itself.
TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(Md5Hex(c.in), c.want) << c.in;
}

TEST(Md5, PiecewiseUpdatesEqualOneUpdateAndFinalClearsTheContext) {
  std::string data(1000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  // The sizes lie around the 64-byte block and the 56-byte padding limit, so pieces end before, on
  // and after a block border. With 999 the second piece is a single byte.
  for (size_t step : {1u, 3u, 55u, 56u, 63u, 64u, 65u, 999u}) {
    Md5Context ctx;
    Md5Init(&ctx);
    for (size_t i = 0; i < data.size(); i += step) {
      size_t n = std::min(step, data.size() - i);
      Md5Update(&ctx, reinterpret_cast<const uint8_t*>(data.data() + i), n);
    }
    uint8_t d[16];
    Md5Final(d, &ctx);
    char hex[33];
    // Each call writes two digits and a NUL that the next call overwrites; the last NUL lands in
    // hex[32].
    for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
    EXPECT_EQ(std::string(hex), Md5Hex(data)) << step;
    const auto* raw = reinterpret_cast<const uint8_t*>(&ctx);
    EXPECT_TRUE(std::all_of(raw, raw + sizeof ctx, [](uint8_t b) { return b == 0; }));
  }
}

// Key and text are passed as C strings, so a vector containing a zero byte could not be tested
// through this call.
TEST(HmacMd5, Rfc2104TestCasesInLowerCaseHex) {
  struct Case {
    std::string key;
    std::string text;
    const char* want;
  } cases[] = {
      {std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
      {"Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
      {std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
      // RFC 2202 cases 6 and 7: keys longer than a block.
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::string(80, '\xaa'), "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
       "6f630fad67cda0ee1fb1f562db3aa53e"},
  };
  for (const auto& c : cases) {
    CHmacMd5Result r;
    ASSERT_TRUE(r.HmacMd5Hex(c.text.c_str(), c.key.c_str()));
    EXPECT_STREQ(r.Text(), c.want) << c.text;
  }
}

// HMAC replaces a key longer than the 64-byte block by its digest, so the 100-byte key and its
// 16-byte MD5 must give the same result.
TEST(HmacMd5, LongKeyEqualsItsDigestAsKeyAndFailureLeavesTheBuffer) {
  std::string key(100, 'k');
  uint8_t keyDigest[16];
  Md5Context ctx;
  Md5Init(&ctx);
  Md5Update(&ctx, reinterpret_cast<const uint8_t*>(key.data()), key.size());
  Md5Final(keyDigest, &ctx);
  uint8_t a[16], b[16];
  HmacMd5(reinterpret_cast<const uint8_t*>("challenge"), 9, reinterpret_cast<const uint8_t*>(key.data()), key.size(), a);
  HmacMd5(reinterpret_cast<const uint8_t*>("challenge"), 9, keyDigest, 16, b);
  EXPECT_EQ(0, memcmp(a, b, 16));

  CHmacMd5Result r;
  ASSERT_TRUE(r.HmacMd5Hex("Hi", "k"));
  // Copied into a string so that the comparison after the two failed calls does not depend on the
  // result object's own buffer.
  std::string before = r.Text();
  EXPECT_FALSE(r.HmacMd5Hex(nullptr, "k"));
  EXPECT_FALSE(r.HmacMd5Hex("Hi", nullptr));
  EXPECT_EQ(before, r.Text());
  EXPECT_FALSE(HmacMd5Guarded("a", "b", nullptr));
}

}  // namespace
