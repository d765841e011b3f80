// The merge language: the scan of a template, its statements, literals and
// field references, and the object's members.
#include "engine/src/parser/parser.h"

#include <cstdio>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kv::engine {

namespace {

// Merges a template with the fields of a data provider. Parse copies literal text to the output
// and hands each delimited block to CodeBlock, which passes IF and ATTACH on to their own readers;
// these call one another and move one shared cursor forward. A branch not taken is still read to
// its end, with an `active` flag that keeps its text and attachments out of the result.
// Attachments collect in a stream that is loaded once the text is finished. The Insert methods go
// the other way and write statements that the scanner can read.
constexpr std::u16string_view kLanguageName = u"KvMailer";
// These lists only feed get_Keywords and get_Operations. The scanner compares against its own
// literals, so a word added here is not thereby understood, and the constructor must name its
// index as well.
constexpr const char16_t* kKeywords[] = {u"ATTACH", u"IF",  u"THEN",    u"ELSE",   u"BEGIN",
                                         u"END",    u"CONTAINS", u"NOT", u"AND",    u"OR",
                                         u"CASEYES", u"CASENO", u"ISEMPTY", u"CID", u"SKIP"};
constexpr const char16_t* kOperations[] = {u"=", u"!=", u"<", u">", u"<=", u">="};

bool IsBlank(char16_t c) { return kv::variant::IsBlank(c); }

// Index of the first `c` in s[from..], or npos. Templates are mostly literal
// text, so the search for the next delimiter dominates a merge: compare
// eight units at a time where the processor allows.
size_t FindUnit(std::u16string_view s, size_t from, char16_t c) {
  const char16_t* p = s.data();
  size_t n = s.size(), i = from;
#if defined(__SSE2__)
  const __m128i needle = _mm_set1_epi16(static_cast<short>(c));
  // Full groups of eight only, so a load does not reach past the end of the text.
  for (; i + 8 <= n; i += 8) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    int mask = _mm_movemask_epi8(_mm_cmpeq_epi16(chunk, needle));
    // Each unit gives two mask bits, hence the halving: a first match at unit 3 sets bits 6 and 7,
    // and 6 / 2 = 3.
    if (mask) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
  }
#endif
  // Handles the last units that do not fill a group, or the whole text without SSE2.
  for (; i < n; ++i)
    if (p[i] == c) return i;
  return std::u16string_view::npos;
}

size_t FindText(std::u16string_view s, size_t from, std::u16string_view needle) {
  if (needle.empty()) return from <= s.size() ? from : std::u16string_view::npos;
  // After a mismatch the search moves on by one unit, so a match that overlaps a false start is
  // still found.
  for (size_t i = from; (i = FindUnit(s, i, needle[0])) != std::u16string_view::npos; ++i)
    if (s.size() - i >= needle.size() && s.compare(i, needle.size(), needle) == 0) return i;
  return std::u16string_view::npos;
}

// Characters that end a word besides blanks.
bool IsWordStop(char16_t c) {
  // Digits end a word too: `A1` is the word A followed by the number 1.
  switch (c) {
    case u'{': case u'}': case u'(': case u')': case u'[': case u']': case u'<': case u'>': case u'!':
    case u'=': case u'"': case u'#': case u'+': case u'-': case u'*': case u'/': case u',': case u'%':
    case u'.': case u'0': case u'1': case u'2': case u'3': case u'4': case u'5': case u'6': case u'7':
    case u'8': case u'9':
      return true;
    default:
      return false;
  }
}

// Neither signs nor exponents belong to a number here.
bool IsNumberChar(char16_t c) { return c == u'.' || (c >= u'0' && c <= u'9'); }

bool HasLineBreak(std::u16string_view s) {
  return s.find(u'\r') != std::u16string_view::npos || s.find(u'\n') != std::u16string_view::npos;
}

// Fills the list the way a saved one is loaded: first the count, then the strings in order. The
// count must match the strings written.
ComPtr<StrCollImpl> MakeList(std::initializer_list<const char16_t*> items) {
  auto c = StrCollImpl::Create();
  TransferWriter w;
  w.U32(static_cast<uint32_t>(items.size()));
  for (const char16_t* s : items) w.Str(std::u16string_view(s));
  c->Load(w.ToStream().get());
  return c;
}

std::u16string_view Trim(std::u16string_view s) {
  size_t a = 0, b = s.size();
  while (a < b && IsBlank(s[a])) ++a;
  while (b > a && IsBlank(s[b - 1])) --b;
  return s.substr(a, b - a);
}

}  // namespace

KvParserImpl::KvParserImpl() {
  attachments_ = KvAttachmentsImpl::Create();
  keywords_ = MakeList({kKeywords[0], kKeywords[1], kKeywords[2], kKeywords[3], kKeywords[4], kKeywords[5],
                        kKeywords[6], kKeywords[7], kKeywords[8], kKeywords[9], kKeywords[10], kKeywords[11],
                        kKeywords[12], kKeywords[13], kKeywords[14]});
  operations_ = MakeList({kOperations[0], kOperations[1], kOperations[2], kOperations[3], kOperations[4],
                          kOperations[5]});
}

// Callers rely on this not returning; the lines after a failed check use positions that would
// otherwise be invalid.
void KvParserImpl::Fail(uint32_t low) {
  RaiseEngineError(E_FAIL, msg::Parser(low));
  throw EngineError{E_FAIL};  // not reached: E_FAIL is a failure
}

// ---- Lexing ---------------------------------------------------------------

std::u16string_view KvParserImpl::ReadWord(Cursor& c) {
  while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
  // Only a text that ends before the word is an error. On a stop character the result is an empty
  // word with the cursor still on that character, so a caller in a loop must fail or move on
  // itself.
  if (c.AtEnd()) Fail(0x04);
  size_t start = c.pos;
  while (!c.AtEnd() && !IsBlank(c.text[c.pos]) && !IsWordStop(c.text[c.pos])) ++c.pos;
  return c.text.substr(start, c.pos - start);
}

// Expects the cursor on `[` and leaves it behind `]`. The name is a view into the template, with
// inner blanks kept.
std::u16string_view KvParserImpl::ReadFieldName(Cursor& c) {
  size_t close = c.text.find(u']', c.pos + 1);
  if (close == std::u16string_view::npos) Fail(0x01);
  std::u16string_view name = c.text.substr(c.pos + 1, close - c.pos - 1);
  if (name.empty()) Fail(0x03);
  // A line break is taken as a sign that the bracket was not closed, hence the same error as
  // above.
  if (HasLineBreak(name)) Fail(0x01);
  c.pos = close + 1;
  return name;
}

// Expects the cursor on the opening quote and leaves it behind the closing one. `out` is replaced,
// not appended to.
void KvParserImpl::ReadString(Cursor& c, std::u16string* out) {
  size_t i = c.pos + 1;
  for (;;) {
    i = c.text.find(u'"', i);
    if (i == std::u16string_view::npos) Fail(0x02);
    // A quote after a backslash belongs to the string, so the search goes on for the closing one.
    if (c.text[i - 1] != u'\\' || i == c.pos + 1) break;
    ++i;
  }
  std::u16string_view body = c.text.substr(c.pos + 1, i - c.pos - 1);
  if (HasLineBreak(body)) Fail(0x02);
  out->clear();
  for (size_t k = 0; k < body.size(); ++k) {
    // Only a backslash before a quote is dropped: `a\"b` gives a"b, while the path C:\docs\a.pdf
    // keeps its backslashes.
    if (body[k] == u'\\' && k + 1 < body.size() && body[k + 1] == u'"') continue;
    out->push_back(body[k]);
  }
  c.pos = i + 1;
}

double KvParserImpl::ReadNumber(Cursor& c) {
  size_t start = c.pos;
  while (!c.AtEnd() && IsNumberChar(c.text[c.pos])) ++c.pos;
  double d = 0;
  if (FAILED(VarR8FromStr(c.text.substr(start, c.pos - start), LOCALE_USER_DEFAULT, 0, &d))) Fail(0x0E);
  return d;
}

// Reads `#...#` with exactly ten characters between the signs. `#1/1/2024#` has eight and is
// refused before any conversion is tried.
DATE KvParserImpl::ReadDate(Cursor& c) {
  size_t close = c.text.find(u'#', c.pos + 1);
  if (close == std::u16string_view::npos) Fail(0x0F);
  std::u16string_view body = c.text.substr(c.pos + 1, close - c.pos - 1);
  if (body.find(u"\r\n") != std::u16string_view::npos) Fail(0x0F);
  DATE d = 0;
  if (body.size() != 10 || FAILED(VarDateFromStr(body, LOCALE_USER_DEFAULT, 0, &d))) Fail(0x10);
  c.pos = close + 1;
  return d;
}

// ---- Fields ---------------------------------------------------------------

IKvFields* KvParserImpl::Fields() {
  // Fetched once per parse and kept in the member, which owns the reference; callers must not
  // release the pointer. Parse clears it before and after, so a new provider is asked for its own
  // fields.
  if (fields_) return fields_.get();
  if (!provider_) RaiseEngineErrorText(E_FAIL, msg::ParserTitle, u"No data provider is set for the merge");
  HRESULT hr = provider_->get_Fields(fields_.ReleaseAndGetAddressOf());
  // A provider that reports success but hands back no collection is treated as a failure too.
  if (FAILED(hr) || !fields_) RaiseEngineError(FAILED(hr) ? hr : E_FAIL, msg::DpFieldNotFound);
  return fields_.get();
}

ComPtr<IKvField> KvParserImpl::LookUpField(std::u16string_view name) {
  IKvFields* fields = Fields();
  Variant index;
  // A text index asks the collection for the field by name, not by position.
  index.vt = VT_BSTR;
  index.bstrVal.mutable_str().assign(name);
  ComPtr<IKvField> f;
  if (FAILED(fields->get_Item(index, f.ReleaseAndGetAddressOf())) || !f) RaiseEngineError(E_FAIL, msg::DpFieldNotFound);
  return f;
}

void KvParserImpl::AppendFieldText(std::u16string_view name, bool active) {
  // The lookup comes before the test of `active`, so an unknown field name fails even in a branch
  // that is not taken.
  ComPtr<IKvField> f = LookUpField(name);
  if (!active) return;
  Bstr text;
  if (FAILED(f->get_Text(&text))) {
    // No current record or a null value: the empty text.
    SetErrorInfo(0, nullptr);
    return;
  }
  Append(text.view());
}

void KvParserImpl::Append(std::u16string_view s) {
  // Checked before the text grows. Code that produces merged text should come through here, or the
  // limit does not hold.
  if (output_.size() + s.size() > limits_.maxOutput)
    RaiseEngineErrorText(E_FAIL, msg::ParserTitle, u"The merged text is longer than the parser allows");
  output_.append(s);
}

// ---- Statements -----------------------------------------------------------

void KvParserImpl::CodeBlock(Cursor& c) {
  // A block whose closing delimiter is missing simply ends with the template; inside IF and ATTACH
  // the same situation is an error.
  while (!c.AtEnd()) {
    // Tested ahead of all other characters, so a delimiter wins over a bracket, quote or word that
    // starts the same way.
    if (c.StartsWith(close_)) {
      c.pos += close_.size();
      return;
    }
    char16_t ch = c.text[c.pos];
    if (IsBlank(ch)) {
      ++c.pos;
    } else if (ch == u'[') {
      AppendFieldText(ReadFieldName(c), true);
    } else if (ch == u'"') {
      ReadString(c, &scratch_);
      Append(scratch_);
    } else if (IsNumberChar(ch)) {
      Bstr s;
      VarBstrFromR8(ReadNumber(c), LOCALE_USER_DEFAULT, 0, &s);
      Append(s.view());
    } else if (ch == u'#') {
      Bstr s;
      VarBstrFromDate(ReadDate(c), LOCALE_USER_DEFAULT, 0, &s);
      Append(s.view());
    } else {
      std::u16string_view w = ReadWord(c);
      if (w == u"ATTACH") {
        AttachStatement(c, true, 0);
      } else if (w == u"IF") {
        IfStatement(c, true, 0);
      } else if (w == u"SKIP") {
        // Only raises the flag that get_IsSkipped reports. The merge runs on and still produces
        // its text.
        skipped_ = true;
      } else if (!c.AtEnd()) {
        ++c.pos;  // an unknown word goes together with the character after it
      }
    }
  }
}

// Copies the literal text that lies inside a statement, from one block's end to the next one's
// start. Another block has to follow, because END can only stand in code.
void KvParserImpl::CopyLiteralToNextOpen(Cursor& c, bool active) {
  size_t open = FindText(c.text, c.pos, open_);
  if (open == std::u16string_view::npos) Fail(0x0B);
  if (active) Append(c.text.substr(c.pos, open - c.pos));
  c.pos = open + open_.size();
}

void KvParserImpl::IfStatement(Cursor& c, bool active, int depth) {
  // All recursion passes this test, since ATTACH blocks nest only by way of IF. With a limit of 3,
  // depths 0, 1 and 2 are accepted.
  if (depth >= limits_.maxIfDepth)
    RaiseEngineErrorText(E_FAIL, msg::ParserTitle, u"IF statements are nested deeper than the parser allows");
  // Looks past the blanks on a copy, so that the real cursor stays where the condition begins.
  Cursor probe = c;
  while (!probe.AtEnd() && IsBlank(probe.text[probe.pos])) ++probe.pos;
  if (probe.StartsWith(open_)) Fail(0x0C);
  size_t then = FindText(c.text, c.pos, u"THEN");
  if (then == std::u16string_view::npos) Fail(0x06);
  std::u16string_view cond = Trim(c.text.substr(c.pos, then - c.pos));
  if (cond.empty()) Fail(0x07);
  // Inside a branch not taken the condition is not evaluated, so it cannot fail there or ask for a
  // field. The placeholder true has no effect, as `body` also needs `active`.
  bool result = active ? EvaluateCondition(cond) : true;
  c.pos = then + 4;
  bool body = active && result;
  for (;;) {
    if (c.AtEnd()) Fail(0x04);
    if (c.StartsWith(open_)) Fail(0x0C);
    if (c.StartsWith(close_)) {
      c.pos += close_.size();
      // The text between two blocks follows the current branch: it is copied or dropped, but
      // always passed over.
      CopyLiteralToNextOpen(c, body);
      continue;
    }
    char16_t ch = c.text[c.pos];
    if (IsBlank(ch)) {
      ++c.pos;
    } else if (ch == u'[') {
      AppendFieldText(ReadFieldName(c), body);
    } else if (ch == u'"') {
      ReadString(c, &scratch_);
      if (body) Append(scratch_);
    } else if (IsNumberChar(ch)) {
      double d = ReadNumber(c);
      if (body) {
        char buf[400];
        // Inside IF a number always gets six decimals, so 5 comes out as 5.000000, unlike in
        // CodeBlock. The largest double needs 309 digits before the point, which fits the buffer.
        int n = std::snprintf(buf, sizeof buf, "%lf", d);
        std::u16string s;
        for (int k = 0; k < n && k < static_cast<int>(sizeof buf) - 1; ++k) s.push_back(static_cast<char16_t>(buf[k]));
        Append(s);
      }
    } else if (ch == u'#') {
      DATE d = ReadDate(c);
      if (body) {
        Bstr s;
        VarBstrFromDate(d, LOCALE_USER_DEFAULT, 0, &s);
        Append(s.view());
      }
    } else {
      std::u16string_view w = ReadWord(c);
      if (w == u"ELSE") {
        // Switches to the other branch. `active` keeps both branches silent when the whole
        // statement lies in one that is not taken.
        body = active && !body;
      } else if (w == u"END") {
        if (ReadWord(c) != u"IF") Fail(0x16);
        return;
      } else if (w == u"IF") {
        // The inner statement is active only if the branch around it is.
        IfStatement(c, body, depth + 1);
      } else if (w == u"ATTACH") {
        AttachStatement(c, body, depth);
      } else if (w == u"SKIP") {
        if (body) skipped_ = true;
      } else {
        // Stricter than CodeBlock: unknown words and stray signs fail here instead of being passed
        // over.
        Fail(0x17);
      }
    }
  }
}

// Accepts a quoted path, a field holding the path, or BEGIN with a list of entries. The first two
// may be followed by CID and a quoted id.
void KvParserImpl::AttachStatement(Cursor& c, bool active, int depth) {
  while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
  if (c.AtEnd()) Fail(0x04);
  std::u16string path, cid;
  char16_t ch = c.text[c.pos];
  if (ch == u'"') {
    ReadString(c, &path);
  } else if (ch == u'[') {
    ComPtr<IKvField> f = LookUpField(ReadFieldName(c));
    Bstr t;
    if (SUCCEEDED(f->get_Text(&t))) path = t.str();
    else SetErrorInfo(0, nullptr);
  } else {
    if (ReadWord(c) != u"BEGIN") Fail(0x18);
    AttachBlock(c, active, depth);
    return;
  }
  // The CID part is optional, so a different word is given back for the enclosing statement to
  // read.
  size_t save = c.pos;
  if (ReadWord(c) == u"CID") {
    while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
    if (c.AtEnd()) Fail(0x04);
    if (c.text[c.pos] != u'"') Fail(0x02);
    ReadString(c, &cid);
  } else {
    c.pos = save;
  }
  // An inactive statement has been read to its end by now, but leaves no attachment.
  if (active) RecordAttachment(path, cid);
}

void KvParserImpl::AttachBlock(Cursor& c, bool active, int depth) {
  // The end of the output doubles as a work buffer: an entry's text is appended from here on, and
  // EndAttachEntry cuts it off again. This lets IF, fields and strings build a path with their
  // usual code.
  const size_t start = output_.size();
  for (;;) {
    if (c.AtEnd()) Fail(0x04);
    if (c.StartsWith(open_)) Fail(0x0C);
    if (c.StartsWith(close_)) {
      c.pos += close_.size();
      // Copied even when inactive; EndAttachEntry then throws the entry away.
      CopyLiteralToNextOpen(c, true);
      continue;
    }
    char16_t ch = c.text[c.pos];
    if (IsBlank(ch)) {
      ++c.pos;
    } else if (ch == u'[') {
      AppendFieldText(ReadFieldName(c), true);
    } else if (ch == u'"') {
      ReadString(c, &scratch_);
      Append(scratch_);
    } else if (ch == u',') {
      // A comma closes one entry, and the next begins at the same output position.
      EndAttachEntry(start, active);
      ++c.pos;
    } else {
      std::u16string_view w = ReadWord(c);
      if (w == u"IF") {
        IfStatement(c, active, depth + 1);
      } else if (w == u"CID") {
        while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
        if (c.AtEnd()) Fail(0x04);
        if (c.text[c.pos] != u'"') Fail(0x02);
        ReadString(c, &scratch_);
        if (!scratch_.empty()) {
          // The id travels in the entry's text behind a bar, and EndAttachEntry takes the two
          // apart again.
          Append(u"|");
          Append(scratch_);
        }
      } else if (w == u"END") {
        if (ReadWord(c) != u"ATTACH") Fail(0x19);
        EndAttachEntry(start, active);
        return;
      } else {
        Fail(0x18);
      }
    }
  }
}

void KvParserImpl::EndAttachEntry(size_t start, bool active) {
  std::u16string entry;
  for (size_t k = start; k < output_.size(); ++k) {
    char16_t ch = output_[k];
    // Line ends and tabs only lay out the template and are dropped; blanks stay, as they may
    // belong to the path. From CR LF, a tab and `a.pdf|logo`, the last ten characters remain.
    if (ch != u'\r' && ch != u'\n' && ch != u'\t') entry.push_back(ch);
  }
  // Must happen before the early return, or the text of empty and inactive entries would stay in
  // the merged output.
  output_.resize(start);
  if (entry.empty() || !active) return;
  // Splits at the last bar: `a.pdf|logo` has it at index 5, giving the path a.pdf and the id logo.
  size_t bar = entry.rfind(u'|');
  if (bar == std::u16string::npos) RecordAttachment(entry, u"");
  else RecordAttachment(std::u16string_view(entry).substr(0, bar), std::u16string_view(entry).substr(bar + 1));
}

void KvParserImpl::RecordAttachment(std::u16string_view path, std::u16string_view cid) {
  // Path and id always go in as a pair and in this order, with the count raised in step; the count
  // is written into the stream at the end.
  pending_.Str(path).Str(cid);
  ++attachmentCount_;
}

// ---- Parse ----------------------------------------------------------------

HRESULT KvParserImpl::Parse(const Bstr& szSource) {
  // Held for the whole merge, so the getters that lock wait until the text is complete.
  std::lock_guard lock(mutex_);
  // A stale error object must not describe this parse's failure.
  SetErrorInfo(0, nullptr);
  source_ = szSource.str();
  output_.clear();
  skipped_ = false;
  attachmentCount_ = 0;
  // The same collection object serves each parse, so a caller still holding it from
  // get_Attachments sees it change.
  attachments_->InitNew();
  pending_.clear();
  // Reserves the place of the count at offset 0; the real number is known only after the scan.
  pending_.U32(0);
  items_.clear();
  stack_.clear();
  fields_ = nullptr;
  // A failure inside comes back as the result code. The output keeps what had been merged up to
  // that point.
  HRESULT hr = EngineMethod([&] {
    if (source_.empty()) return;
    if (source_.size() > limits_.maxSource)
      RaiseEngineErrorText(E_FAIL, msg::ParserTitle, u"The text to merge is longer than the parser allows");
    output_.reserve(source_.size() + source_.size() / 2);
    // The cursor is a view of source_, which therefore must not change until the scan is over.
    Cursor c{source_, 0};
    for (;;) {
      size_t open = FindText(c.text, c.pos, open_);
      if (open == std::u16string_view::npos) {
        Append(c.text.substr(c.pos));
        break;
      }
      Append(c.text.substr(c.pos, open - c.pos));
      c.pos = open + open_.size();
      CodeBlock(c);
      if (c.AtEnd()) break;
    }
    // Escaped braces, for languages whose delimiters are braces.
    for (size_t i = 0; (i = FindText(output_, i, u"=7")) != std::u16string::npos;) {
      if (i + 2 < output_.size() && (output_[i + 2] == u'B' || output_[i + 2] == u'D')) {
        // `=7B` becomes `{` and `=7D` becomes `}`, three units shrinking to one. This runs on the
        // finished output, so field values are converted as well.
        output_.replace(i, 3, output_[i + 2] == u'B' ? u"{" : u"}");
        ++i;
      } else {
        i += 2;
      }
    }
    // Joining must come before wrapping; the other way round it would remove the breaks just
    // inserted.
    if (concatLines_) JoinLines();
    if (wrapWidth_ != 0) Wrap(wrapWidth_);
    if (attachmentCount_) {
      pending_.PatchU32(0, attachmentCount_);
      HRESULT lhr = attachments_->Load(pending_.ToStream().get());
      if (FAILED(lhr)) RaiseEngineError(lhr, lhr);
    }
  });
  // Lets go of the provider's fields between parses.
  fields_ = nullptr;
  stack_.clear();
  return hr;
}

// ---- Output shaping -------------------------------------------------------

void KvParserImpl::JoinLines() {
  // Turns single line ends into blanks and keeps paragraph breaks: a, CR LF, b, CR LF, CR LF, c
  // becomes `a b`, CR LF, CR LF, c.
  std::u16string& s = output_;
  size_t i = 0;
  while ((i = s.find(u"\r\n", i)) != std::u16string::npos) {
    size_t after = i + 2;
    // A line end that closes the text is left alone.
    if (after >= s.size()) break;
    char16_t ch = s[after];
    if (ch == u' ' || ch == u'\t') {
      // A following blank or tab marks a wanted break: the line end stays and that one character
      // goes.
      s.erase(after, 1);
      i = after;
    } else if (ch == u'\r' || (after + 1 < s.size() && s[after + 1] == u'\n')) {
      size_t j = after;
      while (s.compare(j, 2, u"\r\n") == 0) j += 2;
      i = j;
    } else {
      // CR becomes the blank and LF is removed.
      s[i] = u' ';
      s.erase(i + 1, 1);
      i += 1;
    }
  }
}

void KvParserImpl::Wrap(int width) {
  std::u16string& s = output_;
  const size_t w = static_cast<size_t>(width);
  if (width <= 0 || s.size() < w) return;
  auto breakAfter = [](char16_t c) {
    return std::u16string_view(u".,:;)]!?-+*/= \t").find(c) != std::u16string_view::npos;
  };
  auto breakBefore = [](char16_t c) { return c == u'(' || c == u'[' || c == u'~'; };
  // `cand` is the latest place where the line may be broken; equal to lineStart it means that none
  // has been found.
  size_t lineStart = 0, cand = 0;
  bool candAfter = true;
  size_t i = 0;
  while (i < s.size()) {
    char16_t ch = s[i];
    if (ch == u'\n') {
      // An existing line end starts the count afresh.
      lineStart = cand = i + 1;
      ++i;
      continue;
    }
    if (breakAfter(ch)) {
      cand = i;
      candAfter = true;
    } else if (breakBefore(ch)) {
      cand = i;
      candAfter = false;
    }
    // Goes on until the line has `w` characters. With width 30 the decision falls at the
    // thirtieth, offset 29.
    if (i - lineStart + 1 < w) {
      ++i;
      continue;
    }
    // A break-before candidate right after the line's start would move the
    // whole line down again without progress: cut the line instead.
    bool none = cand == lineStart || (!candAfter && cand <= lineStart + 1);
    if (none) {
      // No break is added behind the last character of the text.
      if (i + 1 < s.size()) {
        s.insert(i + 1, u"\r\n");
        lineStart = i + 3;
      } else {
        lineStart = i + 1;
      }
    } else if (candAfter) {
      // The break character stays at the end of its line. With a blank at 25, CR LF goes to 26 and
      // 27 and the next line starts at 28.
      s.insert(cand + 1, u"\r\n");
      lineStart = cand + 3;
      size_t e = lineStart;
      while (e < s.size() && (s[e] == u' ' || s[e] == u'\t')) ++e;
      // Blanks at the break would otherwise indent the new line.
      s.erase(lineStart, e - lineStart);
    } else {
      s.insert(cand - 1, u"\r\n");
      lineStart = cand + 1;
    }
    cand = lineStart;
    // Goes back to the new line's start, so the characters moved down are counted again.
    i = lineStart;
  }
}

// ---- Members --------------------------------------------------------------

HRESULT KvParserImpl::get_DataProvider(IKvDataProvider** out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = provider_;
  // The caller receives a reference of its own. Without a provider the result is null and still
  // S_OK.
  if (provider_) provider_->AddRef();
  return S_OK;
}

// Null is accepted here; it becomes an error only when a template uses a field.
HRESULT KvParserImpl::putref_DataProvider(IKvDataProvider* provider) {
  std::lock_guard lock(mutex_);
  provider_ = provider;
  return S_OK;
}

HRESULT KvParserImpl::get_Source(Bstr* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = Bstr(source_);
  return S_OK;
}

HRESULT KvParserImpl::get_ParsedText(Bstr* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = Bstr(output_);
  return S_OK;
}

HRESULT KvParserImpl::get_Attachments(IKvAttachments** out) {
  // The temporary copy adds a reference and Detach hands it to the caller, who has to release it.
  // It is the parser's own collection, not a snapshot.
  if (!out) return E_POINTER;
  *out = ComPtr<KvAttachmentsImpl>(attachments_).Detach();
  return S_OK;
}

HRESULT KvParserImpl::get_Keywords(IStrColl** out) {
  if (!out) return E_POINTER;
  *out = ComPtr<StrCollImpl>(keywords_).Detach();
  return S_OK;
}

HRESULT KvParserImpl::get_Operations(IStrColl** out) {
  if (!out) return E_POINTER;
  *out = ComPtr<StrCollImpl>(operations_).Detach();
  return S_OK;
}

HRESULT KvParserImpl::get_ConcatLines(VARIANT_BOOL* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = ToVariantBool(concatLines_);
  return S_OK;
}

HRESULT KvParserImpl::put_ConcatLines(VARIANT_BOOL v) {
  std::lock_guard lock(mutex_);
  concatLines_ = FromVariantBool(v);
  return S_OK;
}

HRESULT KvParserImpl::get_WrapText(int16_t* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = wrapWidth_;
  return S_OK;
}

HRESULT KvParserImpl::put_WrapText(int16_t v) {
  std::lock_guard lock(mutex_);
  // A width out of range is replaced, not refused: 20 and 200 both become 70, and 0 turns wrapping
  // off.
  wrapWidth_ = (v == 0 || (v >= 30 && v <= 130)) ? v : 70;
  return S_OK;
}

HRESULT KvParserImpl::get_Name(Bstr* out) {
  if (!out) return E_POINTER;
  *out = Bstr(kLanguageName);
  return S_OK;
}

HRESULT KvParserImpl::get_IsSkipped(VARIANT_BOOL* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = ToVariantBool(skipped_);
  return S_OK;
}

HRESULT KvParserImpl::get_ScopeKeyword1(Bstr* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = Bstr(open_);
  return S_OK;
}

HRESULT KvParserImpl::put_ScopeKeyword1(const Bstr& v) {
  std::lock_guard lock(mutex_);
  // Scanning needs a delimiter to advance over.
  if (v.empty()) return E_INVALIDARG;
  // The next Parse scans with the new delimiter; text already merged stays as it is.
  open_ = v.str();
  return S_OK;
}

HRESULT KvParserImpl::get_ScopeKeyword2(Bstr* out) {
  std::lock_guard lock(mutex_);
  if (!out) return E_POINTER;
  *out = Bstr(close_);
  return S_OK;
}

HRESULT KvParserImpl::put_ScopeKeyword2(const Bstr& v) {
  std::lock_guard lock(mutex_);
  // An empty closing delimiter could not mark where a block ends.
  if (v.empty()) return E_INVALIDARG;
  close_ = v.str();
  return S_OK;
}

HRESULT KvParserImpl::get_CaseSensitive(VARIANT_BOOL* out) {
  // A fixed answer, as keywords are compared exactly, in capitals.
  if (!out) return E_POINTER;
  *out = VARIANT_TRUE;
  return S_OK;
}

HRESULT KvParserImpl::get_Comments(Bstr* out) {
  if (!out) return E_POINTER;
  *out = Bstr(u"");
  return S_OK;
}

HRESULT KvParserImpl::get_SingleLineComments(Bstr* out) {
  if (!out) return E_POINTER;
  *out = Bstr(u"");
  return S_OK;
}

HRESULT KvParserImpl::get_HasProperties(VARIANT_BOOL* out) {
  if (!out) return E_POINTER;
  *out = VARIANT_FALSE;
  return S_OK;
}

HRESULT KvParserImpl::InsertField(const Bstr& szField, Bstr* pszResult) {
  // The name is not checked; one containing `]` would be read back only up to that bracket.
  if (!pszResult) return E_INVALIDARG;
  *pszResult = Bstr(u"[" + szField.str() + u"]");
  return S_OK;
}

namespace {
// The text of an optional string argument ("" when left out).
std::u16string OptionalText(const Variant& v) {
  // VT_ERROR is how COM passes an optional argument that was left out.
  if (v.vt == VT_EMPTY || v.vt == VT_ERROR || v.vt == VT_NULL) return {};
  Variant s;
  if (FAILED(VariantChangeType(&s, v, 0, VT_BSTR))) return {};
  return s.bstrVal.str();
}
}  // namespace

// Builds a statement from its parts: City, the equals operator and Rome give `IF [City] = "Rome"
// THEN ... END IF`. The THEN and ELSE texts go in unquoted, so the caller supplies any quotes they
// need.
HRESULT KvParserImpl::InsertIf(const Bstr& szOp1, int32_t otOp, const Bstr& szOp2, const Variant& nCase,
                               const Variant& szThen, const Variant& szElse, Bstr* pszResult) {
  if (!pszResult || otOp < otE || otOp > otNNull) return E_INVALIDARG;
  std::u16string r = u"IF";
  auto add = [&](std::u16string_view part) {
    r += u' ';
    r += part;
  };
  Variant c;
  // Placed right after IF, the word becomes the default for the whole condition when it is
  // evaluated.
  if (nCase.vt != VT_EMPTY && nCase.vt != VT_ERROR && SUCCEEDED(VariantChangeType(&c, nCase, 0, VT_I4)) && c.lVal == 1)
    add(u"CASEYES");
  // NOT can stand in front because it binds more weakly than CONTAINS and ISEMPTY, and so negates
  // their result.
  if (otOp == otNC || otOp == otNNull) add(u"NOT");
  const std::u16string field = u"[" + szOp1.str() + u"]";
  if (otOp == otNull || otOp == otNNull) {
    add(u"ISEMPTY");
    add(field);
  } else if (otOp == otC || otOp == otNC) {
    add(field);
    add(u"CONTAINS");
    add(u"\"" + szOp2.str() + u"\"");
  } else {
    static const char16_t* kOps[] = {u"=", u"!=", u"<", u">", u"<=", u">="};
    add(field);
    // Relies on the first six operator constants running from 1 in the order of this list; the
    // range check at the top keeps the index valid.
    add(kOps[otOp - 1]);
    DATE d;
    double x;
    // The operand's type is guessed from its text, date first and number second; what is neither
    // becomes a string.
    if (SUCCEEDED(VarDateFromStr(szOp2.view(), LOCALE_USER_DEFAULT, 0, &d)))
      add(u"#" + szOp2.str() + u"#");
    else if (SUCCEEDED(VarR8FromStr(szOp2.view(), LOCALE_USER_DEFAULT, 0, &x)))
      add(szOp2.view());
    else
      add(u"\"" + szOp2.str() + u"\"");
  }
  add(u"THEN");
  add(OptionalText(szThen));
  std::u16string otherwise = OptionalText(szElse);
  if (!otherwise.empty()) {
    add(u"ELSE");
    add(otherwise);
  }
  add(u"END IF");
  *pszResult = Bstr(std::move(r));
  return S_OK;
}

HRESULT KvParserImpl::InsertAttach(const Bstr& szFile, const Variant& szCid, Bstr* pszResult) {
  if (!pszResult) return E_INVALIDARG;
  std::u16string r = u"ATTACH ";
  // A leading quote marks a literal path, taken as it is; anything else is a field name. `"a.pdf"`
  // with the id logo gives `ATTACH "a.pdf" CID "logo"`, and File gives `ATTACH [File]`.
  if (!szFile.empty() && szFile.str()[0] == u'"') r += szFile.str();
  else r += u"[" + szFile.str() + u"]";
  std::u16string cid = OptionalText(szCid);
  if (!cid.empty()) r += u" CID \"" + cid + u"\"";
  *pszResult = Bstr(std::move(r));
  return S_OK;
}

HRESULT KvParserImpl::ShowProperties(int16_t) { return S_OK; }

}  // namespace kv::engine

// Runs at load time and installs the creator. Without it the class would still have a factory, but
// creating a parser would return E_NOTIMPL.
KV_ENGINE_CLASS(KvParser, kv::engine::KvParserImpl);
