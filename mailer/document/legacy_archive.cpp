/*
 * Turns an archive's bytes into a LegacyProject or an error. ReadLegacyArchive checks the magic,
 * reads the header through one Reader, and then gives ReadFields a second Reader confined to the
 * body, which Expand has unpacked first when it was compressed. Reader failures stick, so the
 * fields are read without checks in between and the caller asks once at the end. Lengths are
 * compared with the input or the limits before memory is allocated for them.
 */
#include "mailer/document/legacy_archive.h"

#include <cstring>
#include <vector>

#include "platform/text/text.h"

namespace kv::mailer::document {

namespace {

// One bounded reader over the archive's bytes; the first failure sticks and
// every later read returns zeros and empty texts.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the Reader.
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  bool ok() const { return error_ == LegacyError::None; }
  LegacyError error() const { return error_; }
  // pos_ never passes the end, so this subtraction cannot wrap.
  size_t remaining() const { return bytes_.size() - pos_; }
  // Keeps the first error, since later ones are only its consequences.
  void Fail(LegacyError e) {
    if (ok()) error_ = e;
  }

  std::span<const uint8_t> Bytes(size_t n) {
    if (!ok()) return {};
    // Comparing with what is left, instead of adding n to pos_, leaves no sum that could overflow.
    if (n > remaining()) {
      Fail(LegacyError::Truncated);
      return {};
    }
    auto s = bytes_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  uint8_t U8() {
    auto b = Bytes(1);
    return b.empty() ? 0 : b[0];
  }
  uint16_t U16() {
    auto b = Bytes(2);
    return b.empty() ? 0 : static_cast<uint16_t>(b[0] | (b[1] << 8));
  }
  uint32_t U32() {
    auto b = Bytes(4);
    if (b.empty()) return 0;
    return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) | (static_cast<uint32_t>(b[2]) << 16) |
           (static_cast<uint32_t>(b[3]) << 24);
  }

  // Reads one archive string. Byte 05 means 5 ANSI bytes; FF 00 01 means 256 of them; FF FE FF 03
  // means 3 UTF-16 units, so 6 bytes. A failed read yields 0, which ends the loop as a length, and
  // the ok() check after it then returns an empty text.
  std::u16string Text() {
    bool wide = false;
    uint64_t length = 0;
    for (;;) {
      const uint8_t b = U8();
      if (b < 0xFF) {
        length = b;
        break;
      }
      const uint16_t w = U16();
      if (w == 0xFFFE) {
        // One marker only; a second one is no string any writer made.
        if (wide) Fail(LegacyError::Damaged);
        wide = true;
        if (!ok()) return {};
        continue;
      }
      length = w < 0xFFFF ? w : U32();
      break;
    }
    if (!ok()) return {};
    // The length is 64 bits wide, so doubling even the largest u32 does not overflow.
    const uint64_t bytes = wide ? length * 2 : length;
    // Checked against what is left before anything is allocated.
    if (bytes > remaining()) {
      Fail(LegacyError::Truncated);
      return {};
    }
    auto raw = Bytes(static_cast<size_t>(bytes));
    if (!wide) return kv::text::FromAnsi(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
    std::u16string out(static_cast<size_t>(length), u'\0');
    // Units are put together low byte first, whatever the machine's byte order; surrogates are
    // copied unchecked.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
    return out;
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t pos_ = 0;
  LegacyError error_ = LegacyError::None;
};

// The bit stream of a compressed body. Reads never go past the input: a
// one-bit read at the end reports the end instead.
class BitReader {
 public:
  BitReader(const uint8_t* in, size_t len) : in_(in), len_(len) {}

  // True once the last byte has been loaded, even while some of its bits are still unread.
  bool AtEnd() const { return pos_ == len_; }

  // -1 when the input has ended before the bit.
  int Bit() {
    // A mask of 0x80 means that no bit of the current byte is pending, so the next byte is loaded
    // first.
    if (mask_ == 0x80) {
      if (pos_ >= len_) return -1;
      byte_ = in_[pos_++];
    }
    const int bit = (byte_ & mask_) != 0;
    mask_ >>= 1;
    if (mask_ == 0) mask_ = 0x80;
    return bit;
  }

  // n bits, most significant first; 0 when the input ends during the read
  // (also when its last byte is used up by this very read).
  unsigned Bits(int n) {
    unsigned value = 0;
    for (int i = n - 1; i >= 0; --i) {
      if (mask_ == 0x80) {
        if (pos_ >= len_) return 0;
        byte_ = in_[pos_++];
      }
      if (byte_ & mask_) value |= 1u << i;
      mask_ >>= 1;
      if (mask_ == 0) {
        // mask_ stays 0 here. The next Bit() then returns 0 and restores 0x80, and the Bits(9)
        // after it finds no input, so Expand sees offset 0 at the end and stops.
        if (pos_ == len_) return 0;
        mask_ = 0x80;
      }
    }
    return value;
  }

 private:
  const uint8_t* in_;
  size_t len_;
  size_t pos_ = 0;
  uint8_t byte_ = 0;
  uint8_t mask_ = 0x80;
};

}  // namespace

std::u16string LegacyErrorText(LegacyError e) {
  switch (e) {
    case LegacyError::None: return u"";
    case LegacyError::NotAnArchive: return u"The file is not a legacy Korvo Mailer project.";
    case LegacyError::Truncated:
      return u"The legacy project file ends before its last field; it is truncated and cannot be imported.";
    case LegacyError::TooLarge:
      return u"The legacy project file holds a length that is larger than the file or than any project; it is "
             u"damaged and cannot be imported.";
    case LegacyError::Damaged: return u"The legacy project file is damaged and cannot be imported.";
  }
  return u"";
}

bool IsLegacyArchive(std::span<const uint8_t> file) {
  // The size test comes first so that memcmp does not read past a short file.
  return file.size() >= kLegacyMagic.size() &&
         std::memcmp(file.data(), kLegacyMagic.data(), kLegacyMagic.size()) == 0;
}

size_t MaxExpandedLength(size_t storedLength) {
  const size_t bits = storedLength * 8;  // storedLength is bounded by the file size
  // A copy costs 1 + 9 + 4 = 14 bits and yields at most 15 + 2 = 17 bytes; a literal yields one
  // byte for 9 bits. The + 1 covers a partial last group: 7 stored bytes are 56 bits, giving (4 +
  // 1) * 17 = 85.
  return (bits / 14 + 1) * 17;
}

int Expand(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength) {
  if (outputLength > 0) std::memset(output, 0, outputLength);
  uint8_t ring[512] = {};
  size_t n = 0;
  unsigned w = 1;
  BitReader bits(input, inputLength);
  // Writes each byte to both output and ring, so later copies can refer to it; false means the
  // output is full.
  auto put = [&](uint8_t c) -> bool {
    if (n + 1 > outputLength) return false;
    output[n++] = c;
    ring[w] = c;
    // The mask wraps the position from 511 to 0.
    w = (w + 1) & 0x1FF;
    return true;
  };
  for (;;) {
    const int flag = bits.Bit();
    if (flag < 0) return static_cast<int>(n);
    if (flag == 1) {
      if (!put(static_cast<uint8_t>(bits.Bits(8)))) return -1;
      continue;
    }
    const unsigned offset = bits.Bits(9);
    // An offset of 0 ends the data only at the end of the input; earlier it is an ordinary ring
    // position.
    if (offset == 0 && bits.AtEnd()) return static_cast<int>(n);
    const unsigned count = bits.Bits(4) + 2;
    // Source and target may overlap, because each byte is in the ring before the next is read.
    // After a literal "A" in slot 1, a copy from offset 1 with count bits 3 gives five more "A"s.
    for (unsigned i = 0; i < count; ++i)
      if (!put(ring[(offset + i) & 0x1FF])) return -1;
  }
}

namespace {

// The read order is the file format; moving a line misreads everything after it. The receipt flag
// stands before the kind below version 3 and after the filter above version 1, so version 2 has
// both and the later one wins.
void ReadFields(Reader& r, uint32_t version, LegacyProject* p) {
  p->projectId = r.Text();
  if (version < 3) p->receipt = r.U32() != 0;
  p->kind = static_cast<int32_t>(r.U32());
  switch (p->kind) {
    case static_cast<int32_t>(LegacySourceKind::Odbc):
    case static_cast<int32_t>(LegacySourceKind::Access):
      p->source = r.Text();
      p->table = r.Text();
      break;
    case static_cast<int32_t>(LegacySourceKind::Excel):
      p->source = r.Text();
      p->table = r.Text();
      p->tableAsRange = r.U32() != 0;
      p->firstRowHeader = r.U32() != 0;
      break;
    case static_cast<int32_t>(LegacySourceKind::Csv):
      p->csvPath = r.Text();
      if (version > 1) p->delimiter = static_cast<char>(r.U8());
      break;
    // Another kind has no source fields in the body, so reading goes on with the sender.
    default: break;
  }
  p->senderName = r.Text();
  p->senderEmail = r.Text();
  p->receiptDbField = r.Text();
  p->subject = r.Text();
  p->replyToEmail = r.Text();
  if (version > 0) p->filter = r.Text();
  if (version > 1) p->receipt = r.U32() != 0;
  p->plainText = r.Text();
  p->htmlText = r.Text();
}

}  // namespace

LegacyError ReadLegacyArchive(std::span<const uint8_t> file, LegacyProject* out, const LegacyLimits& limits) {
  if (!IsLegacyArchive(file)) return LegacyError::NotAnArchive;
  Reader r(file.subspan(kLegacyMagic.size()));
  LegacyProject p;
  const uint32_t a = r.U32();
  uint32_t size = a;
  // A first number of 2 is the version and the size follows; 5000 is itself the size of a version
  // 0 body.
  if (a <= kLegacyMaxVersion) {
    p.version = a;
    size = r.U32();
  }
  const uint32_t stored = r.U32();
  if (!r.ok()) return r.error();
  // Tested before the limits, so a stored length beyond the file's end is reported as Truncated,
  // however large it is.
  if (stored > r.remaining()) return LegacyError::Truncated;
  if (size > limits.maxBodyBytes || stored > limits.maxBodyBytes) return LegacyError::TooLarge;

  // Equal lengths are the only sign of an uncompressed body; the header has no flag for it.
  if (stored == size) {
    // Stored as it is: the fields follow directly. Reading stays within the
    // declared body.
    Reader body(r.Bytes(stored));
    ReadFields(body, p.version, &p);
    if (!body.ok()) return body.error();
  } else {
    p.compressed = true;
    // Refuses an impossible size before the buffer below is allocated: 10 stored bytes can give at
    // most 102, so a claim of 103 fails.
    if (size > MaxExpandedLength(stored)) return LegacyError::TooLarge;
    auto packed = r.Bytes(stored);
    std::vector<uint8_t> expanded(size);
    const int n = Expand(packed.data(), packed.size(), expanded.data(), expanded.size());
    // A body that overflows its size or falls short of it is no body any
    // writer made.
    if (n < 0 || static_cast<uint32_t>(n) != size) return LegacyError::Damaged;
    Reader body(expanded);
    ReadFields(body, p.version, &p);
    if (!body.ok()) return body.error();
  }
  *out = std::move(p);
  return LegacyError::None;
}

}  // namespace kv::mailer::document
