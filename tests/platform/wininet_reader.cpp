// A program that runs beside the host and asks WinINet for the LAN connection's proxy
// settings each time a line arrives on its standard input, answering with one line:
// the flags in decimal, the proxy server and the bypass list (UTF-8, empty when unset),
// separated by tabs. It ends when its input does.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <wininet.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(wchar_t* text) {
  if (text == nullptr) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  GlobalFree(text);
  return out;
}

}  // namespace

int main() {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone
  for (int c; (c = std::getchar()) != EOF;) {
    if (c != '\n') continue;
    INTERNET_PER_CONN_OPTIONW options[3] = {};
    options[0].dwOption = INTERNET_PER_CONN_FLAGS;
    options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
    options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
    INTERNET_PER_CONN_OPTION_LISTW list = {};
    list.dwSize = sizeof list;
    list.dwOptionCount = 3;
    list.pOptions = options;
    DWORD size = sizeof list;
    if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) {
      std::printf("error %lu\n", GetLastError());
    } else {
      std::printf("%lu\t%s\t%s\n", options[0].Value.dwValue,
                  utf8(options[1].Value.pszValue).c_str(), utf8(options[2].Value.pszValue).c_str());
    }
    std::fflush(stdout);
  }
  return 0;
}
