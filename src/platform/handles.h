// Move-only owners for Win32 handles and system-allocated memory. Each owner
// knows its empty value and its close function; put a handle into its owner on
// the line that creates it.
#pragma once

#include <windows.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace vlm {

// The value an owner holds when empty: a constant of the handle's type, or,
// for an empty value that is no constant expression (INVALID_HANDLE_VALUE is a
// cast), its bits as an integer.
template <typename T, auto kValue>
T HandleValue() noexcept {
  if constexpr (std::is_pointer_v<T> && std::is_integral_v<decltype(kValue)>) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the system defines the value so
    return reinterpret_cast<T>(static_cast<std::intptr_t>(kValue));
  } else {
    return static_cast<T>(kValue);
  }
}

// One move-only owner for every handle family: `kEmpty` is what it holds when
// empty, `kAlsoEmpty` further values that are never closed (a file handle is
// INVALID_HANDLE_VALUE when empty, and null is no file either).
template <typename T, auto kEmpty, typename Closer, auto... kAlsoEmpty>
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
  bool valid() const { return Held(value_); }
  explicit operator bool() const { return valid(); }
  // For out-parameters: closes the current value and hands out its slot.
  T* put() {
    reset();
    return &value_;
  }
  T release() { return std::exchange(value_, Empty()); }
  void reset(T value = Empty()) {
    T old = std::exchange(value_, value);
    if (Held(old)) Closer{}(old);
  }

 private:
  static T Empty() noexcept { return HandleValue<T, kEmpty>(); }
  static bool Held(T value) noexcept {
    return value != Empty() && ((value != HandleValue<T, kAlsoEmpty>()) && ...);
  }

  T value_ = Empty();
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

// INVALID_HANDLE_VALUE, as the integer the system casts to a handle.
inline constexpr std::intptr_t kInvalidHandleBits = -1;

// Files from CreateFileW: INVALID_HANDLE_VALUE when empty; a null is not
// closed either.
using UniqueFileHandle = UniqueResource<HANDLE, kInvalidHandleBits, CloseHandleCloser, nullptr>;

struct FindCloseCloser {
  void operator()(HANDLE h) const { ::FindClose(h); }
};

// Searches from FindFirstFileExW: INVALID_HANDLE_VALUE when empty; closed
// with FindClose, never CloseHandle.
using UniqueFindHandle = UniqueResource<HANDLE, kInvalidHandleBits, FindCloseCloser>;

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
