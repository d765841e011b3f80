// The adapter onto the engine client's members: booleans as VARIANT_TRUE /
// VARIANT_FALSE, texts as UTF-16, numbers unchanged.
#include <gtest/gtest.h>

#include <map>

#include "shared/smtp_client_adapter.h"
#include "shared/tests/support/settings_sandbox.h"

namespace kv::shared {
namespace {

// The engine client's put/get members that the adapter uses, with its types.
struct EngineShapedClient {
  // Signed 64 bits hold each integer type the puts take without changing its value, so
  // VARIANT_TRUE stays -1 and a negative 16-bit port would stay negative.
  std::map<std::string, int64_t> numbers;
  std::map<std::string, std::u16string> texts;
  // The key is the member's name without its prefix, so a test looks up put_ThreadCount under
  // "ThreadCount". Both helpers answer S_OK, which means this client never refuses a put.
  HRESULT Text(const char* n, const Bstr& v) {
    texts[n] = v.str();
    return S_OK;
  }
  HRESULT Num(const char* n, int64_t v) {
    numbers[n] = v;
    return S_OK;
  }
  HRESULT put_HostName(const Bstr& v) { return Text("HostName", v); }
  // Reading through operator[] adds an empty entry when no host was put, so the caller then gets
  // an empty text rather than an error.
  HRESULT get_HostName(Bstr* out) {
    *out = Bstr(texts["HostName"]);
    return S_OK;
  }
  HRESULT put_User(const Bstr& v) { return Text("User", v); }
  HRESULT put_Password(const Bstr& v) { return Text("Password", v); }
  HRESULT put_DisableDuplicates(VARIANT_BOOL v) { return Num("DisableDuplicates", v); }
  HRESULT put_ConcatLines(VARIANT_BOOL v) { return Num("ConcatLines", v); }
  HRESULT put_WrapText(int16_t v) { return Num("WrapText", v); }
  HRESULT put_Charset(const Bstr& v) { return Text("Charset", v); }
  HRESULT put_EncodeHeaders(VARIANT_BOOL v) { return Num("EncodeHeaders", v); }
  HRESULT put_ProcessAllRecords(VARIANT_BOOL v) { return Num("ProcessAllRecords", v); }
  HRESULT put_ThreadCount(int16_t v) { return Num("ThreadCount", v); }
  HRESULT put_ThreadPriority(int32_t v) { return Num("ThreadPriority", v); }
  HRESULT put_Timeout(int16_t v) { return Num("Timeout", v); }
  HRESULT put_RetryCount(int16_t v) { return Num("RetryCount", v); }
  HRESULT put_ResendDelay(LONG v) { return Num("ResendDelay", v); }
  HRESULT put_SmtpPort(int16_t v) { return Num("SmtpPort", v); }
  HRESULT put_ProxyType(int32_t v) { return Num("ProxyType", v); }
  HRESULT put_ProxyHost(const Bstr& v) { return Text("ProxyHost", v); }
  HRESULT put_ProxyPort(int16_t v) { return Num("ProxyPort", v); }
  HRESULT put_ProxyUser(const Bstr& v) { return Text("ProxyUser", v); }
  HRESULT put_ProxyPwd(const Bstr& v) { return Text("ProxyPwd", v); }
  HRESULT put_LogFile(const Bstr& v) { return Text("LogFile", v); }
};

// The settings pass from the sandbox through ConfigureSmtpClient and the adapter into the maps
// above. The umlauts in the host and project names would show a text taken over byte by byte
// instead of being converted from UTF-8 to UTF-16.
TEST(SmtpClientAdapter, ConfigurationReachesTheEngineTypes) {
  test::SettingsSandbox sandbox;
  SharedSettings s;
  ASSERT_TRUE(s.WriteText(setting::HostName, "smtp.zürich.example"));
  ASSERT_TRUE(s.WriteNumber(setting::DisableDuplicates, 1));
  EngineShapedClient engine;
  SmtpClientAdapter<EngineShapedClient> adapter(&engine);
  ConfigureEnvironment env;
  env.programDir = "/opt/kv";
  // The second project value turns header encoding off, and the true after the project asks for a
  // single message, which gives one thread although there are four records.
  const ConfigureResult r = ConfigureSmtpClient(adapter, {"utf-8", false, 4, "Büro.kvq"}, true, env);
  ASSERT_EQ(r.status, ConfigureStatus::Ready);
  EXPECT_EQ(engine.texts["HostName"], u"smtp.zürich.example");
  EXPECT_EQ(engine.texts["LogFile"], kv::Utf8ToUtf16(DefaultLogDir() + "/Büro_results.csv"));
  // The setting holds 1, but VARIANT_TRUE is -1, so a number passed through unconverted would fail
  // here.
  EXPECT_EQ(engine.numbers["DisableDuplicates"], VARIANT_TRUE);
  EXPECT_EQ(engine.numbers["ConcatLines"], VARIANT_FALSE);
  EXPECT_EQ(engine.numbers["EncodeHeaders"], VARIANT_FALSE);
  EXPECT_EQ(engine.numbers["ProcessAllRecords"], VARIANT_FALSE);
  EXPECT_EQ(engine.numbers["ThreadCount"], 1);
  // No retry count or proxy is stored, so 3 and "localhost" are the defaults for a remote host.
  EXPECT_EQ(engine.numbers["RetryCount"], 3);
  EXPECT_EQ(engine.texts["ProxyHost"], u"localhost");
}

}  // namespace
}  // namespace kv::shared
