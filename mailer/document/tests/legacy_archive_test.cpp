// The legacy archive reader and the expander of its compressed bodies, over
// archives that the test writes itself.
#include "mailer/document/legacy_archive.h"

#include <gtest/gtest.h>

#include <random>

#include "mailer/document/tests/legacy_writer.h"

namespace kv::mailer::document {
namespace {

using test::Archive;
using test::ArchiveFields;
using test::BitWriter;
using test::Body;
using test::ByteWriter;
using test::Compress;

std::u16string U(std::string_view s) { return std::u16string(s.begin(), s.end()); }

// Every version in both body forms, for each data-source kind: the fields
// that version holds are read, the others keep their defaults.
TEST(LegacyArchive, ReadsEveryVersionStoredAndCompressed) {
  for (uint32_t version = 0; version <= 15; ++version) {
    for (bool compress : {false, true}) {
      for (int32_t kind : {0, 1, 2, 3, 7}) {
        SCOPED_TRACE("version " + std::to_string(version) + (compress ? " compressed" : " stored") + " kind " +
                     std::to_string(kind));
        ArchiveFields f;
        f.version = version;
        f.kind = kind;
        f.source = kind == 0 ? "DSN=Customers" : "/data/customers.mdb";
        f.table = "SELECT * FROM people";
        f.tableAsRange = 1;
        f.firstRowHeader = 0;
        f.oldReceipt = 1;
        f.receipt = 0;  // version 2 holds both: the second decides
        LegacyProject p;
        ASSERT_EQ(ReadLegacyArchive(Archive(f, compress), &p), LegacyError::None);
        EXPECT_EQ(p.version, version);
        EXPECT_EQ(p.compressed, compress);
        EXPECT_EQ(p.projectId, u"{PROJ-1}");
        EXPECT_EQ(p.kind, kind);
        const bool hasSource = kind == 0 || kind == 1 || kind == 3;
        EXPECT_EQ(p.source, hasSource ? U(f.source) : u"");
        EXPECT_EQ(p.table, hasSource ? U(f.table) : u"");
        EXPECT_EQ(p.tableAsRange, kind == 3);
        EXPECT_FALSE(p.firstRowHeader);
        EXPECT_EQ(p.csvPath, kind == 2 ? u"/data/recipients.csv" : u"");
        EXPECT_EQ(p.delimiter, kind == 2 && version > 1 ? ';' : ',');
        EXPECT_EQ(p.senderName, u"Ann Sender");
        EXPECT_EQ(p.senderEmail, u"ann@example.test");
        EXPECT_EQ(p.receiptDbField, u"email");
        EXPECT_EQ(p.subject, u"Hello {name}");
        EXPECT_EQ(p.replyToEmail, u"reply@example.test");
        EXPECT_EQ(p.filter, version > 0 ? u"city = 'Oslo'" : u"");
        EXPECT_EQ(p.receipt, version < 2);
        EXPECT_EQ(p.plainText, u"Dear {name},\r\nhello.\r\n");
        EXPECT_EQ(p.htmlText, u"<p>Dear {name}</p>");
      }
    }
  }
}

TEST(LegacyArchive, ReceiptFieldsByVersion) {
  struct Case {
    uint32_t version, oldReceipt, receipt;
    bool want;
  } cases[] = {
      {0, 1, 0, true}, {1, 1, 0, true}, {1, 0, 1, false},  // only the first field
      {2, 1, 0, false}, {2, 0, 1, true},                  // both: the second wins
      {3, 1, 0, false}, {15, 0, 7, true},                 // only the second
  };
  for (const Case& c : cases) {
    ArchiveFields f;
    f.version = c.version;
    f.oldReceipt = c.oldReceipt;
    f.receipt = c.receipt;
    LegacyProject p;
    ASSERT_EQ(ReadLegacyArchive(Archive(f, false), &p), LegacyError::None) << c.version;
    EXPECT_EQ(p.receipt, c.want) << "version " << c.version;
  }
}

// A first field above 15 is the size of a version-0 body: no size field.
TEST(LegacyArchive, FirstFieldAbove15IsTheSize) {
  ArchiveFields f;
  f.version = 0;
  f.kind = 9;  // no data source
  f.projectId = "";
  f.senderName = f.senderEmail = f.receiptDbField = f.subject = f.replyToEmail = "";
  f.plainText = f.htmlText = "";
  std::vector<uint8_t> body = Body(f);
  ASSERT_EQ(body.size(), 16u);
  for (bool compress : {false, true}) {
    LegacyProject p;
    ASSERT_EQ(ReadLegacyArchive(Archive(body, 0, compress, false), &p), LegacyError::None);
    EXPECT_EQ(p.version, 0u);
    EXPECT_EQ(p.projectId, u"");
    EXPECT_EQ(p.kind, 9);
  }
  // A longer version-0 body in the same form.
  f = ArchiveFields{};
  f.version = 0;
  LegacyProject p;
  ASSERT_EQ(ReadLegacyArchive(Archive(Body(f), 0, false, false), &p), LegacyError::None);
  EXPECT_EQ(p.plainText, u"Dear {name},\r\nhello.\r\n");
}

TEST(LegacyArchive, StringLengthForms) {
  const std::string mid(300, 'm');      // 16-bit length
  const std::string big(70000, 'b');    // 32-bit length
  ByteWriter b;
  b.Text("short", true)                 // 32-bit form for a short text
      .U32(3)                           // kind 3
      .WideText(u"C:\\Dat\u00e9n\\Bl\u00e4tter.xls")
      .WideText(u"")
      .U32(0).U32(1)
      .Text(mid).Text("")
      .Text("").Text("").Text("")
      .Text("")                         // filter
      .U32(0)
      .Text(big)
      .WideText(u"\u041f\u0440\u0438\u0432\u0435\u0442");
  for (bool compress : {false, true}) {
    LegacyProject p;
    ASSERT_EQ(ReadLegacyArchive(Archive(b.bytes, 15, compress), &p), LegacyError::None);
    EXPECT_EQ(p.projectId, u"short");
    EXPECT_EQ(p.source, u"C:\\Dat\u00e9n\\Bl\u00e4tter.xls");
    EXPECT_EQ(p.table, u"");
    EXPECT_FALSE(p.tableAsRange);
    EXPECT_TRUE(p.firstRowHeader);
    EXPECT_EQ(p.senderName, U(mid));
    EXPECT_EQ(p.plainText.size(), big.size());
    EXPECT_EQ(p.htmlText, u"\u041f\u0440\u0438\u0432\u0435\u0442");
  }
}

// Every cut of a valid archive is refused with a typed error, and the
// project given keeps what it held.
TEST(LegacyArchive, EveryTruncatedPrefixIsRefused) {
  ArchiveFields f;
  for (bool compress : {false, true}) {
    const std::vector<uint8_t> whole = Archive(f, compress);
    for (size_t n = 0; n < whole.size(); ++n) {
      std::vector<uint8_t> cut(whole.begin(), whole.begin() + static_cast<ptrdiff_t>(n));
      LegacyProject p;
      p.subject = u"untouched";
      const LegacyError e = ReadLegacyArchive(cut, &p);
      ASSERT_NE(e, LegacyError::None) << n;
      EXPECT_EQ(e, n < 8 ? LegacyError::NotAnArchive : LegacyError::Truncated) << n;
      EXPECT_EQ(p.subject, u"untouched");
    }
  }
  // A body whose declared length is right but whose fields run past it.
  std::vector<uint8_t> body = Body(f);
  body.resize(body.size() - 3);
  LegacyProject p;
  EXPECT_EQ(ReadLegacyArchive(Archive(body, 15, false), &p), LegacyError::Truncated);
  EXPECT_EQ(ReadLegacyArchive(Archive(body, 15, true), &p), LegacyError::Truncated);
}

TEST(LegacyArchive, CraftedLengthsAreBounded) {
  auto header = [](uint32_t size, uint32_t stored) {
    ByteWriter a;
    a.Raw(kLegacyMagic).U32(15).U32(size).U32(stored);
    return a;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    LegacyError want;
  };
  std::vector<Case> cases;
  cases.push_back({"stored beyond the file", header(100, 100).Raw("abc").bytes, LegacyError::Truncated});
  cases.push_back({"huge size, tiny packed body", header(0xFFFFFFF0u, 4).U32(0).bytes, LegacyError::TooLarge});
  cases.push_back({"size beyond what the packed body can give", header(1000, 4).U32(0xFFFFFFFFu).bytes,
                   LegacyError::TooLarge});
  {
    ByteWriter body;
    body.U8(0xFF).U16(0xFFFF).U32(0xFFFFFFFFu);  // a 4 GB string
    cases.push_back({"4 GB string", Archive(body.bytes, 15, false), LegacyError::Truncated});
    ByteWriter wide;
    wide.U8(0xFF).U16(0xFFFE).U8(0xFF).U16(0xFFFF).U32(0x80000000u);  // 4 GB of UTF-16
    cases.push_back({"2 G wide characters", Archive(wide.bytes, 15, false), LegacyError::Truncated});
    ByteWriter twice;
    twice.U8(0xFF).U16(0xFFFE).U8(0xFF).U16(0xFFFE).U8(0);
    cases.push_back({"two wide markers", Archive(twice.bytes, 15, false), LegacyError::Damaged});
  }
  {
    // A packed body that expands to more than its size, and one that gives less.
    std::vector<uint8_t> body = Body(ArchiveFields{});
    std::vector<uint8_t> packed = Compress(body);
    ByteWriter over = header(static_cast<uint32_t>(body.size() - 5), static_cast<uint32_t>(packed.size()));
    cases.push_back({"expands beyond its size", over.Raw(packed).bytes, LegacyError::Damaged});
    ByteWriter under = header(static_cast<uint32_t>(body.size() + 5), static_cast<uint32_t>(packed.size()));
    cases.push_back({"expands short of its size", under.Raw(packed).bytes, LegacyError::Damaged});
  }
  cases.push_back({"another format", {'<', '?', 'x', 'm', 'l', ' ', 'v', 'e', 'r'}, LegacyError::NotAnArchive});
  for (const Case& c : cases) {
    LegacyProject p;
    EXPECT_EQ(ReadLegacyArchive(c.file, &p), c.want) << c.name;
    EXPECT_FALSE(LegacyErrorText(c.want).empty());
  }
}

TEST(LegacyArchive, BodyLimitIsALimit) {
  ArchiveFields f;
  LegacyLimits small;
  small.maxBodyBytes = 40;
  LegacyProject p;
  EXPECT_EQ(ReadLegacyArchive(Archive(f, false), &p, small), LegacyError::TooLarge);
  EXPECT_EQ(ReadLegacyArchive(Archive(f, true), &p, small), LegacyError::TooLarge);
}

// ---- the expander ----------------------------------------------------

struct Bits {
  std::vector<std::pair<unsigned, int>> items;  // value, width
  std::vector<uint8_t> bytes() const {
    BitWriter w;
    for (auto [v, n] : items) w.Put(v, n);
    return w.bytes;
  }
};

TEST(Expand, Cases) {
  struct Case {
    const char* name;
    Bits in;
    size_t outLen;
    int want;
    std::vector<uint8_t> wantOut;  // the first `want` bytes
  };
  const Case cases[] = {
      {"literals then the end mark", {{{1, 1}, {'A', 8}, {1, 1}, {'B', 8}, {0, 1}, {0, 9}}}, 8, 2, {'A', 'B'}},
      // 'A' lands at ring 1, 'B' at 2: copying 4 from offset 1 overlaps
      // what the copy itself writes.
      {"overlapping copy", {{{1, 1}, {'A', 8}, {1, 1}, {'B', 8}, {0, 1}, {1, 9}, {2, 4}, {0, 1}, {0, 9}}}, 16, 6,
       {'A', 'B', 'A', 'B', 'A', 'B'}},
      // Ring position 0 is never written before the ring wraps.
      {"copy from position 0 gives zeros", {{{1, 1}, {'x', 8}, {0, 1}, {0, 9}, {1, 4}, {0, 1}, {0, 9}}}, 8, 4,
       {'x', 0, 'x', 0}},
      {"the longest copy is 17 bytes", {{{0, 1}, {100, 9}, {15, 4}, {0, 1}, {0, 9}}}, 32, 17, std::vector<uint8_t>(17, 0)},
      {"ends after a copy flag and a zero offset", {{{1, 1}, {'Q', 8}, {0, 1}, {0, 9}}}, 4, 1, {'Q'}},
      {"empty input", {}, 4, 0, {}},
      {"overflow", {{{1, 1}, {'A', 8}, {1, 1}, {'B', 8}, {0, 1}, {0, 9}}}, 1, -1, {}},
      {"copy overflow", {{{1, 1}, {'A', 8}, {0, 1}, {1, 9}, {3, 4}, {0, 1}, {0, 9}}}, 4, -1, {}},
      // A literal whose last bit is the input's last bit reads as 0; the
      // next flag finds no input and ends the data.
      {"literal that uses up the input", {{{1, 1}, {'A', 8}, {1, 1}, {'B', 6}}}, 8, 2, {'A', 0}},
      // No end mark: the zero bits that pad the last byte read as a copy
      // flag whose offset runs out of input, which ends the data.
      {"padding after the last item", {{{1, 1}, {'A', 8}, {0, 1}, {1, 9}, {1, 4}}}, 8, 4, {'A', 'A', 'A', 'A'}},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> in = c.in.bytes();
    // The input is copied to an exact-size heap block so that a read past
    // it shows under the address sanitizer.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[in.size() + (in.empty() ? 1 : 0)]);
    std::copy(in.begin(), in.end(), exact.get());
    std::vector<uint8_t> out(c.outLen, 0xEE);
    const int n = Expand(exact.get(), in.size(), out.data(), out.size());
    EXPECT_EQ(n, c.want) << c.name;
    if (n >= 0) {
      EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + n), c.wantOut) << c.name;
      // The rest of the output is zero-filled.
      for (size_t i = static_cast<size_t>(n); i < out.size(); ++i) EXPECT_EQ(out[i], 0) << c.name << " at " << i;
    }
  }
}

// The test's compressor and the expander agree on data that wraps the ring
// many times, repetitive and random alike.
TEST(Expand, RoundTripsThroughTheRing) {
  std::mt19937 rng(23);
  std::vector<std::vector<uint8_t>> inputs;
  inputs.push_back({});
  inputs.push_back(std::vector<uint8_t>(5000, 'z'));
  std::vector<uint8_t> text;
  for (int i = 0; i < 400; ++i) {
    std::string line = "Dear customer " + std::to_string(i % 37) + ", your order ships soon.\r\n";
    text.insert(text.end(), line.begin(), line.end());
  }
  inputs.push_back(text);
  std::vector<uint8_t> noise(3000);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  inputs.push_back(noise);
  for (const auto& data : inputs) {
    std::vector<uint8_t> packed = Compress(data);
    std::vector<uint8_t> out(data.size());
    ASSERT_EQ(Expand(packed.data(), packed.size(), out.data(), out.size()), static_cast<int>(data.size()));
    EXPECT_EQ(out, data);
    EXPECT_LE(data.size(), MaxExpandedLength(packed.size()));
  }
  EXPECT_LT(Compress(text).size(), text.size() / 4);
}

}  // namespace
}  // namespace kv::mailer::document
