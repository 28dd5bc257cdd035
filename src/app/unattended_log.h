// The lines an unattended run writes to its log file and console. Win32-free.
//
// Every line is a time stamp, a kind and a text, separated by one space:
//   2026-12-19T09:30:01.123Z log    ✓ 可信 ssh-keygen 已通过正负双向量自检：C:\...
//   2026-12-19T09:30:01.125Z status 50 正在定位可信 Python 运行时...
//   2026-12-19T09:31:12.004Z result 0 安装完成。
// The kind is padded to six characters, so the text always starts at column
// 33: the "log" lines' texts are the window's log lines, the "status" texts
// the progress position and the status line, "note" a line of the unattended
// mode itself, and the last line, "result", the exit code and its meaning.
// A text of several lines (one from outside: a server's body, a program's
// output) has its first line under its own kind and every further line as
// "more", indented as the window shows it, so no text can add a line that
// reads as one of the run's own.
#pragma once

#include <string>
#include <vector>

namespace vlm {

inline constexpr wchar_t kLogKindLog[] = L"log";
inline constexpr wchar_t kLogKindStatus[] = L"status";
inline constexpr wchar_t kLogKindNote[] = L"note";
inline constexpr wchar_t kLogKindResult[] = L"result";
inline constexpr wchar_t kLogKindMore[] = L"more";

// A moment in UTC, as the system clock gives it.
struct LogTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int millisecond = 0;
};

// "YYYY-MM-DDThh:mm:ss.mmmZ" (ISO 8601, UTC).
std::wstring FormatLogTime(const LogTime& time);

// The file's lines for one text, without line ends: one per line of `text`
// (CR LF separates them, as in a text the window shows), each behind the
// stamp and a kind: the first behind `kind`, every further one behind
// kLogKindMore. An empty text is one line with an empty text.
std::vector<std::wstring> LogRecordLines(const std::wstring& stamp, const std::wstring& kind,
                                         const std::wstring& text);

// A text as one line: each CR LF (with the indent of a shown text's further
// line behind it) becomes a space. For the result record, which stays one
// line, the last.
std::wstring OneLine(const std::wstring& text);

}  // namespace vlm
