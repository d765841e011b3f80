#include "scheduler/core/schedule_doc.h"

#include <errno.h>
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/settings/settings.h"

namespace kv::sched {

const char kNewScheduleText[] = "<?xml version=\"1.0\"?>\n<schedule maxid=\"0\">\n</schedule>";

namespace {

constexpr const char* kDataTypesNs = "urn:schemas-microsoft-com:datatypes";

const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }
std::string S(const xmlChar* s) { return s ? reinterpret_cast<const char*>(s) : ""; }

struct XmlFree {
  void operator()(xmlChar* p) const { xmlFree(p); }
};
using XmlString = std::unique_ptr<xmlChar, XmlFree>;

// Reads a whole file of at most `limit` bytes.
bool ReadBounded(const std::string& path, size_t limit, std::string* out, std::string* reason) {
  kv::sys::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) {
    *reason = errno == ENOENT ? "The file \"" + path + "\" does not exist."
                              : "The file \"" + path + "\" cannot be read: " + strerror(errno) + ".";
    return false;
  }
  out->clear();
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = "The file \"" + path + "\" cannot be read: " + strerror(errno) + ".";
      return false;
    }
    if (n == 0) return true;
    if (out->size() + static_cast<size_t>(n) > limit) {
      *reason = "The file \"" + path + "\" is too large.";
      return false;
    }
    out->append(buf, static_cast<size_t>(n));
  }
}

// Keeps the current file as `bak`: a second link to it, or a copy where the
// file system has no hard links. Runs under the save lock, so no other save
// takes the name between the unlink and the link.
bool KeepPrevious(const std::string& path, const std::string& bak) {
  ::unlink(bak.c_str());
  if (::link(path.c_str(), bak.c_str()) == 0) return true;
  std::string bytes, reason;
  if (!ReadBounded(path, SIZE_MAX, &bytes, &reason)) return false;
  kv::sys::ReplaceOptions options;
  options.mode = 0600;
  options.keepMode = false;
  const int e = kv::sys::ReplaceFile(bak, bytes, options);
  errno = e;
  return e == 0;
}

// The task identifier a task element is found by: its taskid attribute
// (by name, whatever its position), when it reads back as the same decimal
// text, as the lookup task[@taskid="N"] compares it.
bool TaskIdOf(xmlNodePtr n, int* id) {
  if (n->type != XML_ELEMENT_NODE || n->ns != nullptr || xmlStrcmp(n->name, X("task")) != 0) return false;
  XmlString value(xmlGetNoNsProp(n, X("taskid")));
  if (!value) return false;
  const std::string text = S(value.get());
  int v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || std::to_string(v) != text) return false;
  *id = v;
  return true;
}

// Decodes one UTF-8 sequence at s[i]; 0 and no advance for an invalid one.
uint32_t NextCodePoint(const std::string& s, size_t* i) {
  const auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = at(*i);
  int len = 0;
  uint32_t cp = 0, min = 0;
  if (c < 0x80) {
    ++*i;
    return c;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (*i + static_cast<size_t>(len) > s.size()) return 0;
  for (int k = 1; k < len; ++k) {
    const unsigned char cc = at(*i + static_cast<size_t>(k));
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  *i += static_cast<size_t>(len);
  return cp;
}

bool IsPlainName(std::string_view s) {
  if (s.empty() || !(isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_')) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// An element that the name test `name` (no prefix) selects: that local name
// in no namespace.
bool IsElementNamed(xmlNodePtr n, std::string_view name) {
  return n->type == XML_ELEMENT_NODE && n->ns == nullptr && name == reinterpret_cast<const char*>(n->name);
}

// The first of `parts` (child steps) under `node`, in document order.
xmlNodePtr FirstOnChildPath(xmlNodePtr node, const std::vector<std::string_view>& parts, size_t at) {
  for (xmlNodePtr c = node->children; c; c = c->next) {
    if (!IsElementNamed(c, parts[at])) continue;
    if (at + 1 == parts.size()) return c;
    if (xmlNodePtr found = FirstOnChildPath(c, parts, at + 1)) return found;
  }
  return nullptr;
}

// The first descendant named `name` in document order (depth first), not
// the node itself.
xmlNodePtr FirstDescendant(xmlNodePtr node, std::string_view name) {
  xmlNodePtr n = node->children;
  while (n) {
    if (IsElementNamed(n, name)) return n;
    if (n->type == XML_ELEMENT_NODE && n->children) {
      n = n->children;
      continue;
    }
    while (n != node && !n->next) n = n->parent;
    if (n == node) return nullptr;
    n = n->next;
  }
  return nullptr;
}

// The lookups the scheduler makes over and over ("name", "./a/b",
// ".//last_start_time") answered by walking the tree: the same first element
// in document order as the XPath engine gives, without compiling the
// expression and making its context for every row. nullopt for any other
// expression, which goes to the XPath engine.
std::optional<xmlNodePtr> QuickSelect(xmlNodePtr node, std::string_view xpath) {
  if (xpath.starts_with(".//")) {
    const std::string_view name = xpath.substr(3);
    if (!IsPlainName(name)) return std::nullopt;
    return FirstDescendant(node, name);
  }
  if (xpath.starts_with("./")) xpath.remove_prefix(2);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = xpath.find('/', start);
    const std::string_view part = xpath.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!IsPlainName(part) || parts.size() == 4) return std::nullopt;
    parts.push_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return FirstOnChildPath(node, parts, 0);
}

}  // namespace

std::string XmlSafeText(const std::string& text) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t start = i;
    const uint32_t cp = NextCodePoint(text, &i);
    const bool allowed = (cp >= 0x20 && cp != 0xFFFE && cp != 0xFFFF) || cp == '\t' || cp == '\n' || cp == '\r';
    if (i == start) {
      out += kReplacement;
      ++i;
    } else if (!allowed) {
      out += kReplacement;
    } else {
      out.append(text, start, i - start);
    }
  }
  return out;
}

std::string DefaultSchedulePath() { return kv::settings::SettingsDir() + "/Schedule/schedule.xml"; }

bool ScheduleSaveLock::Acquire(const std::string& schedulePath, std::string* error) {
  Release();
  const std::string lockPath = schedulePath + ".savelock";
  kv::sys::UniqueFd fd(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  int rc = fd.ok() ? 0 : -1;
  // No time limit: the lock is only ever held by a save while it writes.
  while (rc == 0 && ::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) rc = -1;
  }
  if (rc != 0) {
    *error = "Cannot write \"" + schedulePath + "\": " + strerror(errno) + ".";
    return false;
  }
  fd_ = std::move(fd);
  path_ = schedulePath;
  return true;
}

void ScheduleSaveLock::Release() {
  fd_.reset();  // closing drops the lock
  path_.clear();
}

ScheduleDocument::ScheduleDocument() = default;

ScheduleDocument::~ScheduleDocument() {
  if (doc_) xmlFreeDoc(doc_);
}

bool ScheduleDocument::Load(const std::string& path, std::string* reason) {
  std::string bytes;
  if (!ReadBounded(path, kMaxFileBytes, &bytes, reason)) return false;
  return LoadXml(bytes, reason);
}

bool ScheduleDocument::LoadXml(const std::string& text, std::string* reason) {
  // A schedule never has a document type declaration; refusing one keeps
  // entity definitions (and their expansion) out of the parser.
  if (text.find("<!DOCTYPE") != std::string::npos) {
    *reason = "The schedule file holds a document type declaration.";
    return false;
  }
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    *reason = "Out of memory.";
    return false;
  }
  // Whitespace between elements is not kept; no network, no DTD; large
  // texts (run reports) are allowed up to the file bound.
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_HUGE | XML_PARSE_NOERROR |
                                        XML_PARSE_NOWARNING);
  if (!doc) {
    const xmlError* err = xmlCtxtGetLastError(ctxt);
    std::string msg = err && err->message ? err->message : "The file is not well-formed XML.";
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r')) msg.pop_back();
    if (err && err->line > 0) msg += " (line " + std::to_string(err->line) + ")";
    *reason = msg;
    xmlFreeParserCtxt(ctxt);
    return false;
  }
  xmlFreeParserCtxt(ctxt);
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root || xmlStrcmp(root->name, X("schedule")) != 0) {
    *reason = "The file holds no schedule.";
    xmlFreeDoc(doc);
    return false;
  }
  if (doc_) xmlFreeDoc(doc_);
  doc_ = doc;
  IndexTasks();
  return true;
}

void ScheduleDocument::IndexTasks() {
  tasksById_.clear();
  XmlNode root = Root();
  if (!root) return;
  // The first element with an identifier keeps it, as the lookup in
  // document order would find it.
  for (xmlNodePtr n = root->children; n; n = n->next) {
    int id = 0;
    if (TaskIdOf(n, &id)) tasksById_.emplace(id, n);
  }
}

std::string ScheduleDocument::ToXml() const {
  if (!doc_) return "";
  xmlChar* mem = nullptr;
  int size = 0;
  xmlDocDumpFormatMemoryEnc(doc_, &mem, &size, "UTF-8", 1);
  std::string out = mem ? std::string(reinterpret_cast<const char*>(mem), static_cast<size_t>(size)) : "";
  xmlFree(mem);
  return out;
}

bool ScheduleDocument::Save(const std::string& path, std::string* error) const {
  if (!doc_) {
    *error = "Nothing to save to \"" + path + "\": " + strerror(EINVAL) + ".";
    return false;
  }
  ScheduleSaveLock lock;
  return lock.Acquire(path, error) && Save(path, lock, error);
}

bool ScheduleDocument::Save(const std::string& path, const ScheduleSaveLock& held, std::string* error) const {
  auto fail = [&](const std::string& what, int e) {
    *error = what + " \"" + path + "\": " + strerror(e) + ".";
    return false;
  };
  if (!held.HeldFor(path)) return fail("Not locked for saving", EINVAL);
  const std::string text = ToXml();
  if (text.empty()) return fail("Nothing to save to", EINVAL);
  const std::string bak = path + ".bak";
  struct stat st = {};
  const bool keepBak = keepExistingBackup_ && ::lstat(bak.c_str(), &st) == 0;
  errno = 0;
  if (!keepBak && ::stat(path.c_str(), &st) == 0 && !KeepPrevious(path, bak))
    return fail("Cannot keep the previous version of", errno ? errno : EIO);
  // A temporary file of this save's own (path.XXXXXX), written, fsynced and
  // renamed over the file, then the folder fsynced.
  kv::sys::ReplaceStep step = kv::sys::ReplaceStep::kNone;
  kv::sys::ReplaceOptions options;
  options.mode = 0600;
  options.keepMode = false;
  options.failedStep = &step;
  const int e = kv::sys::ReplaceFile(path, text, options);
  // A folder that cannot be synced after the rename still holds the new
  // file: the save has landed.
  if (e != 0 && step != kv::sys::ReplaceStep::kSyncFolder)
    return fail(step == kv::sys::ReplaceStep::kRename ? "Cannot replace" : "Cannot write", e);
  return true;
}

XmlNode ScheduleDocument::Root() const { return doc_ ? xmlDocGetRootElement(doc_) : nullptr; }

std::vector<XmlNode> ScheduleDocument::Tasks() const {
  std::vector<XmlNode> out;
  XmlNode root = Root();
  if (!root) return out;
  for (xmlNodePtr n = root->children; n; n = n->next)
    if (n->type == XML_ELEMENT_NODE) out.push_back(n);
  return out;
}

XmlNode ScheduleDocument::Select(XmlNode node, const std::string& xpath) const {
  if (!doc_ || !node) return nullptr;
  if (const auto quick = QuickSelect(node, xpath)) return *quick;
  xmlXPathContextPtr ctx = xmlXPathNewContext(doc_);
  if (!ctx) return nullptr;
  ctx->node = node;
  xmlXPathObjectPtr res = xmlXPathEvalExpression(X(xpath.c_str()), ctx);
  XmlNode found = nullptr;
  if (res && res->type == XPATH_NODESET && res->nodesetval) {
    for (int i = 0; i < res->nodesetval->nodeNr && !found; ++i) {
      xmlNodePtr n = res->nodesetval->nodeTab[i];
      if (n && n->type == XML_ELEMENT_NODE) found = n;
    }
  }
  xmlXPathFreeObject(res);
  xmlXPathFreeContext(ctx);
  return found;
}

bool ScheduleDocument::GetFirstAttrInt(XmlNode element, int* value) {
  if (!element) return false;
  if (!element->properties) {
    *value = 0;
    return true;
  }
  XmlString text(xmlNodeGetContent(reinterpret_cast<xmlNodePtr>(element->properties)));
  const char* s = text ? reinterpret_cast<const char*>(text.get()) : "";
  char* end = nullptr;
  errno = 0;
  const long v = strtol(s, &end, 10);
  if (end == s) {
    *value = 0;
  } else {
    *value = static_cast<int>(std::clamp<long>(v, INT_MIN, INT_MAX));
  }
  return true;
}

bool ScheduleDocument::ReadFirstAttrInt(XmlNode element, int* value) {
  if (!element || !element->properties) return false;
  return GetFirstAttrInt(element, value);
}

bool ScheduleDocument::SetFirstAttrInt(XmlNode element, int value) {
  if (!element || !element->properties) return false;
  xmlNodeSetContent(reinterpret_cast<xmlNodePtr>(element->properties), X(std::to_string(value).c_str()));
  return true;
}

bool ScheduleDocument::NextTaskId(int* id) {
  XmlNode root = Root();
  if (!root) return false;
  int max = 0;
  GetFirstAttrInt(root, &max);
  if (max == 0) xmlSetProp(root, X("maxid"), X(""));
  // A file whose counter was lost or lowered by hand still never hands out
  // an identifier that a task holds.
  for (XmlNode task : Tasks()) {
    int taskId = 0;
    if (GetFirstAttrInt(task, &taskId)) max = std::max(max, taskId);
  }
  if (max == INT_MAX) return false;
  if (!SetFirstAttrInt(root, max + 1)) return false;
  *id = max + 1;
  return true;
}

XmlNode ScheduleDocument::Append(XmlNode parent, const char* name, bool withCdata) {
  xmlNodePtr n = xmlNewDocNode(doc_, nullptr, X(name), nullptr);
  if (!n) return nullptr;
  xmlAddChild(parent, n);
  if (withCdata) {
    xmlNodePtr c = xmlNewCDataBlock(doc_, X(""), 0);
    if (!c) return nullptr;
    xmlAddChild(n, c);
  }
  return n;
}

XmlNode ScheduleDocument::CreateTaskElement(int* id) {
  XmlNode root = Root();
  if (!root) return nullptr;
  XmlNode task = Append(root, "task", false);
  if (!task) return nullptr;
  int newId = 0;
  XmlNode cyclic = nullptr, history = nullptr;
  const bool ok = NextTaskId(&newId) && xmlSetProp(task, X("taskid"), X("")) && SetFirstAttrInt(task, newId) &&
                  Append(task, "name", true) && Append(task, "project_file", true) &&
                  Append(task, "start_time", false) && (cyclic = Append(task, "cyclic_mode", false)) &&
                  xmlSetProp(cyclic, X("enabled"), X("")) && Append(cyclic, "period", false) &&
                  (history = Append(task, "history", false)) && xmlSetProp(history, X("attempts"), X("")) &&
                  Append(history, "last_start_time", false) && Append(history, "last_finish_time", false) &&
                  Append(history, "log", true);
  if (!ok) {
    xmlUnlinkNode(task);
    xmlFreeNode(task);
    return nullptr;
  }
  *id = newId;
  // Appended last: an earlier element that carries the same number keeps it.
  tasksById_.emplace(newId, task);
  return task;
}

XmlNode ScheduleDocument::FindTask(int id) const {
  const auto it = tasksById_.find(id);
  return it == tasksById_.end() ? nullptr : it->second;
}

bool ScheduleDocument::RemoveTask(XmlNode task) {
  if (!task || task->parent != Root()) return false;
  xmlUnlinkNode(task);
  xmlFreeNode(task);
  // A later element with the same number (a file edited by hand) takes its
  // place; a removal saves the whole file anyway.
  IndexTasks();
  return true;
}

bool ScheduleDocument::GetText(XmlNode node, const std::string& xpath, std::string* text) const {
  XmlNode e = Select(node, xpath);
  if (!e) return false;
  // Every text and CDATA child: a text holding "]]>" comes back as several
  // sections.
  XmlString content(xmlNodeGetContent(e));
  *text = S(content.get());
  return true;
}

bool ScheduleDocument::SetText(XmlNode node, const std::string& xpath, const std::string& text) {
  XmlNode e = Select(node, xpath);
  if (!e) return false;
  const std::string safe = XmlSafeText(text);
  xmlNodePtr c = xmlNewCDataBlock(doc_, X(safe.c_str()), static_cast<int>(safe.size()));
  if (!c) return false;
  while (e->children) {
    xmlNodePtr child = e->children;
    xmlUnlinkNode(child);
    xmlFreeNode(child);
  }
  xmlAddChild(e, c);
  return true;
}

bool ScheduleDocument::GetDate(XmlNode node, const std::string& xpath, SchedTime* value) const {
  XmlNode e = Select(node, xpath);
  if (!e) return false;
  XmlString content(xmlNodeGetContent(e));
  std::string text = S(content.get());
  const size_t b = text.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return true;  // empty: unchanged
  text = text.substr(b, text.find_last_not_of(" \t\r\n") - b + 1);
  const auto t = ParseIso(text);
  if (!t) return false;
  *value = *t;
  return true;
}

bool ScheduleDocument::SetDate(XmlNode node, const std::string& xpath, SchedTime value) {
  XmlNode e = Select(node, xpath);
  if (!e) return false;
  xmlNsPtr ns = xmlSearchNsByHref(doc_, e, X(kDataTypesNs));
  if (!ns) ns = xmlNewNs(e, X(kDataTypesNs), X("dt"));
  if (!ns) return false;
  xmlSetNsProp(e, ns, X("dt"), X("dateTime"));
  xmlNodeSetContent(e, X(FormatIso(value).c_str()));
  return true;
}

bool ScheduleDocument::IsDisabled(XmlNode task) {
  if (!task) return false;
  XmlString v(xmlGetNoNsProp(task, X("disabled")));
  return v && S(v.get()) == "1";
}

void ScheduleDocument::SetDisabled(XmlNode task, bool disabled) {
  if (!task) return;
  if (disabled) {
    xmlSetProp(task, X("disabled"), X("1"));
  } else {
    xmlUnsetProp(task, X("disabled"));
  }
}

}  // namespace kv::sched
