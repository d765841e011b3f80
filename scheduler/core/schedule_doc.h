// The schedule file: one XML document listing every task and its history,
// kept loaded for the life of the program and written whole after every
// change.
//
//   <schedule maxid="N">                 highest task id handed out (never lowered)
//     <task taskid="ID">                 in order of creation
//       <name>CDATA</name>
//       <project_file>CDATA</project_file>
//       <start_time dt:dt="dateTime">2001-01-22T10:30:00</start_time>
//       <cyclic_mode enabled="0|1"><period dt:dt="dateTime">..</period></cyclic_mode>
//       <history attempts="N">
//         <last_start_time/> <last_finish_time/> <log>CDATA</log>
//       </history>
//     </task>
//   </schedule>
//
// Dates are local times in ISO 8601 form marked with the data type
// "dateTime" (namespace urn:schemas-microsoft-com:datatypes); a period is
// stored as the date zero-date + span. maxid, taskid, enabled and attempts
// are read and written by position: the element's first attribute, whatever
// its name. A task the user disabled carries disabled="1" after its taskid.
//
// Texts are stored in CDATA sections. A text holding "]]>" is written as
// several sections and read back whole; characters XML cannot carry
// (control characters, broken UTF-8) are replaced, so a save never produces
// a file that cannot be read again.
#pragma once
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/sys/file_write.h"
#include "scheduler/core/sched_time.h"

struct _xmlDoc;
struct _xmlNode;

namespace kv::sched {

using XmlNode = _xmlNode*;

// The text of a new, empty schedule file.
extern const char kNewScheduleText[];

// The schedule file below the settings folder: <settings>/Schedule/schedule.xml.
std::string DefaultSchedulePath();

// The writers' lock of a schedule file: an exclusive flock on
// "<schedule>.savelock" beside it, so that saves from several processes
// follow one another (each one's temporary file, its previous version and
// its rename). A caller that loads the file, changes it and saves it again
// holds the lock over all three, so that no other save lands in between.
class ScheduleSaveLock {
 public:
  // Waits for the lock for as long as another save holds it (a save holds
  // it only while it writes). False with the reason when the lock file
  // cannot be made or locked (its folder missing, for one).
  bool Acquire(const std::string& schedulePath, std::string* error);
  bool HeldFor(const std::string& schedulePath) const { return fd_.ok() && path_ == schedulePath; }
  void Release();

 private:
  kv::sys::UniqueFd fd_;
  std::string path_;
};

class ScheduleDocument {
 public:
  // Largest schedule file read (a bound for the reader).
  static constexpr size_t kMaxFileBytes = 256u << 20;

  ScheduleDocument();
  ~ScheduleDocument();
  ScheduleDocument(const ScheduleDocument&) = delete;
  ScheduleDocument& operator=(const ScheduleDocument&) = delete;

  // False with the parser's reason (missing, unreadable, too large, not
  // well-formed, no <schedule> root) when nothing was loaded; the document
  // then stays as it was.
  bool Load(const std::string& path, std::string* reason);
  bool LoadXml(const std::string& text, std::string* reason);
  // Writes the whole document: a temporary file of its own beside `path`
  // (a unique name), fsynced and renamed over it, under the file's save
  // lock; the version it replaces stays as `path` + ".bak". A reader
  // therefore finds either the old file or the new one, whole. False with
  // the reason when the file was not replaced.
  bool Save(const std::string& path, std::string* error) const;
  // The same for a caller that holds the save lock of `path` already.
  bool Save(const std::string& path, const ScheduleSaveLock& held, std::string* error) const;
  // After a schedule that could not be read was replaced by a new one, the
  // ".bak" beside it is the user's last good schedule: while this is set,
  // saves leave an existing ".bak" as it is instead of keeping there the
  // version they replace. Load and LoadXml do not change it.
  void KeepExistingBackup(bool keep) { keepExistingBackup_ = keep; }
  std::string ToXml() const;

  bool loaded() const { return doc_ != nullptr; }
  XmlNode Root() const;

  // The task elements (the root's element children) in document order.
  std::vector<XmlNode> Tasks() const;
  // Hands out the next task identifier: the root's first attribute + 1,
  // written back. False when the root has no usable attribute.
  bool NextTaskId(int* id);
  // Appends a whole empty task with the next identifier; null on failure.
  XmlNode CreateTaskElement(int* id);
  // task[@taskid="id"]: the first such element of the root, found through
  // an index of the task elements by identifier (kept by Load, LoadXml,
  // CreateTaskElement and RemoveTask, the only places that make, drop or
  // number task elements); null when no task has it.
  XmlNode FindTask(int id) const;
  bool RemoveTask(XmlNode task);

  // The first relative XPath match of `xpath` under `node` that is an
  // element; null when none.
  XmlNode Select(XmlNode node, const std::string& xpath) const;

  // First attribute as a "%d" number: no attribute reads 0 (Get) or fails
  // (Read); text that does not start with a number reads 0.
  static bool GetFirstAttrInt(XmlNode element, int* value);
  static bool ReadFirstAttrInt(XmlNode element, int* value);
  static bool SetFirstAttrInt(XmlNode element, int value);

  // Texts (CDATA) and typed dates of the element `xpath` selects under
  // `node`. A missing element is a failure. An empty date element leaves
  // *value unchanged and succeeds; a date that does not read fails.
  bool GetText(XmlNode node, const std::string& xpath, std::string* text) const;
  bool SetText(XmlNode node, const std::string& xpath, const std::string& text);
  bool GetDate(XmlNode node, const std::string& xpath, SchedTime* value) const;
  bool SetDate(XmlNode node, const std::string& xpath, SchedTime value);

  // The disabled mark of a task.
  static bool IsDisabled(XmlNode task);
  static void SetDisabled(XmlNode task, bool disabled);

 private:
  XmlNode Append(XmlNode parent, const char* name, bool withCdata);
  void IndexTasks();

  _xmlDoc* doc_ = nullptr;
  std::unordered_map<int, XmlNode> tasksById_;
  bool keepExistingBackup_ = false;
};

// Text that XML 1.0 can carry: invalid UTF-8 and the control characters
// other than tab, line feed and carriage return become U+FFFD.
std::string XmlSafeText(const std::string& text);

}  // namespace kv::sched
