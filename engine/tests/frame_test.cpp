// The server frame: exports, registration in the settings store, creation
// through the COM layer, and the engine's error reporting.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/KvEngineLib.h"
#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "platform/settings/settings.h"

namespace fs = std::filesystem;
using namespace kv::engine;

namespace {

// The fixture loads the built library once for the suite and points the settings store at a
// scratch directory. Tests reach the exports through dlsym, then look at what these wrote, either
// as raw text or through the settings API. The store is shared state, so what one test registers
// is still there for the next, and a test that needs the registration makes it itself.
class EngineServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kvframeXXXXXX";
    dir_ = mkdtemp(tmpl);
    // The environment belongs to the process, so the library and the direct settings calls in
    // these tests see the same directory. Setting it before dlopen covers code that runs while the
    // library loads.
    setenv("KORVO_SETTINGS_DIR", dir_.c_str(), 1);
    // RTLD_NOW resolves function symbols at load, so a missing one fails here with a dlerror text
    // instead of in the middle of a test. RTLD_LOCAL keeps the library's symbols out of the global
    // scope.
    lib_ = dlopen(KV_BIN_DIR "/libkvengine.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }
  template <class F>
  static F Sym(const char* name) {
    // A missing export comes back as a null pointer, without a message.
    return reinterpret_cast<F>(dlsym(lib_, name));
  }
  static std::string MachineReg() {
    // The file is read afresh on each call, so the text shows the state after the latest
    // registration. If it cannot be opened, the result is an empty string.
    std::ifstream f(dir_ + "/machine.reg");
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Static because SetUpTestSuite runs before any fixture object exists.
  static inline std::string dir_;
  static inline void* lib_ = nullptr;
};

TEST_F(EngineServer, ExportsAreFoundByName) {
  for (const char* name : {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"})
    EXPECT_NE(dlsym(lib_, name), nullptr) << name;
  // Nothing else of the engine leaks out of the library.
  EXPECT_EQ(dlsym(lib_, "_ZN2kv6engine16RaiseEngineErrorEii"), nullptr);
}

TEST_F(EngineServer, RegistersEveryClassAndCreatesThroughCom) {
  auto reg = Sym<DllRegisterServerFn>("DllRegisterServer");
  // Registration has to come first: the lookups by ProgID and class id below depend on the keys it
  // writes.
  ASSERT_EQ(reg(), S_OK);
  const std::string text = MachineReg();
  EXPECT_NE(text.find("[HKEY_CLASSES_ROOT\\Kvengine.KvProject.1\\CLSID]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ThreadingModel\"=\"Apartment\""), std::string::npos);

  namespace st = kv::settings;
  size_t n = 0;
  const ClassInfo* classes = Classes(&n);
  // Adding or removing a class means changing this count too.
  ASSERT_EQ(n, 15u);
  for (size_t i = 0; i < n; ++i) {
    const std::string clsid = classes[i].clsid.ToString();
    const std::string name = classes[i].name;
    st::Key k;
    // The same key object is reopened for each subkey. The ASSERTs end the test at the first one
    // that fails to open, so no value is read from a key that is not the one meant.
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "CLSID\\" + clsid, false, &k), ERROR_SUCCESS) << name;
    EXPECT_EQ(k.GetString(""), name + " Class");
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "CLSID\\" + clsid + "\\InprocServer32", false, &k), ERROR_SUCCESS);
    // Both paths are resolved first, so a symlink or a relative part in either does not count as a
    // difference.
    EXPECT_EQ(fs::canonical(k.GetString("")), fs::canonical(KV_BIN_DIR "/libkvengine.so"));
    EXPECT_EQ(k.GetString("ThreadingModel"), "Apartment");
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "CLSID\\" + clsid + "\\ProgID", false, &k), ERROR_SUCCESS);
    // For the name KvProject this expects Kvengine.KvProject.1 here, Kvengine.KvProject as the
    // version-independent form, and CurVer leading from the second back to the first.
    EXPECT_EQ(k.GetString(""), "Kvengine." + name + ".1");
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "CLSID\\" + clsid + "\\VersionIndependentProgID", false, &k),
              ERROR_SUCCESS);
    EXPECT_EQ(k.GetString(""), "Kvengine." + name);
    EXPECT_TRUE(st::KeyExists(st::Hive::ClassesRoot, "CLSID\\" + clsid + "\\Programmable"));
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "CLSID\\" + clsid + "\\TypeLib", false, &k), ERROR_SUCCESS);
    EXPECT_EQ(k.GetString(""), LIBID_KvEngineLib.ToString());
    ASSERT_EQ(st::Key::Open(st::Hive::ClassesRoot, "Kvengine." + name + "\\CurVer", false, &k), ERROR_SUCCESS);
    EXPECT_EQ(k.GetString(""), "Kvengine." + name + ".1");

    // Both ProgIDs lead to the class.
    CLSID found;
    ASSERT_EQ(CLSIDFromProgID(kv::Utf8ToUtf16("Kvengine." + name), &found), S_OK);
    EXPECT_EQ(found, classes[i].clsid);
    ASSERT_EQ(CLSIDFromProgID(kv::Utf8ToUtf16("Kvengine." + name + ".1"), &found), S_OK);
    EXPECT_EQ(found, classes[i].clsid);

    // Its class factory comes through the registry and the library.
    ComPtr<IClassFactory> cf;
    EXPECT_EQ(CoGetClassObject(classes[i].clsid, CLSCTX_INPROC_SERVER, IClassFactory::iid,
                               cf.ReleaseAndGetVoidAddress()),
              S_OK)
        << name;
    // Aggregation is not offered.
    ComPtr<IUnknown> agg;
    // The factory itself serves as the outer object, because a non-null outer pointer is all it
    // takes to ask for aggregation.
    EXPECT_EQ(cf->CreateInstance(reinterpret_cast<IUnknown*>(cf.get()), IUnknown::iid, agg.ReleaseAndGetVoidAddress()),
              CLASS_E_NOAGGREGATION);
    // Creating the class either works or fails cleanly with a described error.
    ComPtr<IUnknown> obj;
    HRESULT hr = CoCreateInstance(classes[i].clsid, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid,
                                  obj.ReleaseAndGetVoidAddress());
    if (FAILED(hr)) {
      // E_NOTIMPL is the one failure accepted, and it must leave a description behind, so a class
      // that fails for another reason or silently breaks the test.
      EXPECT_EQ(hr, E_NOTIMPL) << name;
      EXPECT_NE(kv::TakeErrorDescription(), u"") << name;
    } else {
      EXPECT_TRUE(obj) << name;
    }
  }

  CLSID none;
  EXPECT_EQ(CLSIDFromProgID(u"Kvengine.Nothing", &none), CO_E_CLASSSTRING);
}

TEST_F(EngineServer, UnknownClassIsNotAvailable) {
  auto get = Sym<DllGetClassObjectFn>("DllGetClassObject");
  const CLSID other = MakeGuid("{00000000-1111-2222-3333-444444444444}");
  ComPtr<IClassFactory> cf;
  // Asked directly, the library answers for its own class list. The COM call further down gets a
  // different code because the class is not registered at all.
  EXPECT_EQ(get(&other, &IClassFactory::iid, cf.ReleaseAndGetVoidAddress()), CLASS_E_CLASSNOTAVAILABLE);
  EXPECT_EQ(get(&CLSID_KvProject, &IClassFactory::iid, nullptr), E_POINTER);
  ComPtr<IUnknown> obj;
  EXPECT_EQ(CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IUnknown::iid, obj.ReleaseAndGetVoidAddress()),
            REGDB_E_CLASSNOTREG);
}

TEST_F(EngineServer, CanUnloadOnlyWithoutLocks) {
  auto canUnload = Sym<DllCanUnloadNowFn>("DllCanUnloadNow");
  auto get = Sym<DllGetClassObjectFn>("DllGetClassObject");
  ComPtr<IClassFactory> cf;
  ASSERT_EQ(get(&CLSID_KvParser, &IClassFactory::iid, cf.ReleaseAndGetVoidAddress()), S_OK);
  // The factory is still held here, yet unloading is allowed: holding a factory does not block it,
  // while LockServer(true) does until it is balanced.
  EXPECT_EQ(canUnload(), S_OK);
  cf->LockServer(true);
  EXPECT_EQ(canUnload(), S_FALSE);
  cf->LockServer(false);
  EXPECT_EQ(canUnload(), S_OK);
}

TEST_F(EngineServer, UnregisterRemovesClassesButKeepsClsidKey) {
  auto reg = Sym<DllRegisterServerFn>("DllRegisterServer");
  auto unreg = Sym<DllUnregisterServerFn>("DllUnregisterServer");
  // Registering first gives the removal something to remove; on an empty store the checks below
  // would pass without it.
  ASSERT_EQ(reg(), S_OK);
  ASSERT_EQ(unreg(), S_OK);
  namespace st = kv::settings;
  EXPECT_FALSE(st::KeyExists(st::Hive::ClassesRoot, "Kvengine.KvProject"));
  EXPECT_FALSE(st::KeyExists(st::Hive::ClassesRoot, "CLSID\\" + CLSID_KvProject.ToString()));
  EXPECT_FALSE(st::KeyExists(st::Hive::ClassesRoot, "TypeLib\\" + LIBID_KvEngineLib.ToString()));
  // This also leaves the store registered for whichever test runs next.
  ASSERT_EQ(reg(), S_OK);  // registering again after that works
  EXPECT_TRUE(st::KeyExists(st::Hive::ClassesRoot, "Kvengine.KvProject"));
}

// ---- error reporting -------------------------------------------------------

HRESULT FailingMethod(HRESULT hr, HRESULT code, bool* reachedEnd) {
  // The method returns hr, while code selects the error text. The lambda returns nothing, so
  // reaching its end yields S_OK whatever success code hr held.
  return EngineMethod([&] {
    RaiseEngineError(hr, code);
    *reachedEnd = true;
  });
}

// The code is unsigned because values such as 0xC5021001 do not fit a signed 32-bit HRESULT;
// MakeHresult converts them.
struct RaiseCase {
  uint32_t code;
  const char16_t* description;
  const char16_t* source;
};

TEST(RaiseEngineError, DescriptionsAndSourcesFromTheMessageTable) {
  // The upper half of a code goes with the source: 0xC502 gives the parser title, 0xC504 the SMTP
  // one. Titles from the table keep their line break, the fallback source has none, and %1 and %2
  // stay as they are because no inserts are passed.
  const RaiseCase cases[] = {
      {0xC5021001, u"']' expected", u"Korvo Mailer Parser\r\n"},
      {0xC5021024, u"Negation operation is not defined for this type of operand", u"Korvo Mailer Parser\r\n"},
      {0xC5001004,
       u"Either BOF or EOF is True, or the current record has been deleted; the operation requested by the "
       u"application requires a current record",
       u"Korvo Mailer Data Provider\r\n"},
      {0xC5011005, u"Excel initialization failed", u"ZoduriRirur Data Provider\r\n"},
      {0xC5031002, u"The XML source does not conform to the Korvo Mailer Project XML schema",
       u"Korvo Mailer Project\r\n"},
      {0xC5041003, u"Parsing failed (source: %1): %2", u"Korvo Mailer SMTP Manager\r\n"},
      {0xC5051001, u"Script engine not installed", u"Korvo Mailer Script Manager\r\n"},
      // Informational codes have no title of their own.
      {0x4504100C, u"Message skipped by 'SKIP' command", u"Korvo Mailer Engine"},
      // A code that the system describes.
      {0x80070002, u"The system cannot find the file specified.", u"Korvo Mailer Engine"},
      // A code nobody describes.
      {0xC5099999, u"Unspecified error", u"Korvo Mailer Engine"},
  };
  for (const auto& c : cases) {
    bool reached = false;
    HRESULT hr = FailingMethod(E_FAIL, MakeHresult(c.code), &reached);
    EXPECT_EQ(hr, E_FAIL);
    EXPECT_FALSE(reached);
    ComPtr<IErrorInfo> e;
    // GetErrorInfo also clears the thread's error object. Without that, the next round would find
    // this one, and an existing object is kept rather than replaced.
    ASSERT_EQ(GetErrorInfo(0, e.ReleaseAndGetAddressOf()), S_OK) << std::hex << c.code;
    Bstr d, s;
    e->GetDescription(&d);
    e->GetSource(&s);
    EXPECT_EQ(d.str(), std::u16string(c.description)) << std::hex << c.code;
    EXPECT_EQ(s.str(), std::u16string(c.source)) << std::hex << c.code;
  }
}

TEST(RaiseEngineError, KeepsALowerLayersErrorObject) {
  kv::SetError(Bstr(u"[unixODBC] no such table"), Bstr(u"Driver"));
  bool reached = false;
  // The code has a table text of its own, but the driver's description and source must survive,
  // since they say more about the cause.
  EXPECT_EQ(FailingMethod(MakeHresult(0xC5001001), MakeHresult(0xC5001001), &reached), MakeHresult(0xC5001001));
  ComPtr<IErrorInfo> e;
  ASSERT_EQ(GetErrorInfo(0, e.ReleaseAndGetAddressOf()), S_OK);
  Bstr d, s;
  e->GetDescription(&d);
  e->GetSource(&s);
  EXPECT_EQ(d, u"[unixODBC] no such table");
  EXPECT_EQ(s, u"Driver");
}

TEST(RaiseEngineError, SuccessCodesDoNothing) {
  bool reached = false;
  // S_FALSE is a success code, so the body runs on and the result is S_OK, not S_FALSE.
  EXPECT_EQ(FailingMethod(S_FALSE, MakeHresult(0xC5021001), &reached), S_OK);
  EXPECT_TRUE(reached);
  EXPECT_FALSE(kv::HasErrorInfo());
}

TEST(EngineMethod, OtherFailuresEndWithTheRecordedResult) {
  EXPECT_EQ(EngineMethod([] { throw std::runtime_error("x"); }), E_FAIL);
  // The second argument is the result for an exception that carries none of its own; left out, it
  // is E_FAIL. Running out of memory has its own result, and a returned HRESULT passes through
  // unchanged.
  EXPECT_EQ(EngineMethod([] { throw std::runtime_error("x"); }, E_INVALIDARG), E_INVALIDARG);
  EXPECT_EQ(EngineMethod([]() -> HRESULT { throw std::bad_alloc(); }), E_OUTOFMEMORY);
  EXPECT_EQ(EngineMethod([]() -> HRESULT { return S_FALSE; }), S_FALSE);
}

TEST(MessageTable, InsertsAreFilledForTheSendingEngine) {
  // Inserts are filled in order: Subject replaces %1 and the parser's message replaces %2.
  EXPECT_EQ(FormatMessageText(msg::SmtpParseFailed, u"Subject", u"']' expected"),
            u"Parsing failed (source: Subject): ']' expected");
  EXPECT_EQ(FormatMessageText(msg::SmtpConnectFailed, u"Connection refused"), u"Connection failed: Connection refused");
  EXPECT_EQ(MessageTableText(msg::ParserTitle), u"Korvo Mailer Parser\r\n");
  EXPECT_EQ(MessageTableText(msg::Parser(0x02)), u"\" expected");
}

TEST(Booleans, OnlyVariantTrueIsTrue) {
  EXPECT_TRUE(FromVariantBool(VARIANT_TRUE));
  // VARIANT_TRUE is -1, so a caller that passes 1 for true is read as false.
  EXPECT_FALSE(FromVariantBool(1));
  EXPECT_FALSE(FromVariantBool(0));
  EXPECT_EQ(ToVariantBool(true), VARIANT_TRUE);
}

}  // namespace
