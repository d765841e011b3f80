// Reading of returned mail as mail servers write it: header fields, the
// Content-Type value, the body parts of a multipart body and the fields of a
// delivery status report. Pure functions over text with CRLF line ends.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kv::checker::mime {

// The value of the index-th (from 0) header field `name` (compared without
// case, RFC 5322 section 2.2) in a header block: unfolded, tabs as spaces,
// trimmed; empty when there is none.
std::string HeaderField(std::string_view headerBlock, std::string_view name, int index);

// RFC 2045 section 5.1: "type/subtype" lower-cased, then parameters.
struct ContentType {
  std::string type;      // empty when the value has no "/"
  std::string boundary;  // the boundary parameter, quoted or not; empty when none
};
ContentType ParseContentType(std::string_view value);
// The value of parameter `name` (compared without case); quotes and their
// escapes removed; empty when missing.
std::string ContentTypeParameter(std::string_view value, std::string_view name);

// RFC 2046 section 5.1.1: the body parts between the delimiter lines of
// `boundary` ("--boundary" at the start of a line, then optional white
// space). The preamble and everything after the close delimiter
// ("--boundary--") are left out; a body without a close delimiter runs to
// the end of the text. The CRLF before a delimiter belongs to the delimiter.
// At most maxParts parts; an empty boundary gives none.
std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary, size_t maxParts);

// The boundary of the delimiter lines a body actually holds, for a multipart
// body whose lines do not match its declared boundary (or that declares
// none) and for a report re-wrapped inside a single-part message: the first
// line "--name" (a name of at most 70 characters without white space) whose
// parts, split as SplitMultipart splits them, include one with a
// Content-Type header field. Empty when there is none. At most maxNames
// names are tried.
std::string FindDelimiter(std::string_view body, size_t maxNames);

// A part's header block (up to the first blank line) and its body.
struct PartText {
  std::string_view header;
  std::string_view body;
};
PartText SplitPart(std::string_view part);

// RFC 3464 section 2.3: the per-recipient fields of a delivery status body.
struct RecipientStatus {
  std::string finalRecipient;
  std::string originalRecipient;
  std::string action;
  std::string status;
  // Action "failed"; without an Action field, a permanent (5.x.x) status.
  bool Failed() const;
  // The failed address: Final-Recipient, or Original-Recipient when that is
  // all the report gives; empty when neither holds a usable address.
  std::string Address() const;
};
// Recipient blocks are separated by blank lines; a repeated field also starts
// a new block, for reports written without the blank line. At most
// maxRecipients blocks.
std::vector<RecipientStatus> ParseDeliveryStatus(std::string_view body, size_t maxRecipients);

// The address of a recipient field ("rfc822; addr", RFC 3464 section 2.3.2),
// as the report gives it (angle brackets and comments left out); empty when
// the address type is neither rfc822 nor utf-8 or the text holds no plain
// (ASCII) address.
std::string ReportedAddress(std::string_view fieldValue);
// The plain addresses of a comma-separated list (X-Failed-Recipients), in
// order; pieces without one are skipped.
std::vector<std::string> AddressList(std::string_view value, size_t maxAddresses);
// True for a plain address: local part of RFC 5322 atext and dots, "@", a
// domain of letters, digits, "-" and dots.
bool IsPlainAddress(std::string_view address);

}  // namespace kv::checker::mime
