// The list restrictions against the engine's own sending client: the paths
// it holds, what Set, Clear and Cancel leave there.
#include "mailer/options/list_restrictions.h"

#include <gtest/gtest.h>

#include "engine/KvEngineInProcess.h"
#include "engine/KvEngineLib.h"

namespace kv::mailer::options {
namespace {

class ListRestrictionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvSmtpClient, &client_), S_OK); }
  std::pair<std::u16string, std::u16string> ClientPaths() {
    Bstr include, exclude;
    EXPECT_EQ(client_->get_IncludeListFileName(&include), S_OK);
    EXPECT_EQ(client_->get_ExcludeListFile(&exclude), S_OK);
    return {include.str(), exclude.str()};
  }
  ComPtr<IKvSmtpClient> client_;
};

TEST_F(ListRestrictionsTest, SetClearAndCancel) {
  ListRestrictionsClientAdapter<IKvSmtpClient> adapter(client_.get());
  ListRestrictions r;
  ASSERT_EQ(ListRestrictions::Load(adapter, &r), S_OK);
  EXPECT_EQ(r.sendOnly, "");
  EXPECT_EQ(r.doNotSend, "");

  // Typed paths reach the client unchanged, also when no such file exists.
  r.sendOnly = "/nowhere/only these.csv";
  r.doNotSend = "/tmp/\xc3\xa9t\xc3\xa9/never.csv";
  ASSERT_EQ(r.Apply(adapter), S_OK);
  EXPECT_EQ(ClientPaths(), std::make_pair(std::u16string(u"/nowhere/only these.csv"),
                                          std::u16string(u"/tmp/\u00e9t\u00e9/never.csv")));

  // Cancel after Clear: the client keeps its paths.
  ListRestrictions cancelled;
  ASSERT_EQ(ListRestrictions::Load(adapter, &cancelled), S_OK);
  EXPECT_EQ(cancelled.sendOnly, "/nowhere/only these.csv");
  cancelled.ClearSendOnly();
  cancelled.ClearDoNotSend();
  EXPECT_EQ(ClientPaths().first, u"/nowhere/only these.csv");

  // Clear then Set turns one restriction off.
  ListRestrictions cleared;
  ASSERT_EQ(ListRestrictions::Load(adapter, &cleared), S_OK);
  cleared.ClearSendOnly();
  ASSERT_EQ(cleared.Apply(adapter), S_OK);
  EXPECT_EQ(ClientPaths(), std::make_pair(std::u16string(), std::u16string(u"/tmp/\u00e9t\u00e9/never.csv")));
}

// A client that refuses one property.
class RefusingClient final : public IListRestrictionsClient {
 public:
  bool refuseGet = false;
  std::string include, exclude;
  HRESULT GetSendOnlyList(std::string* p) override {
    if (refuseGet) return E_FAIL;
    *p = include;
    return S_OK;
  }
  HRESULT SetSendOnlyList(const std::string& p) override {
    include = p;
    return S_OK;
  }
  HRESULT GetDoNotSendList(std::string* p) override {
    *p = exclude;
    return S_OK;
  }
  HRESULT SetDoNotSendList(const std::string&) override { return E_INVALIDARG; }
};

TEST(ListRestrictions, FailuresComeBack) {
  RefusingClient c;
  c.refuseGet = true;
  ListRestrictions r{"keep", "these"};
  EXPECT_EQ(ListRestrictions::Load(c, &r), E_FAIL);
  EXPECT_EQ(r.sendOnly, "keep") << "a failed load leaves the fields";
  EXPECT_EQ(r.Apply(c), E_INVALIDARG);
}

}  // namespace
}  // namespace kv::mailer::options
