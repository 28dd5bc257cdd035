#include "app/unattended_log.h"

namespace vlm {
namespace {

void AppendNumber(std::wstring& out, int value, std::size_t digits) {
  std::wstring text = std::to_wstring(value < 0 ? 0 : value);
  if (text.size() < digits) text.insert(0, digits - text.size(), L'0');
  out += text;
}

constexpr std::size_t kKindWidth = 6;

}  // namespace

std::wstring FormatLogTime(const LogTime& time) {
  std::wstring stamp;
  AppendNumber(stamp, time.year, 4);
  stamp += L'-';
  AppendNumber(stamp, time.month, 2);
  stamp += L'-';
  AppendNumber(stamp, time.day, 2);
  stamp += L'T';
  AppendNumber(stamp, time.hour, 2);
  stamp += L':';
  AppendNumber(stamp, time.minute, 2);
  stamp += L':';
  AppendNumber(stamp, time.second, 2);
  stamp += L'.';
  AppendNumber(stamp, time.millisecond, 3);
  stamp += L'Z';
  return stamp;
}

std::vector<std::wstring> LogRecordLines(const std::wstring& stamp, const std::wstring& kind,
                                         const std::wstring& text) {
  std::wstring head = stamp + L' ' + kind;
  if (kind.size() < kKindWidth) head.append(kKindWidth - kind.size(), L' ');
  head += L' ';
  std::vector<std::wstring> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(L"\r\n", start);
    lines.push_back(head + text.substr(start, end == std::wstring::npos ? end : end - start));
    if (end == std::wstring::npos) return lines;
    start = end + 2;
  }
}

}  // namespace vlm
