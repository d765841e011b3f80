// One text as the first field of a line in the comma-separated line files
// the programs share: the results file of a send (written by the engine and
// by the relay, read by the mailer's results processing) and the address
// lists made from it. Whatever the text holds, its field stays on one line
// and reads back as the same text.
//
// A text without a comma, CR or LF that does not begin with a double quote
// is written as it is. Any other text is written in double quotes, with
// backslash, double quote, CR and LF as \\, \", \r and \n. So a text with
// a comma only is written "text", as files written before escapes existed
// hold it.
#pragma once
#include <string>
#include <string_view>

namespace kv::text {

// The field for `value`, without the comma after it.
std::string LineField(std::string_view value);

// Reads the field at the start of `line` (a line without its end). A field
// that begins with a double quote runs to its closing quote (one that no
// backslash escapes) and on to the first comma at or after it; its quoted
// text comes back with the escapes above undone (any other backslash is
// kept with the character after it) and what follows the closing quote as
// it is. Any other field is the text before the first comma, as it is.
// Returns the field's length in `line` (the position of the comma after it,
// or the line's length), or std::string_view::npos when a quoted field is
// never closed. `value` may be null.
size_t ReadLineField(std::string_view line, std::string* value);

// Where lines end in a text read piece by piece, as the programs that write
// such files end them: CR LF, LF, or CR alone (older Mac exports). A CR
// that ends one piece ends its line at once; an LF that opens the next
// piece belongs to it and is skipped by Resume.
class LineBreaks {
 public:
  // Call first with each new piece: 1 when it opens with the LF of a CR LF
  // whose CR ended the piece before, else 0.
  size_t Resume(std::string_view piece);
  // The next line end in `piece` at or after `from`: true with the line's
  // end in `end` and the start of the line after it in `next`; false when
  // the rest of the piece holds no line end.
  bool Next(std::string_view piece, size_t from, size_t* end, size_t* next);

 private:
  bool afterCr_ = false;  // the last line ended with a CR at the end of a piece
};

}  // namespace kv::text
