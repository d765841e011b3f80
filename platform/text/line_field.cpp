/*
 * Turns a text into one field of a comma-separated line and back, and finds line ends in text that
 * arrives in pieces. The escapes written by LineField are undone by the switch in ReadLineField,
 * so the two must change together. LineBreaks is independent of them and carries one flag from
 * piece to piece: Resume must see a new piece first, and its result is where Next starts scanning.
 */
#include "platform/text/line_field.h"

namespace kv::text {

std::string LineField(std::string_view value) {
  const bool plain = value.find_first_of(",\r\n") == std::string_view::npos && !value.starts_with('"');
  if (plain) return std::string(value);
  std::string out;
  out.reserve(value.size() + 8);
  out += '"';
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  out += '"';
  return out;
}

size_t ReadLineField(std::string_view line, std::string* value) {
  if (!line.starts_with('"')) {
    const size_t comma = line.find(',');
    const size_t end = comma == std::string_view::npos ? line.size() : comma;
    if (value != nullptr) value->assign(line.substr(0, end));
    return end;
  }
  // The closing quote: the first one no backslash escapes. A line written
  // before escapes existed may hold a backslash right before its closing
  // quote; when no closing quote is found that way, the next quote closes.
  size_t close = std::string_view::npos;
  for (size_t i = 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      // Steps over the escaped character, so in "a\"b" the middle quote does not close the field.
      ++i;
    } else if (line[i] == '"') {
      close = i;
      break;
    }
  }
  bool escapes = true;
  // For "C:\",7 the scan above skips the quote at 4 and finds no other; the retry closes there and
  // keeps the backslash as plain text.
  if (close == std::string_view::npos) {
    close = line.find('"', 1);
    escapes = false;
    if (close == std::string_view::npos) return std::string_view::npos;
  }
  // Searching from the closing quote keeps commas inside the quotes from ending the field.
  const size_t comma = line.find(',', close);
  const size_t end = comma == std::string_view::npos ? line.size() : comma;
  if (value == nullptr) return end;
  value->clear();
  const std::string_view quoted = line.substr(1, close - 1);
  for (size_t i = 0; i < quoted.size(); ++i) {
    const char c = quoted[i];
    if (!escapes || c != '\\' || i + 1 == quoted.size()) {
      *value += c;
      continue;
    }
    const char next = quoted[++i];
    switch (next) {
      case '\\':
      case '"':
        *value += next;
        break;
      case 'r':
        *value += '\r';
        break;
      case 'n':
        *value += '\n';
        break;
      default:
        *value += '\\';
        *value += next;
    }
  }
  value->append(line.substr(close + 1, end - close - 1));
  return end;
}

size_t LineBreaks::Resume(std::string_view piece) {
  // An empty piece leaves the flag set, so a CR and its LF still count as one line end with an
  // empty piece between them.
  if (!afterCr_ || piece.empty()) return 0;
  afterCr_ = false;
  return piece.front() == '\n' ? 1 : 0;
}

bool LineBreaks::Next(std::string_view piece, size_t from, size_t* end, size_t* next) {
  const size_t at = piece.find_first_of("\r\n", from);
  if (at == std::string_view::npos) return false;
  *end = at;
  *next = at + 1;
  if (piece[at] == '\r') {
    // Whether an LF follows is not known yet, so the line ends now and Resume drops the LF later.
    if (*next == piece.size())
      afterCr_ = true;
    else if (piece[*next] == '\n')
      ++*next;
  }
  return true;
}

}  // namespace kv::text
