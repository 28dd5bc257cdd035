// The self-test battery in process, through its test-only seam: every check's
// forced failure with its exact line and exit code, the order (a failure
// ends the battery), the success line in one write, and the real grandchild
// drain. The shipped command line reaches only RunSelfTest (see
// test_selftest_exe.py for the real executable).
#include "selftest/selftest_seam.h"

#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "build_constants.h"
#include "platform/handles.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

// SHA-256 of the three bytes "abc", a published test vector, in lower-case hex. The failure cases
// below derive their shortened and capitalised digests from it.
constexpr char kAbcDigest[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// The building blocks the battery calls, each with the position (in the
// Part's table) of the first check that calls it; 13 is the success line.
enum class Block {
  kSha256 = 1,
  kAllowlist = 2,
  kPointer = 3,
  // Equal to kPointer on purpose, as one check calls both. The two enumerators therefore compare
  // equal, and the record cannot tell a pointer call from a version comparison.
  kSemver = 3,
  kSession = 4,
  kWorkspace = 5,
  kChildProcess = 6,
  kCrack = 7,
  kResolve = 8,
  kExtractor = 10,
  kWindowsVersion = 11,
  kSshKeygen = 12,
  kStandardOutput = 13,
};

// What the battery did in the current case.
std::vector<Block> g_calls;
// The recording lambdas capture nothing, so what they note lives in globals. Reset has to clear
// each of these, or one case would see the calls of the case before.
int g_allowlist_calls = 0;
int g_resolve_calls = 0;
std::wstring g_workspace;
struct ChildCall {
  std::wstring executable;
  std::vector<std::wstring> arguments;
  // Starts as the opposite of what the drain test expects, so a call that was recorded without
  // this field would fail there.
  bool has_input = true;
  std::uint32_t time_limit_ms = 0;
  std::uint32_t drain_time_ms = 0;
  ULONGLONG elapsed_ms = 0;
  ChildProcessResult result;
};
std::vector<ChildCall> g_child_calls;
struct SessionCall {
  bool tls12_only = false;
  std::int32_t receive_timeout_ms = 0;
};
std::vector<SessionCall> g_session_calls;

// The blocks the recording seam forwards to; a case replaces members. Every
// block is the real one except the ssh-keygen search (no ssh-keygen in this
// prefix; the executable's tests run the real search) and the output handle.
SelfTestSeam g_inner;
HANDLE g_standard_output = nullptr;
HANDLE g_standard_error = nullptr;  // a file of the test's, during Run
// The counter it is compared with starts at 0, so -1 matches no call and the answers stay true.
int g_flip_allowlist_call = -1;     // this call of IsAllowedHttpsUrl answers wrongly

SelfTestSeam Defaults() {
  SelfTestSeam seam;
  seam.find_trusted_ssh_keygen = [] { return std::wstring(L"C:\\stand-in\\ssh-keygen.exe"); };
  // Reads the global when the battery asks, not when the seam is built, so a test can put another
  // handle in place after Reset.
  seam.standard_output = [] { return g_standard_output; };
  seam.standard_error = [] { return g_standard_error; };
  return seam;
}

// Wraps each block so that a call is recorded first and then passed to g_inner. That lookup
// happens at call time, so replaced members are recorded just like the real ones.
SelfTestSeam RecordingSeam() {
  SelfTestSeam s;
  s.sha256_hex = [](std::string_view data, std::string& digest) {
    g_calls.push_back(Block::kSha256);
    return g_inner.sha256_hex(data, digest);
  };
  s.is_allowed_https_url = [](const std::wstring& url, bool allow_release_hosts) {
    g_calls.push_back(Block::kAllowlist);
    const bool answer = g_inner.is_allowed_https_url(url, allow_release_hosts);
    // The counter is compared before it is raised. With 2 as the chosen call, calls 0 and 1 answer
    // truthfully, call 2 is inverted, and the count then stands at 3.
    return g_allowlist_calls++ == g_flip_allowlist_call ? !answer : answer;
  };
  s.parse_release_pointer = [](std::string_view content, std::string& tag, std::string& version) {
    g_calls.push_back(Block::kPointer);
    return g_inner.parse_release_pointer(content, tag, version);
  };
  s.compare_semver = [](std::string_view a, std::string_view b) {
    g_calls.push_back(Block::kSemver);
    return g_inner.compare_semver(a, b);
  };
  s.open_secure_session = [](bool tls12_only, std::int32_t timeout, std::string& error_text,
                             bool* used) {
    g_calls.push_back(Block::kSession);
    g_session_calls.push_back({tls12_only, timeout});
    return g_inner.open_secure_session(tls12_only, timeout, error_text, used);
  };
  s.make_unique_temp_dir = [](const std::wstring& prefix) {
    g_calls.push_back(Block::kWorkspace);
    // Kept so that a test can check after the run that the directory is gone. It stays empty if
    // the making failed or was never reached.
    g_workspace = g_inner.make_unique_temp_dir(prefix);
    return g_workspace;
  };
  s.run_child_process =
      [](const std::wstring& executable, const std::vector<std::wstring>& arguments,
         const std::optional<std::string>& input, std::uint32_t limit, std::uint32_t drain) {
        g_calls.push_back(Block::kChildProcess);
        ChildCall call;
        call.executable = executable;
        call.arguments = arguments;
        call.has_input = input.has_value();
        call.time_limit_ms = limit;
        call.drain_time_ms = drain;
        // The time is taken around the inner call alone, from a clock that does not jump when the
        // system time is set. It covers the child's run and the drain together.
        const ULONGLONG start = GetTickCount64();
        call.result = g_inner.run_child_process(executable, arguments, input, limit, drain);
        call.elapsed_ms = GetTickCount64() - start;
        g_child_calls.push_back(call);
        return call.result;
      };
  s.crack_https_url = [](const std::wstring& url, HttpsUrlParts& parts) {
    g_calls.push_back(Block::kCrack);
    return g_inner.crack_https_url(url, parts);
  };
  s.resolve_redirect_url = [](const std::wstring& host, const std::wstring& location) {
    g_calls.push_back(Block::kResolve);
    ++g_resolve_calls;
    return g_inner.resolve_redirect_url(host, location);
  };
  s.extract_embedded_extractor = [](const std::wstring& path, std::string* out) {
    g_calls.push_back(Block::kExtractor);
    return g_inner.extract_embedded_extractor(path, out);
  };
  s.get_windows_version = [](std::uint32_t& major, std::uint32_t& build) {
    g_calls.push_back(Block::kWindowsVersion);
    return g_inner.get_windows_version(major, build);
  };
  s.find_trusted_ssh_keygen = [] {
    g_calls.push_back(Block::kSshKeygen);
    return g_inner.find_trusted_ssh_keygen();
  };
  s.standard_output = [] {
    g_calls.push_back(Block::kStandardOutput);
    return g_inner.standard_output();
  };
  // Not recorded, because it belongs to no check. An entry here would disturb the sets of
  // positions that the tests compare.
  s.standard_error = [] { return g_inner.standard_error(); };
  return s;
}

// Lets paths be compared without regard to case, as Windows treats them.
std::wstring Lower(std::wstring text) {
  for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

// Lists files as well as directories, so a marker left beside a workspace would show up too. If
// nothing matches, the search handle is invalid and the list is empty.
std::vector<std::wstring> NamesInTemp(const std::wstring& prefix) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH, temp);
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found = {};
  HANDLE search = FindFirstFileW((std::wstring(temp) + prefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  return names;
}

class SelfTestBattery : public ::testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { CloseStandardOutput(); }

  // A fresh case: nothing recorded, the default blocks, an empty output file.
  void Reset() {
    // The output file is opened without sharing, so the old handle must be closed before the same
    // path can be opened again. Reset runs once in SetUp and again for each failure case.
    CloseStandardOutput();
    g_calls.clear();
    g_allowlist_calls = 0;
    g_resolve_calls = 0;
    g_flip_allowlist_call = -1;
    g_workspace.clear();
    g_child_calls.clear();
    g_session_calls.clear();
    g_inner = Defaults();
    // Read access is asked for because the test reads the bytes back through this same handle;
    // with no sharing, a second one could not be opened. CREATE_ALWAYS empties the file for each
    // case.
    g_standard_output = CreateFileW(stdout_path_.c_str(), GENERIC_WRITE | GENERIC_READ, 0, nullptr,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(g_standard_output, INVALID_HANDLE_VALUE);
  }

  static void CloseStandardOutput() {
    // Tests also store null and INVALID_HANDLE_VALUE here, neither of which may be closed. Setting
    // null afterwards makes a second call harmless.
    if (g_standard_output != nullptr && g_standard_output != INVALID_HANDLE_VALUE) {
      CloseHandle(g_standard_output);
    }
    g_standard_output = nullptr;
  }

  // Runs the battery with the recording seam; returns the exit code and
  // what went to the runtime's standard error.
  int Run(std::string& standard_error) {
    // Created anew for each run, so the returned text belongs to this run alone even when a test
    // calls Run twice without Reset.
    const UniqueFileHandle error_file(CreateFileW(stderr_path_.c_str(),
                                                  GENERIC_WRITE | GENERIC_READ, 0, nullptr,
                                                  CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(error_file.valid());
    g_standard_error = error_file.get();
    const int code = RunSelfTestWithSeam(RecordingSeam());
    // Cleared before error_file closes its handle on return, so the global is not left with a
    // closed handle.
    g_standard_error = nullptr;
    standard_error = BytesOf(error_file.get());
    return code;
  }

  // What the battery wrote into a file, read through its handle.
  static std::string BytesOf(HANDLE file) {
    std::string bytes;
    LARGE_INTEGER zero = {};
    // The battery's writes left the file position at the end, so reading without this step would
    // find nothing.
    EXPECT_TRUE(SetFilePointerEx(file, zero, nullptr, FILE_BEGIN));
    char piece[4096];
    DWORD got = 0;
    // At the end of a file ReadFile succeeds with 0 bytes, so the count ends the loop and not the
    // return value.
    while (ReadFile(file, piece, sizeof(piece), &got, nullptr) && got > 0) {
      bytes.append(piece, got);
    }
    return bytes;
  }
  static std::string StandardOutputBytes() { return BytesOf(g_standard_output); }

  // Reduces the calls to the positions that were reached. Order and repetition are lost, so tests
  // that need a count use g_calls or the counters.
  std::set<int> CalledChecks() const {
    std::set<int> checks;
    for (Block b : g_calls) checks.insert(static_cast<int>(b));
    return checks;
  }

  // Declared before the two paths, whose initialisers use it. TearDown closes the output file
  // before this folder is removed, as an open handle without sharing would block the deletion.
  test::TempDir dir_;
  const std::wstring stdout_path_ = dir_ / L"stdout.bin";
  const std::wstring stderr_path_ = dir_ / L"stderr.bin";
};

// --- forced failures --------------------------------------------------------

struct FailureCase {
  const char* name;
  int position;  // of the failing check in the Part's table
  // A plain function pointer, so the lambdas cannot capture. What a case would capture travels in
  // "parameter" instead, which matters for the allowlist cases and is 0 elsewhere.
  void (*arrange)(int parameter);
  int parameter;
  int exit_code;
  std::string line;  // exactly, as standard error receives it
};

UniqueWinHttpHandle FailedSession(bool, std::int32_t, std::string& error_text, bool*) {
  // The battery has to append this text to its own message, so it appears again at the end of the
  // expected line.
  error_text = "Failed to enforce TLS 1.2 secure protocol";
  return UniqueWinHttpHandle();
}

// Hands back a real session but reports that the restriction was not used. The check must
// therefore look at the flag, since the handle gives no sign of trouble. With no error text, the
// expected line ends right after the colon and space.
UniqueWinHttpHandle UnrestrictedSession(bool, std::int32_t timeout, std::string& error_text,
                                        bool* used) {
  UniqueWinHttpHandle session = OpenSecureSession(false, timeout, error_text, used);
  if (used != nullptr) *used = false;
  return session;
}

ChildProcessResult ReportedTimeOut(const std::wstring&, const std::vector<std::wstring>&,
                                   const std::optional<std::string>&, std::uint32_t,
                                   std::uint32_t) {
  ChildProcessResult result;
  // Marked as started, so that the time-out flag alone has to cause the failure.
  result.started = true;
  result.timed_out = true;
  return result;
}

ChildProcessResult NotStarted(const std::wstring&, const std::vector<std::wstring>&,
                              const std::optional<std::string>&, std::uint32_t, std::uint32_t) {
  // A default result counts as not started, and it does not report a time-out either, so the check
  // has to test for the start separately.
  return ChildProcessResult();
}

// At namespace scope so that lambdas without captures can use it. It is a working Python script,
// so what is wrong with it is the missing marker.
const std::string kNoMarkerScript = "#!/usr/bin/env python3\nprint('no extractor here')\n";

std::vector<FailureCase> FailureCases() {
  const std::string sha = "SELFTEST FAIL: BCrypt SHA-256 mismatch: ";
  const std::string urls = "SELFTEST FAIL: URL allowlist check failed\r\n";
  const std::string grammar =
      "SELFTEST FAIL: release pointer / semver parser vector check failed\r\n";
  const std::string session = "SELFTEST FAIL: OpenSecureSession TLS1.2 check failed: ";
  const std::string redirect = "SELFTEST FAIL: ResolveRedirectUrl relative path failed\r\n";
  const std::string untrusted = "SELFTEST FAIL: ResolveRedirectUrl allowed untrusted redirect\r\n";
  const std::string script = "SELFTEST FAIL: embedded safe_extract.py missing or invalid\r\n";
  const std::string os = "SELFTEST FAIL: OS version check failed ";
  // Position and exit code are separate numbers: check 3 exits with 6, check 10 with 3, and checks
  // 7, 8 and 9 share 10. A new case has to take each from its own place.
  std::vector<FailureCase> cases = {
      {"hashing fails", 1,
       [](int) { g_inner.sha256_hex = [](std::string_view, std::string&) { return false; }; }, 0, 1,
       sha + "\r\n"},
      {"wrong digest", 1,
       [](int) {
         g_inner.sha256_hex = [](std::string_view, std::string& d) {
           d = std::string(64, 'f');
           return true;
         };
       },
       0, 1, sha + std::string(64, 'f') + "\r\n"},
      {"digest one digit short", 1,
       [](int) {
         g_inner.sha256_hex = [](std::string_view, std::string& d) {
           // The first 63 of 64 digits are right, so a comparison that stopped at the shorter
           // length would accept it.
           d = std::string(kAbcDigest, 63);
           return true;
         };
       },
       0, 1, sha + std::string(kAbcDigest, 63) + "\r\n"},
      {"digest in capitals", 1,
       [](int) {
         g_inner.sha256_hex = [](std::string_view, std::string& d) {
           d = kAbcDigest;
           std::transform(d.begin(), d.end(), d.begin(), [](char c) {
             // In ASCII a capital lies 32 below its small letter, and digits pass unchanged. The
             // digest is numerically the same, so the check must compare the text exactly, case
             // included.
             return static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
           });
           return true;
         };
       },
       0, 1, sha + "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD\r\n"},
      {"pointer vector refused", 3,
       [](int) {
         g_inner.parse_release_pointer = [](std::string_view, std::string&, std::string&) {
           return false;
         };
       },
       0, 6, grammar},
      {"pointer version wrong", 3,
       [](int) {
         g_inner.parse_release_pointer = [](std::string_view content, std::string& tag,
                                            std::string& version) {
           const bool ok = ParseReleasePointer(content, tag, version);
           // The call still reports success and just the version is cut short, so the check has to
           // compare the parsed text. "1.0.1" is also a prefix of "1.0.10", which a loose
           // comparison would let through.
           if (ok && version == "1.0.10") version = "1.0.1";
           return ok;
         };
       },
       0, 6, grammar},
      {"byte-order mark accepted", 3,
       [](int) {
         g_inner.parse_release_pointer = [](std::string_view content, std::string& tag,
                                            std::string& version) {
           // Drops the mark and lets the real parser accept the rest. The battery's vector with a
           // mark must be refused, so this acceptance is what has to fail.
           if (content.substr(0, 3) == "\xEF\xBB\xBF") content.remove_prefix(3);
           return ParseReleasePointer(content, tag, version);
         };
       },
       0, 6, grammar},
      {"full-width digit accepted", 3,
       [](int) {
         g_inner.parse_release_pointer = [](std::string_view content, std::string& tag,
                                            std::string& version) {
           // EF BC 91 is the full-width digit one in UTF-8. Replacing just this exact input leaves
           // the other vectors with their real answers, so the failure comes from this one.
           if (content == "v\xEF\xBC\x91.0.9\n") content = "v1.0.9\n";
           return ParseReleasePointer(content, tag, version);
         };
       },
       0, 6, grammar},
      {"textual version order", 3,
       [](int) {
         g_inner.compare_semver = [](std::string_view a, std::string_view b) {
           // Compared as text, "1.0.10" comes before "1.0.9" because "1" sorts before "9", while
           // as versions 10 is greater than 9.
           return a < b ? -1 : (a > b ? 1 : 0);
         };
       },
       0, 6, grammar},
      {"session refused", 4, [](int) { g_inner.open_secure_session = FailedSession; }, 0, 7,
       session + "Failed to enforce TLS 1.2 secure protocol\r\n"},
      {"session not restricted to TLS 1.2", 4,
       [](int) { g_inner.open_secure_session = UnrestrictedSession; }, 0, 7, session + "\r\n"},
      {"no workspace", 5,
       [](int) {
         // An empty path is how the function reports failure, so the battery must stop here and
         // not build paths on it.
         g_inner.make_unique_temp_dir = [](const std::wstring&) { return std::wstring(); };
       },
       0, 8, "SELFTEST FAIL: MakeUniqueTempDir failed\r\n"},
      {"runner reports a time-out", 6, [](int) { g_inner.run_child_process = ReportedTimeOut; }, 0,
       9, "SELFTEST FAIL: grandchild pipe-drain check hung or failed\r\n"},
      {"command interpreter not started", 6, [](int) { g_inner.run_child_process = NotStarted; }, 0,
       9, "SELFTEST FAIL: grandchild pipe-drain check hung or failed\r\n"},
      {"base URL not split", 7,
       [](int) {
         g_inner.crack_https_url = [](const std::wstring&, HttpsUrlParts&) { return false; };
       },
       0, 10, "SELFTEST FAIL: CrackHttpsUrl base failed\r\n"},
      {"relative redirect not resolved", 8,
       [](int) {
         g_inner.resolve_redirect_url = [](const std::wstring&, const std::wstring&) {
           return std::wstring();
         };
       },
       0, 10, redirect},
      {"relative redirect on another host", 8,
       [](int) {
         g_inner.resolve_redirect_url = [](const std::wstring&, const std::wstring& location) {
           // The result is a resolved URL, but on a host other than the one passed in. A check
           // that merely asked for a non-empty answer would accept it.
           return ResolveRedirectUrl(kReleaseAssetHost1, location);
         };
       },
       0, 10, redirect},
      {"relative redirect result refused", 8,
       [](int) {
         g_inner.is_allowed_https_url = [](const std::wstring& url, bool allow) {
           // Refuses just the URL with "/b.exe". The six vectors of check 2 keep their real
           // answers, so the battery gets as far as check 8 before it fails.
           return url.find(L"/b.exe") == std::wstring::npos && IsAllowedHttpsUrl(url, allow);
         };
       },
       0, 10, redirect},
      {"insecure redirect upgraded", 9,
       [](int) {
         g_inner.resolve_redirect_url = [](const std::wstring& host, const std::wstring& location) {
           if (location.rfind(L"http://", 0) == 0) return L"https://" + location.substr(7);
           return ResolveRedirectUrl(host, location);
         };
       },
       0, 10, untrusted},
      {"foreign redirect moved to the main host", 9,
       [](int) {
         g_inner.resolve_redirect_url = [](const std::wstring& host, const std::wstring& location) {
           if (location.find(L"/payload.exe") != std::wstring::npos) {
             // The answer is on the main host, so testing the result against the allowlist would
             // not reveal it. The check has to expect a refusal of the redirect itself.
             return L"https://" + host + L"/payload.exe";
           }
           return ResolveRedirectUrl(host, location);
         };
       },
       0, 10, untrusted},
      {"no embedded script", 10,
       [](int) {
         g_inner.extract_embedded_extractor = [](const std::wstring&, std::string*) {
           return false;
         };
       },
       0, 3, script},
      {"embedded script without the marker", 10,
       [](int) {
         // Reports success and fills the output, so the failure has to come from looking into the
         // script.
         g_inner.extract_embedded_extractor = [](const std::wstring&, std::string* out) {
           *out = kNoMarkerScript;
           return true;
         };
       },
       0, 3, script},
      {"version unreadable", 11,
       [](int) {
         // Leaves both numbers untouched, so the (0.0) in the expected line shows that the battery
         // starts them at zero.
         g_inner.get_windows_version = [](std::uint32_t&, std::uint32_t&) { return false; };
       },
       0, 4, os + "(0.0)\r\n"},
      {"build 19040", 11,
       [](int) {
         g_inner.get_windows_version = [](std::uint32_t& major, std::uint32_t& build) {
           major = 10;
           build = 19040;
           // Answers by the real rule, which puts 19040 one build below the minimum. The numbers
           // set here must appear in the failure line.
           return MeetsMinimumWindowsVersion(major, build);
         };
       },
       0, 4, os + "(10.19040)\r\n"},
      {"major 6", 11,
       [](int) {
         g_inner.get_windows_version = [](std::uint32_t& major, std::uint32_t& build) {
           major = 6;
           build = 9600;
           return MeetsMinimumWindowsVersion(major, build);
         };
       },
       0, 4, os + "(6.9600)\r\n"},
      {"no trusted ssh-keygen", 12,
       [](int) { g_inner.find_trusted_ssh_keygen = [] { return std::wstring(); }; }, 0, 5,
       "SELFTEST FAIL: no trusted ssh-keygen.exe passed KAT\r\n"},
  };
  // Each of the six allowlist vectors answered wrongly in turn.
  for (int vector = 0; vector < 6; ++vector) {
    cases.push_back({"allowlist vector answered wrongly", 2,
                     [](int n) { g_flip_allowlist_call = n; }, vector, 2, urls});
  }
  return cases;
}

TEST_F(SelfTestBattery, EachForcedFailureEndsTheBatteryWithItsLineAndCode) {
  // Positions of the checks that have a block of their own (9 shares 8's).
  const int positions[] = {1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12};
  for (const FailureCase& c : FailureCases()) {
    // The six allowlist cases share one name, so the parameter is what tells them apart in a
    // failure report.
    SCOPED_TRACE(std::string(c.name) + " (parameter " + std::to_string(c.parameter) + ")");
    // Has to come before the case is arranged, since it puts the default blocks back and would
    // undo the replacement.
    Reset();
    c.arrange(c.parameter);
    std::string standard_error;
    EXPECT_EQ(Run(standard_error), c.exit_code);
    EXPECT_EQ(standard_error, c.line);
    EXPECT_EQ(StandardOutputBytes(), "");

    // Every check before the failing one ran; nothing after it did.
    std::set<int> expected;
    for (int p : positions) {
      // Position 3 gives {1, 2, 3}. Position 9 gives 1 to 8, the same set as position 8, as it has
      // no entry of its own. 13 is never expected, so a failing run must not even ask for standard
      // output.
      if (p <= c.position) expected.insert(p);
    }
    EXPECT_EQ(CalledChecks(), expected);
    if (c.position == 2) {
      EXPECT_EQ(g_allowlist_calls, c.parameter + 1) << "stops at the first wrong answer";
    }
    // Set in the cases that get past check 5. The workspace must be removed when the battery
    // fails, not just when it passes.
    if (!g_workspace.empty()) {
      EXPECT_EQ(GetFileAttributesW(g_workspace.c_str()), INVALID_FILE_ATTRIBUTES);
    }
  }
}

// Both redirects of check 9 use the same block, so the sets of positions cannot show whether the
// second one was still tried. The number of calls can.
TEST_F(SelfTestBattery, InsecureRedirectFailureSkipsTheForeignOne) {
  g_inner.resolve_redirect_url = [](const std::wstring& host, const std::wstring& location) {
    if (location.rfind(L"http://", 0) == 0) return L"https://" + location.substr(7);
    return ResolveRedirectUrl(host, location);
  };
  std::string standard_error;
  EXPECT_EQ(Run(standard_error), 10);
  EXPECT_EQ(g_resolve_calls, 2);  // the relative one, then the insecure one only
}

TEST_F(SelfTestBattery, ScriptWithoutMarkerFailsThoughItsDigestIsComputable) {
  std::string digest;
  // Shows that hashing works for this script, so the failure below is due to the missing marker
  // and not to the digest.
  ASSERT_TRUE(Sha256Hex(kNoMarkerScript, digest));
  EXPECT_EQ(digest.size(), 64u);
  g_inner.extract_embedded_extractor = [](const std::wstring&, std::string* out) {
    *out = kNoMarkerScript;
    return true;
  };
  std::string standard_error;
  EXPECT_EQ(Run(standard_error), 3);
  EXPECT_EQ(standard_error, "SELFTEST FAIL: embedded safe_extract.py missing or invalid\r\n");
}

// --- success -----------------------------------------------------------------

std::string ExpectedSuccessLine(std::uint32_t build) {
  std::string script;
  // The expected digest comes from the script in the source tree, so the embedded copy has to
  // match that file byte for byte.
  EXPECT_TRUE(test::ReadTestFile(
      test::HostPathToWindows(VLM_SOURCE_DIR) + L"\\src\\resources\\safe_extract.py", script));
  std::string digest;
  EXPECT_TRUE(Sha256Hex(script, digest));
  // The version is written out here, so a change of version needs a change in this line. Unlike
  // the failure lines, which end in CR LF, this one ends in LF alone.
  return "{\"ok\":true,\"version\":\"1.0.10\",\"os_build\":" + std::to_string(build) +
         ",\"safe_extract_sha256\":\"" + digest + "\",\"ssh_keygen_ok\":true}\n";
}

TEST_F(SelfTestBattery, PassingBatteryWritesTheSuccessLineAndLeavesNothingBehind) {
  std::uint32_t major = 0;
  std::uint32_t build = 0;
  ASSERT_TRUE(GetWindowsVersion(major, build));
  if (test::RunningUnderWine()) {
    EXPECT_EQ(build, 19045u) << "the template prefix's build";
  }

  std::string standard_error;
  EXPECT_EQ(Run(standard_error), 0);
  EXPECT_EQ(standard_error, "");
  EXPECT_EQ(StandardOutputBytes(), ExpectedSuccessLine(build));
  // 9 is absent because it shares the block of check 8, and 13 is present because the success line
  // was written.
  EXPECT_EQ(CalledChecks(), (std::set<int>{1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 12, 13}));
  EXPECT_EQ(std::count(g_calls.begin(), g_calls.end(), Block::kStandardOutput), 1);

  ASSERT_EQ(g_session_calls.size(), 1u);
  EXPECT_TRUE(g_session_calls[0].tls12_only);
  EXPECT_EQ(g_session_calls[0].receive_timeout_ms, 10000);

  ASSERT_FALSE(g_workspace.empty());
  // The leading backslash ties the prefix to the start of a path component.
  EXPECT_NE(g_workspace.find(L"\\vlm-selftest-"), std::wstring::npos);
  EXPECT_EQ(GetFileAttributesW(g_workspace.c_str()), INVALID_FILE_ATTRIBUTES);
  // Looks beyond this run's own path, so anything in the temporary folder whose name starts with
  // the prefix fails the test.
  EXPECT_TRUE(NamesInTemp(L"vlm-selftest-").empty());
}

TEST_F(SelfTestBattery, SuccessLineIsOneWriteOfItsBytes) {
  // Each write into a message-mode pipe is one message.
  const std::wstring name =
      L"\\\\.\\pipe\\vlm-selftest-test-" + std::to_wstring(GetCurrentProcessId());
  // Writer and reader share one thread, so the line has to fit in the 65536-byte input buffer, or
  // the battery's write would wait for a read that comes only after Run.
  HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0,
                                   65536, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  // Closes the file opened by Reset, so that the pipe can take its place. TearDown later closes
  // the pipe's client end through the same variable.
  CloseHandle(g_standard_output);
  g_standard_output =
      CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(g_standard_output, INVALID_HANDLE_VALUE);

  std::string standard_error;
  EXPECT_EQ(Run(standard_error), 0);
  std::uint32_t major = 0;
  std::uint32_t build = 0;
  GetWindowsVersion(major, build);
  const std::string expected = ExpectedSuccessLine(build);

  char message[4096] = {};
  DWORD got = 0;
  // A read in message mode returns one message at most. If the line had been written in two
  // pieces, this would return just the first and the comparison would fail.
  EXPECT_TRUE(ReadFile(server, message, sizeof(message), &got, nullptr));
  EXPECT_EQ(std::string(message, got), expected);
  // Starts at 1 so that a peek that set nothing would not pass for an empty pipe. A total of 0
  // afterwards means there was no second write.
  DWORD left = 1;
  EXPECT_TRUE(PeekNamedPipe(server, nullptr, 0, nullptr, &left, nullptr));
  EXPECT_EQ(left, 0u);
  EXPECT_EQ(expected.find(' '), std::string::npos);
  EXPECT_EQ(expected.find('\r'), std::string::npos);
  EXPECT_EQ(expected.back(), '\n');
  CloseHandle(server);
}

TEST_F(SelfTestBattery, UnusableStandardOutputStillPasses) {
  CloseStandardOutput();
  // GetStdHandle can return either value: null when the process has no such handle,
  // INVALID_HANDLE_VALUE on failure. The battery still has to pass and say nothing on standard
  // error.
  for (HANDLE unusable : {static_cast<HANDLE>(nullptr), INVALID_HANDLE_VALUE}) {
    SCOPED_TRACE(unusable == nullptr ? "null" : "invalid");
    g_standard_output = unusable;
    std::string standard_error;
    EXPECT_EQ(Run(standard_error), 0);
    EXPECT_EQ(standard_error, "");
  }
}

// --- the real grandchild drain ---------------------------------------------

TEST_F(SelfTestBattery, DrainCheckUsesTheSystemCommandInterpreterAndReturnsAfterTheDrain) {
  std::string standard_error;
  EXPECT_EQ(Run(standard_error), 0);
  ASSERT_EQ(g_child_calls.size(), 1u);
  const ChildCall& call = g_child_calls[0];
  EXPECT_EQ(Lower(call.executable), Lower(GetKnownFolderPath(FOLDERID_System) + L"\\cmd.exe"));
  // "start /b" launches the inner cmd in the background, so the outer one exits at once. The inner
  // cmd waits for ping and keeps the inherited pipes open, which gives the drain something to wait
  // for.
  EXPECT_EQ(call.arguments, (std::vector<std::wstring>{L"/c", L"start", L"/b", L"cmd", L"/c",
                                                       L"ping -n 15 127.0.0.1 >nul"}));
  EXPECT_FALSE(call.has_input);
  EXPECT_EQ(call.time_limit_ms, 10000u);
  EXPECT_EQ(call.drain_time_ms, 400u);
  EXPECT_TRUE(call.result.started);
  EXPECT_FALSE(call.result.timed_out);
  // A runner that waited for the grandchild would take about 14 s (15 pings
  // a second apart); this one returns after its drain time.
  EXPECT_GE(call.elapsed_ms, 400u) << "the grandchild did not hold the pipes";
  // 8000 leaves a slow machine room above the 400 ms drain and is still well below the 14 s of
  // pinging. It is below the 10000 ms time limit too, so running into that limit would also fail.
  EXPECT_LT(call.elapsed_ms, 8000u) << "waited for the grandchild";
  // The ping would run for seconds after the battery returned, so finding none shows that the
  // grandchild was ended along with the run.
  EXPECT_TRUE(test::NoProcessLeft(L"ping.exe"));
}

}  // namespace
}  // namespace vlm
