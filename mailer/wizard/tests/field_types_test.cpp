// The field types page: the type classes, what a changed choice writes, and
// the apply rules over a real CSV source.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/KvEngineInProcess.h"
#include "mailer/wizard/field_types.h"
#include "platform/variant/oleaut.h"

namespace fs = std::filesystem;

namespace kv::mailer::wizard {
namespace {

// The numbers are VARTYPE codes. Small and 32-bit integers, floats and decimal (14) count as
// Numeric, but the 64-bit integer (20) falls into Other, together with boolean (11), empty (0) and
// variant (12). The second check turns the index back into the name that the rows carry.
TEST(FieldTypes, VartypeClasses) {
  struct Case {
    VARTYPE vt;
    int index;
    std::u16string_view name;
  };
  const Case cases[] = {
      {8, kTypeString, u"String"},   {2, kTypeNumeric, u"Numeric"},  {3, kTypeNumeric, u"Numeric"},
      {4, kTypeNumeric, u"Numeric"}, {5, kTypeNumeric, u"Numeric"},  {14, kTypeNumeric, u"Numeric"},
      {16, kTypeNumeric, u"Numeric"}, {17, kTypeNumeric, u"Numeric"}, {18, kTypeNumeric, u"Numeric"},
      {19, kTypeNumeric, u"Numeric"}, {22, kTypeNumeric, u"Numeric"}, {23, kTypeNumeric, u"Numeric"},
      {7, kTypeDate, u"Date"},       {6, kTypeCurrency, u"Currency"}, {11, kTypeOther, u"Other"},
      {20, kTypeOther, u"Other"},    {0, kTypeOther, u"Other"},      {12, kTypeOther, u"Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TypeIndexFor(c.vt), c.index) << c.vt;
    EXPECT_EQ(TypeNameFor(c.index), c.name) << c.vt;
  }
}

// The name is the type chosen now, the index the class the field had when it was read. A matching
// pair writes nothing. A changed Numeric gives 5, a double, whatever the class was before. "Other"
// is not a type that can be written, and "numeric" shows that the names are compared with case.
TEST(FieldTypes, WhatAChoiceWrites) {
  struct Case {
    std::u16string_view name;
    int index;
    std::optional<VARTYPE> want;
  };
  const Case cases[] = {
      {u"String", kTypeNumeric, 8},   {u"String", kTypeString, std::nullopt}, {u"String", kTypeOther, 8},
      {u"Numeric", kTypeString, 5},   {u"Numeric", kTypeNumeric, std::nullopt},
      {u"Date", kTypeString, 7},      {u"Date", kTypeDate, std::nullopt},
      {u"Currency", kTypeNumeric, 6}, {u"Currency", kTypeCurrency, std::nullopt},
      {u"Other", kTypeString, std::nullopt}, {u"numeric", kTypeString, std::nullopt},
      {u"", kTypeString, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(VartypeToWrite(c.name, c.index), c.want);
  EXPECT_TRUE(TypesEditable(dtCsv));
  EXPECT_TRUE(TypesEditable(dtDXl));
  EXPECT_FALSE(TypesEditable(dtAdo));
}

class ApplyTypes : public ::testing::Test {
 protected:
  void SetUp() override {
    kv::variant::SetUserLocale("en_US");
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/kvftXXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string path = (dir_ / "p.csv").string();
    // The current record holds the value that is no number.
    std::ofstream(path) << "name,score,code\nAnn,x,12\nBob,1.5,13\n";
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &provider_), S_OK);
    ASSERT_EQ(provider_->OpenDb(Bstr::FromUtf8(path), dtCsv), S_OK);
  }
  void TearDown() override {
    provider_->CloseDb();
    fs::remove_all(dir_);
  }
  std::vector<FieldTypeRow> Rows() {
    std::vector<FieldTypeRow> rows;
    // EXPECT and not ASSERT: a fatal assertion needs a function that returns void, and this one
    // returns the rows.
    EXPECT_EQ(ReadFieldTypes(provider_.get(), &rows), S_OK);
    return rows;
  }
  fs::path dir_;
  ComPtr<IKvDataProvider> provider_;
};

TEST_F(ApplyTypes, ChangedTypesAreWrittenAndReadBack) {
  auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].name, u"name");
  EXPECT_EQ(rows[1].typeName, u"String");  // "x" is no number
  EXPECT_EQ(rows[2].typeName, u"Numeric");
  rows[2].typeName = u"String";
  rows[0].typeName = u"Date";   // changed ...
  rows[0].typeName = u"String"; // ... and back: nothing written
  // Row 2 now says String while its index is still kTypeNumeric, so it is written. Row 0 is back
  // at the name that fits its index and is skipped, which leaves a count of 1.
  const ApplyResult r = ApplyFieldTypes(provider_.get(), rows);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.written, 1u);
  // Reading again renews the indexes. With the old row, index kTypeNumeric and the name "Numeric"
  // would look unchanged, and the way back would not be tested.
  rows = Rows();
  EXPECT_EQ(rows[2].typeName, u"String");
  rows[2].typeName = u"Numeric";
  EXPECT_TRUE(ApplyFieldTypes(provider_.get(), rows).ok);
  EXPECT_EQ(Rows()[2].index, kTypeNumeric);
}

TEST_F(ApplyTypes, AFailedConversionStopsTheWalkAndKeepsEarlierWrites) {
  auto rows = Rows();
  rows[2].typeName = u"String";   // written
  rows[1].typeName = u"Numeric";  // "x" cannot convert
  // The swap puts "code" before "score", so one write succeeds before the failing one. In file
  // order the walk would stop at once with a count of 0.
  std::swap(rows[1], rows[2]);
  rows.push_back({u"name", kTypeString, u"Date"});  // never reached
  const ApplyResult r = ApplyFieldTypes(provider_.get(), rows);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.written, 1u);
  EXPECT_EQ(r.message, kConvertFailedText);
  // A fresh read is in file order again, so now[1] is "score" and now[2] is "code", whatever the
  // order of the rows applied above.
  const auto now = Rows();
  EXPECT_EQ(now[1].typeName, u"String");  // kept its type
  EXPECT_EQ(now[2].typeName, u"String");  // written before the failure
  EXPECT_EQ(now[0].typeName, u"String");
}

}  // namespace
}  // namespace kv::mailer::wizard
