// Helpers for data provider tests: create a provider, read the current
// record's texts, take the error object's description, write fixtures.
#pragma once
#include <string>
#include <vector>

#include "engine/KvEngineLib.h"

namespace kv::test {

ComPtr<IKvDataProvider> NewProvider();
// A fresh file path under the test's scratch folder (KV_TEST_TMP).
std::string ScratchPath(const std::string& name);
void WriteBytes(const std::string& path, const std::string& bytes);
std::string ReadBytes(const std::string& path);

// The Text of every field of the current record in field order; a field
// whose Text fails shows as "<error>".
std::vector<std::u16string> CurrentTexts(IKvDataProvider* p);
std::vector<std::u16string> FieldNames(IKvDataProvider* p);
std::vector<VARTYPE> FieldTypes(IKvDataProvider* p);
// Every record from the first to EOF.
std::vector<std::vector<std::u16string>> AllRecords(IKvDataProvider* p);
LONG Position(IKvDataProvider* p);
bool IsEof(IKvDataProvider* p);
bool IsBof(IKvDataProvider* p);
// Takes the thread's error object: "description|source" or "" when none.
std::u16string TakeError();
std::u16string TakeDescription();

}  // namespace kv::test
