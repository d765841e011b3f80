// The ODBC API headers (unixODBC) next to the platform's Windows-style
// types: unixODBC's sqltypes.h would declare ULONG, BOOL and friends itself,
// so it is told that they exist and given the few others it relies on.
#pragma once
#include "platform/com/types.h"

#ifndef ALREADY_HAVE_WINDOWS_TYPE
#define ALREADY_HAVE_WINDOWS_TYPE
#endif
#ifndef FAR
#define FAR
#endif
#ifndef CALLBACK
#define CALLBACK
#endif
#ifndef SQL_API
#define SQL_API
#endif

using HWND = void*;
using HINSTANCE = void*;
using CHAR = char;
using TCHAR = char;
using WCHAR = unsigned short;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using LPTSTR = TCHAR*;
using LPDWORD = DWORD*;
using UCHAR = unsigned char;
using SCHAR = signed char;
using SQLSCHAR = SCHAR;
using SDWORD = int;
using UDWORD = unsigned int;
using SWORD = short;
using UWORD = unsigned short;
using UINT = unsigned int;
using SLONG = long;
using SSHORT = short;
using USHORT = unsigned short;
using SDOUBLE = double;
using LDOUBLE = double;
using SFLOAT = float;
using PTR = void*;
using RETCODE = short;
using SQLHWND = void*;

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>
