// The in-process entry points that programs' tests use (KvEngineInProcess.h),
// through that header alone: creating classes, the results file and address
// list files, connection texts, and the client's event poster.
#include "engine/KvEngineInProcess.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "engine/tests/support/test_files.h"

using namespace kv::engine;
namespace dk = dispid::KvSmtpClientEvents;

namespace {

using kv::engine::test::ReadFile;

std::string TempPath(const std::string& name) { return kv::engine::test::TempPath("inproc", name); }

// The typed form takes the interface from the pointer's type. A known class without that interface
// answers E_NOINTERFACE, an unknown class id E_NOTIMPL, and both clear a pointer that held an
// object before.
TEST(CreateEngineObject, ClassesInterfacesAndFailures) {
  ComPtr<IKvProject> project;
  ASSERT_EQ(CreateEngineObject(CLSID_KvProject, &project), S_OK);
  ASSERT_TRUE(project);
  ComPtr<IKvParser> parser;
  EXPECT_EQ(CreateEngineObject(CLSID_KvParser, &parser), S_OK);
  EXPECT_TRUE(parser);

  // A class without the interface, and no such class: nothing is left in the
  // pointer, also when it held an object before.
  ComPtr<IKvProject> wrong = project;
  EXPECT_EQ(CreateEngineObject(CLSID_KvParser, &wrong), E_NOINTERFACE);
  EXPECT_FALSE(wrong);
  ComPtr<IKvProject> none = project;
  EXPECT_EQ(CreateEngineObject(MakeGuid("{00000000-1111-2222-3333-444444444444}"), &none), E_NOTIMPL);
  EXPECT_FALSE(none);
  // A bare nullptr gives the template nothing to deduce, so the interface is named here.
  EXPECT_EQ(CreateEngineObject<IKvProject>(CLSID_KvProject, nullptr), E_POINTER);
  EXPECT_EQ(CreateEngineObject(CLSID_KvProject, IKvProject::iid, nullptr), E_POINTER);
}

TEST(ConnectionTextPairs, QuotesBracesAndEmptyParts) {
  using Pairs = std::vector<std::pair<std::u16string, std::u16string>>;
  // Names come back trimmed and in upper case. Inside braces "}}" stands for one '}', so {a;}}b}
  // gives a;}b and its semicolon does not end the pair; inside quotes a doubled quote stands for
  // one. The empty part and "junk", which has no '=', give no pair.
  EXPECT_EQ(ConnectionTextPairs(u"Provider=MSDASQL; data source = {a;}}b} ;;junk;X=\"q\"\"r;s\""),
            (Pairs{{u"PROVIDER", u"MSDASQL"}, {u"DATA SOURCE", u"a;}b"}, {u"X", u"q\"r;s"}}));
  EXPECT_TRUE(ConnectionTextPairs(u"").empty());
}

TEST(ResultsFiles, WrittenAsTheEngineWritesThemAndListsRead) {
  const std::string path = TempPath("results.csv");
  {
    // An older file with other content must be replaced, not appended to.
    std::ofstream old(path, std::ios::binary);
    old << "old@example.test,0\r\n";
  }
  int error = -1;
  ASSERT_TRUE(WriteResultsFile(path, {{u"a@example.test", 0}, {u"Doe, Jane <j@example.test>", 7}}, &error));
  EXPECT_EQ(error, 0);
  // A field with a comma is quoted, so the comma inside it is not read as the one before the
  // status number.
  EXPECT_EQ(ReadFile(path), "a@example.test,0\r\n\"Doe, Jane <j@example.test>\",7\r\n");

  // The entry already in the list must be gone after the read: the function replaces the content.
  // Only the first column comes back, with its quotes removed.
  std::vector<std::u16string> list{u"stale"};
  ASSERT_TRUE(ReadAddressListFile(path, &list));
  EXPECT_EQ(list, (std::vector<std::u16string>{u"a@example.test", u"Doe, Jane <j@example.test>"}));

  // A folder is no results file; a missing list is not read.
  const std::string dir = TempPath("dir");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  EXPECT_FALSE(WriteResultsFile(dir, {{u"a@example.test", 0}}, &error));
  EXPECT_NE(error, 0);
  // The error pointer may be left out; the result alone then tells of the failure.
  EXPECT_FALSE(WriteResultsFile(dir, {}));
  EXPECT_FALSE(ReadAddressListFile(TempPath("missing.csv"), &list));
  EXPECT_FALSE(ReadAddressListFile(path, nullptr));
  ::rmdir(dir.c_str());
  ::unlink(path.c_str());
}

// Records the events a sink receives and the thread they arrive on.
class RecordingSink final : public ComObject<RecordingSink, _IKvSmtpClientEvents> {
 public:
  HRESULT GetIDsOfNames(const std::u16string&, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID id, WORD, std::vector<Variant>& args, Variant*) override {
    ids.push_back(id);
    // The text is the third argument, in the order the poster took them. The size check comes
    // first so that an event with fewer arguments is not indexed past its end.
    if (id == dk::OnProgressTotal && args.size() == 3) texts.push_back(args[2].bstrVal);
    threads.push_back(std::this_thread::get_id());
    return S_OK;
  }
  std::vector<DISPID> ids;
  std::vector<Bstr> texts;
  std::vector<std::thread::id> threads;
};

TEST(SmtpClientEventPoster, NoticesFromAWorkerFireOnTheDrainingThreadInOrder) {
  auto queue = kv::sys::EventQueue::Create();
  auto cp = kv::ConnectionPoint::Create(nullptr, _IKvSmtpClientEvents::iid);
  auto sink = RecordingSink::Create();
  DWORD cookie = 0;
  ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
  {
    // The poster lives in this inner block so that it is destroyed while the queue and the sink
    // still exist.
    SmtpClientEventPoster poster(cp.get(), queue);
    std::thread worker([&] {
      EXPECT_TRUE(poster.PostSendStart(0, 1, 2));
      EXPECT_TRUE(poster.PostProgressThread(0, 10, 20));
      EXPECT_TRUE(poster.PostProgressTotal(0, seSuccess, Bstr(u"a@example.test,\tok")));
      EXPECT_TRUE(poster.PostProgressTotal(0, seConnect, Bstr(u"b@example.test,\tno")));
      EXPECT_TRUE(poster.PostSendComplete());
    });
    // Joining first means the sink's vectors, which have no lock, are read only after the worker
    // is done.
    worker.join();
    EXPECT_TRUE(sink->ids.empty()) << "nothing fires before the queue is drained";
    // Drain returns the number of notices it fired, one for each of the five posts above.
    EXPECT_EQ(queue->Drain(), 5u);
    EXPECT_EQ(sink->ids, (std::vector<DISPID>{dk::OnSendStart, dk::OnProgressThread, dk::OnProgressTotal,
                                               dk::OnProgressTotal, dk::OnSendComplete}));
    EXPECT_EQ(sink->texts, (std::vector<Bstr>{Bstr(u"a@example.test,\tok"), Bstr(u"b@example.test,\tno")}));
    for (const auto& t : sink->threads) EXPECT_EQ(t, std::this_thread::get_id());

    // Waiting when the poster goes: lost, not fired later.
    poster.PostSendComplete();
  }
  // The sixth notice was queued but its poster is gone, so this drain must leave the sink at five
  // events.
  queue->Drain();
  EXPECT_EQ(sink->ids.size(), 5u);
  cp->Unadvise(cookie);
}

}  // namespace
