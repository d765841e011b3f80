/*
 * Pins the stored form of a ColorScheme: EncodeColors packs it into 64 bytes, four per colour with
 * the low byte first, and DecodeColors restores an equal scheme or yields nothing for the wrong
 * lengths tried. The default colours are checked as well.
 */
#include <gtest/gtest.h>

#include "editor/core/colors.h"

namespace kv::edit {
namespace {

TEST(ColorsValue, RoundTripAndLayout) {
  ColorScheme c;
  c.back = 0x00112233;
  c.attributeFore = 0x00ABCDEF;
  const std::vector<uint8_t> bytes = EncodeColors(c);
  ASSERT_EQ(bytes.size(), 64u);
  EXPECT_EQ((std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4)), (std::vector<uint8_t>{0x33, 0x22, 0x11, 0}));
  EXPECT_EQ((std::vector<uint8_t>(bytes.end() - 4, bytes.end())), (std::vector<uint8_t>{0xEF, 0xCD, 0xAB, 0}));
  // The keyword fore colour is the fourth value.
  EXPECT_EQ(bytes[12], 0x00);
  // The default keyword colour 0xFF0000 is stored as 00 00 FF 00 from offset 12, which puts its
  // only non-zero byte at 14.
  EXPECT_EQ(bytes[14], 0xFF);
  auto back = DecodeColors(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

TEST(ColorsValue, OnlyExactly64BytesAreRead) {
  for (size_t n : {0u, 63u, 65u, 128u}) EXPECT_FALSE(DecodeColors(std::vector<uint8_t>(n, 1))) << n;
}

TEST(ColorsValue, Defaults) {
  ColorScheme c;
  EXPECT_EQ(c.Back(kPlain), 0xFFFFFFu);
  EXPECT_EQ(c.Fore(kPlain), 0u);
  EXPECT_EQ(c.Fore(kKeyword), 0xFF0000u);
  EXPECT_EQ(c.Fore(kOperator), 0xC00000u);
  EXPECT_EQ(c.Fore(kComment), 0x008000u);
  EXPECT_EQ(c.Fore(kString), 0x800080u);
  EXPECT_EQ(c.Fore(kNumber), 0x000080u);
  EXPECT_EQ(c.Fore(kAttribute), 0x008000u);
  for (Style s : {kScope, kKeyword, kOperator, kComment, kString, kNumber, kAttribute})
    EXPECT_EQ(c.Back(s), 0xC0C0C0u);
}

}  // namespace
}  // namespace kv::edit
