// UTF-8 <-> UTF-16 for the Win32 layer.
#pragma once

#include <string>

namespace kestrava::platform {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);

}  // namespace kestrava::platform
