/*
 * Turns HRESULTs and Win32 error numbers into fixed English texts by a linear search of two
 * constant tables. SystemMessageText looks for the whole HRESULT first and hands what is left of
 * the Win32 facility to Win32ErrorText. A code found nowhere gives an empty string, which callers
 * can test for.
 */
#include "platform/com/errtext.h"

#include "platform/com/bstr.h"

namespace kv {

namespace {
struct Entry {
  // Unsigned, because values such as 0x80004005 do not fit a signed 32-bit integer; lookups cast
  // their argument to match.
  uint32_t code;
  const char16_t* text;
};

// Texts end with a period and CR LF as the platform's message lookup gives
// them, except where the original omits them.
constexpr Entry kHresults[] = {
    {0x80004001, u"Not implemented"},
    {0x80004002, u"No such interface supported"},
    {0x80004003, u"Invalid pointer"},
    {0x80004004, u"Operation aborted"},
    {0x80004005, u"Unspecified error"},
    {0x8000FFFF, u"Catastrophic failure"},
    {0x80040110, u"Class does not support aggregation (or class object is remote)"},
    {0x80040111, u"ClassFactory cannot supply requested class"},
    {0x80040154, u"Class not registered"},
    {0x800401F3, u"Invalid class string"},
    {0x800401F8, u"DLL for class not found"},
    {0x800401F9, u"Error in the DLL"},
    {0x80020003, u"Member not found."},
    {0x80020005, u"Type mismatch."},
    {0x80020006, u"Unknown name."},
    {0x8002000A, u"Out of present range."},
    {0x8002000B, u"Invalid index."},
    {0x8002000E, u"Invalid number of parameters."},
    {0x80020012, u"Division by zero."},
};

// Keyed by the plain error number, not by the HRESULT that wraps it: access denied is 5 here, not
// 0x80070005.
constexpr Entry kWin32[] = {
    {1, u"Incorrect function."},
    {2, u"The system cannot find the file specified."},
    {3, u"The system cannot find the path specified."},
    {4, u"The system cannot open the file."},
    {5, u"Access is denied."},
    {6, u"The handle is invalid."},
    {8, u"Not enough storage is available to process this command."},
    {13, u"The data is invalid."},
    {14, u"Not enough storage is available to complete this operation."},
    {29, u"The system cannot write to the specified device."},
    {30, u"The system cannot read from the specified device."},
    {32, u"The process cannot access the file because it is being used by another process."},
    {39, u"The disk is full."},
    {80, u"The file exists."},
    {87, u"The parameter is incorrect."},
    {112, u"There is not enough space on the disk."},
    {123, u"The filename, directory name, or volume label syntax is incorrect."},
    {183, u"Cannot create a file when that file already exists."},
    {234, u"More data is available."},
    {259, u"No more data is available."},
    {1223, u"The operation was canceled by the user."},
    {1460, u"This operation returned because the timeout period expired."},
};
}  // namespace

std::u16string Win32ErrorText(LONG err) {
  for (const auto& e : kWin32)
    if (e.code == static_cast<uint32_t>(err)) return e.text;
  return {};
}

std::u16string SystemMessageText(HRESULT hr) {
  uint32_t u = static_cast<uint32_t>(hr);
  for (const auto& e : kHresults)
    if (e.code == u) return e.text;
  // These two carry the Win32 codes 14 and 87 and repeat the texts of those kWin32 entries, so a
  // change of wording belongs in both places.
  if (u == 0x8007000E) return u"Not enough storage is available to complete this operation.";
  if (u == 0x80070057) return u"The parameter is incorrect.";
  // For 0x80070020 the low word is 0x20, so entry 32 is used. The facility test keeps an HRESULT
  // such as 0x80040005 from being read as Win32 error 5.
  if (HRESULT_FACILITY(hr) == FACILITY_WIN32) return Win32ErrorText(static_cast<LONG>(HRESULT_CODE(hr)));
  return {};
}

}  // namespace kv
