/*
 * Reads mail structure out of raw text: header fields, content type parameters, multipart bodies,
 * delivery status blocks and addresses. The functions keep no state between calls and signal
 * failure with an empty result rather than an error. SplitMultipart cuts a body into parts and
 * SplitPart cuts each into header and text; HeaderField and ParseContentType then read that
 * header. SplitMultipart and SplitPart return views into the caller's text, so that text must
 * outlive them. ParseDeliveryStatus gathers raw recipient fields, which RecipientStatus later
 * judges through ReportedAddress and IsPlainAddress.
 */
#include "checker/core/mime_reader.h"

#include <algorithm>
#include <cstring>

#include "checker/core/mail_text.h"

namespace kv::checker::mime {

namespace {

// Folds ASCII letters only, so the result does not depend on the locale and other bytes compare
// exactly.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// The line starting at `pos`: its text without the line break, and where the
// next line starts.
std::string_view LineAt(std::string_view text, size_t pos, size_t* next) {
  // A bare LF ends a line as well as CRLF does. On the last line, next becomes text.size(), which
  // is what ends the callers' loops.
  size_t lf = text.find('\n', pos);
  size_t end = lf == std::string_view::npos ? text.size() : lf;
  *next = lf == std::string_view::npos ? text.size() : lf + 1;
  if (end > pos && text[end - 1] == '\r') --end;
  return text.substr(pos, end - pos);
}

// RFC 5322 section 2.2.3: a CRLF followed by white space folds a value.
// Returns the unfolded value and moves `pos` past its last line.
std::string UnfoldValue(std::string_view text, size_t start, size_t* pos) {
  std::string value;
  size_t next = 0;
  value += LineAt(text, start, &next);
  while (next < text.size() && IsWsp(text[next])) value += LineAt(text, next, &next);
  *pos = next;
  // Continuation lines are joined with their leading white space kept, so "a", CRLF, tab, "b"
  // becomes "a b" once the tab is replaced here.
  for (char& c : value)
    if (c == '\t') c = ' ';
  return std::string(Trim(value));
}

// RFC 5322 section 3.2.3 atext.
bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also matches the terminating zero of its string, so without the first test a NUL byte
  // would pass as an address character.
  return c != '\0' && std::strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr;
}

// The address inside angle brackets, or else the first white-space separated
// word that holds an "@" (in double quotes or not); plain addresses only.
std::string AddressIn(std::string_view text) {
  text = Trim(text);
  size_t open = text.find('<');
  // Angle brackets decide the result alone: with "<>" or a missing ">" the answer is empty, and
  // the words around them are not tried.
  if (open != std::string_view::npos) {
    size_t close = text.find('>', open);
    if (close == std::string_view::npos) return {};
    std::string_view inside = Trim(text.substr(open + 1, close - open - 1));
    return IsPlainAddress(inside) ? std::string(inside) : std::string();
  }
  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpaceChar(text[pos])) ++pos;
    size_t end = pos;
    while (end < text.size() && !IsSpaceChar(text[end])) ++end;
    std::string_view word = text.substr(pos, end - pos);
    if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
    // The first word with an "@" settles it; when it is not a plain address, later words are not
    // searched.
    if (word.find('@') != std::string_view::npos) return IsPlainAddress(word) ? std::string(word) : std::string();
    pos = end;
  }
  return {};
}

}  // namespace

// Returns the unfolded value of the field's occurrence number index, counted from 0. An absent
// field and one with an empty value both give an empty string. The scan does not stop at a blank
// line, so the caller should pass the header without the body.
std::string HeaderField(std::string_view block, std::string_view name, int index) {
  if (index < 0 || name.empty()) return {};
  size_t pos = 0;
  int seen = 0;
  while (pos < block.size()) {
    size_t next = 0;
    std::string_view line = LineAt(block, pos, &next);
    // The colon must follow the name directly, which keeps a longer field name with the same
    // beginning from matching. The size test comes first because it makes line[name.size()] valid.
    if (line.size() > name.size() && line[name.size()] == ':' && EqualNoCase(line.substr(0, name.size()), name)) {
      if (seen++ == index) {
        size_t after = 0;
        return UnfoldValue(block, pos + name.size() + 1, &after);
      }
    }
    pos = next;
  }
  return {};
}

// Returns the first parameter called name, compared without case, or an empty string. Each turn of
// the loop starts with pos on a ";" and leaves it on the next one or at npos.
std::string ContentTypeParameter(std::string_view value, std::string_view name) {
  // type "/" subtype *(";" attribute "=" value); value is a token or a
  // quoted-string (RFC 2045 section 5.1, RFC 822 section 3.3).
  size_t pos = value.find(';');
  while (pos != std::string_view::npos && pos < value.size()) {
    ++pos;  // past ";"
    while (pos < value.size() && IsSpaceChar(value[pos])) ++pos;
    size_t eq = pos;
    while (eq < value.size() && value[eq] != '=' && value[eq] != ';') ++eq;
    if (eq >= value.size()) return {};
    // An attribute without "=" is stepped over: in "multipart/mixed; x; boundary=b" the "x" ends
    // at the second ";" and the search resumes there.
    if (value[eq] == ';') {
      pos = eq;
      continue;
    }
    std::string_view attribute = Trim(value.substr(pos, eq - pos));
    pos = eq + 1;
    while (pos < value.size() && IsWsp(value[pos])) ++pos;
    std::string parsed;
    if (pos < value.size() && value[pos] == '"') {
      ++pos;
      while (pos < value.size() && value[pos] != '"') {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (value[pos] == '\\' && pos + 1 < value.size()) ++pos;
        parsed += value[pos++];
      }
      // The search starts at the closing quote, so a ";" inside the quoted value is not mistaken
      // for the next parameter.
      pos = value.find(';', pos);
    } else {
      size_t end = pos;
      // Lenient token: servers write boundaries with "=", "/" or "?" unquoted.
      while (end < value.size() && value[end] != ';' && !IsSpaceChar(value[end])) ++end;
      parsed = value.substr(pos, end - pos);
      pos = value.find(';', end);
    }
    if (EqualNoCase(attribute, name)) return parsed;
  }
  return {};
}

ContentType ParseContentType(std::string_view value) {
  ContentType ct;
  std::string_view media = Trim(value.substr(0, value.find(';')));
  // A value without "/" is no media type and leaves type unset, but its boundary is still read.
  if (media.find('/') != std::string_view::npos) ct.type = ToLower(media);
  ct.boundary = ContentTypeParameter(value, "boundary");
  return ct;
}

// Returns the text between delimiter lines, without what precedes the first or follows the closing
// one. For boundary "b" and the body "--b", CRLF, "X", CRLF, "--b--", the part starts at 5, the
// next delimiter is found at 8, and dropping the CRLF before it leaves "X".
std::vector<std::string_view> SplitMultipart(std::string_view body, std::string_view boundary, size_t maxParts) {
  std::vector<std::string_view> parts;
  if (boundary.empty()) return parts;
  const std::string dash = "--" + std::string(boundary);
  bool open = false;     // a part has begun
  size_t partStart = 0;  // where the open part's text begins
  size_t from = 0;
  while (from <= body.size() && parts.size() < maxParts) {
    size_t at = body.find(dash, from);
    if (at == std::string_view::npos) break;
    // A rejected hit resumes the search one character on; an accepted delimiter moves from past
    // its whole line further down.
    from = at + 1;
    if (at != 0 && body[at - 1] != '\n') continue;  // not at the start of a line
    size_t q = at + dash.size();
    bool close = body.substr(q, 2) == "--";
    if (close) q += 2;
    while (q < body.size() && IsWsp(body[q])) ++q;
    if (q < body.size() && body[q] == '\r') ++q;
    if (q < body.size()) {
      if (body[q] != '\n') continue;  // a longer boundary that begins with this one
      ++q;
    }
    if (open) {
      // The line break before a delimiter belongs to the delimiter. The comparisons with partStart
      // keep two adjacent delimiters from giving a negative length; they yield an empty part.
      size_t end = at;
      if (end > partStart && body[end - 1] == '\n') --end;
      if (end > partStart && body[end - 1] == '\r') --end;
      parts.push_back(body.substr(partStart, end - partStart));
    }
    if (close) return parts;
    open = true;
    partStart = q;
    from = q;
  }
  // Without a closing delimiter, as in a truncated message, the last part runs to the end of the
  // body.
  if (open && parts.size() < maxParts) parts.push_back(body.substr(partStart));
  return parts;
}

// Guesses the boundary from the body itself: each line starting with "--" offers a name, which is
// accepted only if splitting by it yields a part whose header has a Content-Type field. Returns an
// empty string when no name passes.
std::string FindDelimiter(std::string_view body, size_t maxNames) {
  // RFC 2046 section 5.1.1: a boundary is 1 to 70 characters; one with
  // white space is not taken (a "-- " signature line, "--- Below this
  // line ..." of a report's text).
  std::vector<std::string_view> tried;
  size_t pos = 0;
  while (pos < body.size() && tried.size() < maxNames) {
    size_t next = 0;
    std::string_view line = LineAt(body, pos, &next);
    pos = next;
    if (!line.starts_with("--")) continue;
    std::string_view name = line.substr(2);
    while (!name.empty() && IsWsp(name.back())) name.remove_suffix(1);
    // 72 leaves room for a 70-character boundary plus the "--" of a close delimiter; the exact
    // limit of 70 is applied to each candidate below.
    if (name.empty() || name.size() > 72) continue;
    bool plain = true;
    for (char c : name)
      if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7F) plain = false;
    if (!plain) continue;
    // A close delimiter names the boundary without its last "--".
    std::string_view names[] = {name, name.size() > 2 && name.ends_with("--") ? name.substr(0, name.size() - 2)
                                                                              : std::string_view()};
    // The line "--abc--" is tried as "abc--" first and then as "abc", since the dashes may be part
    // of the name.
    for (std::string_view n : names) {
      if (n.empty() || n.size() > 70 || std::find(tried.begin(), tried.end(), n) != tried.end()) continue;
      tried.push_back(n);
      for (std::string_view part : SplitMultipart(body, n, 64)) {
        // A part begins with its header: the first line is a field.
        std::string_view header = SplitPart(part).header;
        // The first colon must come before any white space or line break, otherwise the part opens
        // with prose and not a field.
        size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0 ||
            header.substr(0, colon).find_first_of(" \t\r\n") != std::string_view::npos)
          continue;
        if (!HeaderField(header, "Content-Type", 0).empty()) return std::string(n);
      }
    }
  }
  return {};
}

// The first empty CRLF line divides header from text, and neither half keeps it. A part that
// starts with CRLF has no header; one without an empty line is all header.
PartText SplitPart(std::string_view part) {
  if (part.starts_with("\r\n")) return {{}, part.substr(2)};
  size_t blank = part.find("\r\n\r\n");
  if (blank == std::string_view::npos) return {part, {}};
  return {part.substr(0, blank), part.substr(blank + 4)};
}

// The action outranks the status: "failed (no such user)" is cut to "failed" and counts, while
// "delayed" does not, even with a 5.x status. Only when no action word is left does a status such
// as "5.1.1" decide.
bool RecipientStatus::Failed() const {
  std::string_view a = Trim(action);
  a = a.substr(0, a.find_first_of(" \t(;"));
  if (!a.empty()) return EqualNoCase(a, "failed");
  return Trim(status).starts_with('5');
}

// The original recipient is used when the final one is absent or yields no plain address, for
// example because of its address type.
std::string RecipientStatus::Address() const {
  std::string a = ReportedAddress(finalRecipient);
  return a.empty() ? ReportedAddress(originalRecipient) : a;
}

std::vector<RecipientStatus> ParseDeliveryStatus(std::string_view body, size_t maxRecipients) {
  std::vector<RecipientStatus> out;
  RecipientStatus cur;
  auto flush = [&] {
    // Blocks that name no recipient are dropped, such as the leading one that describes the report
    // as a whole.
    if (out.size() < maxRecipients && (!cur.finalRecipient.empty() || !cur.originalRecipient.empty()))
      out.push_back(cur);
    cur = RecipientStatus();
  };
  auto slot = [&](std::string_view name) -> std::string* {
    if (EqualNoCase(name, "Final-Recipient")) return &cur.finalRecipient;
    if (EqualNoCase(name, "Original-Recipient")) return &cur.originalRecipient;
    if (EqualNoCase(name, "Action")) return &cur.action;
    if (EqualNoCase(name, "Status")) return &cur.status;
    return nullptr;
  };
  size_t pos = 0;
  while (pos < body.size() && out.size() < maxRecipients) {
    size_t next = 0;
    std::string_view line = LineAt(body, pos, &next);
    size_t colon = line.find(':');
    // This test must come first: it guarantees that line[0] exists in the next condition.
    if (Trim(line).empty()) {
      flush();
    } else if (colon != std::string_view::npos && !IsWsp(line[0])) {
      std::string_view name = Trim(line.substr(0, colon));
      // UnfoldValue moves next past the folded lines, so they are not read again as fields.
      std::string value = UnfoldValue(body, pos + colon + 1, &next);
      std::string* field = slot(name);
      // Covers reports without blank lines between recipients: a second Final-Recipient closes the
      // first entry. A repeated Status does not; it overwrites the earlier one.
      if (field != nullptr && !field->empty() && field != &cur.status) {
        flush();  // the field again: the next recipient's block
        field = slot(name);
      }
      if (field != nullptr) *field = std::move(value);
    }
    pos = next;
  }
  // The last block often has no blank line after it and would be lost without this call.
  flush();
  return out;
}

std::string ReportedAddress(std::string_view fieldValue) {
  std::string_view v = Trim(fieldValue);
  size_t semi = v.find(';');
  if (semi != std::string_view::npos) {
    // "utf-8" is the type of RFC 6533 reports; their ASCII addresses are
    // read as well.
    std::string_view type = Trim(v.substr(0, semi));
    if (!EqualNoCase(type, "rfc822") && !EqualNoCase(type, "utf-8")) return {};
    v = v.substr(semi + 1);
  }
  return AddressIn(v);
}

// Splits at every comma, even inside quotes. A quoted name "Doe, Joe" before a bracketed address
// still works: the first piece has no "@" and yields nothing, the second holds the brackets.
std::vector<std::string> AddressList(std::string_view value, size_t maxAddresses) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos <= value.size() && out.size() < maxAddresses) {
    size_t comma = value.find(',', pos);
    std::string_view piece = value.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    std::string a = AddressIn(piece);
    if (!a.empty()) out.push_back(std::move(a));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

// Accepts only unquoted ASCII addresses. A domain without a dot passes.
bool IsPlainAddress(std::string_view address) {
  // Splitting at the last "@" leaves any earlier one in the local part, where IsAtext rejects it.
  size_t at = address.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
  std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
  if (local.front() == '.' || local.back() == '.' || domain.front() == '.' || domain.back() == '.') return false;
  for (char c : local)
    if (!IsAtext(c) && c != '.') return false;
  for (char c : domain)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
      return false;
  return true;
}

}  // namespace kv::checker::mime
