// Basic integer types, HRESULT values and helpers with the values and the
// facility layout that COM uses, so codes shown to users and stored in files
// read the same as on the original platform.
#pragma once
#include <cstdint>

using HRESULT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = unsigned int;
using WORD = unsigned short;
using BYTE = unsigned char;
using BOOL = int;
using VARIANT_BOOL = int16_t;
using DISPID = int32_t;
using LCID = uint32_t;
using SCODE = int32_t;
using DATE = double;  // OLE date: days since 1899-12-30, fraction = time of day

// True is -1, all bits set, not 1. DispCall::SetBool compares with this value, so a handler that
// passes 1 would store false.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// Codes with the top bit set exceed int32_t as literals; the cast keeps their bits and makes them
// negative, which is what FAILED tests.
constexpr HRESULT MakeHresult(uint32_t v) { return static_cast<HRESULT>(v); }
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// The facility is the 13 bits from bit 16 up: 0x80070005 gives 7.
constexpr uint32_t HRESULT_FACILITY(HRESULT hr) { return (static_cast<uint32_t>(hr) >> 16) & 0x1fff; }
constexpr uint32_t HRESULT_CODE(HRESULT hr) { return static_cast<uint32_t>(hr) & 0xffff; }
// The parts are combined without masking, so sev must be 0 or 1 and code must fit in 16 bits.
// Severity 1, facility 4 and code 0x200 give 0x80040200.
constexpr HRESULT MAKE_HRESULT(uint32_t sev, uint32_t fac, uint32_t code) {
  return static_cast<HRESULT>((sev << 31) | (fac << 16) | code);
}
// Codes in this facility have a meaning only for the interface that returns them, so values may
// repeat: SELFREG_E_CLASS and CONNECT_E_ADVISELIMIT below are both 0x80040201.
constexpr uint32_t FACILITY_ITF = 4;
constexpr uint32_t FACILITY_WIN32 = 7;
// Win32 error number as an HRESULT (0 stays S_OK).
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t err) {
  // Only the low 16 bits of the number survive: 5 becomes 0x80070005, which is E_ACCESSDENIED.
  return err == 0 ? 0 : static_cast<HRESULT>((err & 0xffff) | (FACILITY_WIN32 << 16) | 0x80000000u);
}

constexpr HRESULT S_OK = 0;
// A success code: SUCCEEDED accepts it, so a caller that must tell it from S_OK has to compare.
// MemoryStream::Read returns it for a short read.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHresult(0x80004001);
constexpr HRESULT E_NOINTERFACE = MakeHresult(0x80004002);
constexpr HRESULT E_POINTER = MakeHresult(0x80004003);
constexpr HRESULT E_ABORT = MakeHresult(0x80004004);
constexpr HRESULT E_FAIL = MakeHresult(0x80004005);
constexpr HRESULT E_UNEXPECTED = MakeHresult(0x8000FFFF);
constexpr HRESULT E_ACCESSDENIED = MakeHresult(0x80070005);
constexpr HRESULT E_HANDLE = MakeHresult(0x80070006);
// The code part is 14, so HRESULT_FROM_WIN32(ERROR_NOT_ENOUGH_MEMORY), which is 0x80070008, does
// not equal this value.
constexpr HRESULT E_OUTOFMEMORY = MakeHresult(0x8007000E);
// 0x57 is 87, so this equals HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER).
constexpr HRESULT E_INVALIDARG = MakeHresult(0x80070057);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHresult(0x80040110);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHresult(0x80040111);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHresult(0x80040154);
constexpr HRESULT CO_E_CLASSSTRING = MakeHresult(0x800401F3);
constexpr HRESULT CO_E_DLLNOTFOUND = MakeHresult(0x800401F8);
constexpr HRESULT CO_E_ERRORINDLL = MakeHresult(0x800401F9);
constexpr HRESULT SELFREG_E_CLASS = MakeHresult(0x80040201);
constexpr HRESULT CONNECT_E_NOCONNECTION = MakeHresult(0x80040200);
constexpr HRESULT CONNECT_E_ADVISELIMIT = MakeHresult(0x80040201);
constexpr HRESULT CONNECT_E_CANNOTCONNECT = MakeHresult(0x80040202);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = MakeHresult(0x80020001);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = MakeHresult(0x80020003);
// Also serves as a value: DispCall::Optional returns it inside a VT_ERROR Variant to mark an
// argument the caller left out.
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHresult(0x80020004);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHresult(0x80020005);
constexpr HRESULT DISP_E_UNKNOWNNAME = MakeHresult(0x80020006);
constexpr HRESULT DISP_E_NONAMEDARGS = MakeHresult(0x80020007);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHresult(0x80020008);
constexpr HRESULT DISP_E_EXCEPTION = MakeHresult(0x80020009);
constexpr HRESULT DISP_E_OVERFLOW = MakeHresult(0x8002000A);
constexpr HRESULT DISP_E_BADINDEX = MakeHresult(0x8002000B);
constexpr HRESULT DISP_E_BADPARAMCOUNT = MakeHresult(0x8002000E);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = MakeHresult(0x8002000F);
constexpr HRESULT DISP_E_DIVBYZERO = MakeHresult(0x80020012);
constexpr HRESULT TYPE_E_ELEMENTNOTFOUND = MakeHresult(0x8002802B);

// Win32 error numbers returned by the settings store and shown by the programs.
constexpr LONG ERROR_SUCCESS = 0;
// These numbers are positive, so SUCCEEDED would take them for success; pass them through
// HRESULT_FROM_WIN32 before returning them as an HRESULT.
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_DATA = 13;
constexpr LONG ERROR_WRITE_FAULT = 29;
constexpr LONG ERROR_READ_FAULT = 30;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_TIMEOUT = 1460;
constexpr LONG ERROR_CANCELLED = 1223;
constexpr LONG ERROR_BADKEY = 1010;
constexpr LONG ERROR_CANTREAD = 1012;
constexpr LONG ERROR_CANTWRITE = 1013;
constexpr LONG ERROR_KEY_DELETED = 1018;
