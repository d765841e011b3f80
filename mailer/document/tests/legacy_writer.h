// Test-side writer of legacy project archives and a compressor for their
// bodies: nothing in the system writes the format, so the tests make their
// own files.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mailer/document/legacy_archive.h"

namespace kv::mailer::document::test {

class ByteWriter {
 public:
  std::vector<uint8_t> bytes;
  ByteWriter& U8(uint8_t v) {
    bytes.push_back(v);
    return *this;
  }
  ByteWriter& U16(uint16_t v) { return U8(v & 0xFF).U8(v >> 8); }
  ByteWriter& U32(uint32_t v) { return U16(v & 0xFFFF).U16(v >> 16); }
  ByteWriter& Raw(std::string_view s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  ByteWriter& Raw(const std::vector<uint8_t>& s) {
    bytes.insert(bytes.end(), s.begin(), s.end());
    return *this;
  }
  // The archive string of ANSI (here: UTF-8) bytes, with the shortest length
  // prefix unless `longForm` asks for the 32-bit one.
  ByteWriter& Text(std::string_view s, bool longForm = false) {
    Length(s.size(), longForm);
    return Raw(s);
  }
  // The archive string of UTF-16 characters (after the 0xFFFE marker).
  ByteWriter& WideText(std::u16string_view s) {
    U8(0xFF).U16(0xFFFE);
    Length(s.size(), false);
    for (char16_t c : s) U16(static_cast<uint16_t>(c));
    return *this;
  }
  void Length(size_t n, bool longForm) {
    if (n < 0xFF && !longForm) {
      U8(static_cast<uint8_t>(n));
    } else if (n < 0xFFFE && !longForm) {
      U8(0xFF).U16(static_cast<uint16_t>(n));
    } else {
      U8(0xFF).U16(0xFFFF).U32(static_cast<uint32_t>(n));
    }
  }
};

// Bits written most significant first, as the expander reads them.
class BitWriter {
 public:
  std::vector<uint8_t> bytes;
  void Put(unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (used_ == 0) bytes.push_back(0);
      if (value & (1u << i)) bytes.back() |= static_cast<uint8_t>(0x80 >> used_);
      used_ = (used_ + 1) % 8;
    }
  }

 private:
  int used_ = 0;
};

// Greedy compressor over the expander's ring: the longest copy (2 to 17
// bytes) from any ring position, else a literal; ends with the end mark (a
// copy flag and a zero offset).
inline std::vector<uint8_t> Compress(const std::vector<uint8_t>& data) {
  uint8_t ring[512] = {};
  unsigned w = 1;
  BitWriter out;
  size_t p = 0;
  while (p < data.size()) {
    unsigned bestOffset = 0, bestLen = 0;
    for (unsigned o = 0; o < 512; ++o) {
      unsigned len = 0;
      while (len < 17 && p + len < data.size()) {
        const unsigned s = (o + len) & 0x1FF;
        // A source position written earlier in this same copy holds the
        // byte the copy has just produced.
        const unsigned back = (s - w) & 0x1FF;
        const uint8_t c = back < len ? data[p + back] : ring[s];
        if (c != data[p + len]) break;
        ++len;
      }
      if (len > bestLen) {
        bestLen = len;
        bestOffset = o;
      }
    }
    if (bestLen >= 2) {
      out.Put(0, 1);
      out.Put(bestOffset, 9);
      out.Put(bestLen - 2, 4);
    } else {
      bestLen = 1;
      out.Put(1, 1);
      out.Put(data[p], 8);
    }
    for (unsigned i = 0; i < bestLen; ++i) {
      ring[w] = data[p + i];
      w = (w + 1) & 0x1FF;
    }
    p += bestLen;
  }
  out.Put(0, 1);
  out.Put(0, 9);
  return out.bytes;
}

// The fields of an archive body; kinds and versions decide what is written,
// as the reader expects them.
struct ArchiveFields {
  uint32_t version = 15;
  std::string projectId = "{PROJ-1}";
  uint32_t oldReceipt = 0;  // field read by versions below 3
  int32_t kind = 2;
  std::string source, table;
  uint32_t tableAsRange = 0, firstRowHeader = 0;
  std::string csvPath = "/data/recipients.csv";
  char delimiter = ';';
  std::string senderName = "Ann Sender", senderEmail = "ann@example.test", receiptDbField = "email";
  std::string subject = "Hello {name}", replyToEmail = "reply@example.test", filter = "city = 'Oslo'";
  uint32_t receipt = 1;
  std::string plainText = "Dear {name},\r\nhello.\r\n", htmlText = "<p>Dear {name}</p>";
};

inline std::vector<uint8_t> Body(const ArchiveFields& f) {
  ByteWriter b;
  b.Text(f.projectId);
  if (f.version < 3) b.U32(f.oldReceipt);
  b.U32(static_cast<uint32_t>(f.kind));
  if (f.kind == 0 || f.kind == 1 || f.kind == 3) {
    b.Text(f.source).Text(f.table);
    if (f.kind == 3) b.U32(f.tableAsRange).U32(f.firstRowHeader);
  } else if (f.kind == 2) {
    b.Text(f.csvPath);
    if (f.version > 1) b.U8(static_cast<uint8_t>(f.delimiter));
  }
  b.Text(f.senderName).Text(f.senderEmail).Text(f.receiptDbField).Text(f.subject).Text(f.replyToEmail);
  if (f.version > 0) b.Text(f.filter);
  if (f.version > 1) b.U32(f.receipt);
  b.Text(f.plainText).Text(f.htmlText);
  return b.bytes;
}

// A whole archive file. `versionField` false writes the version-0 form whose
// first field is the size itself (only for version 0 bodies above 15 bytes).
inline std::vector<uint8_t> Archive(const std::vector<uint8_t>& body, uint32_t version, bool compress,
                                    bool versionField = true) {
  ByteWriter a;
  a.Raw(kLegacyMagic);
  if (versionField) a.U32(version).U32(static_cast<uint32_t>(body.size()));
  else a.U32(static_cast<uint32_t>(body.size()));
  if (compress) {
    std::vector<uint8_t> packed = Compress(body);
    a.U32(static_cast<uint32_t>(packed.size())).Raw(packed);
  } else {
    a.U32(static_cast<uint32_t>(body.size())).Raw(body);
  }
  return a.bytes;
}

inline std::vector<uint8_t> Archive(const ArchiveFields& f, bool compress) {
  return Archive(Body(f), f.version, compress);
}

}  // namespace kv::mailer::document::test
