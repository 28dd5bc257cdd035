/*
 * Has the host build and sign small archives, then lets VerifyReleaseSignature judge them through
 * the bridged ssh-keygen. The function writes allowed_signers into the workspace and then runs
 * ssh-keygen on the archive, so a failure before that run must leave the run count at 0. On
 * success the error text stays as it was, while a failure replaces it with a text that tells a
 * refusal from a check that could not be made.
 */
#include "trust/release_signature.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "build_constants.h"
#include "platform/text_encoding.h"
#include "standin_support.h"
#include "support/wine_test_support.h"
#include "trust/ssh_conventions.h"

namespace vlm {
namespace {

using test::RunCount;

constexpr char kVerifyFailed[] = "Ed25519 signature verification failed: ";

// Binary mode keeps the bytes as they are, which signatures depend on. A file that cannot be
// opened gives an empty text, not an error.
std::string ReadAll(const std::wstring& path) {
  std::ifstream file(std::filesystem::path(path), std::ios::binary);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Replaces the whole old content, which lets a test put plain text in the place of an installed
// program.
bool WriteAll(const std::wstring& path, const std::string& bytes) {
  std::ofstream file(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
  file << bytes;
  return static_cast<bool>(file);
}

class ReleaseSignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(test::BridgeHostPort(), 0) << "run through bridge_host.py";
    ssh_keygen_ = dir_ / L"tools\\ssh-keygen.exe";
    ASSERT_TRUE(standins_.Install(test::kBridgeProgram, ssh_keygen_, "ssh-keygen"));
    workspace_ = dir_ / L"ws";
    ASSERT_TRUE(CreateDirectoryW(workspace_.c_str(), nullptr));
  }

  // Runs the fixture tool on the host; the archive goes to workspace\name and
  // its signature (unless unsigned) to workspace\name.sig.
  std::wstring MakeRelease(const std::wstring& name, const std::vector<std::wstring>& options) {
    std::wstring out = workspace_ + L"\\" + name;
    std::vector<std::wstring> arguments = {
        test::HostPathToWindows(VLM_SOURCE_DIR "/tests/fixtures/make_release.py"), L"--out", out};
    arguments.insert(arguments.end(), options.begin(), options.end());
    const test::BridgeReply reply = test::RunOnHost("python", arguments);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot stand in a function
    // that returns a path. After a failure here the test goes on with a path that may not exist.
    EXPECT_TRUE(reply.ran && reply.exit_code == 0) << reply.stderr_bytes;
    return out;
  }

  bool Verify(const std::wstring& archive, const std::wstring& signature) {
    return VerifyReleaseSignature(ssh_keygen_, archive, signature, workspace_, error_);
  }

  test::TempDir dir_;
  test::StandinSet standins_;
  std::wstring ssh_keygen_;
  std::wstring workspace_;
  // A marker that shows whether a call wrote to the error at all.
  std::string error_ = "untouched";
};

TEST_F(ReleaseSignatureTest, EitherReleaseKeyIsAccepted) {
  for (const wchar_t* key : {L"release1", L"release2"}) {
    SCOPED_TRACE(test::Utf8(key));
    const std::wstring archive =
        MakeRelease(std::wstring(key) + L".tar.gz", {L"--version", L"1.0.10", L"--key", key});
    EXPECT_TRUE(Verify(archive, archive + L".sig"));
    EXPECT_EQ(error_, "untouched");
  }
  // Both keys are listed whichever one signed, the first key first, so the file is the same for
  // either release.
  EXPECT_EQ(
      ReadAll(workspace_ + L"\\allowed_signers"),
      FormatAllowedSignersLine("velmora-release", "velmora-mailbox-release-v1", kReleaseKey1) +
          FormatAllowedSignersLine("velmora-release", "velmora-mailbox-release-v1", kReleaseKey2));
  const auto runs = test::RunArguments(ssh_keygen_);
  ASSERT_EQ(runs.size(), 2u);
  // The archive is not among the arguments: ssh-keygen -Y verify reads the signed message from
  // standard input.
  EXPECT_EQ(runs[0], (std::vector<std::string>{
                         "-Y", "verify", "-f", test::Utf8(workspace_ + L"\\allowed_signers"), "-I",
                         "velmora-release", "-n", "velmora-mailbox-release-v1", "-s",
                         test::Utf8(workspace_ + L"\\release1.tar.gz.sig")}));
}

TEST_F(ReleaseSignatureTest, RefusalsCarrySshKeygensOwnExplanation) {
  struct Case {
    const wchar_t* name;
    std::vector<std::wstring> options;
    bool flip_byte;
  };
  // Three different reasons to refuse: a signature made for another namespace, one made with a key
  // that is not listed, and an archive changed after it was signed.
  const Case cases[] = {
      {L"selftest-namespace.tar.gz",
       {L"--version", L"1.0.10", L"--namespace", L"vlm-selftest-v1"},
       false},
      {L"foreign-key.tar.gz", {L"--version", L"1.0.10", L"--key", L"selftest"}, false},
      {L"changed.tar.gz", {L"--version", L"1.0.10"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(test::Utf8(c.name));
    const std::wstring archive = MakeRelease(c.name, c.options);
    if (c.flip_byte) {
      std::string bytes = ReadAll(archive);
      ASSERT_GT(bytes.size(), 100u);
      // Flipping the lowest bit of the middle byte surely changes it and keeps the length, so
      // nothing but the content differs from what was signed.
      bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
      ASSERT_TRUE(WriteAll(archive, bytes));
    }
    error_.clear();
    EXPECT_FALSE(Verify(archive, archive + L".sig"));

    // The same check made by the host's ssh-keygen directly gives the text
    // that the error must carry.
    const test::BridgeReply direct = test::RunOnHost(
        "ssh-keygen",
        {L"-Y", L"verify", L"-f", workspace_ + L"\\allowed_signers", L"-I", L"velmora-release",
         L"-n", L"velmora-mailbox-release-v1", L"-s", archive + L".sig"},
        ReadAll(archive));
    // The direct run reads the allowed_signers that Verify has just left in the workspace, so it
    // has to come second.
    ASSERT_TRUE(direct.ran);
    EXPECT_NE(direct.exit_code, 0);
    // One byte changed: ssh-keygen explains on its standard error.
    if (c.flip_byte) {
      EXPECT_FALSE(direct.stderr_bytes.empty());
    }
    // Both outputs are carried untrimmed, standard error first, with one space between them. The
    // space is there even when standard output is empty.
    EXPECT_EQ(error_, kVerifyFailed + direct.stderr_bytes + " " + direct.stdout_bytes);
  }
}

TEST_F(ReleaseSignatureTest, EmptyOrGarbageSignatureIsRefused) {
  // Left unsigned, so the signature files written below are the only ones there.
  const std::wstring archive = MakeRelease(L"r.tar.gz", {L"--version", L"1.0.10", L"--no-sign"});
  const std::pair<const wchar_t*, std::string> signatures[] = {
      {L"empty.sig", ""},
      {L"garbage.sig",
       "-----BEGIN SSH SIGNATURE-----\nbm90IGEgc2lnbmF0dXJl\n-----END SSH SIGNATURE-----\n"},
      {L"text.sig", "hello\n"},
  };
  for (const auto& [name, content] : signatures) {
    SCOPED_TRACE(test::Utf8(name));
    const std::wstring signature = workspace_ + L"\\" + name;
    ASSERT_TRUE(WriteAll(signature, content));
    error_.clear();
    EXPECT_FALSE(Verify(archive, signature));
    EXPECT_EQ(error_.rfind(kVerifyFailed, 0), 0u) << error_;
    // sizeof counts the closing NUL, so it is one more than the prefix. Were both outputs empty,
    // the error would be the prefix and one space, exactly that size, and the check would fail as
    // it should.
    EXPECT_GT(error_.size(), sizeof(kVerifyFailed)) << "ssh-keygen says why";
  }
}

TEST_F(ReleaseSignatureTest, ArchiveSizeCapIsInclusive) {
  const std::wstring at_cap = workspace_ + L"\\at-cap.bin";
  const std::wstring over_cap = workspace_ + L"\\over-cap.bin";
  // 20971520 is 20 * 1024 * 1024, the largest size accepted; the other file is one byte longer.
  ASSERT_TRUE(WriteAll(at_cap, std::string(20971520, 'a')));
  ASSERT_TRUE(WriteAll(over_cap, std::string(20971521, 'a')));
  const test::BridgeReply signed_at_cap = test::RunOnHost(
      "python", {test::HostPathToWindows(VLM_SOURCE_DIR "/tests/fixtures/make_release.py"),
                 L"--sign-only", at_cap});
  ASSERT_TRUE(signed_at_cap.ran && signed_at_cap.exit_code == 0) << signed_at_cap.stderr_bytes;
  // Gives the larger file a signature too, so that a missing one cannot be the cause of the
  // refusal.
  ASSERT_TRUE(CopyFileW((at_cap + L".sig").c_str(), (over_cap + L".sig").c_str(), FALSE));

  // The refused file goes first, while the run count is still 0; the accepted one then brings it
  // to exactly 1.
  EXPECT_FALSE(Verify(over_cap, over_cap + L".sig"));
  EXPECT_EQ(error_, "Cannot read release tarball for verification");
  EXPECT_EQ(RunCount(ssh_keygen_), 0);

  error_ = "untouched";
  EXPECT_TRUE(Verify(at_cap, at_cap + L".sig"));
  EXPECT_EQ(error_, "untouched");
  EXPECT_EQ(RunCount(ssh_keygen_), 1);
}

// An ssh-keygen that never starts has given no verdict on the signature.
TEST_F(ReleaseSignatureTest, AnSshKeygenThatCannotStartIsNoVerdict) {
  const std::wstring archive = MakeRelease(L"release.tar.gz", {L"--version", L"1.0.10"});
  ASSERT_TRUE(WriteAll(ssh_keygen_, "not a program\r\n"));
  EXPECT_FALSE(Verify(archive, archive + L".sig"));
  const std::string lead = WideToUtf8(L"无法启动，Windows 错误 193：");
  // The text begins with the reason for not starting and lacks the "verification failed" prefix,
  // so nobody can take it for a refused signature.
  EXPECT_EQ(error_.rfind(lead, 0), 0u) << error_;
  EXPECT_GT(error_.size(), lead.size()) << "no system message";
}

TEST_F(ReleaseSignatureTest, MissingArchiveIsRefusedWithoutRunningSshKeygen) {
  EXPECT_FALSE(Verify(workspace_ + L"\\absent.tar.gz", workspace_ + L"\\absent.tar.gz.sig"));
  EXPECT_EQ(error_, "Cannot read release tarball for verification");
  EXPECT_EQ(RunCount(ssh_keygen_), 0);
}

TEST_F(ReleaseSignatureTest, LinkAtAllowedSignersIsNotFollowed) {
  const std::wstring archive = MakeRelease(L"r.tar.gz", {L"--version", L"1.0.10"});
  const std::wstring target = dir_ / L"target";
  ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
  // The link leads to a folder because under Wine a host link to a file looks like a plain file
  // and would test nothing.
  ASSERT_TRUE(standins_.HostSymlink(target, workspace_ + L"\\allowed_signers"));
  EXPECT_FALSE(Verify(archive, archive + L".sig"));
  EXPECT_EQ(error_, "Cannot write allowed_signers");
  // Without a list of signers there is nothing to check against, so the function gives up before
  // it starts ssh-keygen.
  EXPECT_EQ(RunCount(ssh_keygen_), 0);
  EXPECT_TRUE(test::ListNames(target, L"").size() <= 2u);  // "." and ".." only
}

}  // namespace
}  // namespace vlm
