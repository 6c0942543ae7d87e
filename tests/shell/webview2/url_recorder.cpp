// Stands in for the system's browser in the tests of the external open: registered as the
// handler of http and https addresses, it appends the address it was given, one per line,
// to the file named by KESTRAVA_TEST_URL_LOG.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
  char log[MAX_PATH] = {};
  if (argc < 2 || GetEnvironmentVariableA("KESTRAVA_TEST_URL_LOG", log, sizeof log) == 0) return 2;
  // Several recorders may run at once: the file is appended to under an exclusive open.
  for (int attempt = 0; attempt < 500; ++attempt) {
    HANDLE file = CreateFileA(log, FILE_APPEND_DATA, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      Sleep(10);
      continue;
    }
    DWORD written = 0;
    WriteFile(file, argv[1], static_cast<DWORD>(lstrlenA(argv[1])), &written, nullptr);
    WriteFile(file, "\n", 1, &written, nullptr);
    CloseHandle(file);
    return 0;
  }
  return 1;
}
