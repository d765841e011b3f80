// Fuzz target for the merge language and the record collections' transfer
// records. The first byte picks the mode and the options; the rest is either
// a UTF-16 template (little-endian) or a transfer record.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/KvEngineLib.h"
#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "engine/tests/support/memory_provider.h"
#include "platform/variant/oleaut.h"

namespace {

struct Fixture {
  Fixture() {
    provider = kv::test::MakeMemoryProvider(
        {{u"Name", 202}, {u"Age", 5}, {u"Cy", 6}, {u"D", 7}, {u"B", 11}, {u"E", 202}},
        {{u"Ann", u"42", u"12.5", u"1/2/2003", u"True", u""}});
    kv::engine::CreateEngineObject(CLSID_KvParser, &parser);
    parser->putref_DataProvider(provider.get());
  }
  ComPtr<IKvDataProvider> provider;
  ComPtr<IKvParser> parser;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  ++data;
  --size;
  if (mode & 0x80) {
    // A transfer record for a KvFields or StrColl object.
    ComPtr<IUnknown> obj;
    if (mode & 1) {
      ComPtr<IKvFields> fields;
      kv::engine::CreateEngineObject(CLSID_KvFields, &fields);
      obj = fields;
    } else {
      ComPtr<IStrColl> coll;
      kv::engine::CreateEngineObject(CLSID_StrColl, &coll);
      obj = coll;
    }
    auto stream = kv::MemoryStream::Create();
    stream->Write(data, static_cast<ULONG>(size), nullptr);
    for (int round = 0; round < 3; ++round) {
      stream->Seek(0, STREAM_SEEK_SET, nullptr);
      obj.As<IPersistStreamInit>()->Load(stream.get());
    }
    kv::TakeErrorDescription();
    return 0;
  }
  kv::variant::ScopedUserLocale loc((mode & 1) ? "de_DE" : "en_US");
  f->parser->put_ConcatLines((mode & 2) ? VARIANT_TRUE : VARIANT_FALSE);
  f->parser->put_WrapText((mode & 4) ? static_cast<int16_t>(30 + (mode >> 3)) : 0);
  std::u16string text(size / 2, u'\0');
  for (size_t i = 0; i < text.size(); ++i)
    text[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  f->parser->Parse(Bstr(text));
  kv::TakeErrorDescription();
  return 0;
}
