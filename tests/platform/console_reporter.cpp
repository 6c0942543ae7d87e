// A console program for the probe's test: writes whether it was given a console window to
// console.txt beside itself, then exits 0.
#include <windows.h>

#include <filesystem>
#include <fstream>

int main(int, char** argv) {
  std::ofstream(std::filesystem::path(argv[0]).parent_path() / "console.txt")
      << (GetConsoleWindow() != nullptr ? "console window" : "no console window");
  return 0;
}
