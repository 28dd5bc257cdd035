// One request of a download's piece, run on a request thread
// (request_watch.h): the hops of redirects, the TLS 1.2 fallback, the checks
// of every answer, and the body streamed into the output file. Includes
// winhttp.h.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>

#include "net/download.h"
#include "net/download_output.h"
#include "net/piece_store.h"
#include "net/request_watch.h"

namespace vlm {

inline constexpr std::uint64_t kOpenEnded = std::numeric_limits<std::uint64_t>::max();

// How one request of a piece ended, for the piece's retry rule.
enum class AttemptEnd {
  kComplete,     // the piece is whole
  kRefused,      // a status, a refusal, a cap, the disk: never retried
  kLineFailed,   // no head came (connect, send, receive): retried after an interruption
  kInterrupted,  // the body ended early: retried
  kMismatch,     // a ranged answer that does not fit: the file starts again from byte 0
};

// One request of a piece. It owns copies of everything it uses, so that a
// request its caller has given up on can run on safely; `store`, `output` and
// `split_ready` are the caller's, touched only under the watch's lock after
// UnlessAbandoned, and `keeper` outlives the call.
struct Attempt {
  std::shared_ptr<RequestWatch> watch;
  HttpsExchangeFn exchange = SendGetRequest;
  bool allow_release_hosts = false;
  std::uint64_t max_bytes = 0;
  std::uint64_t pinned_size = 0;
  std::wstring caller_url;
  std::wstring url;
  bool from_caller_url = false;  // `url` is the caller's: the pin applies to its first hop
  std::string error_text;
  PieceStore* store = nullptr;
  std::size_t piece = 0;
  OutputFile* output = nullptr;
  HANDLE split_ready = nullptr;  // set once the first stream cuts the file into ranges
  // Where the body is written (download_output.h): the file's own handle
  // for a body from byte 0 (the only piece there, whose bodies come one after
  // another and leave the position where the next one starts), else a handle
  // of the body's own. The caller drops both when it gives the request up,
  // under the watch's lock.
  HANDLE write_to = nullptr;
  UniqueFileHandle writer;
  std::shared_ptr<KeepChannel> keeper;  // null unless the download keeps its partial

  // The Range asked for (none when `range_from` is kOpenEnded), the If-Range
  // validator, and what a fitting answer must say.
  std::uint64_t range_from = kOpenEnded;
  std::uint64_t range_last = kOpenEnded;  // kOpenEnded: "bytes=FROM-"
  std::string validator;
  std::uint64_t known_total = 0;
  bool probe = false;        // a first "bytes=0-" that may split the file
  bool whole_piece = false;  // the piece is the whole file: a 200 may answer it
  bool may_split = false;    // the file may come as several ranges

  // The hop whose head came: the time from its start to its head (a new
  // connection, TLS, the request and its head: what every further range pays
  // before its first byte), and when the head came.
  std::uint64_t set_up_us = 0;
  std::chrono::steady_clock::time_point head_at;

  int redirects = 0;
  bool tls12_fallback = false;
  bool went_to_caller_url = false;
  AttemptEnd end = AttemptEnd::kRefused;
};

// Runs the request's hops to their end; `attempt.end` and `error_text` say
// how it ended. On the request thread.
void RunAttempt(Attempt& attempt);

}  // namespace vlm
