// A small backtracking regular-expression matcher: "^$.[()|?+*\" with
// bracket classes (ranges, negation), nine groups and alternation. A pattern
// compiles into a program of 3-byte nodes (operation byte, signed 16-bit
// little-endian offset to the next node) that a recursive walk runs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kv::checker {

class CRegExpMatcher {
 public:
  static constexpr int kGroups = 10;
  // Deepest recursion of one match; a deeper walk fails the try instead of
  // overrunning the stack.
  static constexpr int kMaxDepth = 10000;

  CRegExpMatcher();
  CRegExpMatcher(const CRegExpMatcher&) = delete;
  CRegExpMatcher& operator=(const CRegExpMatcher&) = delete;

  // Returns this object on success, nullptr on a malformed pattern.
  CRegExpMatcher* Compile(const char* pattern);
  // Offset of the first match in `text`, or -1.
  long Match(const char* text);

  // Group i of the last successful match as text pointers; null when unset.
  const char* GroupStart(int i) const { return i >= 0 && i < kGroups ? start_[i] : nullptr; }
  const char* GroupEnd(int i) const { return i >= 0 && i < kGroups ? end_[i] : nullptr; }

  // For tests: the compiled program and the match preparation.
  const std::vector<uint8_t>& Program() const { return program_; }
  char FirstChar() const { return first_; }
  bool Anchored() const { return anchored_; }
  const std::string& RequiredText() const { return required_; }

 private:
  size_t Reg(bool paren, int* flags);
  size_t Branch(int* flags);
  size_t Piece(int* flags);
  size_t Atom(int* flags);
  size_t Node(uint8_t op);
  void Byte(uint8_t b);
  void Insert(uint8_t op, size_t operand);
  void Tail(size_t p, size_t val);
  void OpTail(size_t p, size_t val);
  size_t Next(size_t p) const;
  uint8_t Op(size_t p) const { return program_[p]; }
  const char* Operand(size_t p) const { return reinterpret_cast<const char*>(program_.data() + p + 3); }
  size_t Fail();

  bool Try(const char* at);
  bool Run(size_t scan);
  size_t Repeat(size_t p) const;

  bool emitting_ = false;
  bool compiled_ = false;
  bool failed_ = false;
  const char* start_[kGroups];
  const char* end_[kGroups];
  char first_ = 0;
  bool anchored_ = false;
  std::string required_;
  std::vector<uint8_t> program_;
  const char* parse_ = nullptr;
  int groupCounter_ = 1;
  size_t size_ = 0;
  size_t emit_ = 0;
  const char* input_ = nullptr;
  const char* textStart_ = nullptr;
  int depth_ = 0;
};

}  // namespace kv::checker
