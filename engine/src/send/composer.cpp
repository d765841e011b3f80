/*
 * Turns one record of the data source into a message ready to transmit. Compose drives the work:
 * it settles the recipient, applies the refusals, merges subject, name and bodies, then collects
 * attachments and has BuildMessageParts lay everything out. The first step that fails fills the
 * job with a code and text and ends the record. The parsers, the charsets and the project's texts
 * are kept between records, while the merged results are made anew for each. Both bodies must be
 * merged before the attachments are collected, because these are read from the two body parsers.
 */
#include "engine/src/send/composer.h"

#include <sys/stat.h>

#include <algorithm>

#include "engine/src/errors.h"
#include "engine/src/module.h"
#include "engine/src/send/recipient.h"
#include "platform/text/text.h"

namespace kv::engine {
namespace {

constexpr char kAttachmentCharset[] = "iso-8859-1";

// The text of a record's field; empty for a field that does not exist.
std::u16string FieldText(IKvDataProvider* provider, const Bstr& name) {
  ComPtr<IKvFields> fields;
  ComPtr<IKvField> field;
  Bstr text;
  if (FAILED(provider->get_Fields(fields.ReleaseAndGetAddressOf())) || !fields ||
      FAILED(fields->get_Item(Variant::Str(name), field.ReleaseAndGetAddressOf())) || !field ||
      FAILED(field->get_Text(&text))) {
    // A missing field is an empty recipient, not an error of the send.
    SetErrorInfo(0, nullptr);
    return {};
  }
  return text.str();
}

bool IsUtf8Name(std::string_view name) {
  return kv::text::EqualsNoCaseAscii(name, "utf-8") || kv::text::EqualsNoCaseAscii(name, "utf8");
}

std::string ToBodyBytes(std::u16string_view text, const BodyCharset& charset) {
  std::string out;
  // The fallback replaces the whole text, so a body is never part converter charset and part ANSI.
  // An empty converter means the charset table did not hold the client's charset.
  if (charset.converter.empty() || !kv::text::FromUtf16(text, charset.converter, &out)) out = kv::text::ToAnsi(text);
  return out;
}

void Fail(RecordJob& job, int result, std::u16string text) {
  job.result = result;
  job.text = std::move(text);
}

}  // namespace

// The lookup takes the name exactly as spelled, case included. `name` keeps the client's spelling
// for the part headers, while `converter` takes the name that belongs to the code page found.
BodyCharset BodyCharsetFor(const std::u16string& charset, const std::map<std::u16string, int>& table) {
  BodyCharset out;
  out.name = kv::text::Utf16ToUtf8(charset);
  auto it = table.find(charset);
  if (it != table.end()) {
    if (auto name = kv::text::CharsetForCodePage(it->second)) out.converter = *name;
  }
  // Without a converter ToBodyBytes writes ANSI bytes, so the ANSI charset decides here.
  // BreakLongLines relies on this flag to measure lines in the bytes that will really be written.
  out.utf8 = IsUtf8Name(out.converter.empty() ? kv::text::AnsiCharset() : out.converter);
  return out;
}

// Content ids choose the layout. Without any, or without HTML, the files are ordinary attachments;
// if every file has one and there is no plain text, the whole message becomes multipart/related;
// otherwise the HTML and its files are written into a block that becomes a single text part.
// `attachments` is consumed on the way: files that went into the block are removed from it.
bool BuildMessageParts(std::u16string_view plain, std::u16string_view html, CMailMessage& message,
                       RecordAttachments& attachments, const BodyCharset& charset, std::string* why) {
  std::string htmlBytes = ToBodyBytes(html, charset);

  std::string relatedType;
  std::string relatedBody;
  bool related = false;
  if (attachments.contentIdCount > 0 && !html.empty()) {
    bool everyHasId = std::all_of(attachments.contentIds.begin(), attachments.contentIds.end(),
                                  [](const std::u16string& id) { return !id.empty(); });
    if (everyHasId && plain.empty()) {
      message.multipartKind = mime_multipart::kRelated;
    } else {
      // The HTML text with its pictures as a multipart/related block of its
      // own, which then goes into the message as one finished part.
      CMailMessage block;
      block.multipartKind = mime_multipart::kRelated;
      // The block reads its files through the same cache as the message, so both share what it
      // holds.
      block.attachmentCache = message.attachmentCache;
      block.textParts.push_back(
          CMimeTextPart{"text/html", charset.name, "", mime_encoding::kQuotedPrintable, std::move(htmlBytes)});
      // Moves the files without an id to the front, in order, while the others go into the block.
      // With ids {a, "", b, ""}, entries 1 and 3 move to slots 0 and 1 and both lists shrink to 2.
      size_t kept = 0;
      for (size_t i = 0; i < attachments.paths.size(); ++i) {
        if (attachments.contentIds[i].empty()) {
          if (kept != i) {
            attachments.paths[kept] = std::move(attachments.paths[i]);
            attachments.contentIds[kept] = std::move(attachments.contentIds[i]);
          }
          ++kept;
          continue;
        }
        CMimeAttachment a;
        a.charset = kAttachmentCharset;
        a.contentId = kv::text::ToAnsi(attachments.contentIds[i]);
        a.path = kv::text::Utf16ToUtf8(attachments.paths[i]);
        block.attachments.push_back(std::move(a));
      }
      attachments.paths.resize(kept);
      attachments.contentIds.resize(kept);
      // Only files without an id are left, so the count must follow the shortened lists.
      attachments.contentIdCount = 0;
      std::string written;
      MimeWriteError error;
      if (!block.WriteMessage(written, &error)) {
        if (why) *why = error.Text();
        return false;
      }
      int type = block.headers.FindKey("Content-Type");
      size_t headerEnd = written.find("\r\n\r\n");
      // Searching from the blank line itself lets its second CR LF count as the one before the
      // first boundary. Anything between the headers and that boundary is dropped.
      size_t first = headerEnd == std::string::npos ? std::string::npos : written.find("\r\n--", headerEnd);
      if (type < 0 || first == std::string::npos) {
        if (why) *why = "the related block could not be built";
        return false;
      }
      relatedType = block.headers[static_cast<size_t>(type)].second;
      // Skips the CR LF so that the part body starts with the two dashes of the boundary line.
      relatedBody = written.substr(first + 2);
      related = true;
    }
  }

  if (!plain.empty())
    message.textParts.push_back(
        CMimeTextPart{"text/plain", charset.name, "", mime_encoding::k8bit, ToBodyBytes(plain, charset)});
  if (related) {
    // The block's inner parts are already encoded, so kNone keeps the body as written; another
    // encoding would alter its boundary lines. The type is taken over from the block because it
    // has to go with those same boundaries.
    message.textParts.push_back(
        CMimeTextPart{std::move(relatedType), charset.name, "", mime_encoding::kNone, std::move(relatedBody)});
  } else if (!html.empty()) {
    message.textParts.push_back(
        CMimeTextPart{"text/html", charset.name, "", mime_encoding::kQuotedPrintable, std::move(htmlBytes)});
  }

  // A message that cannot carry every file it names is not sent at all: a
  // recipient never gets a message with part of its attachments left out.
  if (attachments.paths.size() > kMaxAttachments) {
    if (why) *why = "more than " + std::to_string(kMaxAttachments) + " attachments";
    return false;
  }
  for (size_t i = 0; i < attachments.paths.size(); ++i) {
    CMimeAttachment a;
    a.charset = kAttachmentCharset;
    a.contentId = kv::text::ToAnsi(attachments.contentIds[i]);
    a.path = kv::text::Utf16ToUtf8(attachments.paths[i]);
    message.attachments.push_back(std::move(a));
  }
  return true;
}

// Only a reference to `settings` is kept, so the settings must outlive the composer.
MessageComposer::MessageComposer(const SendSettings& settings, const std::map<std::u16string, int>& charsets)
    : settings_(settings), charset_(BodyCharsetFor(settings.charset, charsets)) {
  headerCharset_ = charset_.name;
  // The header charset names a converter only when the charset table knows
  // it; otherwise names and subject stay unencoded.
  if (charsets.find(settings.charset) == charsets.end()) headerCharset_.clear();
  HRESULT hr = CreateEngineObject(CLSID_KvParser, &messageParser_);
  if (SUCCEEDED(hr)) hr = CreateEngineObject(CLSID_KvScriptManager, &plainManager_);
  if (SUCCEEDED(hr)) hr = CreateEngineObject(CLSID_KvScriptManager, &htmlManager_);
  if (SUCCEEDED(hr)) hr = plainManager_->get_Parser(plainParser_.ReleaseAndGetAddressOf());
  if (SUCCEEDED(hr)) hr = htmlManager_->get_Parser(htmlParser_.ReleaseAndGetAddressOf());
  // A call may report success and still yield no parser; E_FAIL then stands in, so that the
  // exception always carries a failure code.
  if (FAILED(hr) || !plainParser_ || !htmlParser_) throw EngineError{FAILED(hr) ? hr : E_FAIL};
}

std::string MessageComposer::HeaderText(std::u16string_view text) const {
  if (settings_.encodeHeaders && !headerCharset_.empty()) return EncodeHeaderText(text, headerCharset_);
  return kv::text::ToAnsi(text);
}

std::string MessageComposer::DisplayNameText(std::u16string_view text) const {
  // A display name is one line whichever way it is written: the quoted
  // form blanks line breaks, and so does an encoded word, whose decoded
  // text would otherwise carry them to any program that reuses the name.
  std::u16string name(text);
  for (char16_t& c : name)
    if (c == u'\r' || c == u'\n') c = u' ';
  return HeaderText(name);
}

// Filter, subject and recipient name all go through the one messageParser_, so the parsed text is
// fetched before the next Parse. `source` only names the text in the failure message.
bool MessageComposer::ParseHeaderText(const Bstr& text, const char16_t* source, RecordJob& job,
                                      std::u16string* out) {
  HRESULT hr = messageParser_->Parse(text);
  if (FAILED(hr)) {
    Fail(job, seParse, FormatMessageText(msg::SmtpParseFailed, source, ThreadErrorText(hr)));
    return false;
  }
  Bstr parsed;
  messageParser_->get_ParsedText(&parsed);
  *out = std::move(parsed.mutable_str());
  return true;
}

bool MessageComposer::CheckFilter(IKvProject*, RecordJob& job) {
  const Bstr& filter = texts_.filter;
  if (filter.empty()) return true;
  std::u16string parsed;
  if (!ParseHeaderText(filter, u"filter", job, &parsed)) return false;
  // Only the exact result "0" refuses the record; an empty result or "00" lets it pass.
  if (parsed == u"0") {
    Fail(job, seFilter, MessageTableText(msg::DidNotMatchFilter));
    return false;
  }
  return true;
}

void MessageComposer::LoadProject(IKvProject* project) {
  if (texts_.project == project) return;
  ProjectTexts t;
  t.project = project;
  project->get_ReceiptDbField(&t.receiptDbField);
  project->get_Filter(&t.filter);
  project->get_Subject(&t.subject);
  project->get_ReceiptName(&t.receiptName);
  project->get_PlainText(&t.plain);
  project->get_HtmlText(&t.html);
  // Sender and reply addresses as the project gives them, never merged.
  Bstr text;
  project->get_SenderName(&text);
  t.from.name = DisplayNameText(text.view());
  project->get_SenderEmail(&text);
  t.from.address = kv::text::ToAnsi(text.view());
  project->get_ReplyToName(&text);
  t.replyTo.name = DisplayNameText(text.view());
  project->get_ReplyToEmail(&text);
  t.replyTo.address = kv::text::ToAnsi(text.view());
  project->get_ProjectId(&text);
  t.projectId = kv::text::ToAnsi(text.view());
  VARIANT_BOOL receipt = VARIANT_FALSE;
  project->get_RequestReturnReceipt(&receipt);
  t.receipt = FromVariantBool(receipt);
  // Stored only when complete, project pointer included: if reading throws, the next record finds
  // the old pointer and reads the texts again.
  texts_ = std::move(t);
}

// `parser` must be the one obtained from `manager`, since the merged text and the skip flag are
// read from it after the manager has parsed. `out` is filled even when the record turns out to be
// skipped.
int MessageComposer::MergeBody(IKvScriptManager* manager, IKvParser* parser, const Bstr& text,
                               const char16_t* source, RecordJob& job, std::u16string* out) {
  manager->put_Text(text);
  HRESULT hr = manager->Parse();
  if (FAILED(hr)) {
    Fail(job, seParse, FormatMessageText(msg::SmtpParseFailed, source, ThreadErrorText(hr)));
    return -1;
  }
  Bstr parsed;
  parser->get_ParsedText(&parsed);
  *out = std::move(parsed.mutable_str());
  VARIANT_BOOL skipped = VARIANT_FALSE;
  parser->get_IsSkipped(&skipped);
  if (FromVariantBool(skipped)) {
    Fail(job, seFilter, MessageTableText(msg::Skipped));
    return 1;
  }
  return 0;
}

// All or nothing: on failure `out` is empty again. Paths and content ids are pushed together, so
// one index serves both lists.
bool MessageComposer::CheckAttachments(RecordAttachments& out) {
  out = RecordAttachments{};
  LONG expected = 0;
  for (IKvParser* parser : {plainParser_.get(), htmlParser_.get()}) {
    ComPtr<IKvAttachments> list;
    if (FAILED(parser->get_Attachments(list.ReleaseAndGetAddressOf())) || !list) continue;
    LONG count = 0;
    list->get_Count(&count);
    expected += count;
    for (LONG i = 1; i <= count; ++i) {
      ComPtr<IKvAttachment> item;
      if (FAILED(list->get_Item(i, item.ReleaseAndGetAddressOf())) || !item) break;
      Bstr path, cid;
      item->get_Path(&path);
      item->get_ContentId(&cid);
      struct stat st {};
      std::string file = kv::text::Utf16ToUtf8(path.view());
      // The file must be there and be a plain file: a folder cannot be
      // read, a FIFO would hold the record until a writer comes and a
      // device may never end. Checked without opening it.
      if (path.empty() || ::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out = RecordAttachments{};
        return false;
      }
      out.paths.push_back(path.str());
      out.contentIds.push_back(cid.str());
      if (!cid.empty()) ++out.contentIdCount;
    }
  }
  // Catches a list that broke off early: if 3 files are announced and the second cannot be
  // fetched, 1 path stands against 3 expected and the record is refused.
  if (static_cast<LONG>(out.paths.size()) != expected) {
    out = RecordAttachments{};
    return false;
  }
  return true;
}

void MessageComposer::Compose(IKvProject* project, IKvDataProvider* provider, RecordGate& gate, RecordJob& job,
                              CMailMessage& message) {
  // Set before any parsing, as the filter, subject and recipient name are merged with this
  // record's data.
  messageParser_->putref_DataProvider(provider);
  for (IKvScriptManager* m : {plainManager_.get(), htmlManager_.get()}) {
    m->put_DefaultEngine(Bstr(u""));
    m->putref_Project(project);
  }

  LoadProject(project);
  const ProjectTexts& t = texts_;

  // The recipient.
  ParsedAddress recipient = ParseAddress(FieldText(provider, t.receiptDbField));
  // Stored before the checks so that a refused record still reports its address.
  job.address = recipient.address;
  message.to.address = kv::text::ToAnsi(recipient.address);
  if (!recipient.valid) return Fail(job, seBadEmail, MessageTableText(msg::SmtpBadEmail));
  // Comes after the validity check, so invalid addresses are never recorded as seen. It comes
  // before the filter, so an address the filter refuses has already been passed to the gate.
  if (gate.TakeDuplicate(job.address)) return Fail(job, seDuplicate, MessageTableText(msg::SmtpDuplicate));
  if (!CheckFilter(project, job)) return;
  if (!gate.ListsAdmit(job.address)) return Fail(job, seFilter, MessageTableText(msg::DidNotMatchFilter));

  // Subject and recipient name through the merge language.
  std::u16string merged;
  if (!ParseHeaderText(t.subject, u"subject line", job, &merged)) return;
  message.subject = HeaderText(merged);
  if (!ParseHeaderText(t.receiptName, u"recipent name field", job, &merged)) return;
  message.to.name = DisplayNameText(merged);

  // The bodies.
  plainParser_->put_ConcatLines(ToVariantBool(settings_.concatLines));
  plainParser_->put_WrapText(settings_.wrapText);
  std::u16string plain;
  std::u16string html;
  // Any value but 0 ends the record, whether skipped or failed, because MergeBody has then filled
  // the job. A skip in the plain text also spares the HTML merge.
  if (MergeBody(plainManager_.get(), plainParser_.get(), t.plain, u"plain text", job, &plain) != 0) return;
  if (MergeBody(htmlManager_.get(), htmlParser_.get(), t.html, u"HTML text", job, &html) != 0) return;

  message.from = t.from;
  message.replyTo = t.replyTo;
  AddCompositionHeaders(message, t.projectId, t.receipt,
                        settings_.HostIsLocal() ? kv::text::ToAnsi(settings_.logFile) : std::string());

  RecordAttachments attachments;
  if (!CheckAttachments(attachments)) return Fail(job, seNoAttach, MessageTableText(msg::SmtpNoAttach));

  // Lines are broken while the text is still UTF-16, since BuildMessageParts turns it into bytes.
  plain = BreakLongLines(plain, charset_.utf8);
  html = BreakLongLines(html, charset_.utf8);
  if (!BuildMessageParts(plain, html, message, attachments, charset_))
    return Fail(job, seNoAttach, MessageTableText(msg::SmtpNoAttach));
  job.result = seSuccess;
  job.text.clear();
}

}  // namespace kv::engine
