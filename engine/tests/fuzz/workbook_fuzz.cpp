// The workbook source on arbitrary bytes. The reader of the file's structure
// must return an error or a workbook, never crash, hang or read out of
// bounds. What it reads is then opened as a source, as a project opens it
// (FreeXL's cells under our sheets and ranges): the open either fails with
// an error or leaves the workbook open, and every table it lists, and a
// whole-sheet range, opens or fails the same way and gives no more records
// than a sheet can hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/KvEngineLib.h"
#include "engine/src/excel/workbook.h"
#include "engine/src/module.h"
#include "platform/variant/oleaut.h"

namespace {

using kv::engine::xls::kMaxRows;

// FreeXL reads from a path: the input goes into one file in memory.
struct MemoryFile {
  MemoryFile() : fd(memfd_create("workbook.xls", MFD_CLOEXEC)), path("/proc/self/fd/" + std::to_string(fd)) {}
  bool Fill(const uint8_t* data, size_t size) const {
    if (fd < 0 || ftruncate(fd, 0) != 0) return false;
    size_t done = 0;
    while (done < size) {
      const ssize_t n = pwrite(fd, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  int fd;
  std::string path;
};

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// Opens a table and walks a few of its records; a table that opens must
// hold no more records than a sheet has rows.
void ReadTable(IExcelDb* db, const Bstr& table, bool header, bool asRange) {
  if (FAILED(db->OpenTable(table, kv::engine::ToVariantBool(header), kv::engine::ToVariantBool(asRange)))) {
    kv::TakeErrorDescription();
    return;
  }
  LONG count = -1;
  db->get_RecordCount(&count);
  Check(count >= 0 && static_cast<uint32_t>(count) <= kMaxRows);
  VARIANT_BOOL eof = VARIANT_FALSE;
  for (int i = 0; i < 16 && db->get_EOF(&eof) == S_OK && eof != VARIANT_TRUE; ++i) db->MoveNext();
  db->MoveLast();
  db->MovePrev();
  db->put_AbsolutePosition(count / 2);
  kv::TakeErrorDescription();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kv::engine::xls::Workbook wb;
  if (kv::engine::xls::ReadWorkbookBytes(std::string_view(reinterpret_cast<const char*>(data), size), &wb) !=
      kv::engine::xls::ReadError::None)
    return 0;  // the source refuses what the reader refuses

  static const MemoryFile* file = new MemoryFile();
  if (!file->Fill(data, size)) return 0;
  ComPtr<IExcelDb> db;
  Check(kv::engine::CreateEngineObject(CLSID_ExcelDb, &db) == S_OK);
  const HRESULT hr = db->OpenDb(Bstr::FromUtf8(file->path), VARIANT_TRUE);
  kv::TakeErrorDescription();
  VARIANT_BOOL open = VARIANT_FALSE;
  db->get_IsDbOpen(&open);
  Check(SUCCEEDED(hr) == (open == VARIANT_TRUE));  // never open and closed at once
  if (FAILED(hr)) return 0;

  ComPtr<IXTables> tables;
  db->get_Tables(tables.ReleaseAndGetAddressOf());
  LONG n = 0;
  if (tables) tables->get_Count(&n);
  for (LONG i = 1; i <= n && i <= 8; ++i) {
    ComPtr<IXTable> t;
    if (FAILED(tables->get_Item(Variant::I4(i), t.ReleaseAndGetAddressOf())) || !t) continue;
    VARIANT_BOOL isRange = VARIANT_FALSE;
    Bstr name, range;
    t->get_IsRange(&isRange);
    t->get_Name(&name);
    t->get_Range(&range);
    ReadTable(db.get(), isRange == VARIANT_TRUE ? range : name, (i & 1) != 0, isRange == VARIANT_TRUE);
  }
  // The whole of the sheet active when the workbook was saved.
  ReadTable(db.get(), Bstr(u"$A$1:$IV$65536"), true, true);
  db->CloseDb();
  return 0;
}
