/*
 * Refuses a byte string that is too large, not in an ASCII-based encoding, or too rich in
 * elements, attributes or nesting, before a parser spends time on it. CheckProjectFileBounds goes
 * from the cheapest test to the dearest: size, then encoding, then one Scanner pass. The order
 * matters, because the scan looks for ASCII bytes such as '<' and '=' and would count nonsense in
 * UTF-16. Each step answers with an empty string for "go on" or a full sentence meant for the
 * user, and the first such sentence is the result.
 */
#include "engine/src/project/file_bounds.h"

#include <algorithm>

namespace kv::engine {
namespace {

// One forward pass over the bytes. It holds a view and a reference, so the bytes and the limits
// must outlive it, and Run serves one call: the position and the counters are not reset.
class Scanner {
 public:
  Scanner(std::string_view bytes, const ProjectFileLimits& limits) : s_(bytes), limits_(limits) {}

  // Jumps from '<' to '<' and ignores the text between. The longer openings are tested before
  // "<!", which they also match; what fits none of them is a start tag. A construct without an end
  // stops the scan with no fault.
  std::string Run() {
    while (pos_ < s_.size()) {
      const size_t lt = s_.find('<', pos_);
      if (lt == std::string_view::npos) break;
      Advance(lt);
      std::string fault;
      if (Starts("<!--")) {
        if (!SkipPast("-->")) break;
      } else if (Starts("<![CDATA[")) {
        if (!SkipPast("]]>")) break;
      } else if (Starts("<?")) {
        if (!SkipPast("?>")) break;
      } else if (Starts("<!")) {
        if (!SkipDeclaration()) break;
      } else if (Starts("</")) {
        // The counter is unsigned: without the test, stray end tags would wrap it to a huge value
        // and later start tags would look too deep.
        if (depth_ > 0) --depth_;
        if (!SkipPast(">")) break;
      } else if (!StartTag(&fault)) {
        return fault;
      }
    }
    return {};
  }

 private:
  bool Starts(std::string_view what) const { return s_.substr(pos_, what.size()) == what; }

  // Moves to `to`, counting the lines passed.
  void Advance(size_t to) {
    // pos_ only moves forward, so each byte is counted once and the line count stays linear over
    // the whole scan.
    line_ += static_cast<size_t>(std::count(s_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                            s_.begin() + static_cast<std::ptrdiff_t>(to), '\n'));
    pos_ = to;
  }

  bool SkipPast(std::string_view end) {
    const size_t at = s_.find(end, pos_ + 1);
    if (at == std::string_view::npos) {
      Advance(s_.size());
      return false;
    }
    Advance(at + end.size());
    return true;
  }

  // "<!DOCTYPE ...>" with an internal subset in brackets and quoted texts.
  bool SkipDeclaration() {
    size_t brackets = 0;
    char quote = 0;
    // In <!DOCTYPE a [<!ENTITY b "x>y">]> the first '>' is quoted and the second is inside the
    // brackets, so only the last one ends the declaration.
    for (size_t i = pos_ + 2; i < s_.size(); ++i) {
      const char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        if (brackets > 0) --brackets;
      } else if (c == '>' && brackets == 0) {
        Advance(i + 1);
        return true;
      }
    }
    Advance(s_.size());
    return false;
  }

  // A start tag: one element, an attribute for every "=" outside quoted
  // values, one level deeper unless it closes itself.
  bool StartTag(std::string* fault) {
    const size_t tagLine = line_;
    // Raised before the comparison: with a limit of 64 the 64th level passes and the 65th is
    // refused, even if that element closes itself.
    if (++depth_ > limits_.maxDepth) {
      *fault = "The file is not a project file: its elements are nested more than " +
               std::to_string(limits_.maxDepth) + " levels deep (line " + std::to_string(tagLine) + ").";
      return false;
    }
    if (++nodes_ > limits_.maxNodes) {
      *fault = TooManyNodes(tagLine);
      return false;
    }
    size_t attributes = 0;
    char quote = 0;
    size_t i = pos_ + 1;
    for (; i < s_.size(); ++i) {
      const char c = s_[i];
      if (quote) {
        if (c == quote) quote = 0;
        continue;
      }
      if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '=') {
        if (++attributes > limits_.maxAttributes) {
          *fault = "The file is not a project file: an element on line " + std::to_string(tagLine) +
                   " has more than " + std::to_string(limits_.maxAttributes) + " attributes.";
          return false;
        }
        // An attribute counts twice, for its element and for the whole file: <a b="1" c="2"/> adds
        // 2 to attributes and 3 to nodes_.
        if (++nodes_ > limits_.maxNodes) {
          *fault = TooManyNodes(tagLine);
          return false;
        }
      } else if (c == '>') {
        // The slash must stand right before '>'. In <a b="x/"> the byte before it is the quote, so
        // the element stays open.
        if (i > pos_ + 1 && s_[i - 1] == '/') --depth_;
        break;
      } else if (c == '<') {
        break;  // not well-formed: the parser says so
      }
    }
    // At the end of the input i equals the size; the minimum keeps pos_ within the view, as substr
    // in Starts requires.
    Advance(std::min(i + 1, s_.size()));
    return true;
  }

  std::string TooManyNodes(size_t line) const {
    return "The file is not a project file: it holds more than " + std::to_string(limits_.maxNodes) +
           " elements and attributes (line " + std::to_string(line) + ").";
  }

  std::string_view s_;
  const ProjectFileLimits& limits_;
  size_t pos_ = 0;
  size_t line_ = 1;
  size_t depth_ = 0;
  size_t nodes_ = 0;
};

// The scan reads the markup as ASCII bytes, as the parser does in UTF-8
// and in the ISO-8859 and Windows code pages. In any other encoding (UTF-16
// and UTF-32 by their first bytes, EBCDIC, or one the XML declaration names,
// such as UTF-7) the same bytes would be other characters, so such a file
// is refused before the scan; project files are written in UTF-8.
bool AsciiBasedName(std::string name) {
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" || name == "latin1" ||
      name == "iso-latin-1")
    return true;
  // The prefix needs at least one digit after it and nothing else: "windows-1252" is "windows-125"
  // plus "2" and passes, while "windows-125" alone or a name ending in letters does not.
  auto numbered = [&](std::string_view prefix) {
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  return numbered("iso-8859-") || numbered("iso8859-") || numbered("windows-125") || numbered("cp125");
}

std::string EncodingFault(std::string_view bytes) {
  static constexpr std::string_view kEbcdic("\x4C\x6F\xA7\x94", 4);
  const std::string_view head = bytes.substr(0, 4);
  // The zero byte catches UTF-16 and UTF-32 without a byte order mark, where '<' is 3C 00 or 00
  // 3C.
  if (head.find('\0') != std::string_view::npos || head.starts_with("\xFE\xFF") || head.starts_with("\xFF\xFE") ||
      head == kEbcdic)
    return "The file is not a project file: it is not written in UTF-8 (its first bytes are those of UTF-16, "
           "UTF-32 or EBCDIC).";
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (!bytes.starts_with("<?xml")) return {};
  const std::string_view decl = bytes.substr(0, bytes.find("?>"));
  const size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return {};
  // Either quote character may open the name, and the same one must close it. A declaration
  // without a complete name is accepted here and left to the parser.
  size_t i = decl.find_first_of("\"'", at);
  if (i == std::string_view::npos) return {};
  const size_t end = decl.find(decl[i], i + 1);
  if (end == std::string_view::npos) return {};
  const std::string name(decl.substr(i + 1, end - i - 1));
  if (AsciiBasedName(name)) return {};
  return "The file is not a project file: it names the encoding \"" + name.substr(0, 40) +
         "\", and project files are written in UTF-8.";
}

}  // namespace

std::string CheckProjectFileBounds(std::string_view bytes, const ProjectFileLimits& limits) {
  if (bytes.size() > limits.maxBytes) return ProjectFileTooBigText(bytes.size(), limits);
  if (std::string fault = EncodingFault(bytes); !fault.empty()) return fault;
  return Scanner(bytes, limits).Run();
}

std::string ProjectFileTooBigText(unsigned long long size, const ProjectFileLimits& limits) {
  return "File size is too big: the file holds " + std::to_string(size) + " bytes, and a project file at most " +
         std::to_string(limits.maxBytes) + ".";
}

}  // namespace kv::engine
