// Owned Win32 handles of the platform layer: each is closed when its owner goes.
#pragma once

#include <windows.h>

namespace kestrava::platform {

// A kernel object handle. INVALID_HANDLE_VALUE and null both mean "none": Win32
// functions return either.
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~UniqueHandle() {
    if (h_) CloseHandle(h_);
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;

  HANDLE get() const { return h_; }
  HANDLE* out() { return &h_; }
  bool valid() const { return h_ != nullptr; }

 private:
  HANDLE h_ = nullptr;
};

// An open registry key.
class UniqueHkey {
 public:
  UniqueHkey() = default;
  ~UniqueHkey() {
    if (key_) RegCloseKey(key_);
  }
  UniqueHkey(const UniqueHkey&) = delete;
  UniqueHkey& operator=(const UniqueHkey&) = delete;

  HKEY get() const { return key_; }
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

}  // namespace kestrava::platform
