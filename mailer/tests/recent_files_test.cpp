// The File menu's recent-files list: four entries, the latest first, each
// once, kept in the settings store between starts.
#include "mailer/core/recent_files.h"

#include <gtest/gtest.h>

#include "shared/tests/support/settings_sandbox.h"

namespace kv::mailer {
namespace {

using Paths = std::vector<std::string>;

TEST(RecentFiles, KeepsTheLastFourOpenedOnceEachAcrossStarts) {
  kv::shared::test::SettingsSandbox sandbox;
  kv::shared::SharedSettings settings;
  {
    RecentFiles list(settings);
    list.Load();
    EXPECT_TRUE(list.paths().empty());
    for (const char* p : {"/w/a.kvq", "/w/b.kvq", "/w/c.kvq", "/w/d.kvq", "/w/e.kvq"}) list.Add(p);
    EXPECT_EQ(list.paths(), (Paths{"/w/e.kvq", "/w/d.kvq", "/w/c.kvq", "/w/b.kvq"}));
    // Opened again: to the front, not twice.
    list.Add("/w/c.kvq");
    EXPECT_EQ(list.paths(), (Paths{"/w/c.kvq", "/w/e.kvq", "/w/d.kvq", "/w/b.kvq"}));
  }
  // The next start reads what the last one left.
  RecentFiles next(settings);
  next.Load();
  EXPECT_EQ(next.paths(), (Paths{"/w/c.kvq", "/w/e.kvq", "/w/d.kvq", "/w/b.kvq"}));
  next.Remove(1);
  next.Remove(7);  // no such entry: nothing happens
  RecentFiles third(settings);
  third.Load();
  EXPECT_EQ(third.paths(), (Paths{"/w/c.kvq", "/w/d.kvq", "/w/b.kvq"}));
}

TEST(RecentFiles, LabelsNumberTheEntriesAndKeepAmpersands) {
  kv::shared::test::SettingsSandbox sandbox;
  kv::shared::SharedSettings settings;
  RecentFiles list(settings);
  list.Add("/w/Smith & Co.kvq");
  list.Add("/w/plain.kvq");
  EXPECT_EQ(list.Label(0), "&1 /w/plain.kvq");
  EXPECT_EQ(list.Label(1), "&2 /w/Smith && Co.kvq");
}

}  // namespace
}  // namespace kv::mailer
