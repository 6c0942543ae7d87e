#include "platform/big_stack_thread.h"

#include <windows.h>

namespace kestrava::platform {
namespace {

DWORD WINAPI run_work(LPVOID work) {
  (*static_cast<const std::function<void()>*>(work))();
  return 0;
}

}  // namespace

bool run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  HANDLE thread =
      CreateThread(nullptr, stack_bytes, run_work, const_cast<std::function<void()>*>(&work),
                   STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

}  // namespace kestrava::platform
