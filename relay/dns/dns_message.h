// DNS wire format (RFC 1035 section 4): the one query the relay sends and the
// decoding of a reply into a flat record table. Every byte of a reply is read
// through ByteReader, which checks each read against the end of its range and
// keeps the first error; nothing else touches reply bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kv::dns {

// Record types the relay looks at (RFC 1035 section 3.2.2); others are kept
// with their number.
constexpr int kTypeA = 1;
constexpr int kTypeNS = 2;
constexpr int kTypeSOA = 6;
constexpr int kTypeHINFO = 13;
constexpr int kTypeMINFO = 14;
constexpr int kTypeMX = 15;
constexpr int kTypeANY = 255;

// Every query carries this identifier; a reply with another one is refused.
constexpr uint16_t kQueryId = 0x8639;

// A dotted name is at most 253 characters (255 octets on the wire).
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxLabelLength = 63;

enum class DnsError {
  None = 0,
  Truncated,          // a field runs past the end of the reply or of its record
  BadLabelType,       // label byte 0x40/0x80 (no such label type in use)
  BadPointer,         // a compression pointer beyond the reply
  PointerLoop,        // compression pointers that never reach a name's end
  NameTooLong,        // a name beyond 255 octets
  BadRdata,           // record data of the wrong size for its type (A not 4 bytes)
  IdMismatch,         // the reply does not carry our query's identifier
  NotAResponse,       // QR bit clear
  ServerFailure,      // RCODE other than 0 (NXDOMAIN, SERVFAIL, REFUSED, ...)
};

// Short English text for logs and messages.
const char* DnsErrorText(DnsError e);

struct DnsRecord {
  std::string owner;
  int type = 0;
  int preference = 0;  // MX only
  uint32_t ttl = 0;
  uint32_t serial = 0, refresh = 0, retry = 0, expire = 0, minimum = 0;  // SOA only
  // A: dotted address; MX: exchange; SOA: primary server; HINFO/MINFO: first
  // string; every other type: the first domain name of the data.
  std::string data1;
  // SOA: mailbox; HINFO/MINFO: second string; else empty.
  std::string data2;
};

struct DnsResponse {
  uint16_t id = 0;
  bool authoritative = false;  // AA bit
  bool truncated = false;      // TC bit
  int rcode = 0;
  int announcedRecords = 0;    // ANCOUNT + NSCOUNT + ARCOUNT from the header
  std::vector<DnsRecord> records;  // answer, authority, additional, in order
};

// Bounded big-endian reader over [begin, end) of a message. The first failed
// read sets a sticky error; later reads return zeros and change nothing.
class ByteReader {
 public:
  ByteReader(std::span<const uint8_t> message, size_t begin, size_t end)
      : msg_(message), pos_(begin), end_(end <= message.size() ? end : message.size()) {
    if (begin > end_) Fail(DnsError::Truncated);
  }
  explicit ByteReader(std::span<const uint8_t> message) : ByteReader(message, 0, message.size()) {}

  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  // Moves on by n bytes.
  void Skip(size_t n);
  // A reader over the next n bytes (same message, for compression pointers);
  // this reader moves past them. Fails when they are not all there.
  ByteReader Sub(size_t n);
  // A domain name at the current position (RFC 1035 section 4.1.4), dotted,
  // without a final dot; the root name is "".
  std::string Name();
  // <character-string>: a length byte and that many bytes (section 3.3).
  std::string CharString();

  bool ok() const { return err_ == DnsError::None; }
  DnsError error() const { return err_; }
  void Fail(DnsError e) {
    if (err_ == DnsError::None) err_ = e;
  }
  size_t pos() const { return pos_; }
  size_t remaining() const { return ok() ? end_ - pos_ : 0; }

 private:
  bool Need(size_t n);
  std::span<const uint8_t> msg_;
  size_t pos_;
  size_t end_;
  DnsError err_ = DnsError::None;
};

// The query message with its two-byte TCP length prefix (RFC 1035 4.2.2):
// header with our identifier and RD set, one question for `name` of `qtype`,
// class IN. False when the name is not a usable domain name (empty label,
// label over 63, longer than 253); one final dot is allowed.
bool BuildQuery(std::string_view name, int qtype, std::vector<uint8_t>* out);

// Decodes a whole reply (without the TCP length prefix). On error `out` is
// left with the header fields only and no records. A reply with another
// identifier, without QR, or with a non-zero RCODE is an error after the
// header fields are filled.
DnsError ParseResponse(std::span<const uint8_t> reply, DnsResponse* out);

}  // namespace kv::dns
