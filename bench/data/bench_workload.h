// The mailing the send, preview and MIME benchmarks share: recipients with
// an address, a first and last name, a city, an amount and a date (names
// with accents in UTF-8), and a 6.8 KB message of a 2 KB plain and a 4 KB
// HTML body with five fields and one conditional block. The bodies are
// written in the markup the caller names: the merge language's, or the
// MIME benchmark's own plain replacement markers.
#pragma once
#include <cstdio>
#include <functional>
#include <random>
#include <string>
#include <string_view>

namespace kv::bench {

// `filler` repeated and cut to `size` characters.
inline std::string Fill(std::string_view filler, size_t size) {
  std::string s;
  while (s.size() < size) s += filler;
  s.resize(size);
  return s;
}

struct Recipient {
  std::string email, first, last, city, amount, date;
  double value = 0;  // the amount as a number
};

// Recipient `i` of a run; the amounts come from `rng` (seeded with 1 by the
// callers, so that every benchmark sees the same amounts).
inline Recipient MakeRecipient(size_t i, std::mt19937& rng) {
  static const char* const kFirsts[] = {"Anna", "J\xC3\xBCrgen", "Zo\xC3\xAB", "Bob", "Fran\xC3\xA7oise", "Li"};
  static const char* const kLasts[] = {"M\xC3\xBCller", "Smith", "Garc\xC3\xAD" "a", "Nakamura", "OBrien"};
  static const char* const kCities[] = {"K\xC3\xB6ln", "Paris", "M\xC3\xA1laga", "Osaka", "Dublin"};
  Recipient r;
  r.email = "user" + std::to_string(i) + "@example.com";
  r.first = kFirsts[i % 6];
  r.last = kLasts[i % 5];
  r.city = kCities[(i / 5) % 5];
  r.value = static_cast<double>(rng() % 20000) / 100.0;
  char amount[32];
  std::snprintf(amount, sizeof amount, "%.2f", r.value);
  r.amount = amount;
  r.date = "2024-03-" + std::to_string(1 + i % 28);
  return r;
}

// The CSV form of the recipients: a header line, then one CR LF line each.
inline constexpr std::string_view kRecipientCsvHeader = "Email,First,Last,City,Amount,Date\r\n";
inline std::string RecipientCsvLine(const Recipient& r) {
  return r.email + "," + r.first + "," + r.last + "," + r.city + "," + r.amount + "," + r.date + "\r\n";
}

// How the bodies spell a field reference (given the column's name, e.g.
// "First") and the start and end of the conditional block.
struct Markup {
  std::function<std::string(std::string_view column)> field;
  std::string ifStart, ifEnd;
};

// The merge language's: <%[First]%>, a block shown for Paris.
inline Markup ScriptMarkup() {
  return {[](std::string_view c) { return "<%[" + std::string(c) + "]%>"; }, "<%IF [City] = \"Paris\" THEN%>",
          "<%END IF%>"};
}

inline std::string PlainBody(const Markup& m) {
  const std::string line = "Thank you for shopping with us; we appreciate your business very much.\r\n";
  return "Dear " + m.field("First") + " " + m.field("Last") + ",\r\n\r\nyour order from " + m.field("Date") +
         " is on its way to " + m.field("City") + ".\r\n" + m.ifStart + "Your total of " + m.field("Amount") +
         " EUR qualifies for free delivery.\r\n" + m.ifEnd + Fill(line, 2048 - 200) + "Regards\r\n";
}

inline std::string HtmlBody(const Markup& m) {
  const std::string line = "<tr><td class=\"item\">Article</td><td class=\"price\">12.50 EUR</td></tr>\r\n";
  return "<html><body><p>Dear " + m.field("First") + " " + m.field("Last") + ",</p>\r\n<p>your order from " +
         m.field("Date") + " is on its way to " + m.field("City") + ".</p>\r\n" + m.ifStart +
         "<p>Your total of " + m.field("Amount") + " EUR qualifies for free delivery.</p>\r\n" + m.ifEnd +
         "<table>\r\n" + Fill(line, 4096 - 300) + "</table></body></html>\r\n";
}

}  // namespace kv::bench
