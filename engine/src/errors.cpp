/*
 * Turns engine message codes into text and reports failures as a COM error object plus a C++
 * exception. RawText finds a code in one constant table, Expand resolves the percent sequences,
 * and the public text functions combine the two. The raising functions do nothing for a success
 * code; for a failure they see that the thread has an error object and then throw EngineError,
 * which EngineMethod turns back into an HRESULT. Code that raises must therefore run inside
 * EngineMethod or another handler for that exception.
 */
#include "engine/src/errors.h"

#include <algorithm>
#include <array>

namespace kv::engine {

namespace {

// One table entry; the text is a string literal, so pointers to it stay valid for the whole run.
struct Message {
  // Unsigned, because codes such as 0xC5001001 are negative as an HRESULT and would not fit the
  // signed type in a braced initializer.
  uint32_t code;
  const char16_t* text;
};

// The message table. Every message ends with the insert "%0" (which produces
// no line break); titles end with CR LF, which stays part of the source.
constexpr Message kMessages[] = {
    {0x45041008, u"Did not match filter%0"},
    {0x45041009, u"Operation cancelled by user%0"},
    {0x4504100A, u"Message sent%0"},
    {0x4504100B, u"Message delivered to local server%0"},
    {0x4504100C, u"Message skipped by 'SKIP' command%0"},

    {0xC5001000, u"Korvo Mailer Data Provider\r\n"},
    {0xC5001001, u"Unable to open specified data source%0"},
    {0xC5001002, u"Unsupported data source%0"},
    {0xC5001003, u"String too long%0"},
    {0xC5001004,
     u"Either BOF or EOF is True, or the current record has been deleted; the operation requested by the "
     u"application requires a current record%0"},
    {0xC5001005, u"Field cannot be found in the collection corresponding to the requested name or ordinal%0"},
    {0xC5001006, u"The provider does not support this method%0"},
    {0xC5001007, u"The operation requested by the application is not allowed if the database is closed%0"},
    {0xC5001008, u"The operation requested by the application is not allowed if the recordset is closed%0"},
    {0xC5001009, u"Unable to create ODBC data source%0"},

    {0xC5011000, u"ZoduriRirur Data Provider\r\n"},
    {0xC5011001, u"Unable to open specified workbook%0"},
    {0xC5011002, u"Workbook has wrong type, try to convert it to standard Excel workbook%0"},
    {0xC5011003, u"Unable to get 'name' object%0"},
    {0xC5011004, u"Unable to get selected range of cells%0"},
    {0xC5011005, u"Excel initialization failed%0"},
    {0xC5011006, u"There are no fields in the specified data source%0"},

    {0xC5021000, u"Korvo Mailer Parser\r\n"},
    {0xC5021001, u"']' expected%0"},
    {0xC5021002, u"\" expected%0"},
    {0xC5021003, u"Field name is empty%0"},
    {0xC5021004, u"Unexpected end of parsing text%0"},
    {0xC5021005, u"'}' expected%0"},
    {0xC5021006, u"THEN expected%0"},
    {0xC5021007, u"Empty 'IF-THEN' block%0"},
    {0xC5021008, u"Unmatched parenthesis%0"},
    {0xC5021009, u"'(' without ')' in IF block%0"},
    {0xC502100A, u"')' without '(' in IF block%0"},
    {0xC502100B, u"'{' expected%0"},
    {0xC502100C, u"Nested blocks not allowed%0"},
    {0xC502100D, u"'=' expected%0"},
    {0xC502100E, u"Invalid numeric expression syntax%0"},
    {0xC502100F, u"'#' expected%0"},
    {0xC5021010, u"Invalid date format%0"},
    {0xC5021011, u"Incompatible types%0"},
    {0xC5021012, u"Syntax error%0"},
    {0xC5021013, u"Boolean operation is not defined for this type%0"},
    {0xC5021014, u"Too many operands%0"},
    {0xC5021015, u"Too few operands%0"},
    {0xC5021016, u"'IF' expected%0"},
    {0xC5021017, u"'ELSE' or 'END IF' expected%0"},
    {0xC5021018, u"Invalid keyword/expression in 'ATTACH' block%0"},
    {0xC5021019, u"'ATTACH' expected%0"},
    {0xC502101A, u"Missing operand in binary operation%0"},
    {0xC502101B, u"Missing operand in unary operation%0"},
    {0xC502101C, u"Unsupported type%0"},
    {0xC502101D, u"Comparison operation is not defined for this types of operands%0"},
    {0xC502101E, u"Addition is not defined for this types of operands%0"},
    {0xC502101F, u"Subtraction is not defined for this types of operands%0"},
    {0xC5021020, u"Multiplication is not defined for this types of operands%0"},
    {0xC5021021, u"Division is not defined for this types of operands%0"},
    {0xC5021022, u"Operation 'CONTAINS' defined only for string operands%0"},
    {0xC5021023, u"Operation not supported%0"},
    {0xC5021024, u"Negation operation is not defined for this type of operand%0"},

    {0xC5031000, u"Korvo Mailer Project\r\n"},
    {0xC5031001, u"File is not well-formed: XML Document expected%0"},
    {0xC5031002, u"The XML source does not conform to the Korvo Mailer Project XML schema%0"},
    {0xC5031003, u"File size is too big%0"},

    {0xC5041000, u"Korvo Mailer SMTP Manager\r\n"},
    {0xC5041001, u"Mail sending in progress. Use 'Stop' to abort process and try again%0"},
    {0xC5041002, u"Bad email address%0"},
    {0xC5041003, u"Parsing failed (source: %1): %2%0"},
    {0xC5041004, u"Not all attachments found%0"},
    {0xC5041005, u"Connection failed: %1%0"},
    {0xC5041006, u"Transmission failed: %1%0"},
    {0xC5041007, u"Duplicate email%0"},

    {0xC5051000, u"Korvo Mailer Script Manager\r\n"},
    {0xC5051001, u"Script engine not installed%0"},
    {0xC5051002, u"Unmatched opening tag%0"},
    {0xC5051003, u"Unable to initialize script engine%0"},
};

// Returns the unexpanded text, or null for an unknown code; both callers turn null into an empty
// string.
const char16_t* RawText(HRESULT code) {
  uint32_t u = static_cast<uint32_t>(code);
  for (const auto& m : kMessages)
    if (m.code == u) return m.text;
  return nullptr;
}

// Expands a message-table text: "%0" ends the text without a line break,
// "%1"/"%2" take the inserts when `fill` is set (else stay as they are),
// "%%" is a percent sign.
std::u16string Expand(const char16_t* raw, bool fill, const std::u16string& a, const std::u16string& b) {
  std::u16string out;
  for (const char16_t* p = raw; *p; ++p) {
    // The test of p[1] keeps a percent sign at the very end as an ordinary character, and p[1] is
    // at worst the terminator.
    if (*p == u'%' && p[1]) {
      char16_t n = p[1];
      // With the insert "timeout", "Connection failed: %1%0" becomes "Connection failed: timeout";
      // whatever followed "%0" would be dropped.
      if (n == u'0') break;
      if (fill && (n == u'1' || n == u'2')) {
        // The insert goes straight to the output and is not scanned again, so a percent sign
        // inside it stays as it is.
        out += n == u'1' ? a : b;
        // Steps onto the digit; the loop's own increment then moves past it.
        ++p;
        continue;
      }
      if (n == u'%') {
        out += u'%';
        ++p;
        continue;
      }
    }
    // Also reached by a percent sign that starts no known sequence, or by "%1" when fill is off:
    // the sign is copied now and the next character on the following round.
    out += *p;
  }
  return out;
}

// Chooses the description in a fixed order: the caller's text, the system's text, the engine's
// table, then a constant. Each later source is asked only while the description is still empty, so
// the error object always gets some text.
void SetNewError(HRESULT messageCode, std::u16string description) {
  std::u16string source;
  if (description.empty()) description = kv::SystemMessageText(messageCode);
  if (description.empty()) description = MessageTableText(messageCode);
  // The source follows from the message code, even when the description came from the caller or
  // the system.
  source = SourceForCode(messageCode);
  if (description.empty()) description = u"Unspecified error";
  kv::SetError(Bstr(std::move(description)), Bstr(std::move(source)));
}

}  // namespace

std::u16string MessageTableText(HRESULT code) {
  const char16_t* raw = RawText(code);
  return raw ? Expand(raw, false, {}, {}) : std::u16string();
}

// Both inserts may be given for any text; one without placeholders ignores them. "Parsing failed
// (source: %1): %2%0" with "Body" and "Syntax error" gives "Parsing failed (source: Body): Syntax
// error".
std::u16string FormatMessageText(HRESULT code, const std::u16string& insert1, const std::u16string& insert2) {
  const char16_t* raw = RawText(code);
  return raw ? Expand(raw, true, insert1, insert2) : std::u16string();
}

std::u16string SourceForCode(HRESULT code) {
  // Keeps the upper 16 bits and sets the lower ones to 0x1000, where each title sits: 0xC5021004
  // leads to 0xC5021000, the parser's title. 0x45041008 leads to 0x45041000, which has no entry,
  // so the default name is used.
  HRESULT title = static_cast<HRESULT>((static_cast<uint32_t>(code) & 0xFFFF0000u) | 0x1000u);
  std::u16string s = MessageTableText(title);
  if (s.empty()) s = u"Korvo Mailer Engine";
  return s;
}

void RaiseEngineError(HRESULT hr, HRESULT messageCode) {
  if (!FAILED(hr)) return;
  // An error object that a lower layer set describes the failure best: keep
  // it as the thread's error object.
  if (!kv::HasErrorInfo()) SetNewError(messageCode, {});
  // Throws hr, not messageCode: the caller gets the original result, while the message code only
  // shapes the error object.
  throw EngineError{hr};
}

void RaiseEngineErrorText(HRESULT hr, HRESULT messageCode, const std::u16string& description) {
  if (!FAILED(hr)) return;
  // Unlike RaiseEngineError, this replaces an error object that is already set. An empty
  // description falls back to the texts SetNewError looks up.
  SetNewError(messageCode, description);
  throw EngineError{hr};
}

}  // namespace kv::engine
