/*
 * Builds log phrases from values the caller has already collected. ChildFailureWords picks the
 * phrase for a child's end and leans on the other two: WindowsErrorWords for a failed start,
 * SecondsWords for a time-out.
 */
#include "platform/failure_words.h"

namespace vlm {

std::wstring WindowsErrorWords(std::uint32_t code, std::wstring_view system_message) {
  std::wstring_view message = system_message;
  while (!message.empty()) {
    const wchar_t last = message.back();
    if (last != L'\r' && last != L'\n' && last != L' ' && last != L'.' && last != L'\x3002') break;
    message.remove_suffix(1);
  }
  std::wstring words = L"Windows 错误 " + std::to_wstring(code);
  if (!message.empty()) words += L"：" + std::wstring(message);
  return words;
}

std::wstring SecondsWords(std::uint32_t milliseconds) {
  std::wstring words = std::to_wstring(milliseconds / 1000);
  std::uint32_t rest = milliseconds % 1000;
  if (rest == 0) return words;
  std::wstring fraction = std::to_wstring(rest);
  // Leading zeros carry the place value: 1050 leaves 50, padded to "050" and trimmed to "05",
  // which gives "1.05" and not "1.5". The trimming stops because `rest` has a nonzero digit.
  fraction.insert(0, 3 - fraction.size(), L'0');
  while (fraction.back() == L'0') fraction.pop_back();
  return words + L"." + fraction;
}

std::wstring ChildFailureWords(const ChildProcessResult& run, std::wstring_view exit_words,
                               std::wstring_view output, std::wstring_view system_message) {
  // The order matters: a stopped run is worded as such whatever its other fields say.
  if (run.stopped) return L"已随安装停止而终止";
  if (!run.started) return L"无法启动，" + WindowsErrorWords(run.start_error, system_message);
  if (run.timed_out) {
    std::wstring words = L"运行超过 " + SecondsWords(run.time_limit_ms) + L" 秒未结束，已被终止";
    if (!output.empty()) words += L"；已收到的输出：" + std::wstring(output);
    return words;
  }
  return std::wstring(exit_words);
}

}  // namespace vlm
