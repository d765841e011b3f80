#include "relay/server/header_edits.h"

#include <utility>

#include "platform/text/text.h"

namespace kv::relay {
using kv::text::StartsWithNoCaseAscii;

HeaderEdits::HeaderEdits(StoreFn store, std::function<std::string()> makeId)
    : store_(std::move(store)), makeId_(std::move(makeId)) {}

void HeaderEdits::AddMessageId() {
  if (!sawMessageId_) store_("Message-ID: " + makeId_(), true);
  sawMessageId_ = true;
}

void HeaderEdits::Feed(std::string_view text, bool lineStart, bool ended) {
  if (!inHeader_ || !lineStart) {
    // Body lines, and the rest of a long header line, go in as they came,
    // unless that header line is being dropped.
    if (!(inHeader_ && dropping_)) store_(text, ended);
    return;
  }
  if (text.empty()) {  // the end of the header
    inHeader_ = false;
    dropping_ = false;
    AddMessageId();
    store_("", true);
    return;
  }
  if (dropping_ && (text[0] == ' ' || text[0] == '\t')) return;  // folded part of a dropped line
  dropping_ = false;
  if (StartsWithNoCaseAscii(text, "X-Mailer:")) {
    const size_t open = text.find("PID{");
    const size_t close = open == std::string_view::npos ? open : text.find('}', open + 4);
    projectId_ = close == std::string_view::npos ? std::string() : std::string(text.substr(open + 4, close - open - 4));
    store_(text, ended);
  } else if (StartsWithNoCaseAscii(text, "X-Log:")) {
    const size_t sep = text.find(": ");
    resultsPath_ = sep == std::string_view::npos ? std::string() : std::string(text.substr(sep + 2));
    if (!ended) resultsPath_.clear();  // longer than any results path we accept
    dropping_ = true;
  } else if (StartsWithNoCaseAscii(text, "X-RecNum:")) {
    dropping_ = true;
  } else {
    if (StartsWithNoCaseAscii(text, "Message-Id:")) sawMessageId_ = true;
    store_(text, ended);
  }
}

void HeaderEdits::Finish() {
  if (inHeader_) AddMessageId();
}

}  // namespace kv::relay
