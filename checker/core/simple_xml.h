// A small XML reader and writer for the configuration file: elements,
// attributes, texts with the five predefined entities, CDATA; declarations
// and comments are skipped. It keeps the document text and, per element,
// the positions of its tags in it.
#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace kv::checker {

class CSimpleXml {
 public:
  static constexpr size_t kMaxText = 1024 * 1024;  // larger documents are refused
  static constexpr int kMaxDepth = 64;            // deeper nesting is an error

  // Replaces the document and parses it; true when a root element parsed.
  bool ParseText(std::string text);
  const std::string& LastError() const { return error_; }

  bool FindChild(std::string_view name);
  bool EnterChild();
  bool LeaveChild();
  std::string ChildAttribute(std::string_view name) const;
  std::string ChildText() const;

  bool AddRoot(std::string_view name, std::string_view text = {});
  bool AddChild(std::string_view name, std::string_view text = {});
  bool SetChildAttribute(std::string_view name, std::string_view value);
  const std::string& DocumentText() const { return doc_; }

  static std::string Escape(std::string_view s, bool attribute);
  static std::string Unescape(std::string_view s);

 private:
  struct Element {
    size_t startLt = 0, startGt = 0, endLt = 0, endGt = 0;
    size_t parent = 0, firstChild = 0, nextSibling = 0;
  };
  struct Token {
    std::string text;
    bool quoted = false;
    size_t end = 0;  // position after the token
  };
  enum class Parsed { Element, EndOfLevel, Error };

  bool ReadToken(size_t pos, Token* t) const;
  Parsed ParseElement(size_t parent, size_t* pos, int depth);
  std::string Name(size_t e) const;
  bool IsEmpty(size_t e) const { return doc_[elements_[e].startGt - 1] == '/'; }
  void LinkChild(size_t parent, size_t child);
  void Shift(size_t from, size_t by);
  static std::string Line(std::string_view name, std::string_view text);
  size_t Root() const { return elements_.empty() ? 0 : elements_[0].firstChild; }

  std::string doc_;
  std::vector<Element> elements_;
  size_t current_ = 0;
  size_t child_ = 0;
  int depth_ = 0;
  std::string error_;
};

// Removes CR, LF and TAB, then every "<!--" ... "-->" (an unclosed comment
// runs to the end of the value).
std::string StripComments(std::string_view value);

}  // namespace kv::checker
