// The first field of a shared line file: whatever a text holds, its field
// stays on one line and reads back as the same text; texts without
// anything special keep the form the files have always had.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/text/line_field.h"

using kv::text::LineField;
using kv::text::ReadLineField;

namespace {

TEST(LineField, OrdinaryTextsKeepTheirForm) {
  struct Case {
    std::string value;
    std::string field;
  } cases[] = {
      {"a@x.test", "a@x.test"},
      {"", ""},
      {"j\xfcrgen@x", "j\xfcrgen@x"},
      {"Smith, J <j@x>", "\"Smith, J <j@x>\""},
      {"a,b@x.test", "\"a,b@x.test\""},
      // A quote or backslash inside an unquoted field is no special.
      {"a\"b@x", "a\"b@x"},
      {"a\\b@x", "a\\b@x"},
      // Quoted fields escape what would end them early or split the line.
      {"a\"b,c", "\"a\\\"b,c\""},
      {"\"x@y", "\"\\\"x@y\""},
      {"a\\b,c", "\"a\\\\b,c\""},
      {"r2@x.test\r\nBcc: evil2@evil.test", "\"r2@x.test\\r\\nBcc: evil2@evil.test\""},
      {"a\nb", "\"a\\nb\""},
      {"a\rb", "\"a\\rb\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LineField(c.value), c.field) << c.value;
}

TEST(LineField, EveryTextReadsBackFromOneLine) {
  const std::string values[] = {
      "a@x.test",      "",           ",",           "\"",          "\\",         "\"\"",
      "a,b,c",         "\"a\",b",    "a\"b,c",      "a\\",         "a\\,b",      "\\\"",
      "a\\\"b,c",      "\r",         "\n",          "\r\n",        "x\r\n\r\ny", "r2@x.test\r\nBcc: evil2@evil.test,2",
      "\"q\"@x.test", "a\\r\\n,b", "trailing,\\", " spaced , out ",
  };
  for (const std::string& v : values) {
    const std::string line = LineField(v) + ",7,extra";
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << v;
    std::string got = "junk";
    const size_t end = ReadLineField(line, &got);
    ASSERT_NE(end, std::string::npos) << v;
    EXPECT_EQ(got, v);
    EXPECT_EQ(line.substr(end), ",7,extra") << v;
    EXPECT_EQ(ReadLineField(line, nullptr), end);
  }
}

TEST(LineField, LinesWrittenBeforeEscapesReadAsBefore) {
  struct Case {
    std::string line;
    std::string value;
    size_t end;
  } cases[] = {
      {"a@x.test,0", "a@x.test", 8},
      {"a@x.test", "a@x.test", 8},
      {"\"Smith, J <j@x>\",5", "Smith, J <j@x>", 16},
      // An unknown escape keeps its backslash.
      {"\"a\\b,c@x\",2", "a\\b,c@x", 9},
      // A backslash right before the closing quote: no escape-aware close,
      // so the next quote closes.
      {"\"a,b\\\",2", "a,b\\", 6},
      // Text after the closing quote belongs to the field up to the comma.
      {"\"a,b\"c,3", "a,bc", 6},
      {"\"a\",", "a", 3},
  };
  for (const auto& c : cases) {
    std::string got;
    EXPECT_EQ(ReadLineField(c.line, &got), c.end) << c.line;
    EXPECT_EQ(got, c.value) << c.line;
  }
  EXPECT_EQ(ReadLineField("\"never closed,2", nullptr), std::string::npos);
  EXPECT_EQ(ReadLineField("\"", nullptr), std::string::npos);
}

// Lines of a text fed in pieces end at CR LF, LF or CR alone, wherever the
// pieces are cut: every cut of each text gives the same lines.
TEST(LineBreaks, EveryEndWhereverThePiecesAreCut) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;  // the complete lines
  } cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\r\n\r\nb\r", {"a", "", "b"}},
      {"a\r\rb\n\nc", {"a", "", "b", ""}},
      {"a\n\rb", {"a", ""}},
      {"no end", {}},
  };
  for (const auto& c : cases) {
    for (size_t cut = 0; cut <= c.text.size(); ++cut) {
      kv::text::LineBreaks breaks;
      std::vector<std::string> lines;
      std::string pending;
      for (std::string_view piece : {std::string_view(c.text).substr(0, cut), std::string_view(c.text).substr(cut)}) {
        pending.append(piece.substr(breaks.Resume(piece)));
        size_t start = 0, end = 0, next = 0;
        while (breaks.Next(pending, start, &end, &next)) {
          lines.push_back(pending.substr(start, end - start));
          start = next;
        }
        pending.erase(0, start);
      }
      EXPECT_EQ(lines, c.lines) << "text " << ::testing::PrintToString(c.text) << " cut at " << cut;
    }
  }
}

}  // namespace
