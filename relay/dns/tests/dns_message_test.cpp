// Query building and reply decoding, without a network.
#include <gtest/gtest.h>

#include "relay/dns/dns_message.h"
#include "relay/dns/tests/dns_wire.h"

namespace kv::dns {
namespace {

using test::Bytes;
using test::Name;
using test::Pointer;
using test::Reply;

// The expected bytes are spelled out by hand so that a mistake in BuildQuery cannot hide in a
// shared helper. The question takes 18 bytes: 14 for the name (1+7, 1+4 and the ending zero), two
// for the type and two for the class.
TEST(BuildQuery, WritesTheWholeTcpMessage) {
  Bytes q;
  ASSERT_TRUE(BuildQuery("example.test", kTypeMX, &q));
  const Bytes want = {0x00, 30,                          // length: 12 + 18
                      0x86, 0x39, 0x01, 0x00,            // ID, RD
                      0x00, 0x01, 0, 0, 0, 0, 0, 0,      // QDCOUNT 1
                      7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0,
                      0x00, 15, 0x00, 0x01};
  EXPECT_EQ(q, want);

  Bytes withDot;
  ASSERT_TRUE(BuildQuery("example.test.", kTypeANY, &withDot));
  EXPECT_EQ(withDot.size(), want.size());
  // The message ends with two type bytes and two class bytes, so the third from the end is the low
  // byte of the type. The final dot must not add an empty label before them.
  EXPECT_EQ(withDot[withDot.size() - 3], 255);
}

TEST(BuildQuery, RefusesWhatIsNotADomainName) {
  const std::string label64(64, 'a');
  std::string long254;
  while (long254.size() < 254) long254 += "abcdefghi.";
  // The loop stops at 260 characters; the cut leaves 25 pieces of ten and "abcd". Every label is
  // short and no final dot remains, so the length alone makes this name unusable.
  long254.resize(254);
  for (const std::string& bad : {std::string(), std::string("."), std::string("a..b"), std::string(".a"),
                                 "x." + label64 + ".test", long254}) {
    // The vector starts with content so that a partly written or cleared output shows up on
    // refusal.
    Bytes q{1, 2, 3};
    EXPECT_FALSE(BuildQuery(bad, kTypeMX, &q)) << bad;
    EXPECT_EQ(q, (Bytes{1, 2, 3})) << "output untouched for " << bad;
  }
  std::string ok63 = std::string(63, 'b') + ".test";
  Bytes q;
  EXPECT_TRUE(BuildQuery(ok63, kTypeMX, &q));
}

// Records 0 to 3 come from TwoMxReply, 4 to 7 from the calls below in their order. The indexes in
// the checks depend on that.
TEST(ParseResponse, ReadsEveryRecordKind) {
  Reply r = test::TwoMxReply();
  Bytes soa = Name("ns.example.test");
  test::Append(soa, Name("hostmaster.example.test"));
  // Five different values, in the order serial, refresh, retry, expire, minimum, so that two
  // swapped fields cannot pass.
  for (uint32_t v : {2024010101u, 3600u, 600u, 86400u, 300u}) test::Put32(soa, v);
  r.Authority(Pointer(test::kQuestionNameOffset), kTypeSOA, soa);
  r.Authority(Pointer(test::kQuestionNameOffset), kTypeNS, Name("ns.example.test"));
  Bytes hinfo = {3, 'P', 'D', 'P', 4, 'T', 'O', 'P', 'S'};
  r.Additional(Name("host.example.test"), kTypeHINFO, hinfo);
  // CNAME has no constant of its own. It stands for every other type, whose first domain name goes
  // to data1 while data2 stays empty.
  r.Additional(Name("alias.example.test"), 5 /* CNAME */, Name("host.example.test"));

  DnsResponse resp;
  ASSERT_EQ(ParseResponse(r.Encode(), &resp), DnsError::None);
  EXPECT_EQ(resp.announcedRecords, 8);
  ASSERT_EQ(resp.records.size(), 8u);
  const auto& rec = resp.records;
  EXPECT_EQ(rec[0].owner, "example.test");
  EXPECT_EQ(rec[0].type, kTypeMX);
  // Preference 20 comes before 10: the table keeps the order of the reply and does not sort by
  // preference.
  EXPECT_EQ(rec[0].preference, 20);
  EXPECT_EQ(rec[0].data1, "mx2.example.test");
  EXPECT_EQ(rec[0].ttl, 300u);
  EXPECT_EQ(rec[1].preference, 10);
  EXPECT_EQ(rec[1].data1, "mx1.example.test");
  EXPECT_EQ(rec[2].data1, "127.0.0.2");
  EXPECT_EQ(rec[2].preference, 0);
  // The owner keeps the letter case it had on the wire. Code that matches it against an exchange
  // name must ignore case, as SameName does in the resolver.
  EXPECT_EQ(rec[3].owner, "MX1.Example.Test");
  EXPECT_EQ(rec[4].type, kTypeSOA);
  EXPECT_EQ(rec[4].data1, "ns.example.test");
  EXPECT_EQ(rec[4].data2, "hostmaster.example.test");
  EXPECT_EQ(rec[4].serial, 2024010101u);
  EXPECT_EQ(rec[4].refresh, 3600u);
  EXPECT_EQ(rec[4].retry, 600u);
  EXPECT_EQ(rec[4].expire, 86400u);
  EXPECT_EQ(rec[4].minimum, 300u);
  EXPECT_EQ(rec[5].type, kTypeNS);
  EXPECT_EQ(rec[5].data1, "ns.example.test");
  EXPECT_EQ(rec[6].data1, "PDP");
  EXPECT_EQ(rec[6].data2, "TOPS");
  EXPECT_EQ(rec[7].type, 5);
  EXPECT_EQ(rec[7].data1, "host.example.test");
  EXPECT_EQ(rec[7].data2, "");
}

TEST(ParseResponse, PointerInTheMiddleOfANameEndsItTwoBytesLater) {
  // "mail" + pointer: the record's TYPE follows the pointer directly.
  Reply r;
  r.Answer(test::NameThenPointer("mail", test::kQuestionNameOffset), kTypeA, test::AData(10, 1, 2, 3));
  // This second record checks the position after the pointer. A reader that went on from the
  // pointer's target would take bytes of the question for the first record's type.
  r.Answer(Name("next.test"), kTypeA, test::AData(10, 4, 5, 6));
  DnsResponse resp;
  ASSERT_EQ(ParseResponse(r.Encode(), &resp), DnsError::None);
  ASSERT_EQ(resp.records.size(), 2u);
  EXPECT_EQ(resp.records[0].owner, "mail.example.test");
  EXPECT_EQ(resp.records[0].data1, "10.1.2.3");
  EXPECT_EQ(resp.records[1].owner, "next.test");
  EXPECT_EQ(resp.records[1].data1, "10.4.5.6");
}

// No records with RCODE 0 is a success, not an error, so callers must be ready for an empty table.
TEST(ParseResponse, EmptyAnswerIsAnEmptyTable) {
  Reply r;
  r.Authoritative();
  DnsResponse resp;
  ASSERT_EQ(ParseResponse(r.Encode(), &resp), DnsError::None);
  EXPECT_TRUE(resp.records.empty());
  EXPECT_TRUE(resp.authoritative);
  EXPECT_EQ(resp.announcedRecords, 0);
}

TEST(ParseResponse, QuestionSectionIsSkippedByItsOwnLength) {
  // A server that echoes no question (QDCOUNT 0): records start right after
  // the header instead of where our question would have ended.
  Reply r;
  r.question.clear();
  r.Answer(Name("example.test"), kTypeA, test::AData(192, 0, 2, 1));
  DnsResponse resp;
  ASSERT_EQ(ParseResponse(r.Encode(), &resp), DnsError::None);
  ASSERT_EQ(resp.records.size(), 1u);
  EXPECT_EQ(resp.records[0].data1, "192.0.2.1");
}

struct BadReply {
  const char* what;
  Bytes bytes;
  DnsError want;
};

// Sets the answer count apart from the record bytes, so that the two can disagree. The bytes start
// at offset 30: 12 of header, 14 of question name, 4 of type and class.
Bytes WithHeader(uint16_t ancount, const Bytes& afterQuestion) {
  Reply r;
  r.ancount = ancount;
  r.records = afterQuestion;
  return r.Encode();
}

// The rdlength is written as given, whatever the size of rdata, so a case can announce more or
// less than it holds.
Bytes Record(const Bytes& owner, unsigned type, unsigned rdlength, const Bytes& rdata) {
  Bytes b = owner;
  test::Put16(b, type);
  test::Put16(b, 1);
  test::Put32(b, 60);
  test::Put16(b, rdlength);
  test::Append(b, rdata);
  return b;
}

std::vector<BadReply> BadReplies() {
  std::vector<BadReply> v;
  // The question name sits at 12..25; records start at 30.
  v.push_back({"pointer to itself", WithHeader(1, Record(Pointer(30), kTypeA, 4, {1, 2, 3, 4})),
               DnsError::PointerLoop});
  {
    // Two names pointing at each other: 30 -> 32 -> 30.
    Bytes owner = Pointer(32);
    test::Append(owner, Pointer(30));
    // The owner name fails first, so no type or length needs to follow it.
    v.push_back({"pointers in a cycle", WithHeader(1, owner), DnsError::PointerLoop});
  }
  // Offset 40 is the high byte of this record's own RDLENGTH, which is zero and would read as the
  // root name. Following the pointer would therefore end well; the case requires a forward pointer
  // to be refused all the same.
  v.push_back({"pointer forwards", WithHeader(1, Record(Pointer(40), kTypeA, 4, {1, 2, 3, 4})),
               DnsError::PointerLoop});
  v.push_back({"pointer beyond the reply", WithHeader(1, Record(Pointer(0x3FFF), kTypeA, 4, {1, 2, 3, 4})),
               DnsError::BadPointer});
  v.push_back({"extended label type", WithHeader(1, Record(Bytes{0x41, 'a', 0}, kTypeA, 4, {1, 2, 3, 4})),
               DnsError::BadLabelType});
  {
    // Five labels of 60 are each legal, but with length bytes and the ending zero they make 5 * 61
    // + 1 = 306 octets.
    Bytes longName;
    for (int i = 0; i < 5; ++i) {
      longName.push_back(60);
      longName.insert(longName.end(), 60, 'x');
    }
    longName.push_back(0);
    v.push_back({"name over 255 octets", WithHeader(1, Record(longName, kTypeA, 4, {1, 2, 3, 4})),
                 DnsError::NameTooLong});
  }
  // The first record is complete and the second is missing. The empty-table check below thus also
  // covers records decoded before the error.
  v.push_back({"counts beyond the data", WithHeader(3, Record(Name("a.test"), kTypeA, 4, {1, 2, 3, 4})),
               DnsError::Truncated});
  v.push_back({"65535 records announced, none sent", WithHeader(0xFFFF, {}), DnsError::Truncated});
  v.push_back({"RDLENGTH beyond the data", WithHeader(1, Record(Name("a.test"), kTypeA, 200, {1, 2, 3, 4})),
               DnsError::Truncated});
  // All five bytes are present, so the error is BadRdata and not Truncated.
  v.push_back({"A record of five bytes", WithHeader(1, Record(Name("a.test"), kTypeA, 5, {1, 2, 3, 4, 5})),
               DnsError::BadRdata});
  // RDLENGTH 4 covers the preference, a length byte and one letter. The rest of the name is in the
  // reply, so only the record's own limit can stop the read.
  v.push_back({"MX exchange runs past RDLENGTH",
               WithHeader(1, Record(Name("a.test"), kTypeMX, 4, test::MxData(10, Name("mx.a.test")))),
               DnsError::Truncated});
  // The two zeros are root names for server and mailbox; two bytes are then left where the serial
  // needs four.
  v.push_back({"SOA numbers missing",
               WithHeader(1, Record(Name("a.test"), kTypeSOA, 4, Bytes{0, 0, 1, 2})), DnsError::Truncated});
  v.push_back({"HINFO string past RDLENGTH",
               WithHeader(1, Record(Name("a.test"), kTypeHINFO, 3, Bytes{5, 'a', 'b'})), DnsError::Truncated});
  {
    Reply r = test::TwoMxReply();
    r.id = 0x1234;
    v.push_back({"another query's ID", r.Encode(), DnsError::IdMismatch});
  }
  {
    Reply r = test::TwoMxReply();
    r.flags1 = 0x01;
    v.push_back({"QR bit clear", r.Encode(), DnsError::NotAResponse});
  }
  {
    Reply r;
    // The low four bits are the RCODE: 3 here, 2 in the SERVFAIL case.
    r.flags2 = 0x83;
    r.Authoritative();
    v.push_back({"NXDOMAIN", r.Encode(), DnsError::ServerFailure});
  }
  {
    Reply r = test::TwoMxReply();
    r.flags2 = 0x82;
    v.push_back({"SERVFAIL with records", r.Encode(), DnsError::ServerFailure});
  }
  v.push_back({"header cut short", Bytes{0x86, 0x39, 0x81}, DnsError::Truncated});
  return v;
}

TEST(ParseResponse, MalformedRepliesGiveTypedErrorsAndNoRecords) {
  for (const auto& c : BadReplies()) {
    DnsResponse resp;
    EXPECT_EQ(ParseResponse(c.bytes, &resp), c.want) << c.what;
    EXPECT_TRUE(resp.records.empty()) << c.what;
  }
}

TEST(ParseResponse, EveryTruncatedPrefixIsAnError) {
  Reply r = test::TwoMxReply();
  Bytes soa = Name("ns.example.test");
  // The mailbox points out of the record data into the question. This works because a Sub reader
  // limits its position but keeps the whole message for pointers.
  test::Append(soa, Pointer(test::kQuestionNameOffset));
  for (int i = 0; i < 5; ++i) test::Put32(soa, 7);
  r.Authority(Pointer(test::kQuestionNameOffset), kTypeSOA, soa);
  r.Additional(Name("h.test"), kTypeHINFO, Bytes{1, 'a', 1, 'b'});
  const Bytes whole = r.Encode();
  DnsResponse full;
  // The whole reply must decode first, or the prefixes below could fail because of a bad fixture
  // instead of the cut.
  ASSERT_EQ(ParseResponse(whole, &full), DnsError::None);
  for (size_t n = 0; n < whole.size(); ++n) {
    Bytes prefix(whole.begin(), whole.begin() + static_cast<long>(n));
    DnsResponse resp;
    DnsError e = ParseResponse(prefix, &resp);
    EXPECT_NE(e, DnsError::None) << "prefix of " << n << " bytes";
    EXPECT_TRUE(resp.records.empty()) << "prefix of " << n << " bytes";
  }
}

TEST(ByteReader, ErrorIsStickyAndReadsStayInRange) {
  const Bytes data = {1, 2, 3};
  ByteReader r(data);
  EXPECT_EQ(r.U16(), 0x0102);
  EXPECT_EQ(r.U16(), 0);  // one byte left: fails
  EXPECT_EQ(r.error(), DnsError::Truncated);
  EXPECT_EQ(r.U8(), 0);  // the byte that is there is not read any more
  // One byte is still unread, but remaining() gives 0 after an error, so a loop that runs while
  // bytes remain comes to an end.
  EXPECT_EQ(r.remaining(), 0u);

  ByteReader outer(data);
  ByteReader sub = outer.Sub(2);
  EXPECT_EQ(outer.U8(), 3);
  EXPECT_EQ(sub.U16(), 0x0102);
  // The message has a third byte, but it lies past the sub-reader's end.
  EXPECT_EQ(sub.U8(), 0);
  EXPECT_FALSE(sub.ok());
  // A sub-reader keeps its error to itself. Code that uses Sub must check the sub-reader too,
  // since the outer one still reports ok.
  EXPECT_TRUE(outer.ok());
}

}  // namespace
}  // namespace kv::dns
