/*
 * Formats log text without writing it: the time stamp, the lines of a record, and a shown text
 * flattened to one line. Each line of a record carries the stamp and a kind, so it can be read on
 * its own.
 */
#include "app/unattended_log.h"

#include <string_view>

#include "messages/shown_text.h"

namespace vlm {
namespace {

// Pads with zeros but never cuts: 7 in two digits gives "07", while 12345 in four stays five long.
// A negative value counts as 0.
void AppendNumber(std::wstring& out, int value, std::size_t digits) {
  std::wstring text = std::to_wstring(value < 0 ? 0 : value);
  if (text.size() < digits) text.insert(0, digits - text.size(), L'0');
  out += text;
}

constexpr std::size_t kKindWidth = 6;

}  // namespace

std::wstring FormatLogTime(const LogTime& time) {
  const struct {
    int value;
    std::size_t digits;
    wchar_t after;
  } fields[] = {{time.year, 4, L'-'},       {time.month, 2, L'-'},  {time.day, 2, L'T'},
                {time.hour, 2, L':'},       {time.minute, 2, L':'}, {time.second, 2, L'.'},
                {time.millisecond, 3, L'Z'}};
  std::wstring stamp;
  for (const auto& field : fields) {
    AppendNumber(stamp, field.value, field.digits);
    stamp += field.after;
  }
  return stamp;
}

std::vector<std::wstring> LogRecordLines(const std::wstring& stamp, const std::wstring& kind,
                                         const std::wstring& text) {
  const auto head = [&stamp](const std::wstring& of_kind) {
    std::wstring padded = stamp + L' ' + of_kind;
    // A longer kind is kept whole and shifts its text to the right.
    if (of_kind.size() < kKindWidth) padded.append(kKindWidth - of_kind.size(), L' ');
    return padded + L' ';
  };
  const std::wstring first = head(kind);
  const std::wstring more = head(kLogKindMore);
  std::vector<std::wstring> lines;
  // Empty text still gives one line, the head alone, and "a\r\n" gives two, the second without
  // text.
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(L"\r\n", start);
    lines.push_back((lines.empty() ? first : more) +
                    text.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) return lines;
    start = end + 2;
  }
}

std::wstring OneLine(const std::wstring& text) {
  const std::wstring_view indent = kShownContinuationIndent;
  std::wstring line;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, L"\r\n") == 0) {
      line += L' ';
      // Now on the line feed, so i + 1 is at most text.size(), a start that compare accepts
      // without throwing.
      ++i;
      // A shown text's further lines are indented; one space stands for both.
      if (text.compare(i + 1, indent.size(), indent) == 0) i += indent.size();
    } else {
      line += text[i];
    }
  }
  return line;
}

}  // namespace vlm
