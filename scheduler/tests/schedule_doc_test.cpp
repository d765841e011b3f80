#include <gtest/gtest.h>
#include <libxml/xpath.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

#include "scheduler/core/schedule_doc.h"
#include "scheduler/core/startup.h"
#include "scheduler/core/task_model.h"
#include "scheduler/tests/support.h"

namespace kv::sched {
namespace {

using test::At;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void InitNew(ScheduleDocument& doc) {
  std::string reason;
  EXPECT_TRUE(doc.LoadXml(kNewScheduleText, &reason)) << reason;
}

// XPath's own answer: the first element that `xpath` selects under `node`.
XmlNode ByXPath(XmlNode node, const std::string& xpath) {
  xmlXPathContextPtr ctx = xmlXPathNewContext(node->doc);
  ctx->node = node;
  xmlXPathObjectPtr res = xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(xpath.c_str()), ctx);
  XmlNode found = nullptr;
  for (int i = 0; res && res->type == XPATH_NODESET && res->nodesetval && i < res->nodesetval->nodeNr && !found; ++i)
    if (res->nodesetval->nodeTab[i]->type == XML_ELEMENT_NODE) found = res->nodesetval->nodeTab[i];
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return found;
}

int FirstAttr(XmlNode e) {
  int v = -1;
  EXPECT_TRUE(ScheduleDocument::GetFirstAttrInt(e, &v));
  return v;
}

TEST(ScheduleDocument, IdentifiersAreNeverReused) {
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.LoadXml(kNewScheduleText, &reason));
  EXPECT_EQ(FirstAttr(doc.Root()), 0);
  int a = 0, b = 0, c = 0;
  ASSERT_TRUE(doc.CreateTaskElement(&a));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(FirstAttr(doc.Root()), 1);
  ASSERT_TRUE(doc.CreateTaskElement(&b));
  EXPECT_EQ(b, 2);
  ASSERT_TRUE(doc.RemoveTask(doc.FindTask(2)));
  ASSERT_TRUE(doc.CreateTaskElement(&c));
  EXPECT_EQ(c, 3) << "the highest id was deleted, the next is still higher";
  EXPECT_EQ(doc.FindTask(2), nullptr);
  EXPECT_NE(doc.FindTask(3), nullptr);

  // A file whose counter was lost still hands out unused ids.
  ScheduleDocument edited;
  ASSERT_TRUE(edited.LoadXml("<schedule><task taskid=\"7\"/><task taskid=\"4\"/></schedule>", &reason));
  int d = 0;
  ASSERT_TRUE(edited.CreateTaskElement(&d));
  EXPECT_EQ(d, 8);
  EXPECT_EQ(FirstAttr(edited.Root()), 8);
  EXPECT_EQ(edited.FindTask(8), edited.Tasks().back());

  // A lookup by id finds what task[@taskid="id"] finds in a file edited by
  // hand: the first of two tasks with one number (the second once the first
  // is removed), the attribute by name wherever it stands, its exact text,
  // task elements only.
  ScheduleDocument hand;
  ASSERT_TRUE(hand.LoadXml("<schedule maxid=\"9\"><task taskid=\"3\" n=\"a\"/><task taskid=\"3\" n=\"b\"/>"
                           "<task other=\"1\" taskid=\"4\"/><task taskid=\"05\"/><task taskid=\" 6\"/>"
                           "<job taskid=\"7\"/><x:task xmlns:x=\"urn:x\" taskid=\"9\"/><task taskid=\"-2\"/></schedule>",
                           &reason));
  const std::vector<XmlNode> all = hand.Tasks();
  ASSERT_EQ(all.size(), 8u);
  EXPECT_EQ(hand.FindTask(3), all[0]);
  EXPECT_EQ(hand.FindTask(4), all[2]);
  EXPECT_EQ(hand.FindTask(-2), all[7]);
  for (int missing : {5, 6, 7, 9, 0, 1}) EXPECT_EQ(hand.FindTask(missing), nullptr) << missing;
  ASSERT_TRUE(hand.RemoveTask(all[0]));
  EXPECT_EQ(hand.FindTask(3), all[1]);
  ASSERT_TRUE(hand.RemoveTask(all[1]));
  EXPECT_EQ(hand.FindTask(3), nullptr);
  // A document loaded anew is looked up anew.
  ASSERT_TRUE(hand.LoadXml(kNewScheduleText, &reason));
  EXPECT_EQ(hand.FindTask(4), nullptr);
}

TEST(ScheduleDocument, NewTaskLayoutAndEmptyValues) {
  ScheduleDocument doc;
  InitNew(doc);
  int id = 0;
  XmlNode task = doc.CreateTaskElement(&id);
  ASSERT_TRUE(task);
  const std::string xml = doc.ToXml();
  for (const char* part : {"<task taskid=\"1\">", "<name><![CDATA[]]></name>", "<project_file><![CDATA[]]></project_file>",
                           "<start_time/>", "<cyclic_mode enabled=\"\">", "<period/>", "<history attempts=\"\">",
                           "<last_start_time/>", "<last_finish_time/>", "<log><![CDATA[]]></log>"})
    EXPECT_NE(xml.find(part), std::string::npos) << part << "\n" << xml;
  int attempts = -1;
  EXPECT_TRUE(ScheduleDocument::GetFirstAttrInt(doc.Select(task, "history"), &attempts));
  EXPECT_EQ(attempts, 0);
  SchedTime t = 12345;
  EXPECT_TRUE(doc.GetDate(task, ".//last_start_time", &t));
  EXPECT_EQ(t, 12345) << "an empty date leaves the value as it was";
  std::string log = "x";
  EXPECT_TRUE(doc.GetText(task, ".//log", &log));
  EXPECT_EQ(log, "");
  EXPECT_FALSE(doc.GetText(task, "no_such", &log));
  EXPECT_FALSE(doc.GetDate(task, "no_such", &t));
}

TEST(ScheduleDocument, TextsAndDatesSurviveSaveAndReload) {
  test::ScratchDir dir;
  const std::string path = dir.File("schedule.xml");
  const std::string texts[] = {
      "Mail & <News>",
      "/home/u/a&b/<odd> \"quoted\" 'x'.kvq",
      "ends with ]]> inside]]>",
      "Ümlaut – ünïcode",
      "line one\nline two",
  };
  ScheduleDocument doc;
  InitNew(doc);
  std::vector<int> ids;
  for (const auto& t : texts) {
    int id = 0;
    XmlNode task = doc.CreateTaskElement(&id);
    ASSERT_TRUE(task);
    ids.push_back(id);
    ASSERT_TRUE(doc.SetText(task, "name", t));
    ASSERT_TRUE(doc.SetText(task, "project_file", t));
    ASSERT_TRUE(doc.SetText(task, ".//log", t));
    ASSERT_TRUE(doc.SetDate(task, "start_time", At(2001, 1, 22, 10, 30)));
    ASSERT_TRUE(doc.SetDate(doc.Select(task, "cyclic_mode"), "period", kDay + 2 * kHour + 30 * kMinute));
  }
  std::string error, reason;
  ASSERT_TRUE(doc.Save(path, &error)) << error;
  const std::string file = ReadFile(path);
  EXPECT_NE(file.find("dt:dt=\"dateTime\">2001-01-22T10:30:00<"), std::string::npos) << file;
  EXPECT_NE(file.find(">1899-12-31T02:30:00<"), std::string::npos) << file;
  EXPECT_NE(file.find("urn:schemas-microsoft-com:datatypes"), std::string::npos);

  ScheduleDocument back;
  ASSERT_TRUE(back.Load(path, &reason)) << reason;
  for (size_t i = 0; i < ids.size(); ++i) {
    XmlNode task = back.FindTask(ids[i]);
    ASSERT_TRUE(task);
    for (const char* xp : {"name", "project_file", ".//log"}) {
      std::string got;
      EXPECT_TRUE(back.GetText(task, xp, &got));
      EXPECT_EQ(got, texts[i]) << xp;
    }
    SchedTime start = 0, period = 0;
    EXPECT_TRUE(back.GetDate(task, "start_time", &start));
    EXPECT_TRUE(back.GetDate(task, "./cyclic_mode/period", &period));
    EXPECT_EQ(start, At(2001, 1, 22, 10, 30));
    EXPECT_EQ(period, kDay + 2 * kHour + 30 * kMinute);
  }
  // Writing again after the reload keeps one text, not the old pieces.
  XmlNode t3 = back.FindTask(ids[2]);
  ASSERT_TRUE(back.SetText(t3, "name", "short"));
  std::string got;
  ASSERT_TRUE(back.GetText(t3, "name", &got));
  EXPECT_EQ(got, "short");
}

TEST(ScheduleDocument, TextsXmlCannotCarryAreReplacedNotSavedBroken) {
  test::ScratchDir dir;
  ScheduleDocument doc;
  InitNew(doc);
  int id = 0;
  XmlNode task = doc.CreateTaskElement(&id);
  ASSERT_TRUE(doc.SetText(task, ".//log", std::string("bell\x07 nul") + '\0' + "x \xff\xfe end"));
  std::string error, reason;
  ASSERT_TRUE(doc.Save(dir.File("s.xml"), &error));
  ScheduleDocument back;
  ASSERT_TRUE(back.Load(dir.File("s.xml"), &reason)) << reason;
  std::string log;
  ASSERT_TRUE(back.GetText(back.FindTask(id), ".//log", &log));
  EXPECT_EQ(log, "bell\xEF\xBF\xBD nul\xEF\xBF\xBDx \xEF\xBF\xBD\xEF\xBF\xBD end");
}

TEST(ScheduleDocument, ReadsTheTypedValueMarkupAndPositionalAttributes) {
  const std::string xml =
      "<?xml version=\"1.0\"?>\r\n<schedule maxid=\"5\"><task taskid=\"5\"><name><![CDATA[Weekly]]></name>"
      "<project_file><![CDATA[C:\\Mail\\News.kvq]]></project_file>"
      "<start_time xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" dt:dt=\"dateTime\">2001-01-22T10:30:00</start_time>"
      "<cyclic_mode enabled=\"1\"><period xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" "
      "dt:dt=\"dateTime\">1899-12-31T00:00:00</period></cyclic_mode>"
      "<history attempts=\"3\"><last_start_time xmlns:dt=\"urn:schemas-microsoft-com:datatypes\" "
      "dt:dt=\"dateTime\">2001-01-29T10:30:00</last_start_time><last_finish_time/><log><![CDATA[]]></log></history>"
      "</task></schedule>";
  ScheduleDocument doc;
  std::string reason;
  ASSERT_TRUE(doc.LoadXml(xml, &reason)) << reason;
  XmlNode task = doc.FindTask(5);
  ASSERT_TRUE(task);
  SchedTime start = 0, period = 0, last = 0;
  EXPECT_TRUE(doc.GetDate(task, "start_time", &start));
  EXPECT_TRUE(doc.GetDate(task, ".//period", &period));
  EXPECT_TRUE(doc.GetDate(task, ".//last_start_time", &last));
  EXPECT_EQ(start, At(2001, 1, 22, 10, 30));
  EXPECT_EQ(period, kDay);
  EXPECT_EQ(last, At(2001, 1, 29, 10, 30));
  EXPECT_EQ(FirstAttr(doc.Select(task, "history")), 3);
  EXPECT_EQ(FirstAttr(doc.Select(task, "cyclic_mode")), 1);

  // By position: whatever the first attribute's name; numbers read with %d.
  struct Case {
    const char* xml;
    int want;
    bool read;  // the strict reader
  };
  const Case cases[] = {{"<e other=\"12\" enabled=\"0\"/>", 12, true}, {"<e a=\"7x\"/>", 7, true},
                        {"<e a=\"x7\"/>", 0, true},                     {"<e a=\"\"/>", 0, true},
                        {"<e/>", 0, false},                             {"<e a=\" -4\"/>", -4, true}};
  for (const auto& c : cases) {
    ScheduleDocument e;
    ASSERT_TRUE(e.LoadXml(std::string("<schedule maxid=\"0\">") + c.xml + "</schedule>", &reason)) << reason;
    XmlNode el = e.Tasks().at(0);
    EXPECT_EQ(FirstAttr(el), c.want) << c.xml;
    int v = -1;
    EXPECT_EQ(ScheduleDocument::ReadFirstAttrInt(el, &v), c.read) << c.xml;
    EXPECT_EQ(ScheduleDocument::SetFirstAttrInt(el, 9), c.read) << c.xml;
  }

  // The lookups find the element XPath finds first, in a task edited by
  // hand: repeated, nested, misplaced and namespaced elements.
  ScheduleDocument odd;
  ASSERT_TRUE(odd.LoadXml(
      "<schedule maxid=\"1\"><task taskid=\"1\"><x:name xmlns:x=\"urn:x\">ns</x:name><name>first</name>"
      "<name>second</name><cyclic_mode enabled=\"1\"/><cyclic_mode enabled=\"0\"><period>p2</period></cyclic_mode>"
      "<extra><deep><period>nested</period><log>early</log></deep></extra>"
      "<history attempts=\"2\"><last_start_time>s</last_start_time><log>l</log></history>"
      "<other xmlns=\"urn:y\"><last_finish_time>y</last_finish_time></other></task></schedule>",
      &reason))
      << reason;
  XmlNode oddTask = odd.FindTask(1);
  ASSERT_TRUE(oddTask);
  for (XmlNode from : {oddTask, odd.Root()}) {
    for (const char* xp : {"name", "./name", "cyclic_mode/period", "./cyclic_mode/period", "cyclic_mode", ".//period",
                           ".//log", ".//last_start_time", ".//last_finish_time", "history/log", "history",
                           "no_such", ".//no_such", "task", "task/name", ".//name", "name/text()", "*",
                           "task[@taskid=\"1\"]", "cyclic_mode//period", "task//log"}) {
      EXPECT_EQ(odd.Select(from, xp), ByXPath(from, xp)) << xp << " from " << from->name;
    }
  }
}

TEST(ScheduleDocument, RefusesWhatIsNoSchedule) {
  const char* bad[] = {"", "<schedule>", "<other/>", "not xml",
                       "<!DOCTYPE schedule [<!ENTITY a \"aaaa\">]><schedule maxid=\"0\">&a;</schedule>"};
  for (const char* text : bad) {
    ScheduleDocument doc;
    std::string reason;
    EXPECT_FALSE(doc.LoadXml(text, &reason)) << text;
    EXPECT_FALSE(reason.empty()) << text;
    EXPECT_FALSE(doc.loaded());
  }
}

TEST(ScheduleDocument, SaveKeepsThePreviousVersion) {
  test::ScratchDir dir;
  const std::string path = dir.File("schedule.xml");
  ScheduleDocument doc;
  InitNew(doc);
  std::string error;
  ASSERT_TRUE(doc.Save(path, &error)) << error;
  const std::string first = ReadFile(path);
  int id = 0;
  ASSERT_TRUE(doc.CreateTaskElement(&id));
  ASSERT_TRUE(doc.Save(path, &error)) << error;
  EXPECT_EQ(ReadFile(path + ".bak"), first);
  EXPECT_NE(ReadFile(path).find("taskid=\"1\""), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  // A save that cannot land reports it and leaves the file alone.
  EXPECT_FALSE(doc.Save(dir.File("missing/schedule.xml"), &error));
  EXPECT_FALSE(error.empty());
}

// Three processes save their own version of the file over and over while
// this one loads it: every load parses and is one of the versions (a shared
// temporary name, truncated by each saver, let loads find an empty file or
// two versions mixed), every save lands, and no temporary file stays behind.
TEST(ScheduleDocument, SavesFromSeveralProcessesNeverShowAHalfFile) {
  test::ScratchDir dir, elsewhere;
  const std::string path = dir.File("schedule.xml");
  constexpr int kSavers = 3;
  constexpr int kSaves = 60;
  // Version k: 100 + 60 k tasks carrying k in every text, some 100 KB and
  // more, so that a write takes a while and versions differ in length.
  std::vector<std::unique_ptr<ScheduleDocument>> versions;
  std::set<std::string> texts;
  for (int k = 0; k < kSavers; ++k) {
    auto doc = std::make_unique<ScheduleDocument>();
    InitNew(*doc);
    for (int i = 0; i < 100 + 60 * k; ++i) {
      int id = 0;
      XmlNode task = doc->CreateTaskElement(&id);
      ASSERT_TRUE(task);
      ASSERT_TRUE(doc->SetText(task, "name", "version " + std::to_string(k) + " task " + std::to_string(i)));
      ASSERT_TRUE(doc->SetText(task, ".//log", std::string(600, static_cast<char>('a' + k))));
    }
    // What a load of this version gives (whitespace between elements is
    // not kept, so a load is compared with a load).
    std::string error, reason;
    ASSERT_TRUE(doc->Save(elsewhere.File("version.xml"), &error)) << error;
    ScheduleDocument back;
    ASSERT_TRUE(back.Load(elsewhere.File("version.xml"), &reason)) << reason;
    texts.insert(back.ToXml());
    versions.push_back(std::move(doc));
  }
  ASSERT_EQ(texts.size(), static_cast<size_t>(kSavers));
  std::string error, reason;
  ASSERT_TRUE(versions[0]->Save(path, &error)) << error;

  std::vector<pid_t> savers;
  for (int k = 0; k < kSavers; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      std::string e;
      int failed = 0;
      for (int i = 0; i < kSaves; ++i) failed += !versions[static_cast<size_t>(k)]->Save(path, &e);
      _exit(failed == 0 ? 0 : 1);
    }
    savers.push_back(pid);
  }
  int loads = 0, bad = 0;
  std::string firstBad;
  auto loadOnce = [&] {
    ScheduleDocument doc;
    std::string why;
    ++loads;
    if (!doc.Load(path, &why)) {
      why = "load failed: " + why;
    } else if (texts.count(doc.ToXml()) == 0) {
      why = "a file that is none of the versions";
    } else {
      return;
    }
    if (bad++ == 0) firstBad = why;
  };
  std::vector<int> statuses;
  while (statuses.size() < savers.size()) {
    loadOnce();
    for (pid_t& pid : savers) {
      int status = 0;
      if (pid > 0 && waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = -1;
      }
    }
  }
  for (int status : statuses) EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a save failed";
  EXPECT_EQ(bad, 0) << "of " << loads << " loads; the first: " << firstBad;
  loadOnce();
  EXPECT_EQ(bad, 0) << firstBad;
  // The previous version is whole too; nothing else is left in the folder.
  ScheduleDocument bak;
  ASSERT_TRUE(bak.Load(path + ".bak", &reason)) << reason;
  EXPECT_EQ(texts.count(bak.ToXml()), 1u);
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"schedule.xml", "schedule.xml.bak", "schedule.xml.savelock"}));
}

// One scheduler per schedule file: the lock beside the file is had once; it
// goes with its holder; a folder that cannot be made is a failure with its
// reason.
TEST(ClaimSchedule, OneHolderPerScheduleFile) {
  test::ScratchDir dir;
  const std::string path = dir.File("Schedule/schedule.xml");
  kv::sys::NamedMutex first, second, other;
  std::string error;
  ASSERT_EQ(ClaimSchedule(first, path, &error), ClaimOutcome::Claimed) << error;
  EXPECT_TRUE(std::filesystem::is_directory(dir.File("Schedule"))) << "the folder is made for the lock";
  EXPECT_FALSE(std::filesystem::exists(path)) << "the schedule itself is not touched";
  EXPECT_EQ(ClaimSchedule(second, path, &error), ClaimOutcome::InUse);
  // Another schedule file is another scheduler's.
  EXPECT_EQ(ClaimSchedule(other, dir.File("Other/schedule.xml"), &error), ClaimOutcome::Claimed) << error;
  // A holder that dies leaves no lock behind.
  first.Unlock();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    kv::sys::NamedMutex mine;
    std::string e;
    if (ClaimSchedule(mine, path, &e) != ClaimOutcome::Claimed) _exit(1);
    kill(getpid(), SIGKILL);
    _exit(2);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the child did not get the lock";
  EXPECT_EQ(ClaimSchedule(second, path, &error), ClaimOutcome::Claimed) << error;

  // The schedule's folder cannot be made where a file has its name.
  WriteFile(dir.File("blocked"), "x");
  kv::sys::NamedMutex blocked;
  error.clear();
  EXPECT_EQ(ClaimSchedule(blocked, dir.File("blocked/schedule.xml"), &error), ClaimOutcome::Failed);
  EXPECT_FALSE(error.empty());
  EXPECT_NE(ScheduleLockFailedText(error).find(error), std::string::npos);
  EXPECT_NE(ScheduleInUseText(path).find(path), std::string::npos);
}

// A file that does not load: the question; No touches nothing; Yes moves
// the file to a name of its own (never over an earlier one) and starts an
// empty schedule, and neither that save nor the later ones of this schedule
// touch the ".bak" that holds the last good schedule.
TEST(OpenSchedule, MissingOrBrokenFileAsksAndKeepsTheOldOnes) {
  test::ScratchDir dir;
  const std::string path = dir.File("Schedule/schedule.xml");
  const std::string good =
      "<?xml version=\"1.0\"?>\n<schedule maxid=\"3\"><task taskid=\"1\"><name><![CDATA[a]]></name></task>"
      "<task taskid=\"2\"><name><![CDATA[b]]></name></task><task taskid=\"3\"><name><![CDATA[c]]></name></task>"
      "</schedule>";
  const std::string cut = good.substr(0, good.size() - 40);
  const std::string earlierBad = "<schedule maxid=\"9\"><task";
  struct Case {
    const char* name;
    std::optional<std::string> existing;  // nullopt: no file
    std::optional<std::string> bak;       // the last good schedule, if any
    std::optional<std::string> bad;       // a file kept by an earlier start
    bool answer;
    OpenOutcome want;
    const char* reasonPart;
  };
  const Case cases[] = {
      {"loads", good, std::nullopt, std::nullopt, true, OpenOutcome::Opened, nullptr},
      {"missing, No", std::nullopt, std::nullopt, std::nullopt, false, OpenOutcome::Declined, "does not exist"},
      {"missing, Yes", std::nullopt, std::nullopt, std::nullopt, true, OpenOutcome::Opened, "does not exist"},
      {"missing beside a good .bak, Yes", std::nullopt, good, std::nullopt, true, OpenOutcome::Opened,
       "does not exist"},
      {"cut, No", cut, good, std::nullopt, false, OpenOutcome::Declined, "line"},
      {"cut, Yes", cut, std::nullopt, std::nullopt, true, OpenOutcome::Opened, "line"},
      {"cut beside a good .bak, Yes", cut, good, std::nullopt, true, OpenOutcome::Opened, "line"},
      {"empty beside a good .bak, Yes", std::string(), good, std::nullopt, true, OpenOutcome::Opened, ""},
      {"empty beside a good .bak and an earlier .bad, Yes", std::string(), good, earlierBad, true,
       OpenOutcome::Opened, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir.File("Schedule"));
    std::filesystem::create_directories(dir.File("Schedule"));
    if (c.existing) WriteFile(path, *c.existing);
    if (c.bak) WriteFile(path + ".bak", *c.bak);
    if (c.bad) WriteFile(path + ".bad", *c.bad);
    ScheduleDocument doc;
    std::string asked, error;
    const OpenOutcome got = OpenSchedule(doc, path, [&](const std::string& q) {
      asked = q;
      return c.answer;
    }, &error);
    EXPECT_EQ(got, c.want) << error;
    if (!c.reasonPart) {
      EXPECT_EQ(asked, "");
      EXPECT_EQ(doc.Tasks().size(), 3u);
      continue;
    }
    EXPECT_NE(asked.find(c.reasonPart), std::string::npos) << asked;
    EXPECT_NE(asked.find("\n\nCreate new schedule database?\n\nPresss Yes to create new database file.\n"
                         "Press No to exit the application."),
              std::string::npos);
    if (!c.answer) {
      // No: nothing is touched.
      EXPECT_EQ(ReadFile(path), c.existing.value_or(""));
      EXPECT_EQ(ReadFile(path + ".bak"), c.bak.value_or(""));
      EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
      continue;
    }
    ScheduleDocument back;
    std::string reason;
    ASSERT_TRUE(back.Load(path, &reason)) << reason;
    EXPECT_TRUE(back.Tasks().empty());
    EXPECT_EQ(FirstAttr(back.Root()), 0);
    // The unreadable file under a name of its own; an earlier one kept.
    if (c.existing) {
      const std::string keptAs = c.bad ? path + ".bad.2" : path + ".bad";
      EXPECT_EQ(ReadFile(keptAs), *c.existing);
      ASSERT_TRUE(std::filesystem::exists(keptAs));
    }
    if (c.bad) {
      EXPECT_EQ(ReadFile(path + ".bad"), *c.bad);
    }
    // The last good schedule stays where it was, through later saves too.
    for (int save = 0; save < 2; ++save) {
      if (c.bak) {
        EXPECT_EQ(ReadFile(path + ".bak"), *c.bak) << "after save " << save;
      } else if (save == 0) {
        EXPECT_FALSE(std::filesystem::exists(path + ".bak"));
      }
      int id = 0;
      ASSERT_TRUE(doc.CreateTaskElement(&id));
      ASSERT_TRUE(doc.Save(path, &error)) << error;
    }
    if (!c.bak) {
      // Without one, saves keep their previous version as always.
      EXPECT_NE(ReadFile(path + ".bak").find("taskid=\"1\""), std::string::npos);
    }
  }
}

// When the unreadable file cannot be moved aside it is not replaced: the
// scheduler ends with the reason. The folder is made unwritable for a child
// that runs as an ordinary user, as a scheduler of an ordinary user does.
TEST(OpenSchedule, UnreadableFileThatCannotBeKeptIsNotReplaced) {
  // The scheduler makes a folder of its user's own writable again, so the
  // folder must belong to another user: the test needs root to set that up.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand the folder to another user";
  // Under /tmp, whose parents every user may pass (the build folder's may
  // not be).
  std::string base = "/tmp/kv-sched-keep.XXXXXX";
  ASSERT_NE(::mkdtemp(base.data()), nullptr);
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      ::chmod((dir + "/Schedule").c_str(), 0755);
      std::filesystem::remove_all(dir);
    }
  } cleanup{base};
  const std::string folder = base + "/Schedule";
  const std::string path = folder + "/schedule.xml";
  std::filesystem::create_directories(folder);
  WriteFile(path, "<schedule");
  constexpr uid_t kNobody = 65534;
  // The lock file exists already: its open needs no write right in the folder.
  WriteFile(path + ".savelock", "");
  ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chown((path + ".savelock").c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0555), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(3);
    ScheduleDocument doc;
    std::string error;
    const OpenOutcome got = OpenSchedule(doc, path, [](const std::string&) { return true; }, &error);
    ::_exit(got == OpenOutcome::Failed && error.find("Cannot keep the unreadable schedule file") == 0 &&
                    error.find("Permission denied") != std::string::npos
                ? 0
                : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(folder.c_str(), 0755);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(path), "<schedule");
  EXPECT_FALSE(std::filesystem::exists(path + ".bad"));
}

}  // namespace
}  // namespace kv::sched
