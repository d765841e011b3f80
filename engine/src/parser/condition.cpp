// Conditions of the merge language: reading the items, the conversion to
// postfix order and the evaluation.
#include "engine/src/parser/parser.h"

namespace kv::engine {

namespace {

using Op = KvParserImpl::Op;
using Item = KvParserImpl::Item;

// Decides whether the condition of an IF statement holds. The text is split into operands and
// operators, an operator stack brings them into postfix order, and a value stack then works them
// out. A field stays a name until its operand is popped, and is looked up at that moment. The
// lists and stacks are members of the parser, cleared as each stage begins, so one object can
// evaluate one condition at a time. Errors leave through Fail, which does not return.
int Precedence(Op op) {
  switch (op) {
    // The top rank makes an arriving parenthesis go on the stack without moving anything. Once
    // there it counts as 0 instead.
    case Op::Open: return 65535;
    case Op::Close: return 0;
    case Op::Or: return 2;
    case Op::And: return 3;
    case Op::Not: return 4;
    case Op::Gt: case Op::Lt: case Op::Eq: case Op::Ge: case Op::Le: case Op::Ne: return 5;
    case Op::Add: case Op::Sub: case Op::Contains: case Op::IsEmpty: return 6;
    case Op::Mul: case Op::Div: return 7;
    case Op::Neg: return 8;
  }
  return 0;
}

bool IsComparison(Op op) {
  return op == Op::Gt || op == Op::Lt || op == Op::Eq || op == Op::Ge || op == Op::Le || op == Op::Ne;
}
// Decides whether RunOperator pops one operand or two.
bool IsUnary(Op op) { return op == Op::Not || op == Op::IsEmpty || op == Op::Neg; }

// Operator names that may be written as words.
bool OperatorByName(std::u16string_view w, Op* op) {
  struct Entry {
    std::u16string_view name;
    Op op;
  };
  static constexpr Entry kNames[] = {{u"OR", Op::Or},           {u"AND", Op::And},         {u"NOT", Op::Not},
                                     {u"CONTAINS", Op::Contains}, {u"ISEMPTY", Op::IsEmpty}, {u"NEG", Op::Neg}};
  for (const auto& e : kNames)
    if (e.name == w) {
      *op = e.op;
      return true;
    }
  return false;
}

// I2, I4, R4, R8, I1, UI2, UI4, INT, UINT.
bool IsNumeric(VARTYPE vt) {
  switch (vt) {
    case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_I1: case VT_UI2: case VT_UI4: case VT_INT: case VT_UINT:
      return true;
    default:
      return false;
  }
}
// I2 to R8 and I1 to UINT (UI1 and the 64-bit integers included).
bool IsPlainNumber(VARTYPE vt) { return (vt >= VT_I2 && vt <= VT_R8) || (vt >= VT_I1 && vt <= VT_UINT); }

bool IsBlank(char16_t c) { return kv::variant::IsBlank(c); }

Item ValueItem(Variant v) {
  Item it;
  it.kind = Item::Value;
  it.value = std::move(v);
  return it;
}

}  // namespace

bool KvParserImpl::EvaluateCondition(std::u16string_view cond) {
  // 1. Parentheses, counted on the raw text.
  size_t opens = 0, closes = 0, firstOpen = std::u16string_view::npos, lastOpen = 0, firstClose = 0, lastClose = 0;
  for (size_t i = 0; i < cond.size(); ++i) {
    if (cond[i] == u'(') {
      if (!opens) firstOpen = i;
      lastOpen = i;
      ++opens;
    } else if (cond[i] == u')') {
      if (!closes) firstClose = i;
      lastClose = i;
      ++closes;
    }
  }
  if (opens != closes) Fail(0x08);
  // Equal counts can still be in the wrong order: `(1))(` fails here, and `)(()` at the next test.
  if (opens && lastOpen > lastClose) Fail(0x09);
  if (closes && firstClose < firstOpen) Fail(0x0A);

  // 2. The condition's case rule.
  Cursor c{cond, 0};
  bool caseDefault = false;
  {
    // A first word other than CASEYES or CASENO may be an operator such as NOT, so the cursor goes
    // back to the start and the word is read again as an item.
    std::u16string_view w = ReadWord(c);
    if (w == u"CASEYES") caseDefault = true;
    else if (w != u"CASENO") c.pos = 0;
  }

  // 3. Items.
  items_.clear();
  std::u16string text;
  while (true) {
    while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
    if (c.AtEnd()) break;
    char16_t ch = c.text[c.pos];
    if (ch == u'[') {
      Item it;
      it.kind = Item::Field;
      it.name = ReadFieldName(c);
      items_.push_back(std::move(it));
      continue;
    }
    if (ch == u'"') {
      ReadString(c, &text);
      items_.push_back(ValueItem(Variant::Str(text)));
      continue;
    }
    if (ch == u'.' || (ch >= u'0' && ch <= u'9')) {
      // Digits never carry a sign here; a minus is an operator of its own.
      items_.push_back(ValueItem(Variant::R8(ReadNumber(c))));
      continue;
    }
    if (ch == u'#') {
      items_.push_back(ValueItem(Variant::Date(ReadDate(c))));
      continue;
    }
    Op op;
    auto withEquals = [&](Op plain, Op withEq) {
      ++c.pos;
      // Blanks may stand before the equals sign, so `< =` reads as `<=`. Without an equals sign
      // the cursor returns to just after the first character.
      size_t save = c.pos;
      while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
      if (!c.AtEnd() && c.text[c.pos] == u'=') {
        ++c.pos;
        return withEq;
      }
      c.pos = save;
      return plain;
    };
    switch (ch) {
      case u'(': op = Op::Open; ++c.pos; break;
      case u')': op = Op::Close; ++c.pos; break;
      case u'=': op = Op::Eq; ++c.pos; break;
      case u'+': op = Op::Add; ++c.pos; break;
      case u'*': op = Op::Mul; ++c.pos; break;
      case u'/': op = Op::Div; ++c.pos; break;
      case u'-':
        op = (items_.empty() || items_.back().kind == Item::Operator) ? Op::Neg : Op::Sub;
        ++c.pos;
        break;
      case u'!': {
        ++c.pos;
        while (!c.AtEnd() && IsBlank(c.text[c.pos])) ++c.pos;
        // A lone `!` is no operator; negation is written NOT.
        if (c.AtEnd() || c.text[c.pos] != u'=') Fail(0x0D);
        ++c.pos;
        op = Op::Ne;
        break;
      }
      case u'<': op = withEquals(Op::Lt, Op::Le); break;
      case u'>': op = withEquals(Op::Gt, Op::Ge); break;
      default: {
        // For a stray character such as `,` the word is empty, matches no operator and fails, so
        // the loop cannot stand still.
        std::u16string_view w = ReadWord(c);
        if (!OperatorByName(w, &op)) Fail(0x12);
        break;
      }
    }
    Item it;
    it.kind = Item::Operator;
    it.op = op;
    it.caseSensitive = caseDefault;
    if (IsComparison(op) || op == Op::Contains) {
      // A case word right after the operator overrides the default for this operator alone, as in
      // `[City] = CASEYES "Rome"`. Any other word here is an error, while a bracket, quote or
      // digit yields an empty word and stays unread.
      std::u16string_view w = ReadWord(c);
      if (w == u"CASEYES") it.caseSensitive = true;
      else if (w == u"CASENO") it.caseSensitive = false;
      else if (!w.empty()) Fail(0x12);
    }
    items_.push_back(std::move(it));
  }

  // 4. Postfix order.
  postfix_.clear();
  ops_.clear();
  // Operands pass straight through while operators wait on ops_ for a weaker one or the end: `1 +
  // 2 * 3` becomes `1 2 3 * +`.
  for (auto& it : items_) {
    if (it.kind != Item::Operator) {
      postfix_.push_back(std::move(it));
      continue;
    }
    if (ops_.empty() && it.op != Op::Close) {
      ops_.push_back(std::move(it));
      continue;
    }
    bool parenRemoved = false;
    while (!ops_.empty()) {
      const Item& top = ops_.back();
      if (it.op == Op::Close && top.op == Op::Open) {
        if (parenRemoved) break;
        parenRemoved = true;
      }
      // Rated 0 while it waits, an open parenthesis lets nothing but a closing one get past it.
      int topPrec = top.op == Op::Open ? 0 : Precedence(top.op);
      // Equal ranks leave the stack first, which groups from the left: `8 - 3 - 2` is (8 - 3) - 2
      // = 3.
      if (Precedence(it.op) > topPrec) break;
      if (top.op != Op::Open) postfix_.push_back(std::move(ops_.back()));
      ops_.pop_back();
    }
    if (it.op != Op::Close) ops_.push_back(std::move(it));
  }
  while (!ops_.empty()) {
    // The counts at the top do not prove pairing: `(1))((2)` has three of each and passes them,
    // but leaves one open parenthesis here.
    if (ops_.back().op == Op::Open) Fail(0x08);
    postfix_.push_back(std::move(ops_.back()));
    ops_.pop_back();
  }

  // 5. Evaluation.
  stack_.clear();
  if (postfix_.size() == 1) {
    if (postfix_[0].kind == Item::Operator) Fail(0x1B);
    stack_.push_back(std::move(postfix_[0]));
    Variant v = Pop();
    // A lone operand without a value counts as true, whereas the operators below mostly treat an
    // empty operand as false.
    return v.vt == VT_EMPTY ? true : Truth(v);
  }
  for (auto& it : postfix_) {
    if (it.kind != Item::Operator) stack_.push_back(std::move(it));
    else RunOperator(it);
  }
  // Operands without an operator between them, such as `1 2`, are left over here.
  if (stack_.size() > 1) Fail(0x14);
  // Reached when there was nothing to evaluate, as with `()` or CASEYES alone.
  if (stack_.empty()) Fail(0x15);
  Variant v = Pop();
  // With operators present only a boolean result can be true: `2` alone holds, but `1 + 1` ends as
  // a number and does not.
  return v.vt == VT_BOOL && v.boolVal != 0;
}

// Changes the item in place from a name to a value. An unknown field still raises an error from
// LookUpField; only a failure to read the value is turned into an empty operand.
void KvParserImpl::ResolveField(Item& it) {
  ComPtr<IKvField> f = LookUpField(it.name);
  it.kind = Item::Value;
  if (FAILED(f->get_Value(&it.value))) {
    // No current record: an empty operand.
    SetErrorInfo(0, nullptr);
    it.value = Variant();
  }
}

// The stack must not be empty; callers check its size first.
Variant KvParserImpl::Pop() {
  Item it = std::move(stack_.back());
  stack_.pop_back();
  if (it.kind == Item::Field) ResolveField(it);
  return std::move(it.value);
}

// Handles neither empty values nor dates, which both end in Fail, so callers sort out VT_EMPTY
// beforehand.
bool KvParserImpl::Truth(const Variant& v) {
  if (IsNumeric(v.vt) || v.vt == VT_CY || v.vt == VT_BOOL || v.vt == VT_DECIMAL) {
    HRESULT r = VarCmp(v, Variant::I4(0), LOCALE_USER_DEFAULT, 0);
    if (FAILED(r)) Fail(0x13);
    return r != VARCMP_EQ;
  }
  // Text is judged by its length alone, so "0" is true.
  if (v.vt == VT_BSTR) return !v.bstrVal.empty();
  Fail(0x13);
}

void KvParserImpl::RunOperator(const Item& op) {
  Variant a, b;
  if (IsUnary(op.op)) {
    if (stack_.empty()) Fail(0x1B);
    a = Pop();
  } else {
    if (stack_.size() < 2) Fail(0x1A);
    // The right operand was pushed last and comes off first; the order matters for subtraction,
    // division and comparison.
    b = Pop();
    a = Pop();
  }
  const bool cs = op.caseSensitive;
  Variant result;
  switch (op.op) {
    case Op::And:
    case Op::Or:
      // One empty operand makes OR false as well, even when the other side is true.
      if (a.vt == VT_EMPTY || b.vt == VT_EMPTY) {
        result = Variant::Bool(false);
      } else {
        // Both sides are tested before they are combined, so an unsuitable right operand fails
        // even when the left already settles the answer.
        bool x = Truth(a), y = Truth(b);
        result = Variant::Bool(op.op == Op::And ? (x && y) : (x || y));
      }
      break;
    case Op::Not:
      // NOT of an empty operand is false, not true.
      result = Variant::Bool(a.vt == VT_EMPTY ? false : !Truth(a));
      break;
    case Op::Gt: case Op::Lt: case Op::Eq: case Op::Ge: case Op::Le: case Op::Ne: {
      // This covers `!=` too: an empty field is neither equal nor unequal to anything.
      if (a.vt == VT_EMPTY || b.vt == VT_EMPTY) {
        result = Variant::Bool(false);
        break;
      }
      bool agree;
      // Nothing is converted between text and numbers: a numeric field compared with "30" fails.
      // The rule depends on the side, since a currency value on the left accepts a plain number
      // but not the other way round.
      if (a.vt == VT_DATE || a.vt == VT_BSTR || a.vt == VT_DECIMAL) agree = b.vt == a.vt;
      else if (IsNumeric(a.vt)) agree = IsPlainNumber(b.vt);
      else if (a.vt == VT_CY) agree = b.vt == VT_CY || IsPlainNumber(b.vt);
      else agree = false;
      if (!agree) Fail(0x1D);
      HRESULT r = VarCmp(a, b, LOCALE_USER_DEFAULT, cs ? 0 : NORM_IGNORECASE);
      // VarCmp reports null as a success code, so FAILED alone would let it through.
      if (FAILED(r) || r == VARCMP_NULL) Fail(0x1D);
      bool v = false;
      switch (op.op) {
        case Op::Eq: v = r == VARCMP_EQ; break;
        case Op::Ne: v = r != VARCMP_EQ; break;
        case Op::Gt: v = r == VARCMP_GT; break;
        case Op::Lt: v = r == VARCMP_LT; break;
        case Op::Ge: v = r != VARCMP_LT; break;
        case Op::Le: v = r != VARCMP_GT; break;
        default: break;
      }
      result = Variant::Bool(v);
      break;
    }
    case Op::Add: case Op::Sub: case Op::Mul: case Op::Div: {
      const uint32_t code = op.op == Op::Add ? 0x1E : op.op == Op::Sub ? 0x1F : op.op == Op::Mul ? 0x20 : 0x21;
      // A numeric left operand leaves the judgement of the right one to the Var function; the
      // other types must match exactly.
      bool ok = IsNumeric(a.vt) ||
                ((a.vt == VT_CY || a.vt == VT_DATE || a.vt == VT_BSTR || a.vt == VT_DECIMAL) && b.vt == a.vt);
      if (!ok) Fail(code);
      HRESULT hr = op.op == Op::Add   ? VarAdd(a, b, &result)
                   : op.op == Op::Sub ? VarSub(a, b, &result)
                   : op.op == Op::Mul ? VarMul(a, b, &result)
                                      : VarDiv(a, b, &result);
      if (FAILED(hr)) Fail(code);
      break;
    }
    case Op::Contains: {
      // An empty field fails here, unlike in comparisons, because both sides must be text.
      if (a.vt != VT_BSTR || b.vt != VT_BSTR) Fail(0x22);
      if (cs) {
        // An empty search text is found in any text, so the result is then true.
        result = Variant::Bool(a.bstrVal.view().find(b.bstrVal.view()) != std::u16string_view::npos);
      } else {
        std::u16string x = kv::variant::CharUpper(a.bstrVal.view());
        std::u16string y = kv::variant::CharUpper(b.bstrVal.view());
        result = Variant::Bool(x.find(y) != std::u16string::npos);
      }
      break;
    }
    case Op::IsEmpty:
      // A zero or a false is a value and does not count as empty.
      result = Variant::Bool(a.vt == VT_EMPTY || a.vt == VT_ERROR || (a.vt == VT_BSTR && a.bstrVal.empty()));
      break;
    case Op::Neg: {
      if (!(IsPlainNumber(a.vt) || a.vt == VT_CY || a.vt == VT_DECIMAL)) Fail(0x24);
      if (FAILED(VarNeg(a, &result))) Fail(0x24);
      break;
    }
    // Parentheses are dropped during the postfix step and do not arrive here; the cases complete
    // the switch.
    case Op::Open:
    case Op::Close:
      break;
  }
  stack_.push_back(ValueItem(std::move(result)));
}

}  // namespace kv::engine
