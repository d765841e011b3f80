/*
 * Carries an archive from a path, bytes or a LegacyProject into the engine's project.
 * ImportLegacyFile loads the bytes, ImportLegacyArchive parses them, and ImportLegacyProject
 * creates the project, puts its members and then opens the data source. Each stage ends the import
 * at its first failure, with a status that tells how far it came. Read and parse failures close
 * the project, while a source failure leaves the new members in place.
 */
#include "mailer/document/legacy_import.h"

#include <cstdio>
#include <memory>
#include <vector>

#include "mailer/document/engine_errors.h"
#include "mailer/document/source_openers.h"
#include "platform/text/text.h"

namespace kv::mailer::document {

namespace {

using Status = ImportResult::Status;

ImportResult Failure(Status s, std::u16string message) {
  ImportResult r;
  r.status = s;
  r.message = std::move(message);
  return r;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view prefix) {
  return s.size() >= prefix.size() && kv::text::EqualsNoCaseAscii(s.substr(0, prefix.size()), prefix);
}

// COM's true is -1, not 1, so a bool is mapped and not cast.
VARIANT_BOOL Vb(bool b) { return b ? VARIANT_TRUE : VARIANT_FALSE; }

// Puts every member; the first refusal stops with its engine text.
HRESULT PutMembers(IKvProject* p, const LegacyProject& l, const LegacyImportEnv& env) {
  HRESULT hr = S_OK;
  // Runs a call only while all before it succeeded, so hr keeps the first failure and later puts
  // are skipped.
  auto put = [&](auto&& call) {
    if (SUCCEEDED(hr)) hr = call();
  };
  put([&] { return p->put_ProjectId(Bstr(l.projectId)); });
  put([&] { return p->put_SenderName(Bstr(l.senderName)); });
  put([&] { return p->put_SenderEmail(Bstr(l.senderEmail)); });
  put([&] { return p->put_ReceiptDbField(Bstr(l.receiptDbField)); });
  put([&] { return p->put_Subject(Bstr(l.subject)); });
  put([&] { return p->put_ReplyToEmail(Bstr(l.replyToEmail)); });
  put([&] { return p->put_Filter(Bstr(l.filter)); });
  put([&] { return p->put_RequestReturnReceipt(Vb(l.receipt)); });
  put([&] { return p->put_PlainText(Bstr(l.plainText)); });
  put([&] { return p->put_HtmlText(Bstr(l.htmlText)); });
  put([&] { return p->put_ScriptLanguage(Bstr(u"KvMailer")); });
  put([&] { return p->put_ScriptOpenDelim(Bstr(u"{")); });
  put([&] { return p->put_ScriptCloseDelim(Bstr(u"}")); });
  // The put runs at once, inside this test, so the optional is read only when it has a value.
  if (env.charset) put([&] { return p->put_Charset(Bstr(*env.charset)); });
  return hr;
}

HRESULT OpenSource(IKvDataProvider* dp, const LegacyProject& l, std::u16string* message) {
  HRESULT hr = S_OK;
  // kind comes from the file and may be any number. The enum has a fixed int32_t base, so the cast
  // is valid for all of them, and unknown values reach default, where the import succeeds without
  // a source.
  switch (static_cast<LegacySourceKind>(l.kind)) {
    case LegacySourceKind::Odbc: {
      std::u16string fileError;
      const std::u16string text = LegacyOdbcConnection(l.source, &fileError);
      // This failure comes from reading the file, not from the engine, so its own message is kept
      // and EngineErrorText is not asked.
      if (!fileError.empty()) {
        *message = fileError;
        return E_FAIL;
      }
      hr = dp->OpenDb(Bstr(text), dtAdo);
      if (SUCCEEDED(hr)) hr = dp->OpenRst(Bstr(l.table));
      break;
    }
    case LegacySourceKind::Access:
      hr = OpenAccessSource(dp, ConnectionFor(SourceKind::Access, l.source).text);
      if (SUCCEEDED(hr)) hr = dp->OpenRst(Bstr(l.table));
      break;
    case LegacySourceKind::Csv:
      hr = dp->put_FirstRowHeader(VARIANT_TRUE);
      // Going through unsigned char keeps a delimiter above 0x7F positive: byte 0xA7 is passed as
      // 167, not as -89 where char is signed.
      if (SUCCEEDED(hr)) hr = dp->put_CsvDelimiter(static_cast<int16_t>(static_cast<unsigned char>(l.delimiter)));
      // No OpenRst follows, since the archive holds no table name for this kind.
      if (SUCCEEDED(hr)) hr = dp->OpenDb(Bstr(l.csvPath), dtCsv);
      break;
    case LegacySourceKind::Excel:
      hr = dp->put_FirstRowHeader(Vb(l.firstRowHeader));
      if (SUCCEEDED(hr)) hr = dp->put_xlTableAsRange(Vb(l.tableAsRange));
      if (SUCCEEDED(hr)) hr = dp->OpenDb(Bstr(l.source), dtDXl);
      if (SUCCEEDED(hr)) hr = dp->OpenRst(Bstr(l.table));
      break;
    default: return S_OK;  // no data source
  }
  // Asked right after the failed call, before another COM call can replace the thread's error
  // object.
  if (FAILED(hr)) *message = EngineErrorText(hr);
  return hr;
}

}  // namespace

std::optional<std::u16string> AnsiWebCharset() {
  auto name = kv::text::CharsetForCodePage(kv::text::AnsiCodePage());
  // A code page without a known charset name gives nullopt, which PutMembers takes as leaving the
  // charset alone.
  if (!name) return std::nullopt;
  return kv::text::Utf8ToUtf16(*name);
}

std::u16string LegacyOdbcConnection(std::u16string_view source, std::u16string* fileDsnError) {
  // The 4 skips "DSN=". With the bare word "DSN" the minimum is 3 and the name is empty; substr(4)
  // would throw there.
  if (StartsWithNoCase(source, u"DSN"))
    return ConnectionFor(SourceKind::LegacyDsn, source.substr(std::min<size_t>(4, source.size()))).text;
  if (StartsWithNoCase(source, u"FileDSN")) {
    // Skips the 8 characters of "FileDSN=", limited to the text's length for the same reason.
    const std::u16string path(source.substr(std::min<size_t>(8, source.size())));
    FileDsnResult dsn = ReadFileDsn(kv::text::Utf16ToUtf8(path));
    if (dsn.error != ERROR_SUCCESS) {
      // The caller may pass null when it does not need the message.
      if (fileDsnError) *fileDsnError = dsn.message;
      return u"";
    }
    return ConnectionFor(SourceKind::LegacyFileDsn, dsn.text).text;
  }
  return u"";
}

// The members go in before the source is opened, so after SourceFailed the texts and addresses are
// already in the project.
ImportResult ImportLegacyProject(IKvProject* project, const LegacyProject& legacy, const LegacyImportEnv& env) {
  if (!project) return Failure(Status::ProjectFailed, std::u16string(kUnspecifiedError));
  HRESULT hr = project->CreateNew(Bstr(u""));
  if (SUCCEEDED(hr)) hr = PutMembers(project, legacy, env);
  if (FAILED(hr)) return Failure(Status::ProjectFailed, EngineErrorText(hr));

  ComPtr<IKvDataProvider> dp;
  hr = project->get_DataProvider(dp.ReleaseAndGetAddressOf());
  // A call that succeeds but gives no provider is also a failure; it has no error code of its own,
  // so E_POINTER stands in.
  if (FAILED(hr) || !dp) return Failure(Status::SourceFailed, EngineErrorText(FAILED(hr) ? hr : E_POINTER));
  // The provider may still hold the source of the project opened before.
  VARIANT_BOOL open = VARIANT_FALSE;
  // The record set is closed before the database it was opened from. The results of both closes
  // are ignored, and the open that follows decides the outcome.
  if (SUCCEEDED(dp->get_IsRstOpen(&open)) && open) dp->CloseRst();
  if (SUCCEEDED(dp->get_IsDbOpen(&open)) && open) dp->CloseDb();
  std::u16string message;
  if (FAILED(OpenSource(dp.get(), legacy, &message))) return Failure(Status::SourceFailed, message);
  return {};
}

ImportResult ImportLegacyArchive(IKvProject* project, std::span<const uint8_t> file, const LegacyImportEnv& env) {
  LegacyProject legacy;
  // Parsing fills a local object, so the project is not touched until the whole archive has been
  // read.
  const LegacyError e = ReadLegacyArchive(file, &legacy, env.limits);
  if (e != LegacyError::None) {
    // Whatever the project held belongs to another file.
    if (project) project->Close();
    return Failure(Status::ArchiveRefused, LegacyErrorText(e));
  }
  return ImportLegacyProject(project, legacy, env);
}

ImportResult ImportLegacyFile(Session& session, const std::string& path, const LegacyImportEnv& env) {
  return ImportLegacyFile(session.project(), path, env);
}

ImportResult ImportLegacyFile(IKvProject* project, const std::string& path, const LegacyImportEnv& env) {
  // The largest archive: a header and a stored body at the limit.
  const size_t maxFile = env.limits.maxBodyBytes + 64;
  // unique_ptr does not call its deleter on null, so a failed fopen never reaches fclose.
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  std::vector<uint8_t> bytes;
  bool readError = !f;
  if (f) {
    uint8_t buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
      bytes.insert(bytes.end(), buf, buf + n);
      // Stops at the first block that passes the limit, so at most one buffer of 65536 bytes is
      // held beyond it.
      if (bytes.size() > maxFile) break;
    }
    // fread returns 0 both at the end of the file and on an error; ferror tells them apart.
    readError = std::ferror(f.get()) != 0;
  }
  if (readError) {
    if (project) project->Close();
    return Failure(Status::ArchiveRefused,
                   kv::Win32ErrorText(ERROR_TOO_MANY_OPEN_FILES) + u"\n" + kv::text::Utf8ToUtf16(path));
  }
  // The loop may have stopped early, so these bytes can be just the start of the file and must not
  // be parsed.
  if (bytes.size() > maxFile) {
    if (project) project->Close();
    return Failure(Status::ArchiveRefused, LegacyErrorText(LegacyError::TooLarge));
  }
  return ImportLegacyArchive(project, bytes, env);
}

}  // namespace kv::mailer::document
