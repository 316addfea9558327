#include "ThreadName.h"

#if defined(__linux__)
#include <pthread.h>
#elif defined(_WIN32)
#include <windows.h>

#include <array>
#include <cstddef>
#endif

namespace Quorin::Time::Service::Detail {

#if defined(__linux__)  // ------------------------------------------------

void NameCurrentThread(const char* name) noexcept {
  // ERANGE for a name over 15 characters: the thread keeps the one it has.
  static_cast<void>(pthread_setname_np(pthread_self(), name));
}

#elif defined(_WIN32)  // -------------------------------------------------

void NameCurrentThread(const char* name) noexcept {
  using SetThreadDescriptionFunction = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return;
  const FARPROC found = GetProcAddress(kernel32, "SetThreadDescription");
  if (found == nullptr) return;
  // Through void(*)(): FARPROC's own type says nothing of the real one.
  const auto setThreadDescription =
      reinterpret_cast<SetThreadDescriptionFunction>(reinterpret_cast<void (*)()>(found));

  // ASCII widens character by character; longer names are cut.
  std::array<wchar_t, 64> wide{};
  for (std::size_t i = 0; i + 1 < wide.size() && name[i] != '\0'; ++i) {
    wide[i] = static_cast<wchar_t>(static_cast<unsigned char>(name[i]));
  }
  static_cast<void>(setThreadDescription(GetCurrentThread(), wide.data()));
}

#else  // -----------------------------------------------------------------

void NameCurrentThread(const char*) noexcept {}

#endif

}  // namespace Quorin::Time::Service::Detail
