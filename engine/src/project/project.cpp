// The project document: a libxml2 tree validated against the project schema,
// with the project's own data provider. Every node is found by its path;
// accessors never create elements (the template holds them all).
#include "engine/src/project/project.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlschemas.h>
#include <libxslt/transform.h>
#include <libxslt/xslt.h>
#include <libxslt/xsltInternals.h>
#include <libxslt/security.h>
#include <libxslt/xsltutils.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "engine/KvEngineLib.h"
#include "engine/src/data/provider.h"
#include "engine/src/module.h"
#include "engine/src/project/connection_cipher.h"
#include "engine/src/project/file_bounds.h"
#include "platform/sys/file_write.h"
#include "platform/sys/sys.h"

namespace kv::engine {

namespace {

// Guards g_dirOverride, which one thread may set while another looks up the folder.
std::mutex g_dirMu;
std::string g_dirOverride;

std::string Utf8(const Bstr& b) { return b.ToUtf8(); }
Bstr FromXml(const xmlChar* s) { return Bstr::FromUtf8(s ? reinterpret_cast<const char*>(s) : ""); }
const xmlChar* X(const char* s) { return reinterpret_cast<const xmlChar*>(s); }

// Collects the messages libxml2 reports for one operation.
struct XmlErrors {
  std::string text;
  // libxml2 calls this with the XmlErrors object given at registration as ctx, so that object must
  // live until the handler is removed or its context is freed. Later messages are dropped, and the
  // one kept loses its trailing line break.
  static void Handler(void* ctx, xmlErrorPtr err) {
    auto* self = static_cast<XmlErrors*>(ctx);
    if (!err || !err->message || !self->text.empty()) return;  // the first reason says most
    std::string m = err->message;
    while (!m.empty() && (m.back() == '\n' || m.back() == '\r')) m.pop_back();
    if (err->line > 0) m = "line " + std::to_string(err->line) + ": " + m;
    self->text = m;
  }
};

void InitLibraries() {
  // Every project object calls this on construction; the flag makes the first call do the work and
  // lets concurrent ones wait for it.
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    // No stylesheet may reach the network or the file system beyond what the
    // engine itself loads.
  });
}

// Parse options for every document: no network, no external entities, no
// DTD loading.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOWARNING | XML_PARSE_NOERROR;

// Reads a file of at most `limit` bytes; nullopt with `reason` set when it
// cannot be read or is bigger.
std::optional<std::string> ReadBounded(const std::string& path, size_t limit, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = "cannot open " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  struct stat st {};
  // Measures the opened descriptor, not the path, so the size belongs to the file that is read.
  // This test only saves a useless read; the check inside the loop is the one that holds when the
  // reported size is 0 or the file grows.
  if (::fstat(fd, &st) == 0 && st.st_size > 0 && static_cast<unsigned long long>(st.st_size) > limit) {
    ::close(fd);
    *reason = ProjectFileTooBigText(static_cast<unsigned long long>(st.st_size));
    return std::nullopt;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the read before any data came, so it is tried again and not reported as
    // a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *reason = "cannot read " + path + ": " + std::strerror(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // Tested after every block, so at most one buffer of 65,536 bytes is held beyond the limit.
    if (bytes.size() > limit) {  // grew while being read
      ::close(fd);
      *reason = ProjectFileTooBigText(bytes.size());
      return std::nullopt;
    }
  }
  ::close(fd);
  return bytes;
}

// Parses a file that stays within the project file's bounds; the reason of
// a refusal says what is wrong with the file.
xmlDocPtr ParseFile(const std::string& path, std::string* reason) {
  // Bounded read, scan, then parser: each step depends on the one before. A returned document
  // belongs to the caller, who frees it with xmlFreeDoc; on null the reason is set. The default
  // limit of 32 MiB, 33,554,432 bytes, also keeps the cast to int below exact.
  const std::optional<std::string> bytes = ReadBounded(path, kProjectFileLimits.maxBytes, reason);
  if (!bytes) return nullptr;
  if (std::string fault = CheckProjectFileBounds(*bytes); !fault.empty()) {
    *reason = std::move(fault);
    return nullptr;
  }
  XmlErrors errors;
  xmlParserCtxtPtr ctxt = xmlNewParserCtxt();
  if (!ctxt) {
    *reason = "out of memory";
    return nullptr;
  }
  // The handler is library state, not part of ctxt. It is removed right after the read, since it
  // would otherwise keep pointing at the local errors object after this function returns.
  xmlSetStructuredErrorFunc(&errors, &XmlErrors::Handler);
  xmlDocPtr doc = xmlCtxtReadMemory(ctxt, bytes->data(), static_cast<int>(bytes->size()), path.c_str(), nullptr,
                                    kParseOptions);
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  xmlFreeParserCtxt(ctxt);
  if (!doc)
    *reason = "The file is not a well-formed XML document" + (errors.text.empty() ? "." : ": " + errors.text);
  return doc;
}

// The validator's reason in words: its own internal messages (which name
// its functions) say nothing about the file and are left out.
std::string LayoutFaultText(const std::string& validator) {
  static constexpr const char* kLead = "The file does not follow the layout of a project file";
  // Comes before the filter for internal messages, so a message that matches both still gets the
  // specific explanation.
  if (validator.find("entity reference") != std::string::npos)
    return std::string(kLead) + ": it uses an entity reference (&name;), which a project file never holds.";
  const bool internal = validator.empty() || validator.find("Internal error") != std::string::npos ||
                        validator.find("xmlSchema") != std::string::npos;
  return internal ? std::string(kLead) + "." : std::string(kLead) + ": " + validator;
}

// Why a parsed file without a version number is no project.
std::string NoVersionText(xmlDocPtr doc) {
  xmlNodePtr root = xmlDocGetRootElement(doc);
  const std::string name = root && root->name ? reinterpret_cast<const char*>(root->name) : "";
  if (name != "kvproject") {
    // Shows at most 64 bytes of the name: a root element <html> appears in full, a name of 70
    // bytes is cut and ends in "...>".
    std::string shown = name.substr(0, 64);
    return "The file is not a project file: it is an XML document of another kind (its root element is <" +
           shown + (name.size() > shown.size() ? "...>)." : ">).");
  }
  return "The project file has no format version: the version attribute of <kvproject> is missing or not a "
         "number.";
}

bool IsTextNode(xmlNodePtr n) { return n && (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE); }

// Finds an element by a path of child element names from the root.
xmlNodePtr FindElement(xmlDocPtr doc, std::initializer_list<const char*> path) {
  // The first name must be that of the root itself; each further name picks the first child
  // element that has it, with no way back to a later sibling. The result points into the tree and
  // is valid only until the document is freed or replaced. A null document gives null.
  if (!doc) return nullptr;
  xmlNodePtr cur = xmlDocGetRootElement(doc);
  auto it = path.begin();
  if (!cur || it == path.end() || xmlStrcmp(cur->name, X(*it)) != 0) return nullptr;
  for (++it; it != path.end(); ++it) {
    xmlNodePtr child = cur->children;
    while (child && !(child->type == XML_ELEMENT_NODE && xmlStrcmp(child->name, X(*it)) == 0)) child = child->next;
    if (!child) return nullptr;
    cur = child;
  }
  return cur;
}

std::u16string WidenLineBreaks(std::u16string s) {
  // XML parsers turn CR LF into a single LF, so "a\nb" from the tree becomes "a\r\nb" for the
  // caller. Text with a CR anywhere is returned untouched, which keeps existing pairs from being
  // doubled.
  if (s.find(u'\n') == std::u16string::npos || s.find(u'\r') != std::u16string::npos) return s;
  std::u16string out;
  // Room for one line break in 16 characters; a text with more breaks just makes the string grow.
  out.reserve(s.size() + s.size() / 16);
  for (char16_t c : s) {
    if (c == u'\n') out.push_back(u'\r');
    out.push_back(c);
  }
  return out;
}

// Accepts "1" and "true" in any letter case. Everything else is false, including an empty value
// and "1" with a blank around it.
bool ReadFlag(const std::string& v) {
  if (v == "1") return true;
  if (v.size() != 4) return false;
  std::string l;
  for (char c : v) l.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  return l == "true";
}

// Leading blanks, an optional sign and the digits after it; anything else 0.
LONG ReadInteger(const std::string& v) {
  size_t i = 0;
  while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  bool neg = false;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) neg = v[i++] == '-';
  long long n = 0;
  size_t digits = 0;
  // The bound on n stops the loop before the long long can overflow: "99999999999" ends after ten
  // digits at 9,999,999,999, which the range test below turns into 0. Text after the digits is
  // ignored, so " 2.5" gives 2.
  while (i < v.size() && v[i] >= '0' && v[i] <= '9' && n < 0x80000000LL) {
    n = n * 10 + (v[i++] - '0');
    ++digits;
  }
  if (!digits || n > 0x7FFFFFFFLL) return 0;
  return static_cast<LONG>(neg ? -n : n);
}

std::u16string Trim(const std::u16string& s) {
  size_t b = 0, e = s.size();
  auto blank = [](char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; };
  while (b < e && blank(s[b])) ++b;
  while (e > b && blank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Covers what a save can run into. The temporary file is created in the target's folder, so ENOENT
// points to a missing folder, hence the path error. Codes without a case become E_FAIL, and the
// reason text still carries the system's wording.
HRESULT HresultFromErrno(int err) {
  switch (err) {
    case ENOENT:
      return HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EROFS:
      return HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED);
    case ENOSPC:
      return HRESULT_FROM_WIN32(112);
    case EMFILE:
    case ENFILE:
      return HRESULT_FROM_WIN32(ERROR_TOO_MANY_OPEN_FILES);
    default:
      return E_FAIL;
  }
}

// Writes `data` to `path` through a temporary file in the same folder that
// is fsynced and renamed over the old file, so a failed save never damages
// the previous project. The file keeps the permissions of the one it
// replaces; a new one follows the umask. Returns S_OK or the failure with
// its reason.
HRESULT WriteFileDurably(const std::string& path, std::string_view data, std::string* reason) {
  namespace sys = kv::sys;
  // The temporary file has to be in the target's own folder, because a rename is atomic only
  // within one file system.
  const std::string dir = sys::DirOf(path);
  sys::ReplaceStep step = sys::ReplaceStep::kNone;
  sys::ReplaceOptions options;
  // Applies to a new file: with a umask of 022, 0666 becomes 0644.
  options.mode = 0666;
  options.applyUmask = true;
  // A hidden name, so that a save under way does not show in file lists.
  options.tempPath = dir + "/." + std::filesystem::path(path).filename().string() + ".XXXXXX";
  options.failedStep = &step;
  const int e = sys::ReplaceFile(path, data, options);
  const char* what = nullptr;
  // The step decides the outcome, not e. If only the sync of the folder failed, the rename has
  // already happened and the save counts as done, whatever e holds.
  switch (step) {
    case sys::ReplaceStep::kNone:
    case sys::ReplaceStep::kSyncFolder:  // the new project is in place
      return S_OK;
    case sys::ReplaceStep::kCreate:
      *reason = "cannot create a file in " + dir + ": " + std::strerror(e);
      return HresultFromErrno(e);
    case sys::ReplaceStep::kWrite:
      what = "cannot write";
      break;
    case sys::ReplaceStep::kFlush:
      what = "cannot flush";
      break;
    case sys::ReplaceStep::kClose:
      what = "cannot close";
      break;
    case sys::ReplaceStep::kRename:
      what = "cannot replace";
      break;
  }
  *reason = std::string(what) + " " + path + ": " + std::strerror(e);
  return HresultFromErrno(e);
}

// The error object belongs to the thread and survives from call to call; without this a caller
// could read the reason of an earlier failure.
void ClearThreadError() { SetErrorInfo(0, nullptr); }

// The error object is filled before the throw, so the text is in place when the HRESULT reaches
// the caller. Use it inside EngineMethod, as Open and Save do; locks held there are released as
// the stack unwinds.
[[noreturn]] void FailWithText(HRESULT hr, const std::string& text) {
  kv::SetError(Bstr::FromUtf8(text), Bstr(u"Korvo Mailer Engine"));
  throw EngineError{hr};
}

// Holds one project: the tree in doc_ and the data source in provider_. CreateNew and Open close
// what was there, load the schema and stylesheet if needed, and hand a parsed tree to doc_. The
// accessors work directly on that tree, and Save copies the provider's settings into it before
// writing. Without a document the getters give empty text, 0 or false and the setters change
// nothing, all with S_OK.
class KvProjectImpl final
    : public ComObject<KvProjectImpl, NoLateBinding<IKvProject>, SupportErrorInfo<IKvProject>>,
      public ModuleCounted {
 public:
  KvProjectImpl() {
    InitLibraries();
    // The result is not looked at, so the other methods test provider_ before they use it; an
    // error object left by the attempt is dropped below.
    CreateEngineObject(CLSID_KvDataProvider, &provider_);
    ClearThreadError();
  }
  ~KvProjectImpl() override {
    if (doc_) xmlFreeDoc(doc_);
    if (schema_) xmlSchemaFree(schema_);
    // Frees the stylesheet's source document too, which is why no separate pointer to it is kept.
    if (stylesheet_) xsltFreeStylesheet(stylesheet_);
  }

  // ---- document life ----
  HRESULT CreateNew(const Bstr&) override {
    return EngineMethod([&] {
      Close();
      LoadSchemaAndStylesheet();
      std::string reason;
      xmlDocPtr doc = ParseFile(ProjectDataDir() + "/kv_new.xml", &reason);
      // Validation also adds default attributes, so the new project starts with them. Until doc_
      // takes the tree it belongs to this function, which must free it before raising.
      if (!doc || !Validate(doc, &reason)) {
        if (doc) xmlFreeDoc(doc);
        RaiseEngineError(E_FAIL, msg::ProjectNotXml);
      }
      std::string id = GUID::Create().ToString();
      // Takes the 36 characters after the first: 32 hex digits and 4 hyphens, without the
      // enclosing braces.
      id = id.substr(1, 36);
      for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::lock_guard lk(mu_);
      // The tree is installed before SetText runs, because SetText looks up its element in doc_.
      doc_ = doc;
      SetText({"kvproject", "project_id"}, Bstr::FromUtf8(id));
    });
  }

  HRESULT Open(const Bstr& file) override {
    return EngineMethod([&]() -> HRESULT {
      // Comes before any check of the file, so even an Open that fails on a missing path leaves
      // the former project closed.
      Close();
      LoadSchemaAndStylesheet();
      const std::string path = Utf8(file);
      struct stat st {};
      // Only a regular file goes on to the reader; a folder or a named pipe is reported as not
      // found.
      if (path.empty() || stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        RaiseEngineError(E_FAIL, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND));
      std::string reason;
      xmlDocPtr doc = ParseFile(path, &reason);
      if (!doc) FailWithText(E_FAIL, reason);
      {
        std::lock_guard lk(mu_);
        doc_ = doc;
      }
      // From here on the document stays loaded, whatever fails later, so the
      // caller can still show and correct the project.
      LONG version = 0;
      get_Version(&version);
      // 0 stands for a missing attribute as well as for text that is no number, since ReadInteger
      // gives 0 for both.
      if (version == 0) {
        std::lock_guard lk(mu_);
        FailWithText(E_FAIL, NoVersionText(doc_));
      }
      // Must precede validation: the schema is applied to the upgraded tree. A file of version 1
      // passes through the stylesheet first, one of version 2 goes straight to Validate.
      if (version < 2) Upgrade();
      {
        std::lock_guard lk(mu_);
        if (!Validate(doc_, &reason)) FailWithText(E_FAIL, reason);
      }
      // Read after validation, which may have added the attribute from the schema's default. Text
      // that is no number reads as 0 and is refused with the other values outside 1 to 4.
      const LONG type = ReadInteger(GetAttribute({"kvproject", "database"}, "type"));
      if (type < 1 || type > 4) RaiseEngineError(E_FAIL, msg::DpUnsupported);
      if (!provider_) RaiseEngineError(E_FAIL, msg::DpUnsupported);

      const std::string frh = GetAttribute({"kvproject", "database"}, "first_row_header");
      // An empty or absent attribute leaves the provider's current setting alone instead of
      // forcing it to false. The same holds for the settings that follow, all passed on before the
      // source is opened.
      if (!frh.empty()) provider_->put_FirstRowHeader(ToVariantBool(ReadFlag(frh)));
      const std::u16string delim = kv::Utf8ToUtf16(GetAttribute({"kvproject", "database"}, "csv_delimiter"));
      // The provider takes a single UTF-16 unit, so of a longer value such as ";x" only the ';'
      // counts.
      if (!delim.empty()) provider_->put_CsvDelimiter(static_cast<int16_t>(delim[0]));
      const std::string tar = GetAttribute({"kvproject", "database"}, "xl_table_as_range");
      if (!tar.empty()) provider_->put_xlTableAsRange(ToVariantBool(ReadFlag(tar)));
      const std::string track = GetAttribute({"kvproject", "database"}, "xl_track_range");
      if (!track.empty()) provider_->put_xlTrackRange(ToVariantBool(ReadFlag(track)));

      // Line breaks and indentation around the text inside the element are not part of the
      // connection.
      const std::u16string stored = Trim(GetText({"kvproject", "database", "connection_string"}).str());
      const std::u16string connection = ReadConnectionText(stored, ConnectionKeyText());
      // Cleared just before the provider is called, so an error object found afterwards does not
      // stem from an earlier step.
      ClearThreadError();
      HRESULT hr = provider_->OpenDb(Bstr(connection), type);
      // The rows are opened only on an open database. A failure is returned, not thrown, and the
      // document stays loaded.
      if (SUCCEEDED(hr)) {
        const std::u16string source = Trim(GetText({"kvproject", "database", "source_string"}).str());
        hr = provider_->OpenRst(Bstr(source));
      }
      // The provider's error object, if any, stays the thread's error object.
      return hr;
    });
  }

  HRESULT Close() override {
    {
      std::lock_guard lk(mu_);
      if (doc_) {
        xmlFreeDoc(doc_);
        doc_ = nullptr;
      }
    }
    if (provider_) {
      // The row set goes first, as it depends on the database. The results are ignored, so Close
      // reports success even when nothing was open. The provider, the schema and the stylesheet
      // are kept for the next project.
      provider_->CloseRst();
      provider_->CloseDb();
    }
    ClearThreadError();
    return S_OK;
  }

  HRESULT Save(const Bstr& file) override {
    return EngineMethod([&] {
      const std::string path = Utf8(file);
      if (path.empty()) RaiseEngineError(E_INVALIDARG, E_INVALIDARG);
      std::lock_guard lk(mu_);
      if (!doc_ || !xmlDocGetRootElement(doc_)) RaiseEngineError(E_FAIL, msg::ProjectNotXml);
      // Set in the tree before it is written, so the next Open of the file skips Upgrade.
      SetAttribute({"kvproject"}, "version", "2");
      if (provider_) {
        VARIANT_BOOL dbOpen = VARIANT_FALSE, rstOpen = VARIANT_FALSE;
        provider_->get_IsDbOpen(&dbOpen);
        // With no open database the tree keeps the settings it was loaded with, so saving a
        // project whose source could not be reached does not lose its connection.
        if (dbOpen == VARIANT_TRUE) {
          int32_t type = 0;
          int16_t delim = 0;
          VARIANT_BOOL frh = VARIANT_FALSE, tar = VARIANT_FALSE, track = VARIANT_FALSE;
          Bstr name;
          provider_->get_DatabaseType(&type);
          provider_->get_CsvDelimiter(&delim);
          provider_->get_FirstRowHeader(&frh);
          provider_->get_xlTableAsRange(&tar);
          provider_->get_xlTrackRange(&track);
          // The engine's own provider gives the text with the password a
          // source may need to open again; any other gives DatabaseName.
          std::u16string connection;
          ComPtr<IKvStoredSource> own;
          const bool haveText =
              SUCCEEDED(provider_->QueryInterface(IKvStoredSource::iid, own.ReleaseAndGetVoidAddress())) && own &&
              SUCCEEDED(own->GetStoredConnectionText(&connection));
          if (!haveText) {
            provider_->get_DatabaseName(&name);
            connection = name.str();
          }
          // Open reverses this through ReadConnectionText with the same key text, so both sides
          // must keep using ConnectionKeyText. The protected form is also what the tree in memory
          // holds from here on.
          const std::string protectedText = ProtectConnectionText(connection, ConnectionKeyText());
          SetAttribute({"kvproject", "database"}, "type", std::to_string(type));
          SetAttribute({"kvproject", "database"}, "csv_delimiter",
                       kv::Utf16ToUtf8(std::u16string(1, static_cast<char16_t>(delim))));
          SetAttribute({"kvproject", "database"}, "first_row_header", frh == VARIANT_TRUE ? "1" : "0");
          SetAttribute({"kvproject", "database"}, "xl_table_as_range", tar == VARIANT_TRUE ? "1" : "0");
          SetAttribute({"kvproject", "database"}, "xl_track_range", track == VARIANT_TRUE ? "1" : "0");
          SetText({"kvproject", "database", "connection_string"}, Bstr::FromUtf8(protectedText));
        }
        provider_->get_IsRstOpen(&rstOpen);
        // Asked separately, because a database can be open without rows; the stored source then
        // stays as it is.
        if (rstOpen == VARIANT_TRUE) {
          Bstr source;
          provider_->get_Source(&source);
          SetText({"kvproject", "database", "source_string"}, source);
        }
      }
      xmlChar* mem = nullptr;
      int size = 0;
      // libxml2 allocates the buffer, so it goes back through xmlFree. That happens before the
      // result is tested, since FailWithText throws and would skip it.
      xmlDocDumpFormatMemoryEnc(doc_, &mem, &size, "UTF-8", 1);
      if (!mem) RaiseEngineError(E_OUTOFMEMORY, E_OUTOFMEMORY);
      std::string reason;
      HRESULT hr = WriteFileDurably(path, std::string_view(reinterpret_cast<const char*>(mem), static_cast<size_t>(size)), &reason);
      xmlFree(mem);
      if (FAILED(hr)) FailWithText(hr, reason);
    });
  }

  HRESULT SaveAs(const Bstr&) override { return E_NOTIMPL; }

  HRESULT get_IsProjectOpen(VARIANT_BOOL* out) override {
    if (!out) return E_POINTER;
    // Says whether a tree with a root is loaded, not whether its data source is open: it is true
    // after an Open that failed only at the provider.
    std::lock_guard lk(mu_);
    *out = ToVariantBool(doc_ && xmlDocGetRootElement(doc_));
    return S_OK;
  }

  HRESULT get_DataProvider(IKvDataProvider** out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    return provider_.CopyTo(out);
  }
  HRESULT putref_DataProvider(IKvDataProvider* p) override {
    // Declared before the lock and therefore destroyed after it, so the last release of the former
    // provider runs outside mu_ and cannot block others or call back under the lock.
    ComPtr<IKvDataProvider> old;
    std::lock_guard lk(mu_);
    old = std::move(provider_);
    // Null is accepted and leaves the project without a provider; Open then fails with
    // DpUnsupported. A new provider gets no settings here, only at the next Open.
    provider_ = p;
    return S_OK;
  }

  // ---- accessors ----
  HRESULT get_RequestReturnReceipt(VARIANT_BOOL* out) override {
    return GetFlag({"kvproject", "header"}, "request_return_receipt", out);
  }
  HRESULT put_RequestReturnReceipt(VARIANT_BOOL v) override {
    return PutFlag({"kvproject", "header"}, "request_return_receipt", v);
  }
// Makes getter and setter from one path, so the two cannot drift apart. The path is variadic
// because its length differs: two names for PlainText, three for Subject, four for
// ScriptOpenDelim.
#define KV_TEXT_PROPERTY(Name, ...)                                                     \
  HRESULT get_##Name(Bstr* out) override { return GetString({__VA_ARGS__}, out); }      \
  HRESULT put_##Name(const Bstr& v) override { return PutString({__VA_ARGS__}, v); }
  KV_TEXT_PROPERTY(SenderName, "kvproject", "header", "sender_name")
  KV_TEXT_PROPERTY(SenderEmail, "kvproject", "header", "sender_email")
  KV_TEXT_PROPERTY(ReceiptName, "kvproject", "header", "receipt_name")
  KV_TEXT_PROPERTY(ReceiptDbField, "kvproject", "header", "receipt_db_field")
  KV_TEXT_PROPERTY(ReplyToName, "kvproject", "header", "reply_to_name")
  KV_TEXT_PROPERTY(ReplyToEmail, "kvproject", "header", "reply_to_email")
  KV_TEXT_PROPERTY(Subject, "kvproject", "header", "subject")
  KV_TEXT_PROPERTY(Filter, "kvproject", "header", "filter")
  KV_TEXT_PROPERTY(PlainText, "kvproject", "plain_text")
  KV_TEXT_PROPERTY(HtmlText, "kvproject", "html_text")
  KV_TEXT_PROPERTY(ProjectId, "kvproject", "project_id")
  KV_TEXT_PROPERTY(Charset, "kvproject", "header", "charset")
  KV_TEXT_PROPERTY(ScriptOpenDelim, "kvproject", "header", "script", "open_delim")
  KV_TEXT_PROPERTY(ScriptCloseDelim, "kvproject", "header", "script", "close_delim")
#undef KV_TEXT_PROPERTY
  HRESULT get_EncodeHeaders(VARIANT_BOOL* out) override {
    // An attribute of the element whose text is the Charset property; SetText changes only the
    // text node, so either can be set without touching the other.
    return GetFlag({"kvproject", "header", "charset"}, "encode_headers", out);
  }
  HRESULT put_EncodeHeaders(VARIANT_BOOL v) override {
    return PutFlag({"kvproject", "header", "charset"}, "encode_headers", v);
  }
  HRESULT get_ScriptLanguage(Bstr* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = Bstr::FromUtf8(GetAttribute({"kvproject", "header", "script"}, "name"));
    return S_OK;
  }
  HRESULT put_ScriptLanguage(const Bstr& v) override {
    std::lock_guard lk(mu_);
    SetAttribute({"kvproject", "header", "script"}, "name", Utf8(v));
    return S_OK;
  }
  HRESULT get_Version(LONG* out) override {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = ReadInteger(GetAttribute({"kvproject"}, "version"));
    return S_OK;
  }

 private:
  using Path = std::initializer_list<const char*>;

  void LoadSchemaAndStylesheet() {
    // Both are loaded once and kept for the object's life. They are tested one by one, so if the
    // stylesheet fails, the schema already loaded is reused at the next attempt.
    if (schema_ && stylesheet_) return;
    const std::string dir = ProjectDataDir();
    if (!schema_) {
      XmlErrors errors;
      xmlSchemaParserCtxtPtr pc = xmlSchemaNewParserCtxt((dir + "/kv_doc.xsd").c_str());
      if (!pc) RaiseEngineError(E_FAIL, msg::ProjectNotXml);
      xmlSchemaSetParserStructuredErrors(pc, &XmlErrors::Handler, &errors);
      schema_ = xmlSchemaParse(pc);
      xmlSchemaFreeParserCtxt(pc);
      if (!schema_) RaiseEngineError(E_FAIL, msg::ProjectNotXml);
    }
    if (!stylesheet_) {
      std::string reason;
      // The stylesheet passes through the same limits as a project file, so it too must stay
      // within 256 attributes per element, 64 levels and 20,000 nodes.
      xmlDocPtr sdoc = ParseFile(dir + "/kv_doc.xslt", &reason);
      if (!sdoc) RaiseEngineError(E_FAIL, msg::ProjectNotXml);
      stylesheet_ = xsltParseStylesheetDoc(sdoc);  // takes the document
      // After success the document is freed with the stylesheet and must not be freed here; after
      // failure it still belongs to this function.
      if (!stylesheet_) {
        xmlFreeDoc(sdoc);
        RaiseEngineError(E_FAIL, msg::ProjectNotXml);
      }
    }
  }

  // Validates and fills in the schema's attribute defaults.
  bool Validate(xmlDocPtr doc, std::string* reason) {
    XmlErrors errors;
    xmlSchemaValidCtxtPtr vc = xmlSchemaNewValidCtxt(schema_);
    if (!vc) {
      *reason = "out of memory";
      return false;
    }
    xmlSchemaSetValidStructuredErrors(vc, &XmlErrors::Handler, &errors);
    // Makes validation write into the tree: an absent attribute with a default in the schema is
    // added, and GetAttribute then finds it like one from the file. Validate therefore needs the
    // document to itself.
    xmlSchemaSetValidOptions(vc, XML_SCHEMA_VAL_VC_I_CREATE);
    int rc = xmlSchemaValidateDoc(vc, doc);
    xmlSchemaFreeValidCtxt(vc);
    if (rc != 0) *reason = LayoutFaultText(errors.text);
    // Only 0 means valid; positive codes are faults in the document and negative ones are failures
    // of the validator, and both refuse it.
    return rc == 0;
  }

  // Replaces the document by the stylesheet's output; a document the
  // stylesheet cannot turn stays as it is and fails validation next.
  void Upgrade() {
    std::lock_guard lk(mu_);
    xsltSecurityPrefsPtr prefs = xsltNewSecurityPrefs();
    xsltTransformContextPtr tc = xsltNewTransformContext(stylesheet_, doc_);
    if (prefs && tc) {
      // A stylesheet can load documents and write output files through libxslt; these settings
      // deny it both, on disk and over the network. They are attached to this one context, so
      // other users of libxslt in the process are not affected.
      for (auto opt : {XSLT_SECPREF_READ_FILE, XSLT_SECPREF_WRITE_FILE, XSLT_SECPREF_CREATE_DIRECTORY,
                       XSLT_SECPREF_READ_NETWORK, XSLT_SECPREF_WRITE_NETWORK})
        xsltSetSecurityPrefs(prefs, opt, xsltSecurityForbid);
      xsltSetCtxtSecurityPrefs(prefs, tc);
    }
    xmlDocPtr out = tc ? xsltApplyStylesheetUser(stylesheet_, doc_, nullptr, nullptr, nullptr, tc) : nullptr;
    // The context refers to the preferences, so it is freed first.
    if (tc) xsltFreeTransformContext(tc);
    if (prefs) xsltFreeSecurityPrefs(prefs);
    if (!out) return;
    // The output text replaces the document.
    xmlChar* mem = nullptr;
    int size = 0;
    xsltSaveResultToString(&mem, &size, out, stylesheet_);
    xmlFreeDoc(out);
    if (!mem) return;
    xmlDocPtr reparsed = xmlReadMemory(reinterpret_cast<const char*>(mem), size, nullptr, nullptr, kParseOptions);
    xmlFree(mem);
    if (!reparsed) return;
    // The old tree is freed only once its replacement has been parsed, so each early return above
    // leaves doc_ usable. Node pointers taken before the upgrade are invalid from here on.
    xmlFreeDoc(doc_);
    doc_ = reparsed;
  }

  // Callers hold mu_.
  std::string GetAttribute(Path path, const char* name) {
    xmlNodePtr e = FindElement(doc_, path);
    if (!e) return {};
    // Returns a copy that must be freed. A missing element, a missing attribute and an empty value
    // all come out as "", so callers cannot tell them apart.
    xmlChar* v = xmlGetProp(e, X(name));
    std::string s = v ? reinterpret_cast<const char*>(v) : "";
    if (v) xmlFree(v);
    return s;
  }
  void SetAttribute(Path path, const char* name, const std::string& value) {
    xmlNodePtr e = FindElement(doc_, path);
    if (!e) return;
    // Replaces the value or adds the attribute if it is absent; only a missing element, tested
    // above, makes the call do nothing.
    xmlSetProp(e, X(name), X(value.c_str()));
  }
  Bstr GetText(Path path) {
    xmlNodePtr e = FindElement(doc_, path);
    if (!e) return Bstr(u"");
    // Takes the first text or CDATA child and skips elements before it: <a>one<b/>two</a> gives
    // "one".
    xmlNodePtr t = e->children;
    while (t && !IsTextNode(t)) t = t->next;
    if (!t) return Bstr(u"");
    return Bstr(WidenLineBreaks(FromXml(t->content).str()));
  }
  void SetText(Path path, const Bstr& v) {
    xmlNodePtr e = FindElement(doc_, path);
    if (!e) return;
    const std::string text = Utf8(v);
    xmlNodePtr t = e->children;
    while (t && !IsTextNode(t)) t = t->next;
    if (t) {
      // The node is emptied and refilled, not replaced, so a CDATA section in the template stays
      // one. The new text is taken literally, and markup characters in it are not parsed.
      xmlNodeSetContent(t, nullptr);
      xmlNodeAddContent(t, X(text.c_str()));
    } else if (!e->children) {
      // Reached only for an element with no children at all. One that holds child elements but no
      // text is left alone, so its structure is not mixed with text.
      xmlAddChild(e, xmlNewDocText(doc_, X(text.c_str())));
    }
  }
  // The path refers to an array that lives only for the caller's expression; it may be passed
  // down, as here, but not stored.
  HRESULT GetString(Path path, Bstr* out) {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = GetText(path);
    return S_OK;
  }
  HRESULT PutString(Path path, const Bstr& v) {
    std::lock_guard lk(mu_);
    SetText(path, v);
    return S_OK;
  }
  HRESULT GetFlag(Path path, const char* name, VARIANT_BOOL* out) {
    if (!out) return E_POINTER;
    std::lock_guard lk(mu_);
    *out = ToVariantBool(ReadFlag(GetAttribute(path, name)));
    return S_OK;
  }
  HRESULT PutFlag(Path path, const char* name, VARIANT_BOOL v) {
    std::lock_guard lk(mu_);
    // Only VARIANT_TRUE itself writes "1" and any other value writes "0"; ReadFlag reads both
    // back.
    SetAttribute(path, name, v == VARIANT_TRUE ? "1" : "0");
    return S_OK;
  }

  // Recursive, so that a provider called by Save under the lock can come back into the project on
  // the same thread without a deadlock.
  std::recursive_mutex mu_;
  // Owned here and null while no project is loaded. Close frees it and Upgrade swaps it, so look
  // nodes up again by path in each call.
  xmlDocPtr doc_ = nullptr;
  xmlSchemaPtr schema_ = nullptr;
  xsltStylesheetPtr stylesheet_ = nullptr;
  ComPtr<IKvDataProvider> provider_;
};

}  // namespace

std::string ProjectDataDir() {
  {
    // The lock covers only the copy of the override and is gone before the file system is asked.
    std::lock_guard lk(g_dirMu);
    if (!g_dirOverride.empty()) return g_dirOverride;
  }
  namespace fs = std::filesystem;
  const std::string exeDir = kv::sys::ExecutableDir();
  std::error_code ec;
  // Only the schema is looked for, so the template and the stylesheet must lie in the same folder.
  // With the error code, exists reports a failure as false instead of throwing. Otherwise the
  // folder of the engine library is used.
  if (!exeDir.empty() && fs::exists(fs::path(exeDir) / "kv_doc.xsd", ec)) return exeDir;
  const std::string lib = LibraryPath();
  return lib.substr(0, lib.find_last_of('/'));
}

void SetProjectDataDirForTesting(const std::string& dir) {
  // Affects later lookups only: an object that has its schema and stylesheet keeps them, while
  // CreateNew reads its template from the new folder. An empty name restores the normal search.
  std::lock_guard lk(g_dirMu);
  g_dirOverride = dir;
}

}  // namespace kv::engine

KV_ENGINE_CLASS(KvProject, kv::engine::KvProjectImpl);
