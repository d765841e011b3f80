/*
 * Keeps an XML document as one string plus a table of elements holding offsets into it, so reading
 * and writing work on the same text. ParseText() fills the table by recursive descent over the
 * tokens of ReadToken(). After that a cursor steers the calls: current_ is the open element,
 * child_ the child last found, added or left, and the child methods fail or return nothing until
 * child_ is set. Entry 0 of the table stands for the document, so index 0 means "none" in links
 * and cursor. An insertion must move the later offsets with Shift(), or names and texts would be
 * read from wrong places.
 */
#include "checker/core/simple_xml.h"

#include <cstring>

namespace kv::checker {
namespace {

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsSpecial(char c) { return std::strchr("<>=\\/?!", c) != nullptr; }
constexpr size_t npos = std::string::npos;

}  // namespace

// Quotes need a reference only in attributes, where ReadToken() ends a value at the next '"'. '>'
// is replaced in both cases because ParseElement() takes the first '>' after a '<' as the end of
// the tag.
std::string CSimpleXml::Escape(std::string_view s, bool attribute) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '&': out += "&amp;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += attribute ? "&apos;" : "'"; break;
      case '"': out += attribute ? "&quot;" : "\""; break;
      default: out += c;
    }
  }
  return out;
}

// One pass that never rereads its output: "&amp;lt;" becomes "&lt;", not "<". References outside
// the table, such as "&#65;", stay as they are.
std::string CSimpleXml::Unescape(std::string_view s) {
  static constexpr struct {
    std::string_view ref;
    char c;
  } kRefs[] = {{"&lt;", '<'}, {"&amp;", '&'}, {"&gt;", '>'}, {"&apos;", '\''}, {"&quot;", '"'}};
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool done = false;
    if (s[i] == '&') {
      for (const auto& r : kRefs) {
        if (s.substr(i, r.ref.size()) == r.ref) {
          out += r.c;
          i += r.ref.size();
          done = true;
          break;
        }
      }
    }
    if (!done) out += s[i++];
  }
  return out;
}

std::string StripComments(std::string_view value) {
  std::string s;
  for (char c : value)
    if (c != '\r' && c != '\n' && c != '\t') s += c;
  for (size_t p = s.find("<!--"); p != npos; p = s.find("<!--", p)) {
    // The search starts after the four opening characters so that their own dashes cannot close
    // the comment, as they would in "<!-->". For "a<!--b-->c", p is 1 and e is 6, so 8 characters
    // go and "ac" remains.
    size_t e = s.find("-->", p + 4);
    s.erase(p, e == npos ? npos : e + 3 - p);
  }
  return s;
}

// Splits tag contents into names, single special characters and quoted values without their
// quotes: after the '<' of <a b="1"/> come a, b, =, 1, / and >. The quoted flag tells a value ">"
// from the real end of a tag. False means the end of the text or an unclosed quote.
bool CSimpleXml::ReadToken(size_t pos, Token* t) const {
  while (pos < doc_.size() && IsWhite(doc_[pos])) ++pos;
  if (pos >= doc_.size()) return false;
  t->quoted = false;
  if (doc_[pos] == '"') {
    size_t q = doc_.find('"', pos + 1);
    if (q == npos) return false;
    t->text = doc_.substr(pos + 1, q - pos - 1);
    t->quoted = true;
    t->end = q + 1;
    return true;
  }
  size_t e = pos;
  while (e < doc_.size() && !IsWhite(doc_[e]) && !IsSpecial(doc_[e])) ++e;
  if (e == pos) e = pos + 1;  // a special character alone
  t->text = doc_.substr(pos, e - pos);
  t->end = e;
  return true;
}

// Names are not stored but read from the text each time, so startLt has to be right after every
// insertion.
std::string CSimpleXml::Name(size_t e) const {
  Token t;
  return ReadToken(elements_[e].startLt + 1, &t) ? t.text : std::string();
}

// Appends at the end of the sibling chain, which keeps the children in document order for
// FindChild().
void CSimpleXml::LinkChild(size_t parent, size_t child) {
  elements_[child].parent = parent;
  size_t c = elements_[parent].firstChild;
  if (c == 0) {
    elements_[parent].firstChild = child;
    return;
  }
  while (elements_[c].nextSibling != 0) c = elements_[c].nextSibling;
  elements_[c].nextSibling = child;
}

bool CSimpleXml::ParseText(std::string text) {
  doc_ = std::move(text);
  elements_.clear();
  elements_.reserve(doc_.size() / 64 + 8);
  // Entry 0 has to exist before parsing, since the root is linked as its child.
  elements_.push_back({});
  current_ = child_ = 0;
  depth_ = 0;
  error_.clear();
  if (doc_.empty()) {
    error_ = "Empty document";
    return false;
  }
  if (doc_.size() > kMaxText) {
    error_ = "Document too large";
    return false;
  }
  size_t pos = 0;
  // Parses one element only; text after the root's end tag is not looked at. EndOfLevel here means
  // that the document starts with an end tag.
  Parsed r = ParseElement(0, &pos, 0);
  if (r == Parsed::EndOfLevel) error_ = "Element tag not found";
  return r == Parsed::Element;
}

// Reads the next element below parent, with everything in it, and leaves *pos after it. EndOfLevel
// means an end tag came first; *pos then stays on its '<' for the caller to check. The root has
// depth 0, and looking for an end tag takes a call one deeper, so 64 nested elements with end tags
// pass.
CSimpleXml::Parsed CSimpleXml::ParseElement(size_t parent, size_t* pos, int depth) {
  if (depth > kMaxDepth) {
    error_ = "Elements nested too deeply";
    return Parsed::Error;
  }
  for (;;) {
    size_t lt = doc_.find('<', *pos);
    if (lt == npos) {
      error_ = "Element tag not found";
      return Parsed::Error;
    }
    Token t;
    if (!ReadToken(lt + 1, &t)) {
      error_ = "Abrupt end within tag";
      return Parsed::Error;
    }
    if (t.quoted) {
      error_ = "Tag starts with quote";
      return Parsed::Error;
    }
    char c = t.text[0];
    // Declarations, comments and CDATA are jumped over up to their own terminator, so a '<' inside
    // them does not start an element.
    if (c == '?' || c == '!') {
      std::string_view end = ">";
      if (c == '?')
        end = "?>";
      else if (lt + 2 < doc_.size() && doc_[lt + 2] == '[')
        end = "]]>";
      else if (lt + 2 < doc_.size() && doc_[lt + 2] == '-')
        end = "-->";
      size_t e = doc_.find(end, lt + 2);
      if (e == npos) {
        error_ = "End of tag not found";
        return Parsed::Error;
      }
      *pos = e + end.size();
      continue;
    }
    if (c == '/') {
      *pos = lt;  // the parent's end tag
      return Parsed::EndOfLevel;
    }
    size_t gt = doc_.find('>', lt);
    if (gt == npos) {
      error_ = "End of tag not found";
      return Parsed::Error;
    }
    size_t idx = elements_.size();
    // Both end positions start as the start tag's '>', which is final for a self-closing element.
    // The others get theirs once the end tag is read.
    elements_.push_back({lt, gt, gt, gt, 0, 0, 0});
    LinkChild(parent, idx);
    *pos = gt + 1;
    if (doc_[gt - 1] == '/') return Parsed::Element;
    for (;;) {
      Parsed r = ParseElement(idx, pos, depth + 1);
      if (r == Parsed::Error) return r;
      if (r == Parsed::EndOfLevel) break;
    }
    const std::string name = t.text;
    size_t elt = doc_.find('<', *pos);
    if (elt == npos) {
      error_ = "End tag of " + name + " element not found";
      return Parsed::Error;
    }
    Token slash, ename, close;
    if (!ReadToken(elt + 1, &slash) || slash.quoted || slash.text != "/") {
      error_ = "Expecting end tag of element " + name;
      return Parsed::Error;
    }
    if (!ReadToken(slash.end, &ename) || ename.text != name) {
      error_ = "End tag does not correspond to " + name;
      return Parsed::Error;
    }
    if (!ReadToken(ename.end, &close) || close.quoted || close.text != ">") {
      error_ = "End tag not completed for element " + name;
      return Parsed::Error;
    }
    // Reached by index, because parsing the children may have reallocated elements_ and a
    // reference would dangle.
    elements_[idx].endLt = elt;
    elements_[idx].endGt = close.end - 1;
    *pos = close.end;
    return Parsed::Element;
  }
}

// Continues after child_, so repeated calls walk through children of the same name: among a, b, a
// two calls for "a" find the first and the third, and the next returns false with child_
// unchanged. With no element open, the root is opened first.
bool CSimpleXml::FindChild(std::string_view name) {
  if (current_ == 0) {
    if (Root() == 0) return false;
    current_ = Root();
    child_ = 0;
  }
  size_t c = child_ != 0 ? elements_[child_].nextSibling : elements_[current_].firstChild;
  for (; c != 0; c = elements_[c].nextSibling) {
    if (Name(c) == name) {
      child_ = c;
      return true;
    }
  }
  return false;
}

bool CSimpleXml::EnterChild() {
  if (child_ == 0) return false;
  current_ = child_;
  child_ = 0;
  ++depth_;
  return true;
}

bool CSimpleXml::LeaveChild() {
  if (depth_ == 0 || current_ == 0) return false;
  // The element just left becomes the found child, so the next FindChild() goes on with its
  // siblings.
  child_ = current_;
  current_ = elements_[current_].parent;
  --depth_;
  return true;
}

std::string CSimpleXml::ChildAttribute(std::string_view name) const {
  if (child_ == 0) return {};
  Token t;
  if (!ReadToken(elements_[child_].startLt + 1, &t)) return {};  // the tag name
  size_t pos = t.end;
  while (ReadToken(pos, &t)) {
    if (!t.quoted && (t.text == ">" || t.text == "/")) return {};
    pos = t.end;
    // A name counts only when unquoted and followed by "=". A missing attribute and an empty value
    // both return an empty string.
    if (!t.quoted && t.text == name) {
      Token eq, value;
      if (ReadToken(pos, &eq) && !eq.quoted && eq.text == "=") {
        if (!ReadToken(eq.end, &value)) return {};
        return Unescape(value.text);
      }
    }
  }
  return {};
}

std::string CSimpleXml::ChildText() const {
  if (child_ == 0) return {};
  const Element& e = elements_[child_];
  // Only elements without child elements have a text here.
  if (e.firstChild != 0 || IsEmpty(child_)) return {};
  std::string_view content = std::string_view(doc_).substr(e.startGt + 1, e.endLt - e.startGt - 1);
  size_t p = 0;
  while (p < content.size() && IsWhite(content[p])) ++p;
  if (content.substr(p, 9) == "<![CDATA[") {
    size_t end = content.find("]]>", p + 9);
    // CDATA content is returned raw, without resolving references or keeping the white space
    // before it.
    if (end != npos) return std::string(content.substr(p + 9, end - p - 9));
  }
  return Unescape(content);
}

std::string CSimpleXml::Line(std::string_view name, std::string_view text) {
  std::string n(name);
  if (text.empty()) return "<" + n + "/>\r\n";
  return "<" + n + ">" + Escape(text, false) + "</" + n + ">\r\n";
}

void CSimpleXml::Shift(size_t from, size_t by) {
  for (Element& e : elements_) {
    // Entry 0 has no tags; its positions must stay 0.
    if (&e == &elements_[0]) continue;
    for (size_t* p : {&e.startLt, &e.startGt, &e.endLt, &e.endGt})
      if (*p >= from) *p += by;
  }
}

bool CSimpleXml::AddRoot(std::string_view name, std::string_view text) {
  if (Root() != 0) return false;
  if (elements_.empty()) elements_.push_back({});
  doc_ = Line(name, text);
  Element e;
  e.startLt = 0;
  e.startGt = doc_.find('>');
  e.endLt = text.empty() ? e.startGt : doc_.rfind("</");
  e.endGt = doc_.rfind('>');
  elements_.push_back(e);
  LinkChild(0, elements_.size() - 1);
  current_ = child_ = 0;
  depth_ = 0;
  return true;
}

bool CSimpleXml::AddChild(std::string_view name, std::string_view text) {
  if (current_ == 0) {
    if (Root() == 0) return false;
    current_ = Root();
  }
  size_t parent = current_;
  std::string line = Line(name, text);
  size_t at;
  if (IsEmpty(parent)) {
    // "<p/>" becomes "<p>", CRLF, the child's line and "</p>".
    std::string pname = Name(parent);
    size_t slash = elements_[parent].startGt - 1;
    std::string repl = ">\r\n" + line + "</" + pname;
    // Only the '/' is replaced; the old '>' ends up closing the new end tag. Adding an empty "a"
    // to "<p/>" gives slash 2, at 5, endLt 11 and endGt 14. Shift() moves the later elements, then
    // the parent's own positions are set anew.
    doc_.replace(slash, 1, repl);
    Shift(slash + 1, repl.size() - 1);
    elements_[parent].startGt = slash;
    at = slash + 3;
    elements_[parent].endLt = at + line.size();
    elements_[parent].endGt = elements_[parent].endLt + 2 + pname.size();
  } else {
    at = elements_[parent].endLt;
    doc_.insert(at, line);
    // The parent's endLt equals at and moves too, so its end tag stays behind the new line. The
    // new element is added after the shift because its positions are already final.
    Shift(at, line.size());
  }
  Element e;
  e.startLt = at;
  e.startGt = at + line.find('>');
  e.endLt = text.empty() ? e.startGt : at + line.rfind("</");
  e.endGt = at + line.rfind('>');
  elements_.push_back(e);
  LinkChild(parent, elements_.size() - 1);
  child_ = elements_.size() - 1;
  return true;
}

bool CSimpleXml::SetChildAttribute(std::string_view name, std::string_view value) {
  if (child_ == 0) return false;
  size_t gt = elements_[child_].startGt;
  // The attribute goes before the '/' of a self-closing tag: "<a/>" becomes <a b="1"/>, and
  // startGt moves from 3 to 9.
  size_t at = doc_[gt - 1] == '/' ? gt - 1 : gt;
  std::string attr = std::string(" ").append(name).append("=\"").append(Escape(value, true)).append("\"");
  doc_.insert(at, attr);
  Shift(at, attr.size());
  return true;
}

}  // namespace kv::checker
