// Test helper: builds DNS replies byte by byte, so that tests can write both
// well-formed and deliberately broken messages.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "relay/dns/dns_message.h"

namespace kv::dns::test {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes& b, unsigned v) {
  b.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
  b.push_back(static_cast<uint8_t>(v & 0xFF));
}
inline void Put32(Bytes& b, uint32_t v) {
  Put16(b, v >> 16);
  Put16(b, v & 0xFFFF);
}
inline void Append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// Wire form of a dotted name, ended by a zero byte.
inline Bytes Name(const std::string& dotted) {
  Bytes b;
  size_t start = 0;
  while (start < dotted.size()) {
    size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    b.push_back(static_cast<uint8_t>(dot - start));
    b.insert(b.end(), dotted.begin() + static_cast<long>(start), dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  b.push_back(0);
  return b;
}
// Labels of a dotted name followed by a compression pointer instead of the zero byte.
inline Bytes NameThenPointer(const std::string& dotted, unsigned offset) {
  Bytes b = Name(dotted);
  b.pop_back();
  b.push_back(static_cast<uint8_t>(0xC0 | (offset >> 8)));
  b.push_back(static_cast<uint8_t>(offset & 0xFF));
  return b;
}
inline Bytes Pointer(unsigned offset) { return NameThenPointer("", offset); }

// Offset of the question name in every reply built below.
constexpr unsigned kQuestionNameOffset = 12;

struct Reply {
  uint16_t id = kQueryId;
  uint8_t flags1 = 0x81;  // QR, RD
  uint8_t flags2 = 0x80;  // RA, RCODE 0
  std::string question = "example.test";
  int qtype = kTypeMX;
  int ancount = 0, nscount = 0, arcount = 0;
  Bytes records;  // already encoded resource records

  Reply& Authoritative() {
    flags1 |= 0x04;
    return *this;
  }
  Reply& Rr(const Bytes& owner, int type, const Bytes& rdata, int* count, uint32_t ttl = 300) {
    Append(records, owner);
    Put16(records, static_cast<unsigned>(type));
    Put16(records, 1);
    Put32(records, ttl);
    Put16(records, static_cast<unsigned>(rdata.size()));
    Append(records, rdata);
    ++*count;
    return *this;
  }
  Reply& Answer(const Bytes& owner, int type, const Bytes& rdata) { return Rr(owner, type, rdata, &ancount); }
  Reply& Authority(const Bytes& owner, int type, const Bytes& rdata) { return Rr(owner, type, rdata, &nscount); }
  Reply& Additional(const Bytes& owner, int type, const Bytes& rdata) { return Rr(owner, type, rdata, &arcount); }

  Bytes Encode() const {
    Bytes b;
    Put16(b, id);
    b.push_back(flags1);
    b.push_back(flags2);
    Put16(b, question.empty() ? 0 : 1);
    Put16(b, static_cast<unsigned>(ancount));
    Put16(b, static_cast<unsigned>(nscount));
    Put16(b, static_cast<unsigned>(arcount));
    if (!question.empty()) {
      Append(b, Name(question));
      Put16(b, static_cast<unsigned>(qtype));
      Put16(b, 1);
    }
    Append(b, records);
    return b;
  }
};

inline Bytes MxData(unsigned preference, const Bytes& exchange) {
  Bytes b(2 + exchange.size());
  b[0] = static_cast<uint8_t>((preference >> 8) & 0xFF);
  b[1] = static_cast<uint8_t>(preference & 0xFF);
  std::copy(exchange.begin(), exchange.end(), b.begin() + 2);
  return b;
}
inline Bytes AData(uint8_t a, uint8_t b2, uint8_t c, uint8_t d) { return {a, b2, c, d}; }

// The usual reply for example.test: MX 20 mx2, MX 10 mx1, with both
// addresses in the additional section; names compressed against the question.
inline Reply TwoMxReply() {
  Reply r;
  Bytes owner = Pointer(kQuestionNameOffset);
  r.Answer(owner, kTypeMX, MxData(20, NameThenPointer("mx2", kQuestionNameOffset)));
  r.Answer(owner, kTypeMX, MxData(10, NameThenPointer("mx1", kQuestionNameOffset)));
  r.Additional(Name("mx2.example.test"), kTypeA, AData(127, 0, 0, 2));
  r.Additional(Name("MX1.Example.Test"), kTypeA, AData(127, 0, 0, 1));
  return r;
}

}  // namespace kv::dns::test
