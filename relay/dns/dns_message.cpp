#include "relay/dns/dns_message.h"

#include <algorithm>
#include <cstdio>

namespace kv::dns {

const char* DnsErrorText(DnsError e) {
  switch (e) {
    case DnsError::None: return "no error";
    case DnsError::Truncated: return "reply ends inside a field";
    case DnsError::BadLabelType: return "unknown label type in a name";
    case DnsError::BadPointer: return "compression pointer outside the reply";
    case DnsError::PointerLoop: return "compression pointers form a loop";
    case DnsError::NameTooLong: return "name longer than 255 octets";
    case DnsError::BadRdata: return "record data of the wrong size";
    case DnsError::IdMismatch: return "reply to another query";
    case DnsError::NotAResponse: return "message is not a reply";
    case DnsError::ServerFailure: return "server reported an error";
  }
  return "unknown error";
}

bool ByteReader::Need(size_t n) {
  if (!ok()) return false;
  if (end_ - pos_ < n) {
    Fail(DnsError::Truncated);
    pos_ = end_;
    return false;
  }
  return true;
}

uint8_t ByteReader::U8() {
  if (!Need(1)) return 0;
  return msg_[pos_++];
}

uint16_t ByteReader::U16() {
  if (!Need(2)) return 0;
  uint16_t v = static_cast<uint16_t>((msg_[pos_] << 8) | msg_[pos_ + 1]);
  pos_ += 2;
  return v;
}

uint32_t ByteReader::U32() {
  if (!Need(4)) return 0;
  uint32_t v = (uint32_t{msg_[pos_]} << 24) | (uint32_t{msg_[pos_ + 1]} << 16) |
               (uint32_t{msg_[pos_ + 2]} << 8) | uint32_t{msg_[pos_ + 3]};
  pos_ += 4;
  return v;
}

void ByteReader::Skip(size_t n) {
  if (Need(n)) pos_ += n;
}

ByteReader ByteReader::Sub(size_t n) {
  if (!Need(n)) {
    ByteReader failed(msg_, 0, 0);
    failed.Fail(err_);
    return failed;
  }
  ByteReader sub(msg_, pos_, pos_ + n);
  pos_ += n;
  return sub;
}

std::string ByteReader::Name() {
  // The name's own bytes must lie inside this reader's range; a pointer may
  // lead anywhere earlier in the whole message (RFC 1035 4.1.4). Every
  // pointer must go strictly backwards from the label it replaces, and the
  // number of jumps is bounded as well, so no chain of pointers can loop.
  std::string name;
  size_t wireLength = 1;  // the final zero octet
  ByteReader* cur = this;
  ByteReader jumped(msg_, 0, 0);
  size_t lowest = pos_;  // the earliest offset this name has read from
  int jumps = 0;
  for (;;) {
    uint8_t len = cur->U8();
    if (!cur->ok()) break;
    if ((len & 0xC0) == 0xC0) {
      uint8_t low = cur->U8();
      if (!cur->ok()) break;
      size_t target = (size_t{len & 0x3Fu} << 8) | low;
      if (target >= msg_.size()) {
        Fail(DnsError::BadPointer);
        return {};
      }
      if (target >= lowest || ++jumps > 127) {
        Fail(DnsError::PointerLoop);
        return {};
      }
      lowest = target;
      jumped = ByteReader(msg_, target, msg_.size());
      cur = &jumped;
      continue;
    }
    if (len & 0xC0) {
      Fail(DnsError::BadLabelType);
      return {};
    }
    if (len == 0) break;
    wireLength += 1u + len;
    if (wireLength > 255) {
      Fail(DnsError::NameTooLong);
      return {};
    }
    if (!cur->Need(len)) break;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(cur->msg_.data() + cur->pos_), len);
    cur->pos_ += len;
  }
  if (cur != this && !cur->ok()) Fail(cur->err_);
  if (!ok()) return {};
  return name;
}

std::string ByteReader::CharString() {
  uint8_t n = U8();
  if (!Need(n)) return {};
  std::string s(reinterpret_cast<const char*>(msg_.data() + pos_), n);
  pos_ += n;
  return s;
}

bool BuildQuery(std::string_view name, int qtype, std::vector<uint8_t>* out) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return false;
  std::vector<uint8_t> q;
  q.reserve(name.size() + 20);
  size_t bodyLength = name.size() + 18;
  q.push_back(static_cast<uint8_t>(bodyLength >> 8));
  q.push_back(static_cast<uint8_t>(bodyLength & 0xFF));
  q.push_back(kQueryId >> 8);
  q.push_back(kQueryId & 0xFF);
  q.push_back(0x01);  // RD
  q.push_back(0x00);
  q.push_back(0x00);  // QDCOUNT 1
  q.push_back(0x01);
  for (int i = 0; i < 6; ++i) q.push_back(0);  // ANCOUNT, NSCOUNT, ARCOUNT
  size_t start = 0;
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string_view::npos) dot = name.size();
    size_t len = dot - start;
    if (len == 0 || len > kMaxLabelLength) return false;
    q.push_back(static_cast<uint8_t>(len));
    q.insert(q.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
             name.begin() + static_cast<std::ptrdiff_t>(dot));
    start = dot + 1;
  }
  q.push_back(0);
  q.push_back(static_cast<uint8_t>((qtype >> 8) & 0xFF));
  q.push_back(static_cast<uint8_t>(qtype & 0xFF));
  q.push_back(0x00);  // class IN
  q.push_back(0x01);
  *out = std::move(q);
  return true;
}

namespace {

std::string DottedQuad(ByteReader& r) {
  uint8_t a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
  if (!r.ok()) return {};
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a, b, c, d);
  return buf;
}

// One resource record (RFC 1035 4.1.3); its data is read through a reader
// limited to RDLENGTH.
DnsRecord ReadRecord(ByteReader& r) {
  DnsRecord rec;
  rec.owner = r.Name();
  rec.type = r.U16();
  r.U16();  // CLASS
  rec.ttl = r.U32();
  uint16_t rdlength = r.U16();
  ByteReader data = r.Sub(rdlength);
  if (!r.ok()) return rec;
  switch (rec.type) {
    case kTypeMX:
      rec.preference = data.U16();
      rec.data1 = data.Name();
      break;
    case kTypeSOA:
      rec.data1 = data.Name();
      rec.data2 = data.Name();
      rec.serial = data.U32();
      rec.refresh = data.U32();
      rec.retry = data.U32();
      rec.expire = data.U32();
      rec.minimum = data.U32();
      break;
    case kTypeA:
      if (rdlength != 4) {
        data.Fail(DnsError::BadRdata);
        break;
      }
      rec.data1 = DottedQuad(data);
      break;
    case kTypeHINFO:
    case kTypeMINFO:
      // MINFO holds two names in RFC 1035; read as two strings like HINFO, so
      // that their text ends up in data1 and data2 as the callers expect.
      rec.data1 = data.CharString();
      rec.data2 = data.CharString();
      break;
    default:
      rec.data1 = data.Name();
      break;
  }
  if (!data.ok()) r.Fail(data.error());
  return rec;
}

}  // namespace

DnsError ParseResponse(std::span<const uint8_t> reply, DnsResponse* out) {
  *out = DnsResponse{};
  ByteReader r(reply);
  out->id = r.U16();
  uint8_t flags1 = r.U8();
  uint8_t flags2 = r.U8();
  int qdcount = r.U16();
  int ancount = r.U16();
  int nscount = r.U16();
  int arcount = r.U16();
  if (!r.ok()) return r.error();
  out->authoritative = (flags1 & 0x04) != 0;
  out->truncated = (flags1 & 0x02) != 0;
  out->rcode = flags2 & 0x0F;
  out->announcedRecords = ancount + nscount + arcount;
  if (out->id != kQueryId) return DnsError::IdMismatch;
  if ((flags1 & 0x80) == 0) return DnsError::NotAResponse;
  if (out->rcode != 0) return DnsError::ServerFailure;

  // Question section (4.1.2): name, QTYPE, QCLASS per entry.
  for (int i = 0; i < qdcount && r.ok(); ++i) {
    r.Name();
    r.Skip(4);
  }
  std::vector<DnsRecord> records;
  // Every record takes at least 11 bytes, so the counts cannot make this
  // reserve more than the reply could hold.
  records.reserve(std::min<size_t>(static_cast<size_t>(out->announcedRecords), r.remaining() / 11));
  for (int i = 0; i < out->announcedRecords && r.ok(); ++i) records.push_back(ReadRecord(r));
  if (!r.ok()) return r.error();
  out->records = std::move(records);
  return DnsError::None;
}

}  // namespace kv::dns
