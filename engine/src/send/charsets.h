// The sending engine's charset table and worker thread priorities.
#pragma once
#include <map>
#include <string>

namespace kv::engine {

// Charset name (exact text, as a mail header spells it) to Windows code
// page, for the code pages meant for mail that iconv can convert; code pages
// 50000 to 64999 are left out. `ansiCharset` receives the name of the ANSI
// code page when the table holds it, else it is emptied.
std::map<std::u16string, int> BuildMailCharsetTable(std::u16string* ansiCharset);

// ThreadPriorityEnum value <-> the Windows priority the client holds
// (tpIdle -15, tpLowest -2, tpBelowNormal -1, tpNormal 0, tpAboveNormal 1,
// tpHighest 2, tpCritical 15). False / 0 for values outside the enum.
bool WindowsPriorityOf(int32_t threadPriorityEnum, int* windowsPriority);
int32_t ThreadPriorityEnumOf(int windowsPriority);

// Gives the calling thread the nice value that stands for `windowsPriority`
// relative to the nice value it started with. Best effort: raising a
// priority needs a privilege that an ordinary user lacks, and then the
// thread keeps its priority. True when the priority was set.
bool ApplyThreadPriority(int windowsPriority);

}  // namespace kv::engine
