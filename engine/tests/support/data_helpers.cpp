/*
 * Gives data provider tests a fresh provider, scratch files and plain C++ values read through the
 * provider's COM-style getters. CurrentTexts, FieldNames and FieldTypes each walk the list that
 * Fields builds. AllRecords calls CurrentTexts once per record while it moves the cursor, so the
 * provider is left at a different position afterwards. Errors travel through the thread's error
 * object, which is emptied by reading it and also by CurrentTexts.
 */
#include "engine/tests/support/data_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/src/module.h"

namespace kv::test {

ComPtr<IKvDataProvider> NewProvider() {
  ComPtr<IKvDataProvider> p;
  // A failed creation marks the test as failed but does not end it, so the caller still receives
  // p.
  EXPECT_EQ(kv::engine::CreateEngineObject(CLSID_KvDataProvider, &p), S_OK);
  return p;
}

std::string ScratchPath(const std::string& name) {
  static std::atomic<int> seq{0};
  const char* tmp = std::getenv("KV_TEST_TMP");
  std::string dir = tmp && *tmp ? tmp : "/tmp";
  mkdir(dir.c_str(), 0755);  // the scratch folder may not exist yet
  // The process id separates test processes and seq separates calls within one: with KV_TEST_TMP
  // unset or empty, the third call in process 812 for "a.csv" gives "/tmp/812_2_a.csv".
  return dir + "/" + std::to_string(getpid()) + "_" + std::to_string(seq++) + "_" + name;
}

void WriteBytes(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << bytes;
}

std::string ReadBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

namespace {
std::vector<ComPtr<IKvField>> Fields(IKvDataProvider* p) {
  std::vector<ComPtr<IKvField>> out;
  IKvFields* raw = nullptr;
  if (FAILED(p->get_Fields(&raw))) return out;
  auto fields = ComPtr<IKvFields>::Adopt(raw);
  LONG n = 0;
  fields->get_Count(&n);
  // Items count from 1. One that cannot be fetched is left out, so later fields move up a place in
  // the result.
  for (LONG i = 1; i <= n; ++i) {
    IKvField* f = nullptr;
    if (SUCCEEDED(fields->get_Item(Variant::I4(i), &f))) out.push_back(ComPtr<IKvField>::Adopt(f));
  }
  return out;
}
}  // namespace

std::vector<std::u16string> CurrentTexts(IKvDataProvider* p) {
  std::vector<std::u16string> out;
  for (auto& f : Fields(p)) {
    Bstr t;
    if (SUCCEEDED(f->get_Text(&t)))
      out.push_back(t.str());
    else
      out.push_back(u"<error>");
  }
  // Drops the error a failed get_Text may have left, so a later TakeError doesn't report it. An
  // earlier error goes too, so take that first.
  SetErrorInfo(0, nullptr);
  return out;
}

std::vector<std::u16string> FieldNames(IKvDataProvider* p) {
  std::vector<std::u16string> out;
  for (auto& f : Fields(p)) {
    Bstr n;
    f->get_Name(&n);
    out.push_back(n.str());
  }
  return out;
}

std::vector<VARTYPE> FieldTypes(IKvDataProvider* p) {
  std::vector<VARTYPE> out;
  for (auto& f : Fields(p)) {
    VARTYPE t = 0;
    f->get_Type(&t);
    out.push_back(t);
  }
  return out;
}

std::vector<std::vector<std::u16string>> AllRecords(IKvDataProvider* p) {
  std::vector<std::vector<std::u16string>> out;
  p->MoveFirst();
  // The cap ends the loop even if MoveNext never reaches EOF.
  while (!IsEof(p) && out.size() < 100000) {
    out.push_back(CurrentTexts(p));
    p->MoveNext();
  }
  return out;
}

LONG Position(IKvDataProvider* p) {
  LONG v = -100;
  EXPECT_EQ(p->get_AbsolutePosition(&v), S_OK);
  return v;
}

bool IsEof(IKvDataProvider* p) {
  VARIANT_BOOL b = VARIANT_FALSE;
  EXPECT_EQ(p->get_EOF(&b), S_OK);
  return b == VARIANT_TRUE;
}

bool IsBof(IKvDataProvider* p) {
  VARIANT_BOOL b = VARIANT_FALSE;
  EXPECT_EQ(p->get_BOF(&b), S_OK);
  return b == VARIANT_TRUE;
}

std::u16string TakeError() {
  ComPtr<IErrorInfo> e;
  IErrorInfo* raw = nullptr;
  // GetErrorInfo also clears the thread's error object, so a second call in a row returns "".
  if (GetErrorInfo(0, &raw) != S_OK || !raw) return u"";
  e = ComPtr<IErrorInfo>::Adopt(raw);
  Bstr d, s;
  e->GetDescription(&d);
  e->GetSource(&s);
  return d.str() + u"|" + s.str();
}

std::u16string TakeDescription() { return kv::TakeErrorDescription(); }

}  // namespace kv::test
