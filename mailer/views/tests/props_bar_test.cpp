// The message properties bar's rules over the engine's project and a bar
// whose edits report their changes the way the toolkit's edits do.
#include "mailer/views/props_bar.h"

#include <gtest/gtest.h>

#include "engine/KvEngineInProcess.h"

namespace kv::mailer::views {
namespace {

// Holds everything the bar writes in plain public fields. A test can read them as output, or
// assign them directly to play the user without setting off a notification.
class FakeBar final : public IPropsBarView {
 public:
  // While this is null the setters only store their text. It points at a local of the test body,
  // so nothing may call through it once the body has ended.
  PropsBar* bar = nullptr;  // notified of edits, as the window's controls do
  std::vector<std::u16string> list;
  int selected = -1;
  std::u16string name, subject, merged, from, replyTo;
  bool enabled = false;

  // Replacing the names drops the selection, so the bar has to select its field again after every
  // fill.
  void SetFieldList(const std::vector<std::u16string>& names) override {
    list = names;
    selected = -1;
  }
  void SelectField(int index) override { selected = index; }
  // Only negative indexes are guarded; any other index must lie within the list.
  std::u16string FieldText() const override { return selected < 0 ? u"" : list[static_cast<size_t>(selected)]; }
  // A toolkit edit reports a change even when the program writes it.
  void SetNameText(const std::u16string& t) override {
    name = t;
    // This calls back into the bar while the bar is still inside its own write.
    if (bar) bar->OnNameChanged();
  }
  void SetSubjectText(const std::u16string& t) override {
    subject = t;
    if (bar) bar->OnSubjectChanged();
  }
  void SetMergedAddress(const std::u16string& t) override { merged = t; }
  std::u16string NameText() const override { return name; }
  std::u16string SubjectText() const override { return subject; }
  void SetFromDisplay(const std::u16string& t) override { from = t; }
  void SetReplyToDisplay(const std::u16string& t) override { replyTo = t; }
  void EnableFields(bool on) override { enabled = on; }
};

class PropsBarTest : public ::testing::Test {
 protected:
  // The data directory is set before the engine object is created. Each test then starts from a
  // new project with these same values.
  void SetUp() override {
    kv::engine::SetProjectDataDirForTesting(KV_BIN_DIR);
    ASSERT_EQ(kv::engine::CreateEngineObject(CLSID_KvProject, &project_), S_OK);
    ASSERT_EQ(project_->CreateNew(Bstr(u"")), S_OK);
    project_->put_SenderName(Bstr(u"Ann Smith"));
    project_->put_SenderEmail(Bstr(u"ann@example.com"));
    project_->put_ReplyToName(Bstr(u""));
    project_->put_ReplyToEmail(Bstr(u"reply@example.com"));
    project_->put_ReceiptName(Bstr(u"[First] [Last]"));
    project_->put_ReceiptDbField(Bstr(u"email"));
    project_->put_Subject(Bstr(u"Hello"));
  }
  // Takes a pointer to the getter, so that one helper serves every string property and the tests
  // can compare plain strings.
  std::u16string Get(HRESULT (IKvProject::*get)(Bstr*)) {
    Bstr v;
    (project_.get()->*get)(&v);
    return v.str();
  }
  ComPtr<IKvProject> project_;
  FakeBar view_;
  int modified_ = 0;
  // The returned object is built directly in the caller's variable, so its address can be given to
  // the view. The callback counts in the fixture how often the bar reports a user's change.
  PropsBar Bar() { return PropsBar(view_, project_.get(), [this] { ++modified_; }); }
};

// The leading space stays even when there is no name to put after it.
TEST(AddressDisplay, NameIsLeftOutWhenEmpty) {
  EXPECT_EQ(AddressDisplay(u"Ann", u"a@b.c"), u" Ann <a@b.c>");
  EXPECT_EQ(AddressDisplay(u"", u"a@b.c"), u" <a@b.c>");
}

// The entry must begin with the value, not the other way round: "email" stops at EMail, index 1,
// but "EMAIL2" passes over the shorter EMail and finds index 2.
TEST(PrefixMatch, FirstEntryBeginningWithTheValueIgnoringCase) {
  const std::vector<std::u16string> list = {u"Name", u"EMail", u"email2"};
  EXPECT_EQ(PrefixMatch(list, u"email"), 1);
  EXPECT_EQ(PrefixMatch(list, u"EMAIL2"), 2);
  EXPECT_EQ(PrefixMatch(list, u"Gone"), -1);
  EXPECT_EQ(PrefixMatch({}, u"x"), -1);
}

// The view is attached, so each text setter reports a change during the sync. A count of zero
// shows that the bar ignores these echoes. The stored field "email" selects EMail at index 2,
// ahead of Email2.
TEST_F(PropsBarTest, ShowingTheProjectWritesNothingBack) {
  PropsBar bar = Bar();
  view_.bar = &bar;
  bar.FillFieldList({u"First", u"Last", u"EMail", u"Email2"});
  ASSERT_EQ(bar.SyncProject(false, ActiveView::Editor), S_OK);
  EXPECT_EQ(view_.selected, 2);
  EXPECT_EQ(view_.name, u"[First] [Last]");
  EXPECT_EQ(view_.subject, u"Hello");
  EXPECT_EQ(view_.from, u" Ann Smith <ann@example.com>");
  EXPECT_EQ(view_.replyTo, u" <reply@example.com>");
  EXPECT_EQ(modified_, 0);
}

// The view stays detached and the handlers are called by hand, once each for subject, name and
// field, which gives the count of 3.
TEST_F(PropsBarTest, TypingWritesTheProjectAndMarksModified) {
  PropsBar bar = Bar();
  view_.bar = nullptr;
  bar.FillFieldList({u"First", u"EMail"});
  view_.subject = u"New subject";
  ASSERT_EQ(bar.OnSubjectChanged(), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_Subject), u"New subject");
  view_.name = u"[First]";
  ASSERT_EQ(bar.OnNameChanged(), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_ReceiptName), u"[First]");
  view_.selected = 0;
  ASSERT_EQ(bar.OnFieldSelected(), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_ReceiptDbField), u"First");
  EXPECT_EQ(modified_, 3);
}

TEST_F(PropsBarTest, FieldNoLongerInTheSourceLeavesNoSelection) {
  PropsBar bar = Bar();
  bar.FillFieldList({u"First", u"Last"});
  // A leftover selection makes the result meaningful: "email" matches neither name, so the sync
  // has to replace 1 with -1.
  view_.selected = 1;
  ASSERT_EQ(bar.SyncProject(false, ActiveView::Editor), S_OK);
  EXPECT_EQ(view_.selected, -1);
}

// Passing true reverses the direction, from the view to the project. The Preview call must succeed
// and still leave the subject as Hello, because the texts shown there are not the ones to store.
TEST_F(PropsBarTest, CommitWritesFromEditorsOnly) {
  PropsBar bar = Bar();
  view_.bar = nullptr;
  view_.list = {u"Addr"};
  view_.selected = 0;
  view_.name = u"merged name";
  view_.subject = u"merged subject";
  ASSERT_EQ(bar.SyncProject(true, ActiveView::Preview), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_Subject), u"Hello");
  ASSERT_EQ(bar.SyncProject(true, ActiveView::Editor), S_OK);
  EXPECT_EQ(Get(&IKvProject::get_Subject), u"merged subject");
  EXPECT_EQ(Get(&IKvProject::get_ReceiptName), u"merged name");
  EXPECT_EQ(Get(&IKvProject::get_ReceiptDbField), u"Addr");
  EXPECT_EQ(modified_, 0);  // a commit is the program's own write
}

TEST_F(PropsBarTest, ClosedProjectEmptiesEveryField) {
  PropsBar bar = Bar();
  view_.bar = &bar;
  bar.FillFieldList({u"First"});
  ASSERT_EQ(bar.SyncProject(false, ActiveView::Editor), S_OK);
  // Seeded by hand, since nothing earlier in this test puts text here and an empty field would
  // prove nothing.
  view_.merged = u"x@y";
  project_->Close();
  ASSERT_EQ(bar.SyncProject(false, ActiveView::Editor), S_OK);
  EXPECT_TRUE(view_.list.empty());
  EXPECT_EQ(view_.selected, -1);
  for (const std::u16string* s : {&view_.name, &view_.subject, &view_.merged, &view_.from, &view_.replyTo})
    EXPECT_TRUE(s->empty());
  // Typing with no project writes nothing.
  view_.subject = u"x";
  // Assigning the field sent no notification, so the handler is called directly. It reports
  // success without counting a change.
  EXPECT_EQ(bar.OnSubjectChanged(), S_OK);
  EXPECT_EQ(modified_, 0);
}

}  // namespace
}  // namespace kv::mailer::views
