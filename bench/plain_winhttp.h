// The benchmarks' floor for a download: plain synchronous WinHTTP on the
// calling thread, one 64 KiB buffer, none of the installer's checks, watch
// thread or progress reporting.
#pragma once

#include <windows.h>

#include <string>

namespace bench {

struct Fetched {
  bool ok = false;
  DWORD status = 0;
  std::wstring location;
  std::string body;  // kept when no output file is given
  unsigned long long bytes = 0;
};

// One HTTPS request without redirects; a non-empty `request_body` is POSTed
// as JSON. The body goes to `out_file`, or into `body` when it is empty.
Fetched Fetch(const std::wstring& url, const wchar_t* verb, const std::string& request_body,
              const std::wstring& out_file);

// A GET that follows redirects, as the base setup download does.
bool Download(std::wstring url, const std::wstring& out_file);

}  // namespace bench
