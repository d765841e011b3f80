// The mailer's own texts, as the user sees them.
#pragma once

namespace kv::mailer::texts {

// The name is spelled out again in the literals below, so a change here does not reach them.
inline constexpr const char* kAppTitle = "Korvo Mailer";
inline constexpr const char* kEngineInitFailed = "Korvo Mailer unable to initialize mailer engine.\nProgram stopped.";
// The adjacent literals join into one string; the blank before each closing quote keeps the words
// apart at the joins. The same goes for the other split texts here.
inline constexpr const char* kNoDao =
    "Korvo Mailer cannot find DAO 3.5 or later on your computer. You can use Korvo Mailer without DAO but certain "
    "functions will be disabled (you will not be able to connect to Access database using DAO option). ";
inline constexpr const char* kNoOdbc =
    "Korvo Mailer cannot find ODBC engine on your computer. You can use Korvo Mailer without ODBC but certain "
    "functions will be disabled (you will not be able to connect to ODBC database using ODBC option). ";
// The document code has the same words as UTF-16 in engine_errors.h; a change of wording has to be
// made in both places.
inline constexpr const char* kUnspecifiedError = "Unspecified error.";

// Project files.
inline constexpr const char* kProjectFilter = "Korvo Mailer Files (*.kvq)|*.kvq|All files (*.*)|*.*||";
// Without the dot, unlike kProjectExtension in document_rules.h, which is appended to a name as it
// stands.
inline constexpr const char* kProjectExt = "kvq";
inline constexpr const char* kProjectTypeName = "Korvo Mailer Document";
inline constexpr const char* kProjectFileTypeId = "KvMailer.Document";
// Pairs of description and pattern, closed by "||". The wxWidgets filter in document_rules.h has
// no closing bars, so the two forms are not interchangeable.
inline constexpr const char* kLogFilter = "Log files (*.log)|*.log|All files (*.*)|*.*||";

// Dialogs.
inline constexpr const char* kAboutTitle = "About Korvo Mailer";
inline constexpr const char* kAssociateText =
    "Korvo Mailer is not a default applicaton for .kvq files.\nDo you want to set Korvo Mailer as default "
    "application for this file type ?";
inline constexpr const char* kAssociateNever = "Never perform this check in the future";
inline constexpr const char* kServerSetupTitle = "Notice:";
// In the labels "&" marks the access key, here I, and R in the next one. Labels shown together
// need different letters.
inline constexpr const char* kUseInternalServer = "Use the &internal server";
inline constexpr const char* kUseRemoteServer = "Use a &remote server";
inline constexpr const char* kLaunchRelayConfig = "Launch the SMTP configuration utility";
inline constexpr const char* kHostNameEmpty = "Host name is empty";
inline constexpr const char* kColumnNameTitle = "Add column";
// This text quotes the label of kSaveOldLog without its "&" and dots; if the button is renamed,
// rename it here too.
inline constexpr const char* kSendConfirmText =
    "You are about to send a mass mail. Click Ok to continue and Cancel to go back to Mailer. Your report log "
    "generated last time will be lost. To save a copy of your last report log for later processing, click "
    "\"Save Old Log\".";
inline constexpr const char* kSaveOldLog = "&Save Old Log...";
inline constexpr const char* kCreateNewMerge = "&Create a new e-mail merge";
inline constexpr const char* kOpenExistingMerge = "Open an &existing e-mail merge";
inline constexpr const char* kSkip = "&Skip";
inline constexpr const char* kHelpButton = "&Help!";
inline constexpr const char* kRangeChangedText =
    "It appears that the range of your data has changed. Would you like to keep the old range or approve a new "
    "one?";
inline constexpr const char* kApply = "Apply";
inline constexpr const char* kIgnore = "Ignore";
// The first %s takes the message's character set and the second the detected encoding. A rewording
// must keep both, in this order, because printf-style arguments are matched by position.
inline constexpr const char* kCharsetConflict = "Message character set conflict (%s), detected encoding: %s";
inline constexpr const char* kNotDetected = "Not detected";

// Main frame.
inline constexpr const char* kSendingMail = "Sending mail...";
inline constexpr const char* kMainToolbar = "Main toolbar";
inline constexpr const char* kEditToolbar = "Edit toolbar";
inline constexpr const char* kPagePlain = "Plain";
inline constexpr const char* kPageHtml = "HTML";
inline constexpr const char* kPagePreview = "Preview";
inline constexpr const char* kPageEditData = "Edit data";

// The web pages of the Help menu, published beside the help pages: named
// under the help base address (General\HelpURL, or the help folder beside
// the program).
inline constexpr const char* kGettingStartedPage = "getting_started.html";
// A bare file name like the one above, so it works under either form of the help base address.
inline constexpr const char* kSupportPage = "support.html";
// A companion program that is not beside the mailer.
inline constexpr const char* kProgramMissing = "The program %s could not be started: %s";

}  // namespace kv::mailer::texts
