/*
 * Compiles a pattern into a byte program and searches text with it by backtracking. Compile runs
 * the recursive parser Reg, Branch, Piece and Atom twice over the pattern, first to count bytes
 * and then to write them, with emitting_ telling Node, Byte and Insert which pass it is. The nodes
 * are chained by relative offsets that Tail fills in. Match uses hints taken from the finished
 * program to skip hopeless starting points, and Try runs the program from one position. The parser
 * and the matcher keep their position in members, so one object serves one call at a time.
 */
#include "checker/core/regexp.h"

#include <cstring>
#include <limits>

namespace kv::checker {
namespace {

// kOpen and kClose are bases to which a group number from 1 to 9 is added: group 2 opens with 22
// and closes with 32. The gap of ten keeps the two ranges apart.
enum : uint8_t {
  kEnd = 0,
  kBol = 1,
  kEol = 2,
  kAny = 3,
  kAnyOf = 4,
  kAnyBut = 5,
  kBranch = 6,
  kBack = 7,
  kExactly = 8,
  kNothing = 9,
  kStar = 10,
  kPlus = 11,
  kOpen = 20,
  kClose = 30,
};

// What the parser reports about a piece: kHasWidth means it cannot match the empty string, kSimple
// that it is one node matching a single character, so kStar or kPlus can repeat it directly, and
// kSpStart that it begins with a repeat.
enum : int { kWorst = 0, kHasWidth = 1, kSimple = 2, kSpStart = 4 };

constexpr size_t kNone = std::numeric_limits<size_t>::max();
constexpr size_t kDummy = kNone - 1;  // stands for every node during the sizing pass
constexpr const char* kMeta = "^$.[()|?+*\\";
// Offsets are signed 16-bit, so a program may not outgrow them.
constexpr size_t kMaxProgram = 32767;

bool IsRepeat(char c) { return c == '*' || c == '+' || c == '?'; }

}  // namespace

CRegExpMatcher::CRegExpMatcher() {
  for (int i = 0; i < kGroups; ++i) start_[i] = end_[i] = nullptr;
}

size_t CRegExpMatcher::Fail() {
  failed_ = true;
  return kNone;
}

// The offset starts as 0, which Next reads as "no next node" until Tail sets it. The sizing pass
// returns kDummy, which the linking methods ignore.
size_t CRegExpMatcher::Node(uint8_t op) {
  if (!emitting_) {
    size_ += 3;
    return kDummy;
  }
  size_t at = emit_;
  program_[emit_++] = op;
  program_[emit_++] = 0;
  program_[emit_++] = 0;
  return at;
}

void CRegExpMatcher::Byte(uint8_t b) {
  if (!emitting_) {
    ++size_;
    return;
  }
  program_[emit_++] = b;
}

// Puts a node in front of the operand just written by moving that operand up 3 bytes. Offsets
// inside the operand stay valid because they are relative and both ends move together.
void CRegExpMatcher::Insert(uint8_t op, size_t operand) {
  if (!emitting_) {
    size_ += 3;
    return;
  }
  std::memmove(program_.data() + operand + 3, program_.data() + operand, emit_ - operand);
  emit_ += 3;
  program_[operand] = op;
  program_[operand + 1] = 0;
  program_[operand + 2] = 0;
}

// kBack holds its distance as a positive number too, so the operation decides the direction.
size_t CRegExpMatcher::Next(size_t p) const {
  if (p == kDummy || p == kNone) return kNone;
  int16_t off = static_cast<int16_t>(static_cast<uint16_t>(program_[p + 1] | (program_[p + 2] << 8)));
  if (off == 0) return kNone;
  return Op(p) == kBack ? p - static_cast<size_t>(off) : p + static_cast<size_t>(off);
}

// Follows the chain from p to its last node and points that one at val, so calling it repeatedly
// with the same p appends to the chain.
void CRegExpMatcher::Tail(size_t p, size_t val) {
  if (p == kDummy || p == kNone || val == kNone) return;
  size_t scan = p;
  for (size_t t = Next(scan); t != kNone; t = Next(scan)) scan = t;
  long off = Op(scan) == kBack ? static_cast<long>(scan) - static_cast<long>(val)
                               : static_cast<long>(val) - static_cast<long>(scan);
  auto u = static_cast<uint16_t>(static_cast<int16_t>(off));
  program_[scan + 1] = static_cast<uint8_t>(u & 0xff);
  program_[scan + 2] = static_cast<uint8_t>(u >> 8);
}

// Links the end of what a kBranch node contains, not the branch itself; other nodes are left
// alone, which lets Reg call this along a whole chain.
void CRegExpMatcher::OpTail(size_t p, size_t val) {
  if (p == kDummy || p == kNone || Op(p) != kBranch) return;
  Tail(p + 3, val);
}

// On failure the program stays empty, and Match then returns -1. The pattern is needed only during
// this call, while hints and program are kept in the object.
CRegExpMatcher* CRegExpMatcher::Compile(const char* pattern) {
  compiled_ = true;
  program_.clear();
  first_ = 0;
  anchored_ = false;
  required_.clear();
  if (pattern == nullptr) return nullptr;

  // Pass 1 counts the program's size, pass 2 writes it.
  failed_ = false;
  emitting_ = false;
  size_ = 0;
  parse_ = pattern;
  groupCounter_ = 1;
  int flags = 0;
  Reg(false, &flags);
  if (failed_ || size_ > kMaxProgram) return nullptr;

  program_.assign(size_, 0);
  emitting_ = true;
  emit_ = 0;
  parse_ = pattern;
  groupCounter_ = 1;
  Reg(false, &flags);
  if (failed_) {
    program_.clear();
    return nullptr;
  }

  size_t scan = 0;  // the first top-level alternative
  // The hints hold only if there is a single top-level alternative, that is, if the first branch
  // leads straight to kEnd. With "a|b" neither letter is required.
  if (Next(scan) != kNone && Op(Next(scan)) == kEnd) {
    scan += 3;
    if (Op(scan) == kExactly)
      first_ = *Operand(scan);
    else if (Op(scan) == kBol)
      anchored_ = true;
    if (flags & kSpStart) {
      const char* longest = nullptr;
      size_t len = 0;
      // This chain skips the operands of repeats and the contents of groups, so the literals met
      // here must occur in a match. For "a*bc" that is "bc", and Match can reject text without it
      // by one strstr. The last of equally long literals wins.
      for (; scan != kNone; scan = Next(scan)) {
        if (Op(scan) == kExactly && std::strlen(Operand(scan)) >= len) {
          longest = Operand(scan);
          len = std::strlen(longest);
        }
      }
      if (longest) required_.assign(longest, len);
    }
  }
  return this;
}

// Parses alternatives up to ")" or the end of the pattern. They are chained to one another and
// then to the closing node, and the group has width only if each alternative has.
size_t CRegExpMatcher::Reg(bool paren, int* flags) {
  *flags = kHasWidth;
  size_t ret = kNone;
  int parno = 0;
  if (paren) {
    if (groupCounter_ >= kGroups) return Fail();
    parno = groupCounter_++;
    ret = Node(static_cast<uint8_t>(kOpen + parno));
  }
  int f = 0;
  size_t br = Branch(&f);
  if (failed_) return kNone;
  if (ret != kNone)
    Tail(ret, br);
  else
    ret = br;
  if (!(f & kHasWidth)) *flags &= ~kHasWidth;
  *flags |= f & kSpStart;
  while (*parse_ == '|') {
    ++parse_;
    br = Branch(&f);
    if (failed_) return kNone;
    Tail(ret, br);
    if (!(f & kHasWidth)) *flags &= ~kHasWidth;
    *flags |= f & kSpStart;
  }
  size_t ender = Node(paren ? static_cast<uint8_t>(kClose + parno) : static_cast<uint8_t>(kEnd));
  Tail(ret, ender);
  // Makes the contents of each alternative continue at the closing node as well, so whichever one
  // matches, the walk goes on after the group.
  for (br = ret; br != kNone; br = Next(br)) OpTail(br, ender);
  if (paren) {
    if (*parse_++ != ')') return Fail();
  } else if (*parse_ != '\0') {
    return Fail();  // a stray ")" or other junk after the pattern
  }
  return ret;
}

size_t CRegExpMatcher::Branch(int* flags) {
  *flags = kWorst;
  size_t ret = Node(kBranch);
  size_t chain = kNone;
  while (*parse_ != '\0' && *parse_ != '|' && *parse_ != ')') {
    int f = 0;
    size_t latest = Piece(&f);
    if (failed_) return kNone;
    *flags |= f & kHasWidth;
    // Only the first piece can make the branch start with a repeat; later pieces are linked to the
    // one before.
    if (chain == kNone)
      *flags |= f & kSpStart;
    else
      Tail(chain, latest);
    chain = latest;
  }
  // An empty alternative, as in "a|" or "()", still needs a node to run.
  if (chain == kNone) Node(kNothing);
  return ret;
}

size_t CRegExpMatcher::Piece(int* flags) {
  int f = 0;
  size_t ret = Atom(&f);
  if (failed_) return kNone;
  char op = *parse_;
  if (!IsRepeat(op)) {
    *flags = f;
    return ret;
  }
  // Repeating something that can match nothing could loop without consuming text, so "(a*)*" is
  // refused. "?" runs its operand at most once and is allowed.
  if (!(f & kHasWidth) && op != '?') return Fail();
  *flags = op == '*' ? kSpStart : op == '+' ? (kHasWidth | kSpStart) : kWorst;

  if (op == '*' && (f & kSimple)) {
    Insert(kStar, ret);
  } else if (op == '*') {
    // x* becomes (x&|): an alternative that runs x and loops back, or nothing.
    Insert(kBranch, ret);
    // The first call links the end of x to the new kBack; the second follows the same chain to
    // that kBack and points it at the inserted branch, closing the loop.
    OpTail(ret, Node(kBack));
    OpTail(ret, ret);
    Tail(ret, Node(kBranch));
    Tail(ret, Node(kNothing));
  } else if (op == '+' && (f & kSimple)) {
    Insert(kPlus, ret);
  } else if (op == '+') {
    // x+ becomes x(&|): x once, then loop back or go on.
    size_t next = Node(kBranch);
    Tail(ret, next);
    // This kBack lands directly behind the branch `next` and so becomes its contents: taking that
    // branch runs x again.
    Tail(Node(kBack), ret);
    Tail(next, Node(kBranch));
    Tail(ret, Node(kNothing));
  } else {
    // x? becomes (x|).
    Insert(kBranch, ret);
    Tail(ret, Node(kBranch));
    size_t next = Node(kNothing);
    Tail(ret, next);
    // Both the end of x and the empty alternative now lead to the same kNothing, where the
    // following piece is attached.
    OpTail(ret, next);
  }
  ++parse_;
  if (IsRepeat(*parse_)) return Fail();
  return ret;
}

size_t CRegExpMatcher::Atom(int* flags) {
  *flags = kWorst;
  size_t ret = kNone;
  char c = *parse_++;
  switch (c) {
    case '^':
      ret = Node(kBol);
      break;
    case '$':
      ret = Node(kEol);
      break;
    case '.':
      ret = Node(kAny);
      *flags |= kHasWidth | kSimple;
      break;
    case '[': {
      if (*parse_ == '^') {
        ret = Node(kAnyBut);
        ++parse_;
      } else {
        ret = Node(kAnyOf);
      }
      // A "]" or "-" in first place is an ordinary member, so "[]a]" holds "]" and "a".
      if (*parse_ == ']' || *parse_ == '-') Byte(static_cast<uint8_t>(*parse_++));
      while (*parse_ != '\0' && *parse_ != ']') {
        if (*parse_ == '-') {
          ++parse_;
          if (*parse_ == ']' || *parse_ == '\0') {
            Byte('-');
          } else {
            // Characters compare as signed bytes.
            int from = static_cast<signed char>(parse_[-2]) + 1;
            int to = static_cast<signed char>(*parse_);
            // The range's first character is already written, so the loop starts one above it:
            // "a-d" adds b, c and d. "a-a" adds nothing more, and a reversed range such as "d-a"
            // fails.
            if (from > to + 1) return Fail();
            for (; from <= to; ++from) Byte(static_cast<uint8_t>(from));
            ++parse_;
          }
        } else {
          Byte(static_cast<uint8_t>(*parse_++));
        }
      }
      Byte(0);
      if (*parse_ != ']') return Fail();
      ++parse_;
      *flags |= kHasWidth | kSimple;
      break;
    }
    case '(': {
      int f = 0;
      ret = Reg(true, &f);
      if (failed_) return kNone;
      *flags |= f & (kHasWidth | kSpStart);
      break;
    }
    // A repeat sign with nothing before it, as in "*a", is malformed. Branch stops before the
    // other three, so they do not start an atom.
    case '\0':
    case '|':
    case ')':
    case '?':
    case '+':
    case '*':
      --parse_;
      return Fail();
    case '\\':
      if (*parse_ == '\0') return Fail();
      ret = Node(kExactly);
      Byte(static_cast<uint8_t>(*parse_++));
      Byte(0);
      *flags |= kHasWidth | kSimple;
      break;
    default: {
      --parse_;
      // For "abc*" the run is 3 long and is cut to "ab"; the next call reads "c" alone, which is
      // simple and can take the star.
      size_t len = std::strcspn(parse_, kMeta);
      if (len == 0) return Fail();
      // A repeat after a run applies to its last character alone.
      if (len > 1 && IsRepeat(parse_[len])) --len;
      *flags |= kHasWidth;
      if (len == 1) *flags |= kSimple;
      ret = Node(kExactly);
      while (len-- > 0) Byte(static_cast<uint8_t>(*parse_++));
      Byte(0);
      break;
    }
  }
  return ret;
}

// The group pointers point into `text`, so it must outlive their use.
long CRegExpMatcher::Match(const char* text) {
  if (text == nullptr || !compiled_ || program_.empty()) return -1;
  if (!required_.empty() && std::strstr(text, required_.c_str()) == nullptr) return -1;
  textStart_ = text;
  if (anchored_) return Try(text) ? 0 : -1;
  if (first_ != '\0') {
    for (const char* s = std::strchr(text, first_); s != nullptr; s = std::strchr(s + 1, first_))
      if (Try(s)) return s - text;
    return -1;
  }
  const char* s = text;
  // The position of the closing NUL is tried too, so that "$" or an empty match is found at the
  // end of the text.
  do {
    if (Try(s)) return s - text;
  } while (*s++ != '\0');
  return -1;
}

bool CRegExpMatcher::Try(const char* at) {
  for (int i = 0; i < kGroups; ++i) start_[i] = end_[i] = nullptr;
  input_ = at;
  depth_ = 0;
  if (!Run(0)) return false;
  start_[0] = at;
  end_[0] = input_;
  return true;
}

size_t CRegExpMatcher::Repeat(size_t p) const {
  const char* scan = input_;
  const char* opnd = Operand(p);
  size_t count = 0;
  switch (Op(p)) {
    case kAny:
      count = std::strlen(scan);
      break;
    case kExactly:
      while (*opnd == *scan) ++count, ++scan;
      break;
    // The NUL test must come first: strchr also finds the terminator of the set, so the end of the
    // text would count as a member.
    case kAnyOf:
      while (*scan != '\0' && std::strchr(opnd, *scan) != nullptr) ++count, ++scan;
      break;
    case kAnyBut:
      while (*scan != '\0' && std::strchr(opnd, *scan) == nullptr) ++count, ++scan;
      break;
    default:
      break;
  }
  return count;
}

// Walks plain sequences in the loop and recurses where it must choose or record a group. True
// means the whole rest of the program matched, with input_ at the end of the match. After false,
// input_ may be anywhere; the caller resets it.
bool CRegExpMatcher::Run(size_t scan) {
  struct DepthGuard {
    int& d;
    explicit DepthGuard(int& depth) : d(depth) { ++d; }
    ~DepthGuard() { --d; }
  } guard(depth_);
  // Too deep a walk counts as a mismatch at this point, so callers go on to their next choice.
  // "(ab)*" uses three levels for each repetition.
  if (depth_ > kMaxDepth) return false;

  while (scan != kNone) {
    size_t next = Next(scan);
    uint8_t op = Op(scan);
    switch (op) {
      case kBol:
        if (input_ != textStart_) return false;
        break;
      case kEol:
        if (*input_ != '\0') return false;
        break;
      case kAny:
        if (*input_ == '\0') return false;
        ++input_;
        break;
      case kExactly: {
        const char* opnd = Operand(scan);
        if (*opnd != *input_) return false;
        size_t len = std::strlen(opnd);
        // Literals compare byte for byte.
        if (len > 1 && std::strncmp(opnd, input_, len) != 0) return false;
        input_ += len;
        break;
      }
      case kAnyOf:
        if (*input_ == '\0' || std::strchr(Operand(scan), *input_) == nullptr) return false;
        ++input_;
        break;
      case kAnyBut:
        if (*input_ == '\0' || std::strchr(Operand(scan), *input_) != nullptr) return false;
        ++input_;
        break;
      case kNothing:
      case kBack:
        break;
      case kBranch:
        if (next == kNone || Op(next) != kBranch) {
          next = scan + 3;  // no choice: go straight into the alternative
        } else {
          // Alternatives are tried from left to right and the first that lets the rest match wins,
          // not the longest: "a|ab" on "ab" matches "a".
          do {
            const char* save = input_;
            if (Run(scan + 3)) return true;
            input_ = save;
            scan = Next(scan);
          } while (scan != kNone && Op(scan) == kBranch);
          return false;
        }
        break;
      case kStar:
      case kPlus: {
        // If a literal follows, its first character rules out most lengths without a recursive
        // call; NUL means there is no such hint.
        char nextch = (next != kNone && Op(next) == kExactly) ? *Operand(next) : '\0';
        size_t min = op == kStar ? 0 : 1;
        const char* save = input_;
        size_t no = Repeat(scan + 3);
        // Takes as many as possible, then gives back one at a time. "a*ab" on "aaab" takes 3,
        // finds "b" where "a" is needed, and succeeds with 2. The zero test precedes the decrement
        // because `no` is unsigned.
        for (;;) {
          if (no < min) return false;
          input_ = save + no;
          if ((nextch == '\0' || *input_ == nextch) && Run(next)) return true;
          if (no == 0) return false;
          --no;
        }
      }
      case kEnd:
        return true;
      default:
        if (op > kOpen && op < kOpen + kGroups) {
          int n = op - kOpen;
          const char* save = input_;
          // Positions are recorded on the way back from a successful walk, so failed attempts
          // leave no trace. The last repetition returns first and the null test keeps its value:
          // "(a|b)*" on "ab" gives "b" as group 1.
          if (!Run(next)) return false;
          if (start_[n] == nullptr) start_[n] = save;
          return true;
        }
        if (op > kClose && op < kClose + kGroups) {
          int n = op - kClose;
          const char* save = input_;
          if (!Run(next)) return false;
          if (end_[n] == nullptr) end_[n] = save;
          return true;
        }
        return false;
    }
    scan = next;
  }
  return false;
}

}  // namespace kv::checker
