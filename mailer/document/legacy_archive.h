// Reader of the mailer's legacy project archives: files that begin with the
// 8 bytes "KvMailer", an older format of our own that nothing writes any more.
// The whole archive is read into a LegacyProject before anything touches a
// project, so a damaged file never leaves a half-imported project behind.
//
// Layout after the magic (integers little-endian, "text" is the archive
// string below):
//   a        u32   a <= 15: the version, and `size` follows; otherwise
//                  version 0 and a is the size itself
//   size     u32   only when a <= 15: length of the body
//   stored   u32   length of the body as stored; stored != size: compressed
//   body     stored bytes, expanding to size bytes when compressed
// The body holds the fields of LegacyProject in the order they are declared.
//
// Archive string: a byte b; b < 0xFF is the length; otherwise a u16 w:
// 0xFFFE marks UTF-16 characters and the length is read again from the
// start; w < 0xFFFF is the length; otherwise a u32 length follows. Then the
// characters (ANSI bytes, or UTF-16LE units after the marker).
#pragma once
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kv::mailer::document {

inline constexpr std::string_view kLegacyMagic = "KvMailer";
inline constexpr uint32_t kLegacyMaxVersion = 15;

// Limits of the reader. No legacy project came near them: the body held
// two message texts and a few short fields.
struct LegacyLimits {
  // Largest body, expanded or stored.
  size_t maxBodyBytes = size_t{64} << 20;
};

// Data-source kinds of an archive.
enum class LegacySourceKind : int32_t { Odbc = 0, Access = 1, Csv = 2, Excel = 3 };

struct LegacyProject {
  uint32_t version = 0;
  bool compressed = false;
  std::u16string projectId;
  int32_t kind = -1;  // a LegacySourceKind, or another value: no data source
  std::u16string source;  // kinds 0, 1, 3
  std::u16string table;   // kinds 0, 1, 3
  bool tableAsRange = false;    // kind 3
  bool firstRowHeader = false;  // kind 3
  std::u16string csvPath;       // kind 2
  char delimiter = ',';         // kind 2, versions above 1
  std::u16string senderName;
  std::u16string senderEmail;
  std::u16string receiptDbField;
  std::u16string subject;
  std::u16string replyToEmail;
  std::u16string filter;  // versions above 0
  bool receipt = false;   // the later of the two receipt fields present
  std::u16string plainText;
  std::u16string htmlText;
};

enum class LegacyError {
  None,
  NotAnArchive,  // the file does not begin with the magic
  Truncated,     // the archive ends before its last field
  TooLarge,      // a length beyond the limits or beyond what the input can hold
  Damaged,       // a body that does not expand to its size, or a bad string marker
};

// The user's text for an error (empty for None).
std::u16string LegacyErrorText(LegacyError e);

// True when `file` begins with the magic.
bool IsLegacyArchive(std::span<const uint8_t> file);

// Reads a whole archive file, magic included. On failure `out` is left as it
// was given.
LegacyError ReadLegacyArchive(std::span<const uint8_t> file, LegacyProject* out,
                              const LegacyLimits& limits = LegacyLimits{});

// Expands a compressed body into `output` (zero-filled first): a 512-byte
// ring starting at write position 1, fed by a bit stream read most
// significant bit first. Flag 1: an 8-bit literal. Flag 0: a 9-bit ring
// offset and a 4-bit count + 2 of bytes copied from the ring; offset 0 at the
// end of the input ends the data, as does an input that ends before a flag.
// Returns the number of bytes produced, or -1 when they would not fit.
// Never reads past `inputLength`.
int Expand(const uint8_t* input, size_t inputLength, uint8_t* output, size_t outputLength);

// The most bytes that `storedLength` compressed bytes can expand to: every
// 14 bits of a copy yield at most 17 bytes.
size_t MaxExpandedLength(size_t storedLength);

}  // namespace kv::mailer::document
