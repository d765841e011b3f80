// KvParser: the interpreter of the built-in merge language and its
// script plug-in face.
#pragma once
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/src/records/lists.h"

namespace kv::engine {

// Limits of one Parse.
struct ParserLimits {
  size_t maxSource = 64u << 20;   // UTF-16 units of a template
  size_t maxOutput = 256u << 20;  // UTF-16 units of merged text
  int maxIfDepth = 256;           // nested IF statements
};

class KvParserImpl final : public ComObject<KvParserImpl, NoLateBinding<IKvParser>, IKvScriptPlugin,
                                            SupportErrorInfo<IKvParser>>,
                           public ModuleCounted {
 public:
  KvParserImpl();

  // IKvParser
  HRESULT Parse(const Bstr& szSource) override;
  HRESULT get_DataProvider(IKvDataProvider** out) override;
  HRESULT putref_DataProvider(IKvDataProvider* provider) override;
  HRESULT get_Source(Bstr* out) override;
  HRESULT get_ParsedText(Bstr* out) override;
  HRESULT get_Attachments(IKvAttachments** out) override;
  HRESULT get_Keywords(IStrColl** out) override;
  HRESULT get_Operations(IStrColl** out) override;
  HRESULT get_ConcatLines(VARIANT_BOOL* out) override;
  HRESULT put_ConcatLines(VARIANT_BOOL v) override;
  HRESULT get_WrapText(int16_t* out) override;
  HRESULT put_WrapText(int16_t v) override;
  HRESULT get_Name(Bstr* out) override;
  HRESULT get_IsSkipped(VARIANT_BOOL* out) override;

  // IKvScriptPlugin (Name and Keywords are shared with IKvParser)
  HRESULT get_ScopeKeyword1(Bstr* out) override;
  HRESULT put_ScopeKeyword1(const Bstr& v) override;
  HRESULT get_ScopeKeyword2(Bstr* out) override;
  HRESULT put_ScopeKeyword2(const Bstr& v) override;
  HRESULT get_CaseSensitive(VARIANT_BOOL* out) override;
  HRESULT get_Comments(Bstr* out) override;
  HRESULT get_SingleLineComments(Bstr* out) override;
  HRESULT get_HasProperties(VARIANT_BOOL* out) override;
  HRESULT InsertField(const Bstr& szField, Bstr* pszResult) override;
  HRESULT InsertIf(const Bstr& szOp1, int32_t otOp, const Bstr& szOp2, const Variant& nCase, const Variant& szThen,
                   const Variant& szElse, Bstr* pszResult) override;
  HRESULT InsertAttach(const Bstr& szFile, const Variant& szCid, Bstr* pszResult) override;
  HRESULT ShowProperties(int16_t hwndParent) override;

  void SetLimits(const ParserLimits& l) { limits_ = l; }

  // Operators of conditions.
  enum class Op : uint8_t {
    Open, Close, Or, And, Not, Gt, Lt, Eq, Ge, Le, Ne, Add, Sub, Contains, IsEmpty, Mul, Div, Neg
  };
  // A condition item: an operator, a field reference or a value.
  struct Item {
    enum Kind : uint8_t { Operator, Field, Value } kind = Value;
    Op op = Op::Open;
    bool caseSensitive = false;
    std::u16string_view name;  // field name (a view into the source)
    Variant value;
  };

 private:
  // Lexing over a text with a position (the source, or a condition).
  struct Cursor {
    std::u16string_view text;
    size_t pos;
    bool AtEnd() const { return pos >= text.size(); }
    bool StartsWith(std::u16string_view s) const {
      return text.size() - pos >= s.size() && text.compare(pos, s.size(), s) == 0;
    }
  };
  [[noreturn]] void Fail(uint32_t low);
  std::u16string_view ReadWord(Cursor& c);
  std::u16string_view ReadFieldName(Cursor& c);
  void ReadString(Cursor& c, std::u16string* out);
  double ReadNumber(Cursor& c);
  DATE ReadDate(Cursor& c);

  IKvFields* Fields();
  ComPtr<IKvField> LookUpField(std::u16string_view name);
  void AppendFieldText(std::u16string_view name, bool active);
  void Append(std::u16string_view s);

  // Statements.
  void CodeBlock(Cursor& c);
  void IfStatement(Cursor& c, bool active, int depth);
  void AttachStatement(Cursor& c, bool active, int depth);
  void AttachBlock(Cursor& c, bool active, int depth);
  void EndAttachEntry(size_t start, bool active);
  void CopyLiteralToNextOpen(Cursor& c, bool active);
  void RecordAttachment(std::u16string_view path, std::u16string_view cid);

  // Conditions.
  bool EvaluateCondition(std::u16string_view cond);
  void ResolveField(Item& it);
  Variant Pop();
  bool Truth(const Variant& v);
  void RunOperator(const Item& op);

  // Output shaping.
  void JoinLines();
  void Wrap(int width);

  // One Parse at a time; the members read and set the state under it too.
  std::mutex mutex_;
  ParserLimits limits_;
  std::u16string source_;
  std::u16string output_;
  std::u16string open_ = u"<%";
  std::u16string close_ = u"%>";
  bool skipped_ = false;
  bool concatLines_ = false;
  int16_t wrapWidth_ = 0;
  IKvDataProvider* provider_ = nullptr;  // not owned (the caller keeps it alive)
  ComPtr<IKvFields> fields_;             // the provider's Fields during one Parse
  ComPtr<KvAttachmentsImpl> attachments_;
  ComPtr<StrCollImpl> keywords_;
  ComPtr<StrCollImpl> operations_;
  TransferWriter pending_;  // attachments recorded by the current Parse
  uint32_t attachmentCount_ = 0;
  std::vector<Item> items_;    // condition items, then the postfix list
  std::vector<Item> ops_;      // operator stack of the conversion
  std::vector<Item> postfix_;  // the postfix list
  std::vector<Item> stack_;    // evaluation stack
  std::u16string scratch_;
};

}  // namespace kv::engine
