// The MIME reading of returned mail: Content-Type values, multipart bodies,
// delivery status fields and reported addresses.
#include "checker/core/mime_reader.h"

#include <gtest/gtest.h>

namespace kv::checker::mime {
namespace {

// Runs the MIME reading functions on literal inputs and compares the results with values written
// beside them. The tests go from the outside of a message inwards: a Content-Type value gives a
// type and a boundary, the boundary splits the body into parts, a part splits into header and
// body, and a delivery status gives recipients and their addresses. No test shares state with
// another, so they can run in any order. Functions with a limit are called once with room to spare
// and once with a tight one.
TEST(ContentTypeValue, TypeAndBoundaryAsServersWriteThem) {
  struct Case {
    const char* value;
    const char* type;
    // Expected with its case kept, its quotes removed and a backslash escape resolved. A parameter
    // that is absent, has no "=" or has nothing after the "=" gives the empty string in each case,
    // so the result does not tell these apart.
    const char* boundary;
  } cases[] = {
      {"multipart/report; report-type=delivery-status; boundary=\"4Vq8.17/mx.example.net\"", "multipart/report",
       "4Vq8.17/mx.example.net"},
      // Unquoted, names and types in capitals.
      {"Multipart/Mixed; BOUNDARY=gw-outer-5521", "multipart/mixed", "gw-outer-5521"},
      {"multipart/report; report-type=delivery-status; boundary=1717409101-eximdsn-1804289383", "multipart/report",
       "1717409101-eximdsn-1804289383"},
      // Unquoted with "=" in it, then another parameter.
      {"multipart/alternative; boundary=----=_NextPart_000_0012; charset=x", "multipart/alternative",
       "----=_NextPart_000_0012"},
      // The parameter as it stands after unfolding, with a tab before it.
      {"multipart/report; report-type=delivery-status;  \tboundary=\"a b\"", "multipart/report", "a b"},
      {"multipart/mixed; boundary=\"q\\\"uote\"", "multipart/mixed", "q\"uote"},
      // Only the whole parameter name counts; a quoted ";" is no separator.
      {"multipart/mixed; xboundary=\"no\"; boundary=\"yes\"", "multipart/mixed", "yes"},
      {"multipart/mixed; name=\"a;boundary=b\"; boundary=c", "multipart/mixed", "c"},
      {"multipart/mixed; boundary=\"unterminated", "multipart/mixed", "unterminated"},
      {"multipart/mixed; boundary=", "multipart/mixed", ""},
      {"multipart/mixed; boundary", "multipart/mixed", ""},
      {" Text/Plain ; charset=us-ascii", "text/plain", ""},
      {"", "", ""},
      {"garbage", "", ""},
  };
  for (const Case& tc : cases) {
    ContentType ct = ParseContentType(tc.value);
    EXPECT_EQ(ct.type, tc.type) << tc.value;
    EXPECT_EQ(ct.boundary, tc.boundary) << tc.value;
  }
}

// The line break in front of a delimiter belongs to the delimiter and not to the part, so the
// first row gives "A" and "B" without line breaks. The close delimiter "--b--" ends the split: the
// "--b" after the epilogue starts no part, and "C" is not returned.
TEST(Multipart, SplitsAtDelimiterLinesOnly) {
  struct Case {
    const char* body;
    // An empty list means that no part was found, while a list holding an empty string means that
    // one delimiter line directly followed another.
    std::vector<std::string> parts;
  } cases[] = {
      {"preamble\r\n--b\r\nA\r\n--b\r\nB\r\n--b--\r\nepilogue\r\n--b\r\nC\r\n", {"A", "B"}},
      // The close delimiter directly at the end, or directly followed by
      // another delimiter line (of an outer multipart).
      {"--b\r\nA\r\n--b--", {"A"}},
      {"--b\r\nA\r\n--b--\r\n--out\r\nX", {"A"}},
      // No close delimiter: the last part runs to the end.
      {"--b\r\nA\r\n--b\r\nB", {"A", "B"}},
      // A longer boundary and a delimiter inside a line are text.
      {"--b\r\nA\r\n--bc\r\nstill A\r\n--b--", {"A\r\n--bc\r\nstill A"}},
      {"--b\r\nA --b\r\n--b--", {"A --b"}},
      // Transport padding after the delimiter; an empty part; bare LF lines.
      {"--b \t\r\nA\r\n--b-- \r\n", {"A"}},
      {"--b\r\n--b\r\nB\r\n--b--", {"", "B"}},
      {"--b\nA\n--b--\n", {"A"}},
      {"no delimiter at all", {}},
      {"", {}},
  };
  for (const Case& tc : cases) {
    std::vector<std::string_view> got = SplitMultipart(tc.body, "b", 100);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), tc.parts) << tc.body;
  }
  // With an empty boundary the lines "--" and "----" could pass for a delimiter and a close
  // delimiter around "A". No parts may come back.
  EXPECT_TRUE(SplitMultipart("--\r\nA\r\n----", "", 100).empty());
  EXPECT_EQ(SplitMultipart("--b\r\nA\r\n--b\r\nB\r\n--b\r\nC", "b", 2).size(), 2u);
}

// FindDelimiter is given no boundary and has to find one in the text. A line counts when it starts
// with two dashes and the part after it opens with a header that has a Content-Type field. The
// result is the line without those two dashes, so "------=_Next_01" with six dashes gives
// "----=_Next_01" with four.
TEST(Multipart, DelimiterLinesPresentInTheBody) {
  struct Case {
    const char* what;
    std::string body;
    const char* want;
  } cases[] = {
      {"the first delimiter with a typed part", "preamble\r\n--x1\r\nContent-Type: text/plain\r\n\r\nA\r\n--x1--",
       "x1"},
      {"a delimiter of dashes and '='", "------=_Next_01\r\nContent-type: message/delivery-status\r\n\r\nB\r\n",
       "----=_Next_01"},
      {"a close delimiter before any part", "--z9--\r\n\r\n--c\r\nContent-Type: text/plain\r\n\r\nC", "c"},
      {"a part that starts with text is no part", "--z9--\r\ntext\r\nContent-Type: text/plain\r\n\r\nC", ""},
      {"a signature line and a report's rule are no delimiters",
       "--\r\n-- \r\n--- Below this line is a copy\r\nContent-Type: text/plain\r\n", ""},
      {"a delimiter whose parts have no type", "--q\r\n\r\nA\r\n--q\r\nB\r\n--q--", ""},
      {"none", "plain text\r\n", ""},
      {"longer than 70", "--" + std::string(71, 'a') + "\r\nContent-Type: text/plain\r\n\r\nA", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(FindDelimiter(tc.body, 16), tc.want) << tc.what;
  // Only so many names are tried.
  std::string many;
  // Twenty different names, n0 to n19, none followed by a Content-Type field, so "last" is the
  // twenty-first candidate: out of reach with a limit of 16, within reach with 64.
  for (int i = 0; i < 20; ++i) many += "--n" + std::to_string(i) + "\r\nno type\r\n\r\n";
  EXPECT_EQ(FindDelimiter(many + "--last\r\nContent-Type: text/plain\r\n\r\nA", 16), "");
  EXPECT_EQ(FindDelimiter(many + "--last\r\nContent-Type: text/plain\r\n\r\nA", 64), "last");
}

// The first empty line divides a part and belongs to neither side, while the body keeps its own
// last line break. A part that begins with a line break has an empty header, and a part without an
// empty line is all header.
TEST(Multipart, PartHeaderAndBody) {
  struct Case {
    const char* part;
    const char* header;
    const char* body;
  } cases[] = {
      {"Content-Type: text/plain\r\n\r\nremove\r\n", "Content-Type: text/plain", "remove\r\n"},
      {"\r\nno header", "", "no header"},
      {"Content-Type: text/plain", "Content-Type: text/plain", ""},
  };
  for (const Case& tc : cases) {
    PartText pt = SplitPart(tc.part);
    EXPECT_EQ(pt.header, tc.header) << tc.part;
    EXPECT_EQ(pt.body, tc.body) << tc.part;
  }
}

// A block without a recipient field gives no entry, and a second Final-Recipient starts a new
// entry even without an empty line before it. Final-Recipient is preferred to Original-Recipient
// for the address. The Action decides whether delivery failed; without one the status does, so
// 5.2.2 counts as failed and 4.2.2 does not.
TEST(DeliveryStatus, RecipientBlocksInTheirOrder) {
  struct Want {
    std::string address;
    bool failed;
    bool operator==(const Want&) const = default;
  };
  struct Case {
    const char* name;
    const char* body;
    std::vector<Want> want;
  } cases[] = {
      {"postfix order, per-message block first",
       "Reporting-MTA: dns; mx.example.net\r\nX-Postfix-Sender: rfc822; bounces@example.net\r\n\r\n"
       "Final-Recipient: rfc822; gina@gone.example.com\r\nOriginal-Recipient: rfc822;friends@lists.example.net\r\n"
       "Action: failed\r\nStatus: 5.1.1\r\nDiagnostic-Code: smtp; 550 5.1.1\r\n    User unknown\r\n",
       {{"gina@gone.example.com", true}}},
      {"action first, two blocks",
       "Reporting-MTA: dns; mail.example.net\r\n\r\nAction: failed\r\nFinal-Recipient: rfc822;hal@old.example.org\r\n"
       "Status: 5.0.0\r\n\r\nAction: delayed\r\nFinal-Recipient: rfc822;ivy@closed.example.com\r\nStatus: 4.4.1\r\n",
       {{"hal@old.example.org", true}, {"ivy@closed.example.com", false}}},
      {"no blank line between recipients",
       "Final-Recipient: rfc822;a@x.example\r\nAction: FAILED\r\nFinal-Recipient: rfc822;b@y.example\r\n"
       "Action: relayed\r\n",
       {{"a@x.example", true}, {"b@y.example", false}}},
      {"folded field, lower-case names",
       "final-recipient: rfc822;\r\n\tc@z.example\r\naction: failed (bad destination)\r\n",
       {{"c@z.example", true}}},
      {"original recipient only", "Original-Recipient: rfc822;leo@shut.example.org\r\nAction: failed\r\n",
       {{"leo@shut.example.org", true}}},
      {"no action: a permanent status fails", "Final-Recipient: rfc822;d@w.example\r\nStatus: 5.2.2\r\n\r\n"
                                              "Final-Recipient: rfc822;e@w.example\r\nStatus: 4.2.2\r\n",
       {{"d@w.example", true}, {"e@w.example", false}}},
      {"no recipient block", "Reporting-MTA: dns; relay.example.net\r\n", {}},
  };
  for (const Case& tc : cases) {
    std::vector<Want> got;
    for (const RecipientStatus& r : ParseDeliveryStatus(tc.body, 100)) got.push_back({r.Address(), r.Failed()});
    // A wrong number of entries shows here with both counts, since the comparison below prints
    // only the name of the case.
    EXPECT_EQ(got.size(), tc.want.size()) << tc.name;
    EXPECT_TRUE(got == tc.want) << tc.name;
  }
  EXPECT_EQ(ParseDeliveryStatus("Final-Recipient: rfc822;a@b.c\r\n\r\nFinal-Recipient: rfc822;d@e.f\r\n", 1).size(),
            1u);
}

// The type before ";" is dropped, as are a display name, angle brackets, surrounding quotes and a
// comment in parentheses. What remains must be an address as a whole, otherwise the result is
// empty and not a shortened address: "a@b,c" gives "" and not "a@b".
TEST(ReportedAddresses, TheAddressAsTheReportGivesIt) {
  struct Case {
    const char* value;
    const char* want;
  } cases[] = {
      {"rfc822; gina@gone.example.com", "gina@gone.example.com"},
      {"RFC822;<jack@moved.example.org>", "jack@moved.example.org"},
      // Characters that the address pattern stops at are kept.
      {"rfc822;john+news@example.org", "john+news@example.org"},
      {"rfc822; o'neil@example.ie", "o'neil@example.ie"},
      {"rfc822; Kate Doe <kate@nosuch.example.com>", "kate@nosuch.example.com"},
      {"rfc822; kate@nosuch.example.com (Kate)", "kate@nosuch.example.com"},
      {"kate@nosuch.example.com", "kate@nosuch.example.com"},
      {"rfc822; \"kate@nosuch.example.com\"", "kate@nosuch.example.com"},
      {"rfc822; \"kate doe\"@nosuch.example.com", ""},
      {"utf-8; kate@nosuch.example.com", "kate@nosuch.example.com"},
      {"utf-8; j\xc3\xbcrgen@example.de", ""},
      {"x400; /C=US/O=Example/", ""},
      {"rfc822; not an address", ""},
      {"rfc822; a@b,c", ""},
      {"rfc822; <a@b.c", ""},
      {"", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(ReportedAddress(tc.value), tc.want) << tc.value;

  EXPECT_EQ(AddressList("hal@old.example.org, ivy@closed.example.com", 10),
            (std::vector<std::string>{"hal@old.example.org", "ivy@closed.example.com"}));
  EXPECT_EQ(AddressList("<a@b.c>,, junk , \"D\" <d@e.f>", 10), (std::vector<std::string>{"a@b.c", "d@e.f"}));
  EXPECT_EQ(AddressList("a@b.c, d@e.f", 1), std::vector<std::string>{"a@b.c"});

  // A dot may not stand at either end of the text before or after the "@", and neither side may be
  // empty. An underscore is refused in the domain, although the list below accepts one before the
  // "@".
  for (const char* bad : {".a@b", "a.@b", "a@b.", "a@.b", "a@", "@b", "a b@c", "a@b_c", "a\"@b", ""})
    EXPECT_FALSE(IsPlainAddress(bad)) << bad;
  for (const char* good : {"a@b", "first.last@sub.example.com", "x-y_z+t@e-x.org", "~#!$%&*/=?^`{|}@x"})
    EXPECT_TRUE(IsPlainAddress(good)) << good;
}

// The last argument is a zero-based index among the fields of one name, compared without case, so
// "to:" is number 1 for "To". An index out of range or an empty name gives the empty string.
TEST(HeaderFieldOfAPart, NamesWithoutCaseValuesUnfolded) {
  std::string_view block = "content-TYPE:\r\n message/delivery-status\r\nTo: a@b.c\r\nto: second@b.c";
  EXPECT_EQ(HeaderField(block, "Content-Type", 0), "message/delivery-status");
  EXPECT_EQ(HeaderField(block, "To", 1), "second@b.c");
  EXPECT_EQ(HeaderField(block, "To", 2), "");
  EXPECT_EQ(HeaderField(block, "", 0), "");
  EXPECT_EQ(HeaderField(block, "To", -1), "");
}

}  // namespace
}  // namespace kv::checker::mime
