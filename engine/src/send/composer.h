// The composition of one record's message: recipient, duplicates, filter
// and address lists, the merge of subject, recipient name and bodies,
// sender and reply addresses, headers, attachments and the message parts.
// Everything here runs under the client mutex, one record at a time.
#pragma once
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/KvEngineLib.h"
#include "engine/src/mime/mime.h"
#include "engine/src/send/send_run.h"

namespace kv::engine {

// What the run decides about a recipient while a record is composed.
class RecordGate {
 public:
  // True when the address was composed before in this pass (DisableDuplicates);
  // otherwise it is recorded.
  virtual bool TakeDuplicate(std::u16string_view address) = 0;
  // False when the send-only or the do-not-send list refuses the address.
  virtual bool ListsAdmit(std::u16string_view address) const = 0;

 protected:
  ~RecordGate() = default;
};

// Attachments a record's texts name, in their order, with their content ids.
struct RecordAttachments {
  std::vector<std::u16string> paths;
  std::vector<std::u16string> contentIds;
  int contentIdCount = 0;  // non-empty content ids
};

// The most files one message carries besides those inside a related block.
constexpr size_t kMaxAttachments = 51;

// How the body texts become bytes: the charset named in the text parts and
// the charset whose bytes they are.
struct BodyCharset {
  std::string name;       // the client's Charset, as the parts name it
  std::string converter;  // the charset the text is converted to
  bool utf8 = false;      // `converter` is UTF-8
};
// The client's Charset converts to its code page when the charset table
// holds it; otherwise texts are carried in the ANSI code page.
BodyCharset BodyCharsetFor(const std::u16string& charset, const std::map<std::u16string, int>& table);

// Fills the message's text parts and attachments from the merged texts and
// the collected attachments. False when the attachments cannot go into the
// message: more than kMaxAttachments ordinary attachments, or a file of the
// related block that cannot be read (`why` says which).
bool BuildMessageParts(std::u16string_view plain, std::u16string_view html, CMailMessage& message,
                       RecordAttachments& attachments, const BodyCharset& charset, std::string* why = nullptr);

class MessageComposer {
 public:
  // Makes the message parser and the two script managers; throws
  // EngineError when the engine cannot make them.
  MessageComposer(const SendSettings& settings, const std::map<std::u16string, int>& charsets);

  // Composes the message of the data source's current record into
  // `message` (a fresh one; its attachment cache, when set, also serves a
  // related block). Sets job.address to the recipient address as
  // read, job.result to 0 when the message is ready, else the failure code,
  // and job.text. Does not move the cursor.
  void Compose(IKvProject* project, IKvDataProvider* provider, RecordGate& gate, RecordJob& job,
               CMailMessage& message);

 private:
  bool ParseHeaderText(const Bstr& text, const char16_t* source, RecordJob& job, std::u16string* out);
  bool CheckFilter(IKvProject* project, RecordJob& job);
  // 0 merged, 1 skipped, -1 failed (job filled for both).
  int MergeBody(IKvScriptManager* manager, IKvParser* parser, const Bstr& text, const char16_t* source,
                RecordJob& job, std::u16string* out);
  bool CheckAttachments(RecordAttachments& out);
  std::string HeaderText(std::u16string_view text) const;
  // A display name: line breaks blanked, then as HeaderText.
  std::string DisplayNameText(std::u16string_view text) const;
  void LoadProject(IKvProject* project);

  // The project's texts, read at the first record of the worker: like the
  // client's settings, a pass works with the project as it stood when the
  // pass began.
  struct ProjectTexts {
    IKvProject* project = nullptr;  // the project they were read from
    Bstr receiptDbField, filter, subject, receiptName, plain, html;
    CMailAddress from, replyTo;
    std::string projectId;
    bool receipt = false;
  };
  ProjectTexts texts_;

  const SendSettings& settings_;
  BodyCharset charset_;
  std::string headerCharset_;
  ComPtr<IKvParser> messageParser_;
  ComPtr<IKvScriptManager> plainManager_;
  ComPtr<IKvScriptManager> htmlManager_;
  ComPtr<IKvParser> plainParser_;
  ComPtr<IKvParser> htmlParser_;
};

}  // namespace kv::engine
