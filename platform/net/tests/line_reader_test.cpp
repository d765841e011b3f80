// The line reader's piece mode, fed from a source function: every case runs
// with the input whole, one byte per read and three bytes per read.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/net/net.h"

namespace {

using namespace std::chrono_literals;
using kv::net::LineReader;
using kv::net::NetError;
using R = LineReader::Result;

// Hands `input` out `chunk` bytes per read, then the end of the input (or,
// with `failAtEnd`, a failed read).
LineReader::Source Script(const std::string& input, size_t chunk, bool failAtEnd = false) {
  auto pos = std::make_shared<size_t>(0);
  return [input, chunk, failAtEnd, pos](char* buf, size_t max, std::chrono::milliseconds, NetError* err) -> long {
    const size_t n = std::min({chunk, max, input.size() - *pos});
    if (n == 0 && failAtEnd) {
      if (err) *err = NetError{kv::net::WSAECONNRESET, "reset"};
      return -1;
    }
    input.copy(buf, n, *pos);
    *pos += n;
    return static_cast<long>(n);
  };
}

struct Piece {
  std::string text;
  bool ended;
  bool operator==(const Piece&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Piece& p) {
  return o << ::testing::PrintToString(p.text) << (p.ended ? " ended" : " goes on");
}

// Every piece until the reader stops; `last` gets what it stopped with.
std::vector<Piece> Pieces(LineReader& r, size_t max, R* last) {
  std::vector<Piece> got;
  std::string t;
  bool e = false;
  for (;;) {
    const R res = r.ReadPiece(max, &t, &e, -1ms, nullptr);
    if (res != R::Line) {
      *last = res;
      return got;
    }
    got.push_back({t, e});
  }
}

TEST(LineReaderPieces, Table) {
  struct Case {
    const char* what;
    std::string input;
    size_t max;
    std::vector<Piece> want;
  } cases[] = {
      {"lines", "ab\r\ncd\r\n", 4, {{"ab", true}, {"cd", true}}},
      {"empty lines", "\r\n\r\nx\r\n", 4, {{"", true}, {"", true}, {"x", true}}},
      // Only CR LF ends a line: a bare LF or CR is text, also next to a CR LF.
      {"bare LF", "a\nb\r\n", 8, {{"a\nb", true}}},
      {"bare CR and LF beside line ends", "a\r\r\n\n\r\n", 8, {{"a\r", true}, {"\n", true}}},
      {"dot and a bare LF", ".\n\r\n", 8, {{".\n", true}}},
      {"bare CR inside", "ab\rcd\r\n", 8, {{"ab\rcd", true}}},
      {"long line in pieces", "abcdefghij\r\n", 4, {{"abcd", false}, {"efgh", false}, {"ij", true}}},
      {"CR at the end of a piece", "abc\rdefgh\r\n", 4, {{"abc\r", false}, {"defg", false}, {"h", true}}},
      {"CR right after a piece, no LF", "abcd\refgh\r\n", 4, {{"abcd", false}, {"\refg", false}, {"h", true}}},
      {"line end right after a piece: no empty last piece", "abcdefgh\r\n", 4, {{"abcd", false}, {"efgh", true}}},
      {"exactly max", "abcd\r\n", 4, {{"abcd", true}}},
      {"a piece of one byte", "ab\r\n", 1, {{"a", false}, {"b", true}}},
      {"cut off: no piece", "abc", 8, {}},
      {"cut off after a line", "ab\r\ncd\r", 8, {{"ab", true}}},
      {"cut off long line: whole pieces only", "abcdefghij", 4, {{"abcd", false}, {"efgh", false}}},
      {"nothing", "", 8, {}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {c.input.size() + 1, size_t(1), size_t(3)}) {
      SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(chunk) + " bytes per read");
      LineReader r(Script(c.input, chunk));
      R last = R::Line;
      EXPECT_EQ(Pieces(r, c.max, &last), c.want);
      EXPECT_EQ(last, R::Closed);
      std::string t;
      bool e = false;
      EXPECT_EQ(r.ReadPiece(c.max, &t, &e, -1ms, nullptr), R::Closed) << "Closed stays Closed";
    }
  }
}

TEST(LineReaderPieces, ALongLineIsReadInBoundedMemoryAndWhole) {
  // 1 MB without a line end, then a short line: pieces of the bound, and
  // they join up to the line.
  const std::string line(1 << 20, 'x');
  for (size_t chunk : {size_t(100000), size_t(4093)}) {
    LineReader r(Script(line + "\r\nnext\r\n", chunk));
    std::string joined, t;
    bool e = false;
    size_t pieces = 0;
    while (r.ReadPiece(4096, &t, &e, -1ms, nullptr) == R::Line) {
      ASSERT_LE(t.size(), 4096u);
      ++pieces;
      if (e) break;
      joined += t;
    }
    joined += t;
    EXPECT_TRUE(joined == line) << joined.size();
    EXPECT_EQ(pieces, 256u);
    ASSERT_EQ(r.ReadPiece(4096, &t, &e, -1ms, nullptr), R::Line);
    EXPECT_EQ(t, "next");
  }
}

TEST(LineReaderPieces, FailedReadsAndTimeOutsEndTheInputAfterWhatIsBuffered) {
  // A failed read: the whole pieces already read still come, then Closed.
  LineReader failing(Script("one\r\ntwo\r\nthr", 100, true));
  std::string t;
  bool e = false;
  NetError err;
  ASSERT_EQ(failing.ReadPiece(8, &t, &e, -1ms, &err), R::Line);
  EXPECT_EQ(t, "one");
  ASSERT_EQ(failing.ReadPiece(8, &t, &e, -1ms, &err), R::Line);
  EXPECT_EQ(t, "two");
  EXPECT_EQ(failing.ReadPiece(8, &t, &e, -1ms, &err), R::Error);
  EXPECT_EQ(err.code, kv::net::WSAECONNRESET);
  EXPECT_EQ(failing.ReadPiece(8, &t, &e, -1ms, &err), R::Closed);

  // No time left: what is buffered comes out, then a time-out without any
  // read; the reader stays ended.
  int reads = 0;
  LineReader timed([&](char* buf, size_t, std::chrono::milliseconds, NetError*) -> long {
    ++reads;
    std::string("a\r\nb\r\nc").copy(buf, 7);
    return 7;
  });
  ASSERT_EQ(timed.ReadPiece(8, &t, &e, 1s, &err), R::Line);
  EXPECT_EQ(t, "a");
  ASSERT_EQ(timed.ReadPiece(8, &t, &e, 0ms, &err), R::Line);
  EXPECT_EQ(t, "b");
  EXPECT_EQ(timed.ReadPiece(8, &t, &e, 0ms, &err), R::Error);
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(timed.ReadPiece(8, &t, &e, 1s, &err), R::Closed);
  EXPECT_EQ(reads, 1);
}

TEST(LineReaderPieces, OverASocketTheTimeOutBoundsTheWholeRead) {
  // A peer that trickles a line one byte every 20 ms never completes it
  // within 150 ms, however often a byte arrives. It trickles until the read
  // has ended (at most a minute), so a time-out that each byte restarted
  // would overrun the loose bound below by far.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  kv::net::Socket reader(sv[0]), writer(sv[1]);
  std::atomic<bool> readEnded{false};
  std::thread w([&] {
    for (int i = 0; i < 3000 && !readEnded && writer.SendAll("x", 1s, nullptr); ++i)
      std::this_thread::sleep_for(20ms);
  });
  LineReader r(reader);
  std::string t;
  bool e = false;
  NetError err;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(r.ReadPiece(4096, &t, &e, 150ms, &err), R::Error);
  const auto took = std::chrono::steady_clock::now() - start;
  readEnded = true;
  EXPECT_EQ(err.code, kv::net::WSAETIMEDOUT);
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 10s);
  reader.Shutdown();
  w.join();
}

}  // namespace
