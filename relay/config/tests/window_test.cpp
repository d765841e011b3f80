// The sheet's windows in this process under Xvfb, over a store in memory:
// the list edited and applied, the DNS check's cells filled from its thread
// (a resolving and a silent server), the check window's Add and Replace.

#include <gtest/gtest.h>

#include "relay/config/app/sheet.h"
#include "relay/config/tests/silent_server.h"
#include "tests/peers/peer.h"

#include <wx/listbox.h>

#include <chrono>

#include "tests/xsession/wx_session.h"

namespace kv::relaycfg {
namespace {

using kv::xtest::ClickButton;
using kv::xtest::PumpUntil;
using test::SilentServer;

TEST(RelayCfgWindows, ApplyChecksTheSavedListAndTheCheckWindowAddsAndReplaces) {
  KV_REQUIRE_PEER("dnsmasq");
  kv::test::Peer dns("dnsmasq");
  ASSERT_TRUE(dns.Start({})) << dns.Logs();
  SilentServer silent("127.0.0.2", dns.port());
  ASSERT_TRUE(silent.ok());

  MemoryConfigStore store;
  store.relayKey = true;
  store.Put(kv::settings::DwordValue("DnsPort", static_cast<DWORD>(dns.port())));
  store.Put(kv::settings::DwordValue("NumberDNSNames", 1));
  store.Put(kv::settings::StringValue("DNSName0", "127.0.0.1"));
  store.WriteProfileNumber("PredefinedHostCount", 1);
  store.WriteProfileText("PredefinedHostName1", "a.root-servers.net");
  // Each lookup may wait 5 s: ample for dnsmasq on a loaded machine, and
  // the silent server's lookups still end in seconds.
  store.WriteProfileNumber("LookupTimeout", 5000);

  auto* sheet = new CPropSheet(store);
  sheet->Show();
  CPropPage1* general = sheet->general();
  auto* address = dynamic_cast<wxTextCtrl*>(general->FindWindow(CPropPage1::ID_ADDRESS));
  auto* list = dynamic_cast<wxListBox*>(general->FindWindow(CPropPage1::ID_LIST));
  ASSERT_TRUE(address && list);
  EXPECT_EQ(list->GetCount(), 1u);
  EXPECT_FALSE(sheet->FindWindow(wxID_APPLY)->IsEnabled());

  address->ChangeValue("127.0.0.2");
  ClickButton(general, CPropPage1::ID_ADD);
  EXPECT_EQ(list->GetCount(), 2u);
  EXPECT_TRUE(sheet->FindWindow(wxID_APPLY)->IsEnabled());
  // Selecting an entry copies it into the address field.
  list->SetSelection(0);
  wxCommandEvent select(wxEVT_LISTBOX, CPropPage1::ID_LIST);
  select.SetEventObject(list);
  select.SetInt(0);
  select.SetString(list->GetString(0));
  list->GetEventHandler()->ProcessEvent(select);
  EXPECT_EQ(address->GetValue(), "127.0.0.1");

  ClickButton(sheet, wxID_APPLY);
  EXPECT_EQ(store.Get("NumberDNSNames")->dword, 2u);
  EXPECT_EQ(store.Get("DNSName1")->text, "127.0.0.2");
  EXPECT_FALSE(sheet->FindWindow(wxID_APPLY)->IsEnabled());

  DnsCheckDialog* check = general->checkDialog();
  ASSERT_NE(check, nullptr);
  EXPECT_TRUE(check->IsShown());
  EXPECT_FALSE(check->FindWindow(DnsCheckDialog::ID_ADD)->IsShown());  // not a Retrieve DNS check
  EXPECT_FALSE(check->FindWindow(DnsCheckDialog::ID_CLOSE)->IsEnabled());
  ASSERT_TRUE(PumpUntil([&] { return check->GetTitle() == "Done."; }, std::chrono::seconds(60)));
  EXPECT_EQ(check->StatusOf(0), "Success");
  EXPECT_EQ(check->StatusOf(1), "Connection failed (timed-out or terminated)");
  EXPECT_TRUE(check->FindWindow(DnsCheckDialog::ID_CLOSE)->IsEnabled());
  ClickButton(check, DnsCheckDialog::ID_CLOSE);
  EXPECT_FALSE(check->IsShown());

  // A check with Add and Replace, as Retrieve DNS starts one: Add appends
  // what the list lacks, Replace puts the check's servers in its place.
  check->Begin({"127.0.0.2", "127.0.0.9"}, true);
  EXPECT_TRUE(check->FindWindow(DnsCheckDialog::ID_ADD)->IsShown());
  ClickButton(check, DnsCheckDialog::ID_ADD);
  EXPECT_FALSE(check->IsShown());
  ASSERT_EQ(list->GetCount(), 3u);
  EXPECT_EQ(list->GetString(2), "127.0.0.9");
  check->Begin({"127.0.0.8"}, true);
  ClickButton(check, DnsCheckDialog::ID_REPLACE);
  ASSERT_EQ(list->GetCount(), 1u);
  EXPECT_EQ(list->GetString(0), "127.0.0.8");
  EXPECT_TRUE(sheet->FindWindow(wxID_APPLY)->IsEnabled());

  // Cancel closes the sheet and writes nothing.
  const int writes = store.relayWrites;
  ClickButton(sheet, wxID_CANCEL);
  kv::xtest::Pump(std::chrono::milliseconds(200));
  EXPECT_EQ(store.relayWrites, writes);
  EXPECT_EQ(store.Get("NumberDNSNames")->dword, 2u);
}

}  // namespace
}  // namespace kv::relaycfg
