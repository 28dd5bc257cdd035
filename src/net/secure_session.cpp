/*
 * Prepares WinHTTP handles for HTTPS requests and loads the system's certificate checking ahead of
 * the first one. OpenSecureSession comes first, since the TLS versions and time-outs it sets on
 * the session apply to the requests later opened on it. OpenHttpsRequest then adds a connection
 * and a request handle but sends nothing. The first reports a failure as text, the second as a
 * result with the Windows error code.
 */
#include "net/secure_session.h"

#include <wincrypt.h>

#include "build_constants.h"
#include "net/transport_error_words.h"
#include "net/wait_limits.h"
#include "platform/handles.h"
#include "platform/system_facts.h"
#include "platform/text_encoding.h"

namespace vlm {
namespace {

bool SetSecureProtocols(HINTERNET session, DWORD protocols) {
  return WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols,
                          sizeof(protocols)) != FALSE;
}

DWORD WINAPI CertificateChecksThread(void*) {
  LoadCertificateChecks();
  return 0;
}

}  // namespace

// Builds a chain for the first certificate of the system's root store and drops the result: only
// the loading that this causes matters. A failure at any step, an empty store included, just ends
// the attempt unreported.
void LoadCertificateChecks() {
  const HCERTSTORE roots = CertOpenSystemStoreW(0, L"ROOT");
  if (roots == nullptr) return;
  const PCCERT_CONTEXT root = CertEnumCertificatesInStore(roots, nullptr);
  if (root != nullptr) {
    CERT_CHAIN_PARA parameters = {};
    parameters.cbSize = sizeof(parameters);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The two flags keep the build off the network: no revocation or issuer download, no update of
    // the root list.
    if (CertGetCertificateChain(
            nullptr, root, nullptr, nullptr, &parameters,
            CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL | CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE, nullptr,
            &chain)) {
      CertFreeCertificateChain(chain);
    }
    // Enumeration frees a context only when it is passed back in for the next one; this stops at
    // the first, so it is freed here.
    CertFreeCertificateContext(root);
  }
  CertCloseStore(roots, 0);
}

void StartLoadingCertificateChecks() {
  // The handle is closed at once: the thread runs on, unjoined, and never
  // holds the process open.
  const UniqueHandle thread(CreateThread(nullptr, 0, CertificateChecksThread, nullptr, 0, nullptr));
}

std::string WinHttpErrorText(std::string_view lead, std::uint32_t code) {
  // WinHTTP's own codes have their messages in its module, not the system's.
  return TransportErrorText(lead, code,
                            WideToUtf8(SystemErrorMessage(code, GetModuleHandleW(L"winhttp.dll"))));
}

std::wstring HttpsUserAgent() {
  return std::wstring(L"Velmora-Veridod-Installer/") + kProductVersion;
}

// On failure the handle is empty, `error_text` is set and `used_tls12_only` is left untouched.
// With `tls12_only` false on a system that refuses TLS 1.3, the first option call fails, the
// second succeeds, and `*used_tls12_only` becomes true.
UniqueWinHttpHandle OpenSecureSession(bool tls12_only, std::int32_t receive_timeout_ms,
                                      std::string& error_text, bool* used_tls12_only) {
  const std::wstring user_agent = HttpsUserAgent();
  UniqueWinHttpHandle session(WinHttpOpen(user_agent.c_str(), WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                                          WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    error_text = WinHttpErrorText("WinHttpOpen failed", GetLastError());
    return UniqueWinHttpHandle();
  }

  bool restricted_to_tls12 = tls12_only;
  if (!SetSecureProtocols(session.get(),
                          tls12_only ? kSecureProtocolsTls12Only : kSecureProtocolsTls12And13)) {
    // TLS 1.2 alone was already asked for, so no narrower set is left to try.
    if (tls12_only) {
      error_text = "Failed to enforce TLS 1.2 secure protocol";
      return UniqueWinHttpHandle();
    }
    // Systems without TLS 1.3 support refuse the combined set.
    if (!SetSecureProtocols(session.get(), kSecureProtocolsTls12Only)) {
      error_text = "Failed to enforce TLS 1.2+ secure protocol";
      return UniqueWinHttpHandle();
    }
    restricted_to_tls12 = true;
  }
  if (used_tls12_only != nullptr) *used_tls12_only = restricted_to_tls12;

  WinHttpSetTimeouts(session.get(), static_cast<int>(kSessionTimeouts.resolve_ms),
                     static_cast<int>(kSessionTimeouts.connect_ms),
                     static_cast<int>(kSessionTimeouts.send_ms), receive_timeout_ms);
  return session;
}

// `out` must come in empty: failure is judged by `out.request` alone, so a request left from
// before would hide a failed connect. `last_error` is written only on failure.
OpenRequestResult OpenHttpsRequest(HINTERNET session, const HttpsUrlParts& parts,
                                   const wchar_t* verb, std::uint32_t max_header_bytes,
                                   HttpsRequest& out, std::uint32_t& last_error) {
  out.connection.reset(WinHttpConnect(session, parts.host.c_str(), parts.port, 0));
  if (out.connection) {
    out.request.reset(WinHttpOpenRequest(out.connection.get(), verb, parts.path.c_str(), nullptr,
                                         WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                         WINHTTP_FLAG_SECURE));
  }
  // Covers both calls: without a connection the request was never opened, and the last error is
  // still the connect's.
  if (!out.request) {
    last_error = GetLastError();
    return OpenRequestResult::kOpenFailed;
  }
  // Left on, WinHTTP would follow redirects by itself, past the allowlist.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  if (!WinHttpSetOption(out.request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy,
                        sizeof(policy))) {
    last_error = GetLastError();
    return OpenRequestResult::kRedirectPolicyFailed;
  }
  // Where this is not supported the finished head is measured instead
  // (SendAndReceiveHead).
  DWORD header_cap = max_header_bytes;
  WinHttpSetOption(out.request.get(), WINHTTP_OPTION_MAX_RESPONSE_HEADER_SIZE, &header_cap,
                   sizeof(header_cap));
  return OpenRequestResult::kOpened;
}

}  // namespace vlm
