// Small rules of the project document that need no window: the file name
// that Save As proposes, and the file dialog's filter.
#pragma once
#include <string>
#include <string_view>

namespace kv::mailer::document {

inline constexpr std::u16string_view kProjectExtension = u".kvq";
// The file dialog's filter, in wxWidgets' "description|pattern|..." form.
inline constexpr std::u16string_view kProjectFileFilter =
    u"Korvo Mailer Files (*.kvq)|*.kvq|All files (*.*)|*.*";

// The name Save As proposes: the document's path; for a document never saved
// (and only when the save replaces the document) its title cut at the first
// blank, "#", "%", ";", "/" or "\", followed by `extension` when there is
// one. Empty when there is nothing to propose.
std::u16string ProposedSaveName(std::u16string_view documentPath, std::u16string_view title, bool replace,
                                std::u16string_view extension = kProjectExtension);

}  // namespace kv::mailer::document
