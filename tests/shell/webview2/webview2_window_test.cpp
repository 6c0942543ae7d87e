// The real kestrava.exe with the test runtime (fake_runtime.cpp) under Wine: the runtime is
// found through the registry value or beside the program, as the loader finds a real one;
// the window, the host's origin, the bridge, the close request and the way out to the
// system's browser are driven from here through the runtime's link; a later launch, the
// status icon, quit and the end of the session through the program's windows.
#include <winsock2.h>
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/product.h"
#include "host_support.h"
#include "platform/paths.h"
#include "platform/win_text.h"
#include "shell/webview2/status_icon_win.h"

namespace kestrava::test {
namespace {

using json = nlohmann::json;

constexpr char kHostOrigin[] = "http://kestrava.localhost";
constexpr wchar_t kClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
constexpr wchar_t kBetaClientState[] =
    L"SOFTWARE\\Microsoft\\EdgeUpdate\\ClientState\\{2CD8A007-E189-409D-A2C8-9AF4EF3C72AA}";
// Long enough for Wine to start a process; only a fault waits this long.
constexpr auto kPatience = std::chrono::seconds(60);

const fs::path kProgram = KESTRAVA_PROGRAM;
const fs::path kFakeRuntime = KESTRAVA_FAKE_RUNTIME;
const fs::path kUrlRecorder = KESTRAVA_URL_RECORDER;
const fs::path kPageDir = KESTRAVA_UI_DIR;

// --- the runtime's link ----------------------------------------------------------------------

class RuntimeLink {
 public:
  RuntimeLink() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 1);
    int size = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  ~RuntimeLink() {
    closesocket(listener_);
    if (peer_ != INVALID_SOCKET) closesocket(peer_);
    if (reader_.joinable()) reader_.join();
  }

  int port() const { return port_; }

  // Waits for the runtime inside the program to connect.
  bool accept() {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval limit{static_cast<long>(kPatience.count()), 0};
    if (select(0, &ready, nullptr, nullptr, &limit) != 1) return false;
    peer_ = ::accept(listener_, nullptr, nullptr);
    if (peer_ == INVALID_SOCKET) return false;
    reader_ = std::thread([this] { read(); });
    return true;
  }

  void send(const json& command) {
    const std::string line = command.dump() + "\n";
    ::send(peer_, line.data(), static_cast<int>(line.size()), 0);
  }

  // The first event, in arrival order, that `match` accepts; null when none comes.
  json wait_for(const std::function<bool(const json&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    json found;
    arrived_.wait_for(lock, kPatience, [&] {
      for (const json& event : events_) {
        if (match(event)) {
          found = event;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  std::vector<json> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void read() {
    std::string buffer;
    char chunk[8192];
    for (;;) {
      const int n = recv(peer_, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(n));
      for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
        json event = json::parse(buffer.substr(0, end), nullptr, false);
        buffer.erase(0, end + 1);
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(event));
        arrived_.notify_all();
      }
    }
  }

  SOCKET listener_ = INVALID_SOCKET;
  SOCKET peer_ = INVALID_SOCKET;
  int port_ = 0;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> events_;
};

std::function<bool(const json&)> call_named(const std::string& name) {
  return [name](const json& event) {
    return event.value("event", "") == "call" && event.value("name", "") == name;
  };
}

// --- the program ---------------------------------------------------------------------------------

class Program {
 public:
  // Starts `program` with the runtime's port in its environment and its standard error in
  // `error_file`, and `arguments` after its name on its command line.
  Program(const fs::path& program, int port, const fs::path& error_file,
          const std::wstring& arguments = L"") {
    SetEnvironmentVariableW(L"KESTRAVA_FAKE_WEBVIEW2_PORT", std::to_wstring(port).c_str());
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE error = CreateFileW(error_file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                               CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdError = error;
    std::wstring line = L"\"" + program.wstring() + L"\"";
    if (!arguments.empty()) line += L" " + arguments;
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info)) {
      process_ = info.hProcess;
      CloseHandle(info.hThread);
      pid_ = info.dwProcessId;
    }
    CloseHandle(error);
  }
  ~Program() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, 10000);
    CloseHandle(process_);
  }

  bool started() const { return process_ != nullptr; }
  DWORD pid() const { return pid_; }
  bool running() const {
    return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT;
  }
  std::optional<DWORD> exit_code() const {
    if (WaitForSingleObject(process_, static_cast<DWORD>(kPatience.count() * 1000)) !=
        WAIT_OBJECT_0)
      return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
  }

 private:
  HANDLE process_ = nullptr;
  DWORD pid_ = 0;
};

std::wstring class_of(HWND window) {
  wchar_t name[256] = {};
  GetClassNameW(window, name, 256);
  return name;
}

std::string text_of(HWND window) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return platform::narrow(text);
}

// The captioned top-level windows of process `pid` whose class is (or, with `dialog` false,
// is not) the dialog class of message boxes. Windows without a caption (the input method's)
// are not the program's own.
std::vector<HWND> windows_of(DWORD pid, bool dialog) {
  struct Search {
    DWORD pid;
    bool dialog;
    std::vector<HWND> found;
  } search{pid, dialog, {}};
  EnumWindows(
      [](HWND window, LPARAM data) -> BOOL {
        auto* search = reinterpret_cast<Search*>(data);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        const bool captioned = (GetWindowLongPtrW(window, GWL_STYLE) & WS_CAPTION) == WS_CAPTION;
        if (owner == search->pid && captioned && (class_of(window) == L"#32770") == search->dialog)
          search->found.push_back(window);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The texts of a message box's static controls.
std::vector<std::string> box_texts(HWND box) {
  std::vector<std::string> texts;
  EnumChildWindows(
      box,
      [](HWND child, LPARAM data) -> BOOL {
        const std::string text = text_of(child);
        if (class_of(child) == L"Static" && !text.empty())
          reinterpret_cast<std::vector<std::string>*>(data)->push_back(text);
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&texts));
  return texts;
}

HWND wait_for_box(DWORD pid) {
  HWND box = nullptr;
  eventually([&] {
    auto boxes = windows_of(pid, true);
    for (HWND candidate : boxes)
      if (IsWindowVisible(candidate) && !box_texts(candidate).empty()) box = candidate;
    return box != nullptr;
  });
  return box;
}

// --- registry ------------------------------------------------------------------------------------

void set_string(HKEY root, const std::wstring& key, const wchar_t* name, const std::wstring& value,
                REGSAM view = 0) {
  HKEY opened = nullptr;
  ASSERT_EQ(RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                            &opened, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(opened, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(opened);
}

std::optional<std::wstring> get_string(HKEY root, const std::wstring& key, const wchar_t* name,
                                       REGSAM view = 0) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, &opened) != ERROR_SUCCESS)
    return std::nullopt;
  const LONG result = RegGetValueW(opened, nullptr, name, RRF_RT_REG_SZ, nullptr, value, &size);
  RegCloseKey(opened);
  if (result != ERROR_SUCCESS) return std::nullopt;
  return std::wstring(value);
}

void delete_value(HKEY root, const std::wstring& key, const wchar_t* name, REGSAM view = 0) {
  HKEY opened = nullptr;
  if (RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE | view, &opened) != ERROR_SUCCESS) return;
  RegDeleteValueW(opened, name);
  RegCloseKey(opened);
}

void unregister_runtime() {
  for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
    for (const wchar_t* key : {kClientState, kBetaClientState})
      delete_value(root, key, L"EBWebView", KEY_WOW64_32KEY);
}

// Stands the recorder in for the system's browser, for http and https, while it lives.
class BrowserStandIn {
 public:
  explicit BrowserStandIn(const fs::path& log) {
    SetEnvironmentVariableW(L"KESTRAVA_TEST_URL_LOG", log.c_str());
    for (const wchar_t* scheme : {L"http", L"https"}) {
      const std::wstring key =
          std::wstring(L"Software\\Classes\\") + scheme + L"\\shell\\open\\command";
      saved_.emplace_back(key, get_string(HKEY_LOCAL_MACHINE, key, nullptr));
      set_string(HKEY_LOCAL_MACHINE, key, nullptr, L"\"" + kUrlRecorder.wstring() + L"\" \"%1\"");
    }
  }
  ~BrowserStandIn() {
    for (const auto& [key, value] : saved_) {
      if (value)
        set_string(HKEY_LOCAL_MACHINE, key, nullptr, *value);
      else
        delete_value(HKEY_LOCAL_MACHINE, key, nullptr);
    }
  }

 private:
  std::vector<std::pair<std::wstring, std::optional<std::wstring>>> saved_;
};

// Sets an environment variable of this process, which the programs it starts inherit, for
// the life of the object.
class ScopedVariable {
 public:
  ScopedVariable(const wchar_t* name, const std::wstring& value) : name_(name) {
    SetEnvironmentVariableW(name, value.c_str());
  }
  ~ScopedVariable() { SetEnvironmentVariableW(name_, nullptr); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const wchar_t* name_;
};

// --- the host with the test runtime --------------------------------------------------------------

class WebView2Host : public testing::Test {
 protected:
  void SetUp() override {
    unregister_runtime();
    // An installed runtime's folder is named for its version.
    runtime_folder_ = temp_.path() / "120.0.2210.91";
    fs::create_directories(runtime_folder_ / "EBWebView" / "x64");
    fs::copy_file(kFakeRuntime,
                  runtime_folder_ / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
    set_string(HKEY_CURRENT_USER, kClientState, L"EBWebView", runtime_folder_.wstring(),
               KEY_WOW64_32KEY);
  }

  void TearDown() override {
    program_.reset();
    unregister_runtime();
    for (const json& event : link_.events())
      EXPECT_NE(event.value("event", ""), "unexpected") << "the host called " << event.dump();
  }

  // Starts the program and waits until the runtime has loaded its first page.
  void start(const fs::path& program = kProgram) {
    program_ = std::make_unique<Program>(program, link_.port(), temp_.path() / "stderr.txt");
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(link_.accept()) << "the program never reached the runtime: "
                                << read_file(temp_.path() / "stderr.txt");
    loaded_ = link_.wait_for([](const json& e) { return e.value("event", "") == "loaded"; });
    ASSERT_FALSE(loaded_.is_null()) << "no page was loaded";
    hello();
    ASSERT_FALSE(document_.empty()) << "the host gave the page no identity";
  }

  // Asks for the shown document's identity, as the page's bridge does first, and keeps it
  // as the identity of the calls that follow.
  void hello() {
    auto identities = [this] {
      std::vector<std::string> found;
      for (const json& e : link_.events()) {
        if (e.value("event", "") != "posted") continue;
        const json answer = json::parse(e.value("text", ""), nullptr, false);
        if (answer.is_object() && !answer.contains("id"))
          found.push_back(answer.value("document", ""));
      }
      return found;
    };
    const std::size_t earlier = identities().size();
    link_.send({{"do", "message"},
                {"tag", ++tags_},
                {"source", std::string(kHostOrigin) + "/index.html"},
                {"text", "hello"}});
    std::vector<std::string> found;
    eventually([&] { return (found = identities()).size() > earlier; });
    document_ = found.size() > earlier ? found.back() : "";
  }

  HWND window() {
    HWND found = nullptr;
    eventually([&] {
      auto windows = windows_of(program_->pid(), false);
      found = windows.empty() ? nullptr : windows.front();
      return found != nullptr;
    });
    return found;
  }

  // Delivers what the page's bridge posts for call `id` of `message` ("<id> <JSON text>"),
  // as the document at `source`; returns the delivery's tag.
  int post_from(const std::string& source, int id, const json& message) {
    const int tag = ++tags_;
    link_.send({{"do", "message"},
                {"tag", tag},
                {"source", source},
                {"text", document_ + " " + std::to_string(id) + " " + message.dump()}});
    return tag;
  }

  // The text the host posted back for call `id`.
  std::string reply_to(int id) {
    const json event = link_.wait_for([id](const json& e) {
      if (e.value("event", "") != "posted") return false;
      const json answer = json::parse(e.value("text", ""), nullptr, false);
      return answer.is_object() && answer.value("id", -1) == id;
    });
    return event.is_null() ? "(no reply)" : event.value("text", "");
  }

  std::string invoke(int id, const std::string& kind, const std::string& name, const json& args) {
    post_from(std::string(kHostOrigin) + "/index.html", id,
              {{"kind", kind}, {"name", name}, {"args", args}});
    return reply_to(id);
  }

  // Asks for `uri` as the browser would; the runtime refuses to make the first
  // `refused_bodies` responses with a body.
  json request(const std::string& uri, int refused_bodies = 0) {
    const int tag = ++tags_;
    link_.send({{"do", "request"}, {"tag", tag}, {"uri", uri}, {"refuse_bodies", refused_bodies}});
    return link_.wait_for([tag](const json& e) {
      return e.value("event", "") == "response" && e.value("tag", 0) == tag;
    });
  }

  // How many of the runtime's events `match` accepts so far.
  long count(const std::function<bool(const json&)>& match) {
    const std::vector<json> events = link_.events();
    return std::count_if(events.begin(), events.end(), match);
  }

  // The runtime reports a failure of the page's process of `kind`, and the host has answered
  // it; true when the host reloaded the page, once it has been loaded again.
  bool page_process_fails(int kind) {
    const auto loaded = [](const json& e) { return e.value("event", "") == "loaded"; };
    const auto reload = call_named("ICoreWebView2.Reload");
    const long loads = count(loaded);
    const long reloads = count(reload);
    const int tag = ++tags_;
    link_.send({{"do", "process-failed"}, {"tag", tag}, {"kind", kind}});
    // Reported once the host's handler has returned: a reload would have been asked for.
    EXPECT_FALSE(link_
                     .wait_for([tag](const json& e) {
                       return e.value("event", "") == "process-failed" && e.value("tag", 0) == tag;
                     })
                     .is_null());
    if (count(reload) == reloads) return false;
    EXPECT_TRUE(eventually([&] { return count(loaded) > loads; })) << "the reload never loaded";
    return true;
  }

  json browser_event(const std::string& what, const std::string& uri) {
    const int tag = ++tags_;
    link_.send({{"do", what}, {"tag", tag}, {"uri", uri}});
    return link_.wait_for(
        [tag](const json& e) { return e.value("tag", 0) == tag && e.contains("uri"); });
  }

  TempDir temp_;
  fs::path runtime_folder_;
  RuntimeLink link_;
  std::unique_ptr<Program> program_;
  json loaded_;
  std::string document_;
  int tags_ = 0;
};

std::string page_file(const std::string& name) { return read_file(kPageDir / name); }

// The kinds of process failure the runtime reports (COREWEBVIEW2_PROCESS_FAILED_KIND).
constexpr int kBrowserProcessExited = 0;
constexpr int kRenderProcessExited = 1;
constexpr int kRenderProcessUnresponsive = 2;

TEST_F(WebView2Host, WindowFollowsTheManifestAndTheControlFillsIt) {
  start();
  HWND main = window();
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(text_of(main), "Kestrava");
  EXPECT_TRUE(IsWindowVisible(main));
  const UINT dpi = GetDpiForWindow(main);
  RECT client{};
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, MulDiv(920, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(620, dpi, 96));

  // The control is made for this window and covers its client area, also after a resize,
  // which cannot go below the minimum size.
  const json controller =
      link_.wait_for(call_named("ICoreWebView2Environment.CreateCoreWebView2Controller"));
  EXPECT_EQ(controller.value("parent", std::uint64_t{0}), reinterpret_cast<std::uintptr_t>(main));
  // The program's icon from its resources, drawn for the window's scale.
  EXPECT_EQ(controller["icons"], json({{"small", GetSystemMetricsForDpi(SM_CXSMICON, dpi)},
                                       {"big", GetSystemMetricsForDpi(SM_CXICON, dpi)}}));
  auto bounds_of = [&](LONG width, LONG height) {
    return link_.wait_for([=](const json& e) {
      return call_named("ICoreWebView2Controller.put_Bounds")(e) &&
             e["bounds"] == json{{"left", 0}, {"top", 0}, {"right", width}, {"bottom", height}};
    });
  };
  EXPECT_FALSE(bounds_of(client.right, client.bottom).is_null());
  SetWindowPos(main, nullptr, 0, 0, 200, 150, SWP_NOMOVE | SWP_NOZORDER);
  GetClientRect(main, &client);
  EXPECT_EQ(client.right, MulDiv(760, dpi, 96));
  EXPECT_EQ(client.bottom, MulDiv(500, dpi, 96));
  EXPECT_FALSE(bounds_of(client.right, client.bottom).is_null());
  // Minimised and restored, the control is never given an empty area.
  ShowWindow(main, SW_MINIMIZE);
  EXPECT_TRUE(eventually([&] { return IsIconic(main) != FALSE; }));
  ShowWindow(main, SW_RESTORE);
  EXPECT_TRUE(eventually([&] { return IsIconic(main) == FALSE; }));
  invoke(1, "command", "status", json::object());  // a round trip through the window's loop
  for (const json& event : link_.events()) {
    if (!call_named("ICoreWebView2Controller.put_Bounds")(event)) continue;
    const json& bounds = event["bounds"];
    EXPECT_TRUE(bounds["right"] > bounds["left"] && bounds["bottom"] > bounds["top"])
        << event.dump();
  }

  // The installed runtime, with the page's storage in the per-user data folder.
  const json environment =
      link_.wait_for([](const json& e) { return e.value("event", "") == "environment"; });
  EXPECT_EQ(environment.value("entry", ""), "CreateWebViewEnvironmentWithOptionsInternal");
  EXPECT_EQ(environment.value("runtime_kind", -1), 0);
  PWSTR local = nullptr;
  ASSERT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &local), S_OK);
  EXPECT_EQ(fs::path(environment.value("user_data_folder", "")),
            fs::path(local) / product::kIdentifier / "webview");
  CoTaskMemFree(local);

  for (const auto& [setting, value] :
       std::vector<std::pair<std::string, bool>>{{"put_IsScriptEnabled", true},
                                                 {"put_IsWebMessageEnabled", true},
                                                 {"put_AreDevToolsEnabled", false},
                                                 {"put_IsZoomControlEnabled", false},
                                                 {"put_IsStatusBarEnabled", false},
                                                 {"put_AreDefaultContextMenusEnabled", false},
                                                 {"put_AreBrowserAcceleratorKeysEnabled", false},
                                                 {"put_IsSwipeNavigationEnabled", false}}) {
    const json event = link_.wait_for(call_named("ICoreWebView2Settings." + setting));
    EXPECT_EQ(event.value("value", !value), value) << setting;
  }
}

// A runtime that offers settings interfaces only up to `newest`: the switches of the later
// ones are skipped, the rest made, and the window opens all the same.
struct OlderSettingsCase {
  const char* newest;
  std::map<std::string, bool> made;  // the later switches set, and to what
};

class WebView2OlderSettings : public WebView2Host,
                              public testing::WithParamInterface<OlderSettingsCase> {};

TEST_P(WebView2OlderSettings, TheWindowOpensWithTheSwitchesTheRuntimeHas) {
  ScopedVariable newest(L"KESTRAVA_FAKE_WEBVIEW2_SETTINGS", platform::widen(GetParam().newest));
  start();
  EXPECT_NE(window(), nullptr);
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
  std::map<std::string, bool> made;
  for (const json& event : link_.events())
    for (const char* later :
         {"put_AreBrowserAcceleratorKeysEnabled", "put_IsSwipeNavigationEnabled"})
      if (call_named(std::string("ICoreWebView2Settings.") + later)(event))
        made[later] = event.value("value", true);
  EXPECT_EQ(made, GetParam().made);
  EXPECT_FALSE(
      link_.wait_for(call_named("ICoreWebView2Settings.put_IsStatusBarEnabled")).is_null());
}

INSTANTIATE_TEST_SUITE_P(
    Runtimes, WebView2OlderSettings,
    testing::Values(OlderSettingsCase{"ICoreWebView2Settings", {}},
                    OlderSettingsCase{"ICoreWebView2Settings5",
                                      {{"put_AreBrowserAcceleratorKeysEnabled", false}}}),
    [](const testing::TestParamInfo<OlderSettingsCase>& info) { return info.param.newest; });

TEST_F(WebView2Host, HostOriginIsServedFromTheProgram) {
  start();
  const std::string origin = kHostOrigin;
  EXPECT_EQ(loaded_.value("uri", ""), origin + "/index.html");
  EXPECT_EQ(loaded_["response"].value("status", 0), 200);
  const json filter = link_.wait_for(call_named("ICoreWebView2.AddWebResourceRequestedFilter"));
  EXPECT_EQ(filter.value("uri", ""), origin + "/*");

  struct Case {
    std::string path;
    int status;
    std::string headers;
    std::string body;
  };
  const std::string html =
      "Content-Type: text/html\r\nContent-Security-Policy: " + std::string(product::kContentPolicy);
  const std::vector<Case> cases = {
      {"/index.html", 200, html, page_file("index.html")},
      {"/app.js", 200, "Content-Type: text/javascript", page_file("app.js")},
      {"/style.css", 200, "Content-Type: text/css", page_file("style.css")},
      {"/app.js?v=2#top", 200, "Content-Type: text/javascript", page_file("app.js")},
      {"/missing.js", 404, "Content-Type: text/plain", "not found"},
      {"/", 404, "Content-Type: text/plain", "not found"},
      {"/ui/index.html", 404, "Content-Type: text/plain", "not found"},
  };
  for (const Case& c : cases) {
    const json response = request(origin + c.path);
    EXPECT_TRUE(response.value("intercepted", false)) << c.path;
    EXPECT_EQ(response.value("status", 0), c.status) << c.path;
    EXPECT_EQ(response.value("headers", ""), c.headers) << c.path;
    // Compared whole, reported short: the page files are long.
    const std::string body = response.value("body", "");
    EXPECT_TRUE(body == c.body) << c.path << ": " << body.size() << " bytes served, "
                                << c.body.size() << " in the page folder";
  }
  EXPECT_EQ(request(origin + "/index.html")["reason"], "OK");
  EXPECT_EQ(request(origin + "/missing.js")["reason"], "Not Found");
  // A response whose body the runtime cannot take is still answered, never left to the
  // network, where *.localhost is the loopback.
  for (const std::string path : {"/index.html", "/missing.js"}) {
    const json failed = request(origin + path, 1);
    EXPECT_TRUE(failed.value("intercepted", false)) << path;
    EXPECT_EQ(failed["status"], 500) << path;
    EXPECT_EQ(failed["reason"], "Internal Server Error") << path;
    EXPECT_EQ(failed.value("body", "?"), "") << path;
  }
  // Other origins are the network's, not the host's.
  EXPECT_FALSE(request("https://example.com/app.js").value("intercepted", true));
  EXPECT_FALSE(request("http://kestrava.localhost.example.com/app.js").value("intercepted", true));
}

TEST_F(WebView2Host, ScriptsAreInPlaceBeforeThePageLoads) {
  start();
  const std::vector<json> events = link_.events();
  auto position = [&](const std::function<bool(const json&)>& match) {
    for (std::size_t i = 0; i < events.size(); ++i)
      if (match(events[i])) return static_cast<long>(i);
    return -1L;
  };
  const long navigate = position(call_named("ICoreWebView2.Navigate"));
  ASSERT_GE(navigate, 0);
  EXPECT_EQ(events[static_cast<std::size_t>(navigate)].value("uri", ""),
            std::string(kHostOrigin) + "/index.html");
  EXPECT_LT(position(call_named("ICoreWebView2.add_WebMessageReceived")), navigate);
  EXPECT_LT(position(call_named("ICoreWebView2.add_WebResourceRequested")), navigate);

  std::vector<std::string> scripts;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (call_named("ICoreWebView2.AddScriptToExecuteOnDocumentCreated")(events[i])) {
      EXPECT_LT(static_cast<long>(i), navigate);
      scripts.push_back(events[i].value("script", ""));
    }
    if (events[i].value("event", "") == "script-added") {
      EXPECT_LT(static_cast<long>(i), navigate)
          << "navigated before the runtime took script " << events[i]["index"];
    }
  }
  // The bridge, then the two facilities' scripts, each for the host's own top document only.
  ASSERT_EQ(scripts.size(), 3u);
  EXPECT_NE(scripts[0].find("__KESTRAVA__"), std::string::npos);
  EXPECT_NE(scripts[0].find("window.chrome.webview"), std::string::npos);
  for (const std::string& script : scripts)
    EXPECT_EQ(
        script.rfind(
            "if (window === window.top && window.location.origin === 'http://kestrava.localhost')",
            0),
        0u);
}

TEST_F(WebView2Host, CommandsAreAnsweredByCallId) {
  start();
  struct Case {
    int id;
    std::string name;
    json args;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {1, "status", json::object(),
       R"({"ok":true,"value":{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}})"},
      {2, "Status", json::object(), R"({"ok":false,"error":"command Status not found"})"},
      {3,
       "set_system_proxy",
       {{"enable", "yes"}},
       R"({"ok":false,"error":"invalid args `enable` for command `set_system_proxy`: expected a boolean"})"},
      {4, "start_singbox", json::object(),
       R"({"ok":false,"error":"invalid args `req` for command `start_singbox`: missing required key `req`"})"},
  };
  // All sent before any answer is read: the answers may come in any order.
  for (const Case& c : cases)
    post_from(std::string(kHostOrigin) + "/index.html", c.id,
              {{"kind", "command"}, {"name", c.name}, {"args", c.args}});
  for (const Case& c : cases)
    EXPECT_EQ(reply_to(c.id), R"({"document":")" + document_ + R"(","id":)" + std::to_string(c.id) +
                                  R"(,"reply":)" + c.reply + "}");
}

TEST_F(WebView2Host, MessagesFromOtherDocumentsOrWithoutACallIdAreIgnored) {
  start();
  const std::string status = R"({"kind":"command","name":"status","args":{}})";
  const std::string own = std::string(kHostOrigin) + "/index.html";
  const std::string call = document_ + " ";
  const std::vector<std::pair<std::string, std::string>> messages = {
      {"https://evil.example/", call + "101 " + status},
      {"http://kestrava.localhost.evil.example/index.html", call + "102 " + status},
      {"http://evil.example/http://kestrava.localhost/index.html", call + "103 " + status},
      {"https://kestrava.localhost/index.html", call + "104 " + status},
      {"http://kestrava.localhost:8080/index.html", call + "105 " + status},
      {"about:blank", call + "106 " + status},
      {"", call + "107 " + status},
      {"https://evil.example/", "hello"},
      {own, call + status},
      {own, call + "x7 " + status},
      {own, call + "007 " + status},
      // Without the document's identity, or with another one.
      {own, "108 " + status},
      {own, "0123456789abcdef0123456789abcdef 109 " + status},
      {own, document_.substr(1) + " 110 " + status},
  };
  for (const auto& [source, text] : messages) {
    const int tag = ++tags_;
    link_.send({{"do", "message"}, {"tag", tag}, {"source", source}, {"text", text}});
    link_.wait_for([tag](const json& e) {
      return e.value("event", "") == "delivered" && e.value("tag", 0) == tag;
    });
  }
  // The router takes messages in order and settles a refusal before it reads the next one:
  // had any of those been taken, its answer would be posted before this one.
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
  int identities = 0;
  for (const json& event : link_.events()) {
    if (event.value("event", "") != "posted") continue;
    const json answer = json::parse(event.value("text", ""));
    if (!answer.contains("id"))
      ++identities;
    else
      EXPECT_EQ(answer.value("id", 0), 1) << event.dump();
  }
  EXPECT_EQ(identities, 1) << "only the host's own page is given an identity";
}

TEST_F(WebView2Host, AnAnswerForAnEarlierDocumentSettlesNoCallOfTheNextOne) {
  start();
  const std::string first = document_;
  const std::string own = std::string(kHostOrigin) + "/index.html";
  // Call 1 of the first document, and a reload in the same turn of the window's loop: the
  // call's answer is owed to a document that has gone.
  link_.send({{"do", "message"},
              {"tag", ++tags_},
              {"source", own},
              {"reload", true},
              {"text", first + R"( 1 {"kind":"command","name":"status","args":{}})"}});
  EXPECT_TRUE(eventually([&] {
    const std::vector<json> events = link_.events();
    return std::count_if(events.begin(), events.end(),
                         [](const json& e) { return e.value("event", "") == "loaded"; }) == 2;
  }));
  hello();
  ASSERT_NE(document_, first);
  // The new document's call 1 is answered with its own answer; the first document's was
  // never posted.
  EXPECT_EQ(invoke(1, "command", "Status", json::object()),
            R"({"document":")" + document_ +
                R"(","id":1,"reply":{"ok":false,"error":"command Status not found"}})");
  for (const json& event : link_.events()) {
    if (event.value("event", "") != "posted") continue;
    const json answer = json::parse(event.value("text", ""));
    if (answer.contains("id")) EXPECT_EQ(answer.value("document", ""), document_) << event.dump();
  }
}

TEST_F(WebView2Host, CloseHidesTheWindowAndTheProcessGoesOn) {
  start();
  HWND main = window();
  ASSERT_NE(main, nullptr);
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  EXPECT_TRUE(IsWindow(main));
  EXPECT_TRUE(program_->running());
  EXPECT_EQ(
      invoke(1, "command", "status", json::object()),
      R"({"document":")" + document_ +
          R"(","id":1,"reply":{"ok":true,"value":{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}}})");
  for (const json& event : link_.events())
    EXPECT_FALSE(call_named("ICoreWebView2Controller.Close")(event)) << "the web view was closed";
}

TEST_F(WebView2Host, OtherAddressesGoToTheSystemBrowserOrNowhere) {
  const fs::path log = temp_.path() / "opened.txt";
  BrowserStandIn browser(log);
  start();
  struct Case {
    std::string how;  // "navigate", "new-window" or "open" (the page's external-open operation)
    std::string address;
    bool opened;
  };
  // Those that open nothing first: once the last address has arrived, any earlier one
  // would have arrived before it.
  const std::vector<Case> cases = {
      {"new-window", "javascript:alert(1)", false},
      {"navigate", "javascript:alert(1)", false},
      {"navigate", "file:///C:/windows/win.ini", false},
      {"new-window", "https://a", false},
      {"open", "javascript:alert(1)", false},
      {"open", "file:///C:/windows/win.ini", false},
      {"new-window", "https://example.com/new", true},
      {"navigate", "http://example.org/away?x=1", true},
      {"open", "https://example.net/link", true},
  };
  int id = 0;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    if (c.how == "open") {
      const std::string reply = invoke(++id, "op", "opener:open-url", {{"url", c.address}});
      EXPECT_EQ(reply.find(R"("ok":true)") != std::string::npos, c.opened)
          << c.address << ": " << reply;
    } else {
      const json event = browser_event(c.how, c.address);
      EXPECT_TRUE(event.value(c.how == "navigate" ? "cancelled" : "handled", false))
          << c.how << " " << c.address;
    }
    if (c.opened) expected.push_back(c.address);
  }
  // The host's own pages stay in the window.
  EXPECT_FALSE(
      browser_event("navigate", std::string(kHostOrigin) + "/index.html").value("cancelled", true));

  std::vector<std::string> opened;
  eventually([&] {
    std::istringstream lines(fs::exists(log) ? read_file(log) : "");
    opened.clear();
    for (std::string line; std::getline(lines, line);) opened.push_back(line);
    return opened.size() >= expected.size();
  });
  EXPECT_EQ(std::multiset<std::string>(opened.begin(), opened.end()),
            std::multiset<std::string>(expected.begin(), expected.end()));
}

TEST_F(WebView2Host, AlertShowsABoxWithoutWaitingAndConfirmIsRefused) {
  start();
  const std::string message = "订阅同步失败：HTTP 500";
  // The page has its answer while the box is still up.
  EXPECT_EQ(invoke(1, "op", "dialog:message", {{"message", message}}),
            R"({"document":")" + document_ + R"(","id":1,"reply":{"ok":true,"value":null}})");
  HWND box = wait_for_box(program_->pid());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(text_of(box), "Kestrava");
  EXPECT_EQ(box_texts(box), std::vector<std::string>{message});
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindow(box); }));

  const std::string refused = invoke(2, "op", "dialog:confirm", {{"message", "?"}});
  EXPECT_EQ(
      refused.rfind(R"({"document":")" + document_ + R"(","id":2,"reply":{"ok":false,"error":)", 0),
      0u)
      << refused;
}

TEST_F(WebView2Host, LoaderBesideTheProgramComesFirst) {
  // A copy of the program with the runtime beside it as WebView2Loader.dll; the installed
  // runtime stays registered.
  const fs::path folder = temp_.path() / "program";
  fs::create_directories(folder);
  fs::copy_file(kProgram, folder / kProgram.filename());
  fs::copy_file(kFakeRuntime, folder / "WebView2Loader.dll");
  start(folder / kProgram.filename());
  const json environment =
      link_.wait_for([](const json& e) { return e.value("event", "") == "environment"; });
  EXPECT_EQ(environment.value("entry", ""), "CreateCoreWebView2EnvironmentWithOptions");
  EXPECT_TRUE(environment["browser_folder"].is_null());
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

// The environment attempts the runtime reported, in order: whether each succeeded.
std::vector<bool> environment_attempts(const std::vector<json>& events) {
  std::vector<bool> attempts;
  for (const json& event : events)
    if (event.value("event", "") == "environment")
      attempts.push_back(event.value("succeeded", false));
  return attempts;
}

TEST_F(WebView2Host, EnvironmentCreationIsTriedAgainAfterPassingFailures) {
  ScopedVariable failures(L"KESTRAVA_FAKE_WEBVIEW2_ENVIRONMENT_FAILURES", L"2");
  start();
  EXPECT_EQ(environment_attempts(link_.events()), (std::vector<bool>{false, false, true}));
  EXPECT_NE(window(), nullptr);
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

TEST_F(WebView2Host, EnvironmentThatCannotBeMadeIsShownThenTheProgramEnds) {
  ScopedVariable failures(L"KESTRAVA_FAKE_WEBVIEW2_ENVIRONMENT_FAILURES", L"always");
  program_ = std::make_unique<Program>(kProgram, link_.port(), temp_.path() / "stderr.txt");
  ASSERT_TRUE(program_->started());
  ASSERT_TRUE(link_.accept());
  HWND box = wait_for_box(program_->pid());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(text_of(box), "Kestrava");
  const std::vector<std::string> texts = box_texts(box);
  ASSERT_EQ(texts.size(), 1u);
  EXPECT_EQ(
      texts[0].rfind("Kestrava cannot open its window: cannot create the WebView2 environment", 0),
      0u)
      << texts[0];
  // Tried again a bounded number of times before the box.
  EXPECT_EQ(environment_attempts(link_.events()), std::vector<bool>(5, false));
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  const std::optional<DWORD> code = program_->exit_code();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0u);
}

TEST_F(WebView2Host, AFailedPageProcessReloadsThePageUnderANewIdentity) {
  start();
  // The page's process ends, or stops answering: the page is loaded again and is answered
  // under its new identity.
  int id = 0;
  for (const int kind : {kRenderProcessExited, kRenderProcessUnresponsive, kRenderProcessExited}) {
    EXPECT_TRUE(page_process_fails(kind)) << "kind " << kind;
    const std::string earlier = document_;
    hello();
    EXPECT_NE(document_, earlier);
    ++id;
    EXPECT_EQ(
        invoke(id, "command", "status", json::object()),
        R"({"document":")" + document_ + R"(","id":)" + std::to_string(id) +
            R"(,"reply":{"ok":true,"value":{"running":false,"proxy_enabled":false,"local_socks":null,"local_http":null}}})");
  }
}

TEST_F(WebView2Host, AFailedBrowserProcessIsShownThenTheProgramEnds) {
  start();
  link_.send({{"do", "process-failed"}, {"tag", ++tags_}, {"kind", kBrowserProcessExited}});
  HWND box = wait_for_box(program_->pid());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box_texts(box),
            std::vector<std::string>{"Kestrava stopped: the web view's browser process ended."});
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  const std::optional<DWORD> code = program_->exit_code();
  ASSERT_TRUE(code.has_value());
  EXPECT_NE(*code, 0u);
}

TEST_F(WebView2Host, OnlyABetaRuntimeIsFound) {
  unregister_runtime();
  set_string(HKEY_CURRENT_USER, kBetaClientState, L"EBWebView", runtime_folder_.wstring(),
             KEY_WOW64_32KEY);
  start();
  const json environment =
      link_.wait_for([](const json& e) { return e.value("event", "") == "environment"; });
  EXPECT_EQ(environment.value("entry", ""), "CreateWebViewEnvironmentWithOptionsInternal");
  EXPECT_EQ(environment.value("runtime_kind", -1), 0);
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

TEST_F(WebView2Host, BrowserFolderVariableNamesAFixedVersionRuntime) {
  // The installed runtime stays registered: the administrator's folder comes first.
  const fs::path fixed = temp_.path() / "fixed";
  fs::create_directories(fixed / "EBWebView" / "x64");
  fs::copy_file(kFakeRuntime, fixed / "EBWebView" / "x64" / "EmbeddedBrowserWebView.dll");
  ScopedVariable folder(L"WEBVIEW2_BROWSER_EXECUTABLE_FOLDER", fixed.wstring());
  start();
  const json environment =
      link_.wait_for([](const json& e) { return e.value("event", "") == "environment"; });
  EXPECT_EQ(environment.value("entry", ""), "CreateWebViewEnvironmentWithOptionsInternal");
  EXPECT_EQ(environment.value("runtime_kind", -1), 1);
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

// WEBVIEW2_USER_DATA_FOLDER stands in for the program's own data folder, as the loader lets
// it; a relative one lies beside the program.
class WebView2UserDataVariable : public WebView2Host, public testing::WithParamInterface<bool> {};

TEST_P(WebView2UserDataVariable, NamesTheRuntimesDataFolder) {
  const bool relative = GetParam();
  const fs::path named = relative ? fs::path("webview-data") : temp_.path() / "webview-data";
  ScopedVariable folder(L"WEBVIEW2_USER_DATA_FOLDER", named.wstring());
  start();
  const json environment =
      link_.wait_for([](const json& e) { return e.value("event", "") == "environment"; });
  EXPECT_EQ(fs::path(environment.value("user_data_folder", "")),
            relative ? kProgram.parent_path() / named : named);
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Paths, WebView2UserDataVariable, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Relative" : "Absolute";
                         });

TEST(WebView2Missing, OneMessageBoxThenExit101) {
  unregister_runtime();
  TempDir temp;
  RuntimeLink link;
  Program program(kProgram, link.port(), temp.path() / "stderr.txt");
  ASSERT_TRUE(program.started());
  HWND box = wait_for_box(program.pid());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(text_of(box), "Kestrava");
  const std::vector<std::string> texts = box_texts(box);
  ASSERT_EQ(texts.size(), 1u);
  const std::string& text = texts[0];
  EXPECT_NE(text.find("WebView2 Runtime was not found"), std::string::npos) << text;
  EXPECT_NE(text.find("WebView2Loader.dll"), std::string::npos) << text;
  EXPECT_NE(text.find("Install the Microsoft Edge WebView2 Runtime"), std::string::npos) << text;
  EXPECT_TRUE(windows_of(program.pid(), false).empty()) << "no empty main window beside the box";
  PostMessageW(box, WM_COMMAND, IDOK, 0);
  EXPECT_EQ(program.exit_code(), std::optional<DWORD>(101));
  std::string error = read_file(temp.path() / "stderr.txt");
  while (!error.empty() && (error.back() == '\n' || error.back() == '\r')) error.pop_back();
  EXPECT_EQ(error, "Failed to setup app: " + text);
}

// --- one copy per session, the status icon and the way out --------------------------------------

// The program's status icon window; null when it has none.
HWND status_window() {
  HWND found = nullptr;
  eventually([&] {
    found = FindWindowW(shell::status_window_class(product::kIdentifier).c_str(), nullptr);
    return found != nullptr;
  });
  return found;
}

NOTIFYICONDATAW icon_of(HWND icon_window) {
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof data;
  data.hWnd = icon_window;
  data.uID = shell::kStatusIconId;
  return data;
}

// True while the notification area holds the window's icon: only an icon it holds can be
// changed, and with no flags nothing of it is.
bool in_notification_area(HWND icon_window) {
  NOTIFYICONDATAW data = icon_of(icon_window);
  return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

TEST_F(WebView2Host, ALaterLaunchShowsTheRunningCopysWindowAndEnds) {
  start();
  HWND main = window();
  ASSERT_NE(main, nullptr);
  // A start at log-in that finds this copy running ends and leaves its window hidden.
  PostMessageW(main, WM_CLOSE, 0, 0);
  EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); }));
  {
    Program at_login(kProgram, link_.port(), temp_.path() / "at-login.txt", L"--hidden");
    ASSERT_TRUE(at_login.started());
    EXPECT_EQ(at_login.exit_code(), std::optional<DWORD>(0));
    Sleep(1000);
    EXPECT_FALSE(IsWindowVisible(main));
  }
  const std::vector<std::pair<std::string, std::function<void()>>> put_aways = {
      {"hidden by a close", [&] { PostMessageW(main, WM_CLOSE, 0, 0); }},
      {"minimised", [&] { ShowWindow(main, SW_MINIMIZE); }},
  };
  for (const auto& [how, put_away] : put_aways) {
    put_away();
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main) || IsIconic(main); })) << how;
    Program later(kProgram, link_.port(), temp_.path() / "later.txt");
    ASSERT_TRUE(later.started());
    EXPECT_EQ(later.exit_code(), std::optional<DWORD>(0)) << how;
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) && !IsIconic(main); })) << how;
    EXPECT_TRUE(program_->running()) << how;
  }
  // The copy that runs went on as it was: the same document is answered.
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

TEST_F(WebView2Host, TheStatusIconComesBackWithExplorerAndShowsTheWindow) {
  start();
  HWND main = window();
  HWND icon = status_window();
  ASSERT_NE(icon, nullptr);
  DWORD owner = 0;
  GetWindowThreadProcessId(icon, &owner);
  EXPECT_EQ(owner, program_->pid());
  EXPECT_FALSE(IsWindowVisible(icon));
  EXPECT_TRUE(eventually([&] { return in_notification_area(icon); }));

  // Explorer started again, with an empty notification area, and announces itself.
  NOTIFYICONDATAW data = icon_of(icon);
  ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
  EXPECT_FALSE(in_notification_area(icon));
  PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
  EXPECT_TRUE(eventually([&] { return in_notification_area(icon); }));

  struct Case {
    std::string what;
    UINT message;
    WPARAM wparam;
    LPARAM lparam;
  };
  const std::vector<Case> cases = {
      {"a click on the icon", shell::kStatusIconMessage, 0,
       MAKELPARAM(NIN_SELECT, shell::kStatusIconId)},
      {"the icon chosen with the keyboard", shell::kStatusIconMessage, 0,
       MAKELPARAM(NIN_KEYSELECT, shell::kStatusIconId)},
      {"the menu's show entry", WM_COMMAND, shell::kShowCommand, 0},
  };
  for (const Case& c : cases) {
    PostMessageW(main, WM_CLOSE, 0, 0);
    EXPECT_TRUE(eventually([&] { return !IsWindowVisible(main); })) << c.what;
    PostMessageW(icon, c.message, c.wparam, c.lparam);
    EXPECT_TRUE(eventually([&] { return IsWindowVisible(main) != FALSE; })) << c.what;
  }
  EXPECT_TRUE(program_->running());
}

// The visible popup menu windows of process `pid`.
std::vector<HWND> menus_of(DWORD pid) {
  std::vector<HWND> menus;
  for (HWND found = nullptr; (found = FindWindowExW(nullptr, found, L"#32768", nullptr));) {
    DWORD owner = 0;
    GetWindowThreadProcessId(found, &owner);
    if (owner == pid && IsWindowVisible(found)) menus.push_back(found);
  }
  return menus;
}

// The icon's menu opens at the place the notification area names. Its entries are not read
// here: Wine gives no other process a menu's items.
TEST_F(WebView2Host, TheStatusIconsMenuOpensWhereTheNotificationAreaSays) {
  start();
  HWND icon = status_window();
  ASSERT_NE(icon, nullptr);
  PostMessageW(icon, shell::kStatusIconMessage, MAKEWPARAM(400, 600),
               MAKELPARAM(WM_CONTEXTMENU, shell::kStatusIconId));
  std::vector<HWND> menus;
  EXPECT_TRUE(eventually([&] { return (menus = menus_of(program_->pid())).size() == 1; }));
  ASSERT_EQ(menus.size(), 1u);
  RECT place{};
  GetWindowRect(menus[0], &place);
  EXPECT_EQ(place.left, 400);
  EXPECT_EQ(place.bottom, 600);
  // Escape closes it, and the program goes on.
  PostMessageW(menus[0], WM_KEYDOWN, VK_ESCAPE, 0);
  EXPECT_TRUE(eventually([&] { return menus_of(program_->pid()).empty(); }));
  EXPECT_NE(invoke(1, "command", "status", json::object()).find(R"("ok":true)"), std::string::npos);
}

constexpr wchar_t kInternetSettings[] =
    L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct RegistryValue {
  DWORD type = REG_NONE;
  std::vector<BYTE> bytes;
  bool operator==(const RegistryValue&) const = default;
  friend void PrintTo(const RegistryValue& value, std::ostream* out) {
    if (value.type == REG_DWORD && value.bytes.size() == sizeof(DWORD))
      *out << "dword " << *reinterpret_cast<const DWORD*>(value.bytes.data());
    else if (value.type == REG_SZ)
      *out << "\"" << platform::narrow(reinterpret_cast<const wchar_t*>(value.bytes.data()))
           << "\"";
    else
      *out << "type " << value.type << ", " << value.bytes.size() << " bytes";
  }
};

// The registry values that hold the user's proxy; nothing for one that is not there.
using ProxyValues = std::map<std::wstring, std::optional<RegistryValue>>;

ProxyValues proxy_values() {
  ProxyValues values;
  HKEY key = nullptr;
  RegOpenKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, KEY_QUERY_VALUE, &key);
  for (const wchar_t* name : {L"ProxyEnable", L"ProxyServer", L"ProxyOverride", L"AutoConfigURL"}) {
    DWORD type = 0;
    DWORD size = 0;
    std::optional<RegistryValue>& value = values[name];
    if (key == nullptr ||
        RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
      continue;
    value = RegistryValue{type, std::vector<BYTE>(size)};
    RegQueryValueExW(key, name, nullptr, nullptr, value->bytes.data(), &size);
  }
  if (key != nullptr) RegCloseKey(key);
  return values;
}

void put_proxy_values(const ProxyValues& values) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, kInternetSettings, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (const auto& [name, value] : values) {
    if (value)
      RegSetValueExW(key, name.c_str(), 0, value->type, value->bytes.data(),
                     static_cast<DWORD>(value->bytes.size()));
    else
      RegDeleteValueW(key, name.c_str());
  }
  RegCloseKey(key);
}

RegistryValue text_value(const std::wstring& text) {
  const auto* bytes = reinterpret_cast<const BYTE*>(text.c_str());
  return {REG_SZ, std::vector<BYTE>(bytes, bytes + (text.size() + 1) * sizeof(wchar_t))};
}

// The user's own proxy: a server with exceptions, and an automatic configuration.
ProxyValues users_own_proxy() {
  const DWORD on = 1;
  const auto* on_bytes = reinterpret_cast<const BYTE*>(&on);
  return {{L"ProxyEnable", RegistryValue{REG_DWORD, std::vector<BYTE>(on_bytes, on_bytes + 4)}},
          {L"ProxyServer", text_value(L"corp.example:3128")},
          {L"ProxyOverride", text_value(L"*.corp.example;<local>")},
          {L"AutoConfigURL", text_value(L"http://corp.example/proxy.pac")}};
}

// The program as installed with its engine (the test engine, which opens the listener),
// connected as the page connects, over the user's own proxy; then asked to end.
class WebView2WayOut;
struct WayOutCase {
  std::string name;
  // Asks the program, whose main window is `main`, to end.
  std::function<void(WebView2WayOut& test, HWND main)> ask;
  // The engine is gone and the proxy back once `ask` has returned.
  bool done_on_return;
  friend void PrintTo(const WayOutCase& c, std::ostream* out) { *out << c.name; }
};

class WebView2WayOut : public WebView2Host, public testing::WithParamInterface<WayOutCase> {
 public:
  const fs::path& program() const { return program_copy_; }
  int port() { return link_.port(); }
  const fs::path& temp() const { return temp_.path(); }
  DWORD pid() const { return program_->pid(); }
  bool page_fails(int kind) { return page_process_fails(kind); }

 protected:
  void SetUp() override {
    WebView2Host::SetUp();
    saved_ = proxy_values();
    put_proxy_values(users_own_proxy());
    program_copy_ = temp_.path() / "program" / kProgram.filename();
    fs::create_directories(program_copy_.parent_path());
    fs::copy_file(kProgram, program_copy_);
    install_engine(program_copy_.parent_path() / "binaries", "run-listen");
    data_ = *platform::local_data_root() / product::kIdentifier;
  }

  void TearDown() override {
    WebView2Host::TearDown();
    if (engine_ != 0) {
      // An engine a failed case left running would hold the listener for the next one.
      if (HANDLE engine = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(engine_))) {
        if (process_running(engine_)) TerminateProcess(engine, 1);
        CloseHandle(engine);
      }
      // What the test engine recorded; the data folder outlives the test.
      for (const char* record : {"run-", "read-", "cwd-"})
        fs::remove(data_ / (record + std::to_string(engine_) + ".txt"));
    }
    put_proxy_values(saved_);
  }

  // Starts the engine and switches the proxy on through the page's bridge; the engine's pid.
  long connect() {
    const std::vector<long> earlier = recorded_engine_pids(data_);
    start(program_copy_);
    const std::string started =
        invoke(1, "command", "start_singbox",
               {{"req", {{"config_json", listening_config(product::kListenerPort)}}}});
    EXPECT_NE(started.find(R"("ok":true)"), std::string::npos) << started;
    const std::string switched = invoke(2, "command", "set_system_proxy", {{"enable", true}});
    EXPECT_NE(switched.find(R"("ok":true)"), std::string::npos) << switched;
    EXPECT_EQ(proxy_values()[L"ProxyServer"], text_value(platform::widen(product::kListener)));
    for (long pid : recorded_engine_pids(data_))
      if (std::find(earlier.begin(), earlier.end(), pid) == earlier.end()) engine_ = pid;
    EXPECT_NE(engine_, 0) << "no engine was started";
    return engine_;
  }

  // The engine stopped and its configuration gone, and the user's own proxy back.
  void expect_put_back(long engine, const std::string& when) {
    EXPECT_TRUE(process_gone(engine)) << when;
    EXPECT_FALSE(fs::exists(data_ / "config.json")) << when;
    EXPECT_EQ(proxy_values(), users_own_proxy()) << when;
  }

  fs::path program_copy_;
  fs::path data_;
  ProxyValues saved_;
  long engine_ = 0;
};

TEST_P(WebView2WayOut, TheEngineStopsAndTheProxyGoesBackThenTheProgramEnds) {
  const long engine = connect();
  ASSERT_NE(engine, 0);
  HWND main = window();
  ASSERT_NE(main, nullptr);
  GetParam().ask(*this, main);
  if (GetParam().done_on_return) expect_put_back(engine, "once asked");
  EXPECT_EQ(program_->exit_code(), std::optional<DWORD>(0));
  expect_put_back(engine, "once ended");
}

// Sends `message` to `window` and returns its answer; fails the test when none comes.
LRESULT answer_to(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  DWORD_PTR answer = 0;
  EXPECT_NE(SendMessageTimeoutW(window, message, wparam, lparam, SMTO_NORMAL,
                                static_cast<UINT>(kPatience.count() * 1000), &answer),
            0);
  return static_cast<LRESULT>(answer);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, WebView2WayOut,
    testing::Values(WayOutCase{"TheStatusIconsQuitEntry",
                               [](WebView2WayOut&, HWND) {
                                 PostMessageW(status_window(), WM_COMMAND, shell::kQuitCommand, 0);
                               },
                               false},
                    // It returns once the copy that runs has ended.
                    WayOutCase{"ALaterLaunchWithQuit",
                               [](WebView2WayOut& test, HWND) {
                                 Program later(test.program(), test.port(),
                                               test.temp() / "quit.txt", L"--quit");
                                 ASSERT_TRUE(later.started());
                                 EXPECT_EQ(later.exit_code(), std::optional<DWORD>(0));
                               },
                               true},
                    WayOutCase{"QueryEndSession",
                               [](WebView2WayOut&, HWND main) {
                                 EXPECT_EQ(
                                     answer_to(main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF),
                                     TRUE);
                               },
                               false},
                    // The process may be ended as soon as the window has answered: the clean-up is
                    // done by then.
                    WayOutCase{"EndSession",
                               [](WebView2WayOut&, HWND main) {
                                 answer_to(main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
                               },
                               true},
                    // Reloaded three times within the minute, the page fails a fourth time:
                    // the user is told, and the program quits once the box is closed.
                    WayOutCase{"APageThatKeepsFailing",
                               [](WebView2WayOut& test, HWND) {
                                 for (int reload = 0; reload < 3; ++reload)
                                   EXPECT_TRUE(test.page_fails(kRenderProcessExited)) << reload;
                                 EXPECT_FALSE(test.page_fails(kRenderProcessUnresponsive));
                                 HWND box = wait_for_box(test.pid());
                                 ASSERT_NE(box, nullptr);
                                 EXPECT_EQ(text_of(box), "Kestrava");
                                 EXPECT_EQ(box_texts(box),
                                           std::vector<std::string>{
                                               "Kestrava will quit: the page in its window keeps "
                                               "failing."});
                                 PostMessageW(box, WM_COMMAND, IDOK, 0);
                               },
                               false}),
    [](const testing::TestParamInfo<WayOutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kestrava::test
