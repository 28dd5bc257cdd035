// The WinHTTP session under which every HTTPS request is made: fixed user
// agent, automatic proxy, TLS 1.2 and 1.3 only (or TLS 1.2 alone), time-outs.
// Each download and each API attempt opens its own session.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "net/https_url.h"
#include "net/winhttp_handle.h"

namespace vlm {

inline constexpr DWORD kSecureProtocolsTls12And13 =
    WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
inline constexpr DWORD kSecureProtocolsTls12Only = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;

// A transport failure's text: `lead`, the Windows error code, and its words
// (TransportErrorText; other codes with WinHTTP's or the system's message).
std::string WinHttpErrorText(std::string_view lead, std::uint32_t code);

// "Velmora-Veridod-Installer/" followed by the product version.
std::wstring HttpsUserAgent();

// Loads what the first certificate check of a process loads: the trusted
// root store and the default chain engine (under some platforms this takes
// hundreds of milliseconds, which the first request would otherwise wait
// for). Builds the chain of one trusted root from the cache alone: no
// connection is made and nothing is fetched. Any thread; may block that long.
void LoadCertificateChecks();

// Runs LoadCertificateChecks on a thread of its own that nobody waits for; the
// process's exit ends it wherever it is (it touches only the system's own
// certificate caches, nothing the program frees at exit). A request made
// before it finished loads what it still needs itself. Where the thread cannot
// start, the first request loads them as it would have.
void StartLoadingCertificateChecks();

// Opens a synchronous session. With `tls12_only` false it asks for TLS 1.2
// and 1.3 and falls back to TLS 1.2 alone when the system refuses that set.
// Returns an empty owner on failure, with `error_text` set; on success
// `error_text` is left as it was and `used_tls12_only` (when given) tells
// whether the session is restricted to TLS 1.2.
UniqueWinHttpHandle OpenSecureSession(bool tls12_only, std::int32_t receive_timeout_ms,
                                      std::string& error_text, bool* used_tls12_only = nullptr);

// One request and its connection; the request is declared last so that it is
// closed first.
struct HttpsRequest {
  UniqueWinHttpHandle connection;
  UniqueWinHttpHandle request;
};

enum class OpenRequestResult { kOpened, kOpenFailed, kRedirectPolicyFailed };

// Connects to the URL's host and port and opens a secure request for `verb`
// on its path, with WinHTTP's own redirect following switched off (callers
// judge every redirect themselves) and the response head capped at
// `max_header_bytes` where the platform supports that. On failure
// `last_error` holds the Windows error code.
OpenRequestResult OpenHttpsRequest(HINTERNET session, const HttpsUrlParts& parts,
                                   const wchar_t* verb, std::uint32_t max_header_bytes,
                                   HttpsRequest& out, std::uint32_t& last_error);

}  // namespace vlm
