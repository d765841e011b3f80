// ExcelDb: a recipient table read from a workbook file. The workbook's
// structure (sheets, used ranges, defined names) comes from our own reader,
// its cells from FreeXL.
#include <freexl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <mutex>

#include "engine/KvEngineLib.h"
#include "engine/src/excel/workbook.h"
#include "engine/src/module.h"
#include "engine/src/records/transfer.h"
#include "platform/com/stream.h"
#include "platform/text/text.h"
#include "platform/variant/oleaut.h"

namespace kv::engine {

namespace {

using xls::ReadError;

// A cell as the reader sees it.
struct Cell {
  VARTYPE vt = VT_EMPTY;  // VT_EMPTY, VT_I4, VT_R8, VT_CY, VT_BSTR, VT_DATE
  Variant value;
};

// Days since 1899-12-30 for a civil date.
double OleDateFromCivil(int y, int m, int d) {
  y -= m <= 2;
  const int era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = static_cast<unsigned>((153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1);
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const long days = era * 146097L + static_cast<long>(doe) - 719468L;  // since 1970-01-01
  return static_cast<double>(days + 25569);
}

// FreeXL gives dates as "YYYY-MM-DD", "YYYY-MM-DD HH:MM:SS" or "HH:MM:SS".
bool ParseFreeXlDate(const char* text, DATE* out) {
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  double v = 0;
  if (std::sscanf(text, "%4d-%2d-%2d %2d:%2d:%2d", &y, &mo, &d, &h, &mi, &s) >= 3) {
    v = OleDateFromCivil(y, mo, d);
  } else if (std::sscanf(text, "%2d:%2d:%2d", &h, &mi, &s) == 3) {
    v = 0;
  } else {
    return false;
  }
  *out = v + (h * 3600 + mi * 60 + s) / 86400.0;
  return true;
}

class ExcelDbImpl final : public ComObject<ExcelDbImpl, NoLateBinding<IExcelDb>, SupportErrorInfo<IExcelDb>>,
                          public ModuleCounted {
 public:
  ExcelDbImpl() {
    CreateEngineObject(CLSID_XTables, &tables_);
    CreateEngineObject(CLSID_KvFields, &fields_);
    SetErrorInfo(0, nullptr);
  }
  ~ExcelDbImpl() override {
    CloseTable();
    CloseDb();
  }

  HRESULT OpenDb(const Bstr& file, VARIANT_BOOL) override {
    return EngineMethod([&] {
      CloseDb();
      std::lock_guard lk(mu_);
      const std::string path = file.ToUtf8();
      struct stat st {};
      if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        RaiseEngineError(E_FAIL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      if (!std::ifstream(path, std::ios::binary))
        RaiseEngineError(E_FAIL, HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES));
      xls::Workbook wb;
      switch (xls::ReadWorkbook(path, &wb)) {
        case ReadError::None:
          break;
        case ReadError::WrongFormat:
          // The workbook is closed again: nothing stays half open.
          RaiseEngineError(E_FAIL, msg::XlWrongType);
          break;
        case ReadError::CannotRead:
        case ReadError::NotWorkbook:
          RaiseEngineError(E_FAIL, msg::XlOpenFailed);
          break;
      }
      const void* handle = nullptr;
      int rc = freexl_open(path.c_str(), &handle);
      // FreeXL reports some damaged files (a shared-string index past the
      // end, counts the file cannot hold) as success without a handle: a
      // workbook whose cells cannot be read is not open.
      if (rc != FREEXL_OK || !handle) {
        if (handle) freexl_close(handle);
        RaiseEngineError(E_FAIL, rc == FREEXL_INSUFFICIENT_MEMORY ? msg::XlInitFailed : msg::XlOpenFailed);
      }
      // Map our sheets to FreeXL's by name.
      unsigned int count = 0;
      freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count);
      sheetIndex_.assign(wb.sheets.size(), -1);
      for (unsigned int i = 0; i < count; ++i) {
        const char* name = nullptr;
        if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK || !name) continue;
        const std::u16string n = kv::text::Utf8ToUtf16(name);
        for (size_t s = 0; s < wb.sheets.size(); ++s)
          if (sheetIndex_[s] < 0 && wb.sheets[s].name == n) {
            sheetIndex_[s] = static_cast<int>(i);
            break;
          }
      }
      // The table list: defined names, then one used range per worksheet
      // that holds more than one cell.
      TransferWriter w;
      w.U32(static_cast<uint32_t>(wb.names.size()));
      for (const auto& n : wb.names) w.Str(std::u16string_view(n.name)).Str(std::u16string_view(n.refersTo));
      std::vector<std::u16string> used;
      for (const auto& s : wb.sheets) {
        if (!s.worksheet) continue;
        const uint64_t cells = uint64_t{s.rowEnd - s.firstRow} * (s.colEnd - s.firstCol);
        if (cells > 1)
          used.push_back(s.name + u"!" + xls::FormatArea(s.firstRow, s.firstCol, s.rowEnd - 1, s.colEnd - 1));
      }
      w.U32(static_cast<uint32_t>(used.size()));
      for (const auto& u : used) w.Str(std::u16string_view(u));
      LoadInto(tables_.get(), w);
      handle_ = handle;
      wb_ = std::move(wb);
      path_ = file.str();
    });
  }

  HRESULT CloseDb() override {
    CloseTable();
    std::lock_guard lk(mu_);
    if (handle_) freexl_close(handle_);
    handle_ = nullptr;
    // A new workbook handle starts on its first sheet: forget the selection.
    selected_ = -1;
    wb_ = {};
    path_.clear();
    sheetIndex_.clear();
    if (tables_) {
      ComPtr<IPersistStreamInit> p = tables_.As<IPersistStreamInit>();
      if (p) p->InitNew();
    }
    return S_OK;
  }

  HRESULT OpenTable(const Bstr& table, VARIANT_BOOL header, VARIANT_BOOL asRange) override {
    return EngineMethod([&] {
      CloseTable();
      std::lock_guard lk(mu_);
      if (!handle_) RaiseEngineError(E_FAIL, msg::XlNoRange);
      tableName_ = table.str();
      firstRowHeader_ = FromVariantBool(header);
      tableAsRange_ = FromVariantBool(asRange);
      xls::Area area;
      if (tableAsRange_) {
        area = ResolveAddress(tableName_);
        if (!area.valid) Fail(msg::XlNoRange);
      } else {
        // Of two names alike (only a crafted file has them) the first, the
        // one the table list keeps.
        for (const auto& n : wb_.names)
          if (kv::text::EqualsNoCaseAscii(n.name, tableName_) || n.name == tableName_) {
            area = n.area;
            break;
          }
        if (!area.valid) Fail(msg::XlNoName);
      }
      // The range is cut to the cells the sheet holds: its rows and columns
      // past the sheet's last ones hold nothing, and would only be empty
      // records to mail and empty fields to offer. A range that starts past
      // them keeps its first column (a table has a field) and has no
      // records. (A range beyond the format's rows and columns was refused
      // as an address above; a defined name cannot reach past them.)
      uint32_t sheetRows = 0, sheetCols = 0;
      if (SelectSheet(area.sheet)) {
        sheetRows = selectedRows_;
        sheetCols = selectedCols_;
      }
      const uint32_t rows = area.firstRow < sheetRows ? std::min(area.lastRow, sheetRows - 1) - area.firstRow + 1 : 0;
      area.lastRow = rows > 0 ? area.firstRow + rows - 1 : area.firstRow;
      if (area.firstCol < sheetCols) area.lastCol = std::min(area.lastCol, sheetCols - 1);
      else area.lastCol = area.firstCol;
      area_ = area;
      fieldCount_ = static_cast<LONG>(area.lastCol - area.firstCol + 1);
      recordCount_ = static_cast<LONG>(firstRowHeader_ && rows > 0 ? rows - 1 : rows);
      index_ = recordCount_ > 0 ? 0 : -1;

      // Column types from the cells below the header.
      std::vector<uint16_t> types(static_cast<size_t>(fieldCount_), VT_BSTR);
      const uint32_t firstDataRow = area.firstRow + (firstRowHeader_ ? 1 : 0);
      const uint32_t rowEnd = area.firstRow + rows;
      for (LONG c = 0; c < fieldCount_; ++c) {
        bool any = false, allDates = true, allMoney = true, allNumbers = true;
        for (uint32_t r = firstDataRow; r < rowEnd; ++r) {
          Cell cell = ReadCell(r, area.firstCol + static_cast<uint32_t>(c));
          if (cell.vt == VT_EMPTY) continue;
          any = true;
          if (cell.vt != VT_DATE) allDates = false;
          if (cell.vt != VT_CY) allMoney = false;
          if (cell.vt != VT_I4 && cell.vt != VT_R8) allNumbers = false;
        }
        types[static_cast<size_t>(c)] = !any          ? VT_BSTR
                                        : allDates   ? VT_DATE
                                        : allMoney   ? VT_CY
                                        : allNumbers ? VT_R8
                                                     : VT_BSTR;
      }
      // Field names: the header row's texts, or the column letters.
      TransferWriter w;
      w.U8(0).U32(static_cast<uint32_t>(fieldCount_));
      for (LONG c = 0; c < fieldCount_; ++c) {
        const uint32_t col = area.firstCol + static_cast<uint32_t>(c);
        std::u16string name;
        if (firstRowHeader_) {
          Bstr text;
          if (CellText(ReadCell(area.firstRow, col), &text)) name = text.str();
        } else {
          name = xls::ColumnLetters(col);
        }
        w.Str(std::u16string_view(name)).U16(types[static_cast<size_t>(c)]);
      }
      ResetFields();
      LoadInto(fields_.get(), w);
      LoadRow();
    });
  }

  HRESULT CloseTable() override {
    std::lock_guard lk(mu_);
    tableName_.clear();
    area_ = {};
    recordCount_ = fieldCount_ = 0;
    index_ = -1;
    firstRowHeader_ = true;
    tableAsRange_ = false;
    return S_OK;
  }

  HRESULT MoveFirst() override {
    return Move([&] { index_ = 0; });
  }
  HRESULT MoveLast() override {
    return Move([&] { index_ = recordCount_ - 1; });
  }
  HRESULT MoveNext() override {
    return Move([&] {
      if (index_ < recordCount_) ++index_;
    });
  }
  HRESULT MovePrev() override {
    return Move([&] {
      if (index_ >= 0) --index_;
    });
  }

  HRESULT get_IsDbOpen(VARIANT_BOOL* out) override { return Flag(out, handle_ != nullptr); }
  HRESULT get_IsReadOnly(VARIANT_BOOL* out) override { return Flag(out, false); }
  HRESULT get_DatabaseName(Bstr* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = Bstr(path_);
    return S_OK;
  }
  HRESULT get_TableName(Bstr* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = Bstr(tableName_);
    return S_OK;
  }
  HRESULT get_Tables(IXTables** out) override {
    if (!out) return E_POINTER;
    return tables_.CopyTo(out);
  }
  HRESULT get_Fields(IKvFields** out) override {
    if (!out) return E_POINTER;
    return fields_.CopyTo(out);
  }
  HRESULT get_FirstRowHeader(VARIANT_BOOL* out) override { return Flag(out, firstRowHeader_); }
  HRESULT get_TableAsRange(VARIANT_BOOL* out) override { return Flag(out, tableAsRange_); }
  HRESULT get_BOF(VARIANT_BOOL* out) override { return Flag(out, index_ < 0); }
  HRESULT get_EOF(VARIANT_BOOL* out) override { return Flag(out, index_ == recordCount_); }
  HRESULT get_AbsolutePosition(LONG* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = index_;
    return S_OK;
  }
  HRESULT put_AbsolutePosition(LONG v) override {
    return EngineMethod([&] {
      std::lock_guard lk(mu_);
      if (v < recordCount_) {
        index_ = v < -1 ? -1 : v;
        LoadRow();
      }
    });
  }
  HRESULT get_IsTableOpen(VARIANT_BOOL* out) override { return Flag(out, !tableName_.empty()); }
  HRESULT get_RecordCount(LONG* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = recordCount_;
    return S_OK;
  }

 private:
  HRESULT Flag(VARIANT_BOOL* out, bool v) {
    if (!out) return E_POINTER;
    *out = ToVariantBool(v);
    return S_OK;
  }

  template <class F>
  HRESULT Move(F&& step) {
    return EngineMethod([&] {
      std::lock_guard lk(mu_);
      if (tableName_.empty()) RaiseEngineError(E_FAIL, msg::DpRstClosed);
      step();
      LoadRow();
    });
  }

  [[noreturn]] void Fail(HRESULT code) {
    tableName_.clear();
    RaiseEngineError(E_FAIL, code);
    throw EngineError{E_FAIL};  // not reached
  }

  xls::Area ResolveAddress(const std::u16string& text) {
    xls::Area a;
    std::u16string sheetName;
    uint32_t r1, c1, r2, c2;
    if (!xls::ParseAddress(text, &sheetName, &r1, &c1, &r2, &c2)) return a;
    int sheet = -1;
    if (sheetName.empty()) {
      // The sheet that was active when the workbook was saved; a chart
      // sheet has no cells to give.
      const int active = wb_.activeSheet;
      if (active >= 0 && static_cast<size_t>(active) < wb_.sheets.size() && wb_.sheets[active].worksheet)
        sheet = active;
    } else {
      // Two sheets of one name (only a crafted file has them): the first.
      for (size_t i = 0; i < wb_.sheets.size() && sheet < 0; ++i)
        if (kv::text::EqualsNoCaseAscii(wb_.sheets[i].name, sheetName) || wb_.sheets[i].name == sheetName)
          sheet = static_cast<int>(i);
    }
    if (sheet < 0) return a;
    a.valid = true;
    a.sheet = sheet;
    a.firstRow = r1;
    a.lastRow = r2;
    a.firstCol = c1;
    a.lastCol = c2;
    return a;
  }

  // Makes `sheet` (an index into wb_.sheets) the one whose cells are read,
  // with its size in selectedRows_ and selectedCols_; false when its cells
  // cannot be read (a chart sheet, for one).
  bool SelectSheet(int sheet) {
    if (!handle_ || sheet < 0 || static_cast<size_t>(sheet) >= sheetIndex_.size()) return false;
    const int fx = sheetIndex_[static_cast<size_t>(sheet)];
    if (fx < 0) return false;
    if (selected_ != fx) {
      // The sheet's size is read once per selection, not once per cell.
      if (freexl_select_active_worksheet(handle_, static_cast<unsigned short>(fx)) != FREEXL_OK ||
          freexl_worksheet_dimensions(handle_, &selectedRows_, &selectedCols_) != FREEXL_OK) {
        selected_ = -1;
        return false;
      }
      selected_ = fx;
    }
    return true;
  }

  Cell ReadCell(uint32_t row, uint32_t col) {
    Cell c;
    if (!SelectSheet(area_.sheet)) return c;
    if (row >= selectedRows_ || col >= selectedCols_) return c;
    FreeXL_CellValue v;
    if (freexl_get_cell_value(handle_, row, static_cast<unsigned short>(col), &v) != FREEXL_OK) return c;
    const bool money = wb_.sheets[static_cast<size_t>(area_.sheet)].IsCurrencyCell(row, col);
    switch (v.type) {
      case FREEXL_CELL_INT:
        c.vt = VT_I4;
        c.value = Variant::I4(v.value.int_value);
        if (money) MakeCurrency(static_cast<double>(v.value.int_value), &c);
        break;
      case FREEXL_CELL_DOUBLE:
        c.vt = VT_R8;
        c.value = Variant::R8(v.value.double_value);
        if (money) MakeCurrency(v.value.double_value, &c);
        break;
      case FREEXL_CELL_TEXT:
      case FREEXL_CELL_SST_TEXT:
        if (v.value.text_value && *v.value.text_value) {
          c.vt = VT_BSTR;
          c.value = Variant::Str(kv::text::Utf8ToUtf16(v.value.text_value));
        }
        break;
      case FREEXL_CELL_DATE:
      case FREEXL_CELL_DATETIME:
      case FREEXL_CELL_TIME: {
        DATE d = 0;
        if (v.value.text_value && ParseFreeXlDate(v.value.text_value, &d)) {
          c.vt = VT_DATE;
          c.value = Variant::Date(d);
        }
        break;
      }
      default:
        break;
    }
    return c;
  }

  // A number shown as money is a currency value, as long as it fits one.
  static void MakeCurrency(double value, Cell* c) {
    CY cy{};
    if (FAILED(VarCyFromR8(value, &cy))) return;
    c->vt = VT_CY;
    c->value = Variant::Cy(cy);
  }

  // The cell's value as text in the user's locale; false for an empty cell.
  static bool CellText(const Cell& cell, Bstr* out) {
    if (cell.vt == VT_EMPTY) return false;
    Variant s;
    if (FAILED(::VariantChangeType(&s, cell.value, 0, VT_BSTR))) return false;
    *out = s.bstrVal;
    return true;
  }

  void LoadRow() {
    TransferWriter w;
    if (index_ < 0 || index_ >= recordCount_) {
      w.U8(2);
    } else {
      w.U8(1);
      const uint32_t row = area_.firstRow + static_cast<uint32_t>(index_) + (firstRowHeader_ ? 1 : 0);
      for (LONG c = 0; c < fieldCount_; ++c) {
        Bstr text;
        Cell cell = ReadCell(row, area_.firstCol + static_cast<uint32_t>(c));
        if (cell.vt == VT_EMPTY) w.Str(std::u16string_view(u""));
        else if (CellText(cell, &text)) w.Str(text.view());
        else w.MissingStr();
      }
    }
    LoadInto(fields_.get(), w);
  }

  void ResetFields() {
    ComPtr<IPersistStreamInit> p = fields_.As<IPersistStreamInit>();
    if (p) p->InitNew();
  }

  static void LoadInto(IUnknown* target, const TransferWriter& w) {
    if (!target) return;
    ComPtr<IPersistStreamInit> p;
    if (FAILED(target->QueryInterface(IPersistStreamInit::iid, p.ReleaseAndGetVoidAddress()))) return;
    ComPtr<IStream> s = w.ToStream();
    p->Load(s.get());
  }

  std::recursive_mutex mu_;
  const void* handle_ = nullptr;
  int selected_ = -1;
  unsigned int selectedRows_ = 0;
  unsigned short selectedCols_ = 0;
  xls::Workbook wb_;
  std::vector<int> sheetIndex_;
  std::u16string path_, tableName_;
  xls::Area area_;
  bool firstRowHeader_ = true, tableAsRange_ = false;
  LONG recordCount_ = 0, fieldCount_ = 0, index_ = -1;
  ComPtr<IXTables> tables_;
  ComPtr<IKvFields> fields_;
};

}  // namespace

}  // namespace kv::engine

KV_ENGINE_CLASS(ExcelDb, kv::engine::ExcelDbImpl);
