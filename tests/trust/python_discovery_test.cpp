#include "trust/python_discovery.h"

#include <gtest/gtest.h>

#include "platform/ascii_lower.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"
#include "standin_support.h"
#include "support/wine_test_support.h"

namespace vlm {
namespace {

using test::RunCount;

// Changes only a to z, so any other letter in a folder name keeps its spelling and the result
// still names the same folder on Windows.
std::wstring AsciiUpper(std::wstring text) {
  for (wchar_t& c : text) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return text;
}

class PythonDiscoveryTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running. The port is needed because the real
  // Python and the host links both go through the helper.
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    cwd_ = dir_ / L"cwd";
    ASSERT_TRUE(standins_.MakeDirectory(cwd_));
    ASSERT_TRUE(environment_.SetDirectory(cwd_));
    // PATH starts empty so that a Python installed on the machine cannot be found in place of a
    // planted one.
    environment_.SetPath(L"");
  }
  // Windows will not delete a folder that is a process's current directory, so the process steps
  // out of cwd_ before the members clean up.
  void TearDown() override { SetCurrentDirectoryW(dir_.path().c_str()); }

  // A real CPython behind the bridge.
  bool InstallPython(const std::wstring& at) {
    return standins_.Install(test::kBridgeProgram, at, "python");
  }

  // The order of these members matters, as they are destroyed in reverse: environment_ puts PATH
  // and the directory back, standins_ removes what it planted, and dir_ then deletes the tree.
  test::TempDir dir_;
  test::StandinSet standins_;
  test::ScopedPathAndDirectory environment_;
  std::wstring cwd_;
};

// Both candidates would pass, so only the order of the search decides. The zero count for the PATH
// entry shows that the search stops at the first success.
TEST_F(PythonDiscoveryTest, BaseRuntimeWinsOverAnEarlierPathEntry) {
  const std::wstring base = dir_ / L"Velmora";
  const std::wstring bundled = base + L"\\python\\python.exe";
  const std::wstring on_path = dir_ / L"py\\python.exe";
  ASSERT_TRUE(InstallPython(bundled));
  ASSERT_TRUE(InstallPython(on_path));
  environment_.SetPath(dir_ / L"py");

  EXPECT_EQ(FindTrustedPython(base), bundled);
  EXPECT_EQ(RunCount(bundled), 1);
  EXPECT_EQ(RunCount(on_path), 0);
  const auto runs = test::RunArguments(bundled);
  ASSERT_EQ(runs.size(), 1u);
  // Pins the whole probe command. -I makes Python ignore its environment variables and the user's
  // site folder, and -B keeps it from writing bytecode. Versions compare as number pairs, so 3.10
  // passes and 3.8 exits with 1.
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "-I", "-X", "utf8", "-B", "-c",
                         "import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)"}));
}

TEST_F(PythonDiscoveryTest, RefusedPathFormsAreNeverProbed) {
  // Every refused folder holds a python.exe that would pass the probe.
  const std::wstring local = GetKnownFolderPath(FOLDERID_LocalAppData);
  // This folder lies in the real user profile, outside dir_, so only standins_ takes the planted
  // file away again.
  const std::wstring store = local + L"\\Microsoft\\WindowsApps";
  const std::wstring rooted = dir_ / L"rooted";  // "C:\..." reached as "\..."
  const std::wstring link = dir_ / L"cwd-link";
  const std::wstring planted[] = {
      cwd_ + L"\\python.exe",   store + L"\\python.exe",      cwd_ + L"\\sub\\python.exe",
      rooted + L"\\python.exe", dir_ / L"quoted\\python.exe",
  };
  for (const std::wstring& path : planted) {
    ASSERT_TRUE(standins_.Install(test::kExitZeroProgram, path)) << test::Utf8(path);
  }
  // Gives cwd_ a second name that comparing path text alone would not match.
  ASSERT_TRUE(standins_.HostSymlink(cwd_, link));

  // With cwd_ as C:\t\cwd, "C:sub" resolves against the current directory to C:\t\cwd\sub, where a
  // program is planted. With rooted as C:\t\rooted, substr(2) leaves \t\rooted, which depends on
  // the current drive.
  const std::wstring pieces[] = {
      L".",
      L"sub",  // bare folder name
      L".\\sub",
      cwd_.substr(0, 2) + L"sub",          // drive-relative "C:sub"
      rooted.substr(2),                    // root-relative "\..."
      L"\"" + (dir_ / L"quoted") + L"\"",  // quotes make it relative
      store,
      AsciiLower(store),
      AsciiUpper(store),
      AsciiUpper(cwd_),
      AsciiLower(cwd_),
      cwd_ + L"\\",
      cwd_ + L"\\\\",
      cwd_ + L"\\.",
      cwd_ + L"\\sub\\..",
      link,
      AsciiUpper(link) + L"\\",
  };
  for (const std::wstring& piece : pieces) {
    SCOPED_TRACE(test::Utf8(piece));
    environment_.SetPath(piece);
    EXPECT_EQ(FindTrustedPython(L""), L"");
  }
  for (const std::wstring& path : planted) {
    EXPECT_EQ(RunCount(path), 0) << test::Utf8(path);
  }
  // The planted programs would pass the probe wherever they were allowed.
  environment_.SetPath(dir_ / L"quoted");
  EXPECT_EQ(FindTrustedPython(L""), dir_ / L"quoted\\python.exe");
}

std::wstring WithSlashes(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'\\') c = L'/';
  }
  return path;
}

// The device-path forms name the same folder as the plain path.
std::vector<std::wstring> DevicePathForms(const std::wstring& drive_path) {
  // For C:\t this gives \\?\C:\t, \\.\C:\t, //?/C:/t, //./C:/t and \\?\c:\t.
  return {L"\\\\?\\" + drive_path, L"\\\\.\\" + drive_path, WithSlashes(L"\\\\?\\" + drive_path),
          WithSlashes(L"\\\\.\\" + drive_path), L"\\\\?\\" + AsciiLower(drive_path)};
}

TEST_F(PythonDiscoveryTest, CurrentDirectoryInDevicePathFormIsNeverProbed) {
  const std::wstring drive = cwd_.substr(0, 2);  // "C:"
  const std::wstring root = drive + L"\\";
  const std::wstring planted[] = {cwd_ + L"\\python.exe", root + L"python.exe"};
  for (const std::wstring& path : planted) {
    ASSERT_TRUE(standins_.Install(test::kExitZeroProgram, path)) << test::Utf8(path);
  }
  struct Case {
    std::wstring directory;
    std::vector<std::wstring> pieces;
  };
  std::vector<Case> cases = {{cwd_, DevicePathForms(cwd_)}, {root, DevicePathForms(root)}};
  // Index 1 is the drive root and index 0 is cwd_. These loops add the bare drive, such as \\?\C:,
  // to the first and a trailing backslash to the second.
  for (const std::wstring& piece : DevicePathForms(drive)) cases[1].pieces.push_back(piece);
  for (const std::wstring& piece : DevicePathForms(cwd_ + L"\\")) cases[0].pieces.push_back(piece);
  for (const Case& c : cases) {
    ASSERT_TRUE(environment_.SetDirectory(c.directory));
    for (const std::wstring& piece : c.pieces) {
      SCOPED_TRACE(test::Utf8(c.directory) + " on PATH as " + test::Utf8(piece));
      environment_.SetPath(piece);
      EXPECT_EQ(FindTrustedPython(L""), L"");
    }
  }
  for (const std::wstring& path : planted) {
    EXPECT_EQ(RunCount(path), 0) << test::Utf8(path);
  }
  // Device-path forms of other folders stay usable.
  const std::wstring folder = dir_ / L"py";
  ASSERT_TRUE(InstallPython(folder + L"\\python.exe"));
  for (const std::wstring& piece : DevicePathForms(folder)) {
    SCOPED_TRACE(test::Utf8(piece));
    environment_.SetPath(piece);
    // The result keeps the entry's own spelling, for example //?/C:/t/py\python.exe. The refusals
    // above therefore depend on the folder named, not on the prefix.
    EXPECT_EQ(FindTrustedPython(L""), piece + L"\\python.exe");
  }
}

TEST_F(PythonDiscoveryTest, EntryEndingInABackslashStillWorks) {
  const std::wstring folder = dir_ / L"py";
  ASSERT_TRUE(InstallPython(folder + L"\\python.exe"));
  // The empty entries around the folder do not stop the search. Joining adds a backslash without
  // looking for one, hence the doubled separator in the expected path.
  environment_.SetPath(L";;" + folder + L"\\;");
  EXPECT_EQ(FindTrustedPython(L""), folder + L"\\\\python.exe");
}

TEST_F(PythonDiscoveryTest, TooOldPythonIsProbedOnceAndTheSearchGoesOn) {
  const std::wstring old_python = dir_ / L"py38\\python.exe";
  const std::wstring good = dir_ / L"py\\python.exe";
  ASSERT_TRUE(standins_.Install(test::kPython38Program, old_python));
  ASSERT_TRUE(InstallPython(good));
  environment_.SetPath((dir_ / L"py38") + L";" + (dir_ / L"py"));
  EXPECT_EQ(FindTrustedPython(dir_ / L"no-base-here"), good);
  EXPECT_EQ(RunCount(old_python), 1);
  EXPECT_EQ(RunCount(good), 1);
}

// A candidate that cannot start or never answers is named with why; an older
// Python's plain exit needs no word.
TEST_F(PythonDiscoveryTest, ProbesThatCouldNotCompleteAreNamedWithWhy) {
  const std::wstring not_a_program = dir_ / L"text\\python.exe";
  const std::wstring hanging = dir_ / L"hang\\python.exe";
  const std::wstring old_python = dir_ / L"py38\\python.exe";
  const std::wstring good = dir_ / L"py\\python.exe";
  ASSERT_TRUE(standins_.WriteFile(not_a_program, "not a program\r\n"));
  ASSERT_TRUE(standins_.Install(test::kHangProgram, hanging));
  ASSERT_TRUE(standins_.Install(test::kPython38Program, old_python));
  ASSERT_TRUE(InstallPython(good));
  environment_.SetPath((dir_ / L"text") + L";" + (dir_ / L"hang") + L";" + (dir_ / L"py38") + L";" +
                       (dir_ / L"py"));
  std::vector<UnfinishedCheck> unfinished;
  std::vector<std::wstring> held_start_lines;
  // The base folder does not exist, so all candidates come from PATH, and unfinished is filled in
  // that order.
  EXPECT_EQ(FindTrustedPython(dir_ / L"no-base-here", false, unfinished, held_start_lines), good);
  EXPECT_EQ(held_start_lines, std::vector<std::wstring>());
  ASSERT_EQ(unfinished.size(), 2u);
  EXPECT_EQ(unfinished[0].program, not_a_program);
  // 193 is ERROR_BAD_EXE_FORMAT, which a text file named python.exe produces. Only the lead is
  // compared, because the system's message after it varies with the Windows language.
  const std::wstring lead = L"无法启动，Windows 错误 193：";
  EXPECT_EQ(unfinished[0].words.rfind(lead, 0), 0u) << WideToUtf8(unfinished[0].words);
  EXPECT_GT(unfinished[0].words.size(), lead.size()) << "no system message";
  EXPECT_EQ(unfinished[1].program, hanging);
  EXPECT_EQ(unfinished[1].words, L"运行超过 15 秒未结束，已被终止");
}

TEST_F(PythonDiscoveryTest, DuplicateEntryIsProbedTwiceWhenItFails) {
  const std::wstring old_python = dir_ / L"py38\\python.exe";
  ASSERT_TRUE(standins_.Install(test::kPython38Program, old_python));
  environment_.SetPath((dir_ / L"py38") + L";" + (dir_ / L"py38"));
  EXPECT_EQ(FindTrustedPython(L""), L"");
  // Failed candidates are not remembered between entries: the same folder listed twice costs two
  // starts.
  EXPECT_EQ(RunCount(old_python), 2);
}

TEST_F(PythonDiscoveryTest, NoPathAndNoBaseRuntimeStartsNothing) {
  const std::wstring in_cwd = cwd_ + L"\\python.exe";
  const std::wstring base = dir_ / L"Velmora";
  const std::wstring beside_base = base + L"\\python.exe";  // not the bundled place
  ASSERT_TRUE(standins_.Install(test::kExitZeroProgram, in_cwd));
  ASSERT_TRUE(standins_.Install(test::kExitZeroProgram, beside_base));
  // Deletes the variable, a different state from the empty PATH set in SetUp. Both planted
  // programs would pass if they were tried.
  environment_.RemovePath();
  EXPECT_EQ(FindTrustedPython(base), L"");
  EXPECT_EQ(FindTrustedPython(L""), L"");
  EXPECT_EQ(RunCount(in_cwd), 0);
  EXPECT_EQ(RunCount(beside_base), 0);
}

TEST_F(PythonDiscoveryTest, DirectoryNamedPythonExeIsNoCandidate) {
  const std::wstring good = dir_ / L"py\\python.exe";
  // One directory sits at the bundled place and one on PATH, so both routes must check for a file
  // and not merely that the name exists.
  ASSERT_TRUE(standins_.MakeDirectory(dir_ / L"Velmora\\python\\python.exe"));
  ASSERT_TRUE(standins_.MakeDirectory(dir_ / L"dirpy\\python.exe"));
  ASSERT_TRUE(InstallPython(good));
  environment_.SetPath((dir_ / L"dirpy") + L";" + (dir_ / L"py"));
  EXPECT_EQ(FindTrustedPython(dir_ / L"Velmora"), good);
}

}  // namespace
}  // namespace vlm
