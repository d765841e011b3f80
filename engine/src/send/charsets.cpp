/*
 * Builds the lookup from charset names to Windows code pages that message composition uses, and
 * translates worker thread priorities between the client's enum, the Windows numbers and Linux
 * nice values.
 */
#include "engine/src/send/charsets.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "engine/KvEngineLib.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

// Code pages that mail programs offer for messages and news articles.
constexpr int kMailCodePages[] = {
    874,   932,   936,   949,   950,   1250,  1251,  1252,  1253,  1254,  1255,  1256,  1257,  1258,
    20127, 20866, 21866, 28591, 28592, 28593, 28594, 28595, 28596, 28597, 28598, 28599, 28603, 28605,
    38598, 50220, 50221, 50222, 50225, 51932, 51936, 51949, 52936, 54936, 65000, 65001,
};

}  // namespace

std::map<std::u16string, int> BuildMailCharsetTable(std::u16string* ansiCharset) {
  std::map<std::u16string, int> table;
  if (ansiCharset) ansiCharset->clear();
  int ansi = kv::text::AnsiCodePage();
  for (int cp : kMailCodePages) {
    // Drops 50220 to 54936 from the list but keeps 65000 and 65001, which lie above the range.
    if (cp >= 50000 && cp <= 64999) continue;
    auto name = kv::text::CharsetForCodePage(cp);
    if (!name || !kv::text::IsCharsetSupported(*name)) continue;
    std::u16string wide = kv::text::Utf8ToUtf16(*name);
    // emplace keeps the first entry, so if two code pages share a name the lower one wins, the
    // list being in ascending order.
    table.emplace(wide, cp);
    if (cp == ansi && ansiCharset) *ansiCharset = wide;
  }
  return table;
}

bool WindowsPriorityOf(int32_t e, int* windowsPriority) {
  static constexpr int kMap[] = {-15, -2, -1, 0, 1, 2, 15};  // tpIdle .. tpCritical
  if (e < tpIdle || e > tpCritical) return false;
  *windowsPriority = kMap[e - tpIdle];
  return true;
}

int32_t ThreadPriorityEnumOf(int p) {
  switch (p) {
    case -15: return tpIdle;
    case -2: return tpLowest;
    case -1: return tpBelowNormal;
    case 0: return tpNormal;
    case 1: return tpAboveNormal;
    case 2: return tpHighest;
    case 15: return tpCritical;
    default: return 0;
  }
}

bool ApplyThreadPriority(int windowsPriority) {
  // On Linux PRIO_PROCESS with a thread id sets that thread alone.
  pid_t tid = static_cast<pid_t>(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so only errno, cleared beforehand, tells a failed call from it.
  errno = 0;
  int base = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
  if (base == -1 && errno != 0) return false;
  int target;
  switch (windowsPriority) {
    case -15: target = 19; break;   // idle: the lowest there is
    case 15: target = -20; break;   // time critical: the highest there is
    // Nice values run opposite to priorities, five per step: from base 0, priority 2 gives -10 and
    // -1 gives 5.
    default: target = base - 5 * windowsPriority; break;
  }
  if (target < -20) target = -20;
  if (target > 19) target = 19;
  if (target == base) return true;
  return ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), target) == 0;
}

}  // namespace kv::engine
