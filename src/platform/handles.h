// Move-only owners for Win32 handles and system-allocated memory. Each owner
// knows its empty value and its close function; put a handle into its owner on
// the line that creates it.
#pragma once

#include <windows.h>

#include <utility>

namespace vlm {

template <typename T, T kEmpty, typename Closer>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(T value) : value_(value) {}
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  UniqueResource(UniqueResource&& other) noexcept : value_(other.release()) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~UniqueResource() { reset(); }

  T get() const { return value_; }
  bool valid() const { return value_ != kEmpty; }
  explicit operator bool() const { return valid(); }
  // For out-parameters: closes the current value and hands out its slot.
  T* put() {
    reset();
    return &value_;
  }
  T release() { return std::exchange(value_, kEmpty); }
  void reset(T value = kEmpty) {
    T old = std::exchange(value_, value);
    if (old != kEmpty) Closer{}(old);
  }

 private:
  T value_ = kEmpty;
};

struct CloseHandleCloser {
  void operator()(HANDLE h) const { ::CloseHandle(h); }
};
struct RegCloseKeyCloser {
  void operator()(HKEY k) const { ::RegCloseKey(k); }
};
struct LocalFreeCloser {
  void operator()(void* p) const { ::LocalFree(p); }
};

// Process, thread, token, job, event, pipe: null when empty.
using UniqueHandle = UniqueResource<HANDLE, nullptr, CloseHandleCloser>;
using UniqueRegKey = UniqueResource<HKEY, nullptr, RegCloseKeyCloser>;
using UniqueLocalMem = UniqueResource<void*, nullptr, LocalFreeCloser>;

// Files from CreateFileW: INVALID_HANDLE_VALUE when empty. A class rather than
// an alias because INVALID_HANDLE_VALUE is not a constant expression.
class UniqueFileHandle {
 public:
  UniqueFileHandle() = default;
  explicit UniqueFileHandle(HANDLE h) : h_(h) {}
  UniqueFileHandle(const UniqueFileHandle&) = delete;
  UniqueFileHandle& operator=(const UniqueFileHandle&) = delete;
  UniqueFileHandle(UniqueFileHandle&& o) noexcept : h_(o.release()) {}
  UniqueFileHandle& operator=(UniqueFileHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~UniqueFileHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  explicit operator bool() const { return valid(); }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    HANDLE old = std::exchange(h_, h);
    if (old != INVALID_HANDLE_VALUE && old != nullptr) ::CloseHandle(old);
  }

 private:
  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Runs a callable when the scope ends unless released first.
template <typename F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) f_();
  }
  void release() { armed_ = false; }

 private:
  F f_;
  bool armed_ = true;
};

}  // namespace vlm
