// A test stand-in for the WebView2 runtime, built as a DLL that plays both
// EmbeddedBrowserWebView.dll (CreateWebViewEnvironmentWithOptionsInternal) and
// WebView2Loader.dll (CreateCoreWebView2EnvironmentWithOptions).
//
// Its objects are laid out from the recorded interface facts alone (fake_slots.h, made
// from webview2_interfaces.txt), never from the shell's own declarations: a method the
// shell calls through a wrong slot lands on a different method here, or on a stub that
// reports the call as unexpected.
//
// It links to the test over loopback TCP (the port in KESTRAVA_FAKE_WEBVIEW2_PORT), one
// JSON object per line. It reports what the shell calls ({"event":"call"}), what it posts
// to the page ({"event":"posted"}) and the answers to requests; on the test's word it
// plays the browser's part: requesting addresses, delivering messages from the page and
// starting navigations and new windows. Like the real runtime, it calls the shell only
// on the thread that created the environment, through that thread's message loop.
#include <winsock2.h>
#include <windows.h>
#include <objidl.h>
#include <ws2tcpip.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_slots.h"

namespace {

using json = nlohmann::json;
using Work = std::function<void()>;

std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size,
                      nullptr, nullptr);
  return out;
}

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

std::string text_of(LPCWSTR text) { return text == nullptr ? std::string() : narrow(text); }

LPWSTR task_string(const std::wstring& text) {
  auto* out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(wchar_t));
  return out;
}

// --- the link to the test -----------------------------------------------------------------

class Link {
 public:
  bool open(int port) {
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }

  void send(const json& event) {
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t sent = 0;
    while (sent < line.size()) {
      const int n = ::send(socket_, line.data() + sent, static_cast<int>(line.size() - sent), 0);
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

  // Reads the test's lines on a thread of its own and hands each to `deliver`.
  void read_lines(std::function<void(std::string)> deliver) {
    std::thread([this, deliver = std::move(deliver)] {
      std::string buffer;
      char chunk[4096];
      for (;;) {
        const int n = ::recv(socket_, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = buffer.find('\n')) != std::string::npos;) {
          deliver(buffer.substr(0, end));
          buffer.erase(0, end + 1);
        }
      }
    }).detach();
  }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::mutex mutex_;
};

Link link;

void report_call(const std::string& name, json details = json::object()) {
  details["event"] = "call";
  details["name"] = name;
  link.send(details);
}

// --- the browser thread's queue ------------------------------------------------------------

constexpr UINT kRunWork = WM_APP + 0x2a;
HWND queue_window = nullptr;

LRESULT CALLBACK queue_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunWork) {
    std::unique_ptr<Work> work(reinterpret_cast<Work*>(lparam));
    (*work)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

bool make_queue() {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = queue_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"FakeWebView2Queue";
  RegisterClassExW(&window_class);
  queue_window = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                 nullptr, window_class.hInstance, nullptr);
  return queue_window != nullptr;
}

// Runs `work` later on the browser thread, as the runtime runs its completions and events.
void later(Work work) {
  PostMessageW(queue_window, kRunWork, 0, reinterpret_cast<LPARAM>(new Work(std::move(work))));
}

// --- objects laid out from the facts -------------------------------------------------------

struct Object {
  void* const* vtable;
  const char* interface_name;
  const GUID* iid;
  std::span<const GUID> iids;  // what QueryInterface answers for: iid, its bases', IUnknown's
  const char* const* slot_names;
  std::atomic<ULONG> references{1};
};

constexpr std::size_t kMostSlots = 64;

template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE unexpected(Object* self) {
  link.send({{"event", "unexpected"},
             {"interface", self->interface_name},
             {"slot", Slot},
             {"method", self->slot_names[Slot]}});
  return E_NOTIMPL;
}

template <std::size_t... Slot>
std::array<void*, sizeof...(Slot)> unexpected_stubs(std::index_sequence<Slot...>) {
  return {reinterpret_cast<void*>(&unexpected<Slot>)...};
}

HRESULT STDMETHODCALLTYPE query_interface(Object* self, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  for (const GUID& offered : self->iids) {
    if (iid != offered) continue;
    ++self->references;
    *out = self;
    return S_OK;
  }
  *out = nullptr;
  return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE add_ref(Object* self) { return ++self->references; }
// Objects are kept for the life of the process: a test double that never frees cannot be
// caught by a released pointer the shell still uses, so the count is only reported.
ULONG STDMETHODCALLTYPE release(Object* self) { return --self->references; }

class VTable {
 public:
  VTable(int slot_count) : slots_(static_cast<std::size_t>(slot_count)) {
    static const auto stubs = unexpected_stubs(std::make_index_sequence<kMostSlots>{});
    for (std::size_t i = 0; i < slots_.size(); ++i) slots_[i] = stubs[i];
    set(facts::QueryInterface, &query_interface);
    set(facts::AddRef, &add_ref);
    set(facts::Release, &release);
  }
  template <class Fn>
  VTable& set(int slot, Fn fn) {
    slots_.at(static_cast<std::size_t>(slot)) = reinterpret_cast<void*>(fn);
    return *this;
  }
  void* const* data() const { return slots_.data(); }

 private:
  std::vector<void*> slots_;
};

#define FAKE_OBJECT(type, iface)                      \
  void init_##type(type* self, const VTable& table) { \
    self->vtable = table.data();                      \
    self->interface_name = #iface;                    \
    self->iid = &facts::iface::iid;                   \
    self->iids = facts::iface::iids;                  \
    self->slot_names = facts::iface::slot_names;      \
  }

// Calls slot `slot` of an object the shell made (its handlers).
template <class... Args>
HRESULT call_slot(void* object, int slot, Args... args) {
  using Fn = HRESULT(STDMETHODCALLTYPE*)(void*, Args...);
  return reinterpret_cast<Fn>((*static_cast<void***>(object))[slot])(object, args...);
}
void hold(void* object) {
  using Fn = ULONG(STDMETHODCALLTYPE*)(void*);
  reinterpret_cast<Fn>((*static_cast<void***>(object))[facts::AddRef])(object);
}
void let_go(void* object) {
  using Fn = ULONG(STDMETHODCALLTYPE*)(void*);
  reinterpret_cast<Fn>((*static_cast<void***>(object))[facts::Release])(object);
}

struct Token {
  long long value;
};

struct Settings : Object {
  std::map<std::string, BOOL> values;
};

struct WebView : Object {
  Settings* settings = nullptr;
  std::wstring source;
  std::vector<std::wstring> filters;
  std::vector<void*> message_handlers, request_handlers, navigation_handlers, new_window_handlers,
      process_failed_handlers;
  long long tokens = 0;
  int scripts = 0;
};
FAKE_OBJECT(WebView, ICoreWebView2)

struct Controller : Object {
  WebView* web_view = nullptr;
  HWND parent = nullptr;
  RECT bounds{};
  BOOL visible = TRUE;
};
FAKE_OBJECT(Controller, ICoreWebView2Controller)

struct Environment : Object {};
FAKE_OBJECT(Environment, ICoreWebView2Environment)

struct Response : Object {
  IStream* content = nullptr;
  int status = 0;
  std::wstring reason, headers;
};
FAKE_OBJECT(Response, ICoreWebView2WebResourceResponse)

struct Request : Object {
  std::wstring uri;
};
FAKE_OBJECT(Request, ICoreWebView2WebResourceRequest)

struct RequestArgs : Object {
  Request* request = nullptr;
  Response* response = nullptr;
};
FAKE_OBJECT(RequestArgs, ICoreWebView2WebResourceRequestedEventArgs)

// A message the page posted: a string, or any other value as JSON.
struct MessageArgs : Object {
  std::wstring source, message_json;
  bool is_string = false;
  std::wstring text;
};
FAKE_OBJECT(MessageArgs, ICoreWebView2WebMessageReceivedEventArgs)

struct ProcessFailedArgs : Object {
  int kind = 0;
};
FAKE_OBJECT(ProcessFailedArgs, ICoreWebView2ProcessFailedEventArgs)

struct NavigationArgs : Object {
  std::wstring uri;
  BOOL user_initiated = FALSE;
  BOOL cancel = FALSE;
};
FAKE_OBJECT(NavigationArgs, ICoreWebView2NavigationStartingEventArgs)

struct NewWindowArgs : Object {
  std::wstring uri;
  BOOL handled = FALSE;
};
FAKE_OBJECT(NewWindowArgs, ICoreWebView2NewWindowRequestedEventArgs)

// --- the settings: every flag is a plain value, each change reported --------------------------
//
// One object answers for each settings interface up to the newest this runtime offers, which
// KESTRAVA_FAKE_WEBVIEW2_SETTINGS names (the newest recorded when unset), as an older runtime
// offers fewer. Each interface extends the one before, so their slots are a prefix of the
// newest one's; every change is reported as "ICoreWebView2Settings.<method>", whichever of
// them declares the method.

namespace newest_settings = facts::ICoreWebView2Settings6;

struct SettingsKind {
  const char* name;
  int slot_count;
  std::span<const GUID> iids;
};
#define SETTINGS_KIND(iface) \
  SettingsKind { #iface, facts::iface::slot_count, facts::iface::iids }
constexpr std::array kSettingsKinds = {
    SETTINGS_KIND(ICoreWebView2Settings),  SETTINGS_KIND(ICoreWebView2Settings2),
    SETTINGS_KIND(ICoreWebView2Settings3), SETTINGS_KIND(ICoreWebView2Settings4),
    SETTINGS_KIND(ICoreWebView2Settings5), SETTINGS_KIND(ICoreWebView2Settings6)};
static_assert(kSettingsKinds.back().slot_count == newest_settings::slot_count);

const SettingsKind& offered_settings() {
  static const SettingsKind& kind = []() -> const SettingsKind& {
    char name[64] = {};
    GetEnvironmentVariableA("KESTRAVA_FAKE_WEBVIEW2_SETTINGS", name, sizeof name);
    for (const SettingsKind& candidate : kSettingsKinds)
      if (std::strcmp(candidate.name, name) == 0) return candidate;
    return kSettingsKinds.back();
  }();
  return kind;
}

// A flag's getter or setter ("get_IsX", "put_AreX"), not a string's (the user agent).
bool is_flag(const std::string& method) {
  const std::string property = method.substr(4);
  return property.starts_with("Is") || property.starts_with("Are");
}

template <std::size_t Slot>
HRESULT STDMETHODCALLTYPE settings_access(Settings* self, INT_PTR value) {
  const std::string method = newest_settings::slot_names[Slot];
  const std::string flag = method.substr(4);
  if (method.starts_with("put_")) {
    // A BOOL argument fills only the low half of its register.
    const BOOL flag_value = static_cast<BOOL>(value);
    self->values[flag] = flag_value;
    report_call("ICoreWebView2Settings." + method, {{"value", flag_value != FALSE}});
    return S_OK;
  }
  auto* out = reinterpret_cast<BOOL*>(value);
  if (out == nullptr) return E_POINTER;
  auto it = self->values.find(flag);
  *out = it == self->values.end() ? TRUE : it->second;
  return S_OK;
}

template <std::size_t... Slot>
void set_settings_slots(VTable& table, int slot_count, std::index_sequence<Slot...>) {
  ((Slot >= 3 && static_cast<int>(Slot) < slot_count && is_flag(newest_settings::slot_names[Slot])
        ? (void)table.set(static_cast<int>(Slot), &settings_access<Slot>)
        : (void)0),
   ...);
}

const VTable& settings_table() {
  static VTable table = [] {
    const int slot_count = offered_settings().slot_count;
    VTable t(slot_count);
    set_settings_slots(t, slot_count, std::make_index_sequence<newest_settings::slot_count>{});
    return t;
  }();
  return table;
}

void init_Settings(Settings* self) {
  const SettingsKind& kind = offered_settings();
  self->vtable = settings_table().data();
  self->interface_name = kind.name;
  self->iid = &kind.iids.front();
  self->iids = kind.iids;
  self->slot_names = newest_settings::slot_names;
}

// --- the browser's part ----------------------------------------------------------------------

bool matches(const std::wstring& pattern, const std::wstring& text) {
  // '*' stands for any run of characters, as in the runtime's request filters.
  std::size_t p = 0, t = 0, star = std::wstring::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == L'*') {
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::wstring::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == L'*') ++p;
  return p == pattern.size();
}

std::string read_stream(IStream* stream) {
  std::string out;
  if (stream == nullptr) return out;
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  char chunk[4096];
  ULONG read = 0;
  while (SUCCEEDED(stream->Read(chunk, sizeof chunk, &read)) && read > 0) out.append(chunk, read);
  return out;
}

const VTable& request_args_table();
const VTable& request_table();
const VTable& message_args_table();
const VTable& navigation_args_table();
const VTable& new_window_args_table();
const VTable& process_failed_args_table();

WebView* web_view = nullptr;
// How many of the next responses with a body the environment refuses to make, as when the
// body's stream cannot be taken.
int bodies_to_refuse = 0;

// Asks the shell for `uri` as the browser would, if a filter takes it.
json fetch(const std::wstring& uri) {
  bool filtered = false;
  for (const std::wstring& filter : web_view->filters) filtered = filtered || matches(filter, uri);
  if (!filtered || web_view->request_handlers.empty()) return {{"intercepted", false}};
  auto* request = new Request();
  init_Request(request, request_table());
  request->uri = uri;
  auto* args = new RequestArgs();
  init_RequestArgs(args, request_args_table());
  args->request = request;
  for (void* handler : web_view->request_handlers)
    call_slot(handler, facts::ICoreWebView2WebResourceRequestedEventHandler::Invoke, web_view,
              args);
  if (args->response == nullptr) return {{"intercepted", true}, {"status", nullptr}};
  return {{"intercepted", true},
          {"status", args->response->status},
          {"reason", narrow(args->response->reason)},
          {"headers", narrow(args->response->headers)},
          {"body", read_stream(args->response->content)}};
}

// Starts a top-level navigation; true when the shell let it go ahead.
bool navigation_starting(const std::wstring& uri, bool user_initiated) {
  auto* args = new NavigationArgs();
  init_NavigationArgs(args, navigation_args_table());
  args->uri = uri;
  args->user_initiated = user_initiated ? TRUE : FALSE;
  for (void* handler : web_view->navigation_handlers)
    call_slot(handler, facts::ICoreWebView2NavigationStartingEventHandler::Invoke, web_view, args);
  return !args->cancel;
}

void browse(const std::wstring& uri) {
  if (!navigation_starting(uri, false)) {
    link.send({{"event", "loaded"}, {"uri", narrow(uri)}, {"cancelled", true}});
    return;
  }
  web_view->source = uri;
  link.send(
      {{"event", "loaded"}, {"uri", narrow(uri)}, {"cancelled", false}, {"response", fetch(uri)}});
}

void deliver_message(const json& command) {
  auto* args = new MessageArgs();
  init_MessageArgs(args, message_args_table());
  args->source = widen(command.value("source", ""));
  if (command.contains("text")) {
    args->is_string = true;
    args->text = widen(command.value("text", ""));
    args->message_json = widen(json(command.value("text", "")).dump());
  } else {
    args->message_json = widen(command.value("json", ""));
  }
  for (void* handler : web_view->message_handlers)
    call_slot(handler, facts::ICoreWebView2WebMessageReceivedEventHandler::Invoke, web_view, args);
  link.send({{"event", "delivered"}, {"tag", command.value("tag", 0)}});
  // The document is reloaded in the same turn of the loop, before the shell can have
  // answered the message.
  if (command.value("reload", false)) browse(web_view->source);
}

void open_new_window(const json& command) {
  auto* args = new NewWindowArgs();
  init_NewWindowArgs(args, new_window_args_table());
  args->uri = widen(command.value("uri", ""));
  for (void* handler : web_view->new_window_handlers)
    call_slot(handler, facts::ICoreWebView2NewWindowRequestedEventHandler::Invoke, web_view, args);
  link.send({{"event", "new-window"},
             {"tag", command.value("tag", 0)},
             {"uri", narrow(args->uri)},
             {"handled", args->handled != FALSE}});
}

// Reports the failure of one of the browser's processes, of the kind the test names.
void fail_process(const json& command) {
  auto* args = new ProcessFailedArgs();
  init_ProcessFailedArgs(args, process_failed_args_table());
  args->kind = command.value("kind", 0);
  for (void* handler : web_view->process_failed_handlers)
    call_slot(handler, facts::ICoreWebView2ProcessFailedEventHandler::Invoke, web_view, args);
  link.send({{"event", "process-failed"}, {"tag", command.value("tag", 0)}});
}

// One line from the test, on the browser thread.
void obey(const std::string& line) {
  const json command = json::parse(line, nullptr, false);
  if (!command.is_object() || web_view == nullptr) {
    link.send({{"event", "refused"}, {"line", line}});
    return;
  }
  const std::string what = command.value("do", "");
  if (what == "request") {
    bodies_to_refuse = command.value("refuse_bodies", 0);
    json answer = fetch(widen(command.value("uri", "")));
    bodies_to_refuse = 0;
    answer["event"] = "response";
    answer["tag"] = command.value("tag", 0);
    link.send(answer);
  } else if (what == "message") {
    deliver_message(command);
  } else if (what == "navigate") {
    const bool went = navigation_starting(widen(command.value("uri", "")), true);
    link.send({{"event", "navigation"},
               {"tag", command.value("tag", 0)},
               {"uri", command.value("uri", "")},
               {"cancelled", !went}});
  } else if (what == "new-window") {
    open_new_window(command);
  } else if (what == "process-failed") {
    fail_process(command);
  } else {
    link.send({{"event", "refused"}, {"line", line}});
  }
}

// --- the event arguments and the request --------------------------------------------------

HRESULT STDMETHODCALLTYPE request_get_uri(Request* self, LPWSTR* uri) {
  *uri = task_string(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_get_method(Request*, LPWSTR* method) {
  *method = task_string(L"GET");
  return S_OK;
}
const VTable& request_table() {
  namespace f = facts::ICoreWebView2WebResourceRequest;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Uri, &request_get_uri)
                            .set(f::get_Method, &request_get_method);
  return table;
}

HRESULT STDMETHODCALLTYPE request_args_get_request(RequestArgs* self, Object** request) {
  add_ref(self->request);
  *request = self->request;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_args_get_response(RequestArgs* self, Object** response) {
  if (self->response != nullptr) add_ref(self->response);
  *response = self->response;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_args_put_response(RequestArgs* self, Object* response) {
  // Only responses this runtime made can be taken, as with the real one.
  if (response == nullptr || response->iid != &facts::ICoreWebView2WebResourceResponse::iid)
    return E_INVALIDARG;
  add_ref(response);
  self->response = static_cast<Response*>(response);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE request_args_get_context(RequestArgs*, int* context) {
  *context = 0;
  return S_OK;
}
const VTable& request_args_table() {
  namespace f = facts::ICoreWebView2WebResourceRequestedEventArgs;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Request, &request_args_get_request)
                            .set(f::get_Response, &request_args_get_response)
                            .set(f::put_Response, &request_args_put_response)
                            .set(f::get_ResourceContext, &request_args_get_context);
  return table;
}

HRESULT STDMETHODCALLTYPE message_get_source(MessageArgs* self, LPWSTR* source) {
  *source = task_string(self->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE message_get_json(MessageArgs* self, LPWSTR* message) {
  *message = task_string(self->message_json);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE message_try_get_string(MessageArgs* self, LPWSTR* text) {
  if (!self->is_string) {
    *text = nullptr;
    return E_INVALIDARG;
  }
  *text = task_string(self->text);
  return S_OK;
}
const VTable& message_args_table() {
  namespace f = facts::ICoreWebView2WebMessageReceivedEventArgs;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Source, &message_get_source)
                            .set(f::get_WebMessageAsJson, &message_get_json)
                            .set(f::TryGetWebMessageAsString, &message_try_get_string);
  return table;
}

HRESULT STDMETHODCALLTYPE navigation_get_uri(NavigationArgs* self, LPWSTR* uri) {
  *uri = task_string(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_user_initiated(NavigationArgs* self, BOOL* user) {
  *user = self->user_initiated;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_redirected(NavigationArgs*, BOOL* redirected) {
  *redirected = FALSE;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_get_cancel(NavigationArgs* self, BOOL* cancel) {
  *cancel = self->cancel;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE navigation_put_cancel(NavigationArgs* self, BOOL cancel) {
  self->cancel = cancel;
  return S_OK;
}
const VTable& navigation_args_table() {
  namespace f = facts::ICoreWebView2NavigationStartingEventArgs;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Uri, &navigation_get_uri)
                            .set(f::get_IsUserInitiated, &navigation_get_user_initiated)
                            .set(f::get_IsRedirected, &navigation_get_redirected)
                            .set(f::get_Cancel, &navigation_get_cancel)
                            .set(f::put_Cancel, &navigation_put_cancel);
  return table;
}

HRESULT STDMETHODCALLTYPE new_window_get_uri(NewWindowArgs* self, LPWSTR* uri) {
  *uri = task_string(self->uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_put_handled(NewWindowArgs* self, BOOL handled) {
  self->handled = handled;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE new_window_get_handled(NewWindowArgs* self, BOOL* handled) {
  *handled = self->handled;
  return S_OK;
}
const VTable& new_window_args_table() {
  namespace f = facts::ICoreWebView2NewWindowRequestedEventArgs;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Uri, &new_window_get_uri)
                            .set(f::put_Handled, &new_window_put_handled)
                            .set(f::get_Handled, &new_window_get_handled);
  return table;
}

HRESULT STDMETHODCALLTYPE process_failed_get_kind(ProcessFailedArgs* self, int* kind) {
  *kind = self->kind;
  return S_OK;
}
const VTable& process_failed_args_table() {
  namespace f = facts::ICoreWebView2ProcessFailedEventArgs;
  static VTable table =
      VTable(f::slot_count).set(f::get_ProcessFailedKind, &process_failed_get_kind);
  return table;
}

const VTable& response_table() {
  static VTable table(facts::ICoreWebView2WebResourceResponse::slot_count);
  return table;
}

// --- ICoreWebView2 ---------------------------------------------------------------------------

HRESULT STDMETHODCALLTYPE view_get_settings(WebView* self, Object** settings) {
  add_ref(self->settings);
  *settings = self->settings;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_get_source(WebView* self, LPWSTR* uri) {
  *uri = task_string(self->source);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_navigate(WebView*, LPCWSTR uri) {
  report_call("ICoreWebView2.Navigate", {{"uri", text_of(uri)}});
  later([uri = std::wstring(uri)] { browse(uri); });
  return S_OK;
}

HRESULT add_handler(WebView* self, std::vector<void*>& handlers, const char* name, void* handler,
                    Token* token) {
  if (handler == nullptr || token == nullptr) return E_POINTER;
  hold(handler);
  handlers.push_back(handler);
  token->value = ++self->tokens;
  report_call(std::string("ICoreWebView2.") + name);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_navigation_starting(WebView* self, void* handler, Token* token) {
  return add_handler(self, self->navigation_handlers, "add_NavigationStarting", handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_web_message_received(WebView* self, void* handler,
                                                        Token* token) {
  return add_handler(self, self->message_handlers, "add_WebMessageReceived", handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_new_window_requested(WebView* self, void* handler,
                                                        Token* token) {
  return add_handler(self, self->new_window_handlers, "add_NewWindowRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_web_resource_requested(WebView* self, void* handler,
                                                          Token* token) {
  return add_handler(self, self->request_handlers, "add_WebResourceRequested", handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_process_failed(WebView* self, void* handler, Token* token) {
  return add_handler(self, self->process_failed_handlers, "add_ProcessFailed", handler, token);
}
HRESULT STDMETHODCALLTYPE view_add_filter(WebView* self, LPCWSTR uri, int context) {
  report_call("ICoreWebView2.AddWebResourceRequestedFilter",
              {{"uri", text_of(uri)}, {"context", context}});
  self->filters.emplace_back(uri == nullptr ? L"" : uri);
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_add_script(WebView* self, LPCWSTR script, void* handler) {
  const int index = self->scripts++;
  report_call("ICoreWebView2.AddScriptToExecuteOnDocumentCreated",
              {{"index", index}, {"script", text_of(script)}});
  if (handler != nullptr) {
    hold(handler);
    later([handler, index] {
      link.send({{"event", "script-added"}, {"index", index}});
      const std::wstring id = L"script-" + std::to_wstring(index);
      call_slot(handler,
                facts::ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler::Invoke,
                S_OK, id.c_str());
      let_go(handler);
    });
  }
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_reload(WebView* self) {
  report_call("ICoreWebView2.Reload");
  later([uri = self->source] { browse(uri); });
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_json(WebView*, LPCWSTR message) {
  link.send({{"event", "posted"}, {"as", "json"}, {"text", text_of(message)}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE view_post_string(WebView*, LPCWSTR message) {
  link.send({{"event", "posted"}, {"as", "string"}, {"text", text_of(message)}});
  return S_OK;
}
const VTable& view_table() {
  namespace f = facts::ICoreWebView2;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_Settings, &view_get_settings)
                            .set(f::get_Source, &view_get_source)
                            .set(f::Navigate, &view_navigate)
                            .set(f::add_NavigationStarting, &view_add_navigation_starting)
                            .set(f::add_WebMessageReceived, &view_add_web_message_received)
                            .set(f::add_NewWindowRequested, &view_add_new_window_requested)
                            .set(f::add_WebResourceRequested, &view_add_web_resource_requested)
                            .set(f::AddWebResourceRequestedFilter, &view_add_filter)
                            .set(f::AddScriptToExecuteOnDocumentCreated, &view_add_script)
                            .set(f::add_ProcessFailed, &view_add_process_failed)
                            .set(f::Reload, &view_reload)
                            .set(f::PostWebMessageAsJson, &view_post_json)
                            .set(f::PostWebMessageAsString, &view_post_string);
  return table;
}

// --- ICoreWebView2Controller -----------------------------------------------------------------

json rect_json(const RECT& rect) {
  return {{"left", rect.left}, {"top", rect.top}, {"right", rect.right}, {"bottom", rect.bottom}};
}
HRESULT STDMETHODCALLTYPE controller_get_visible(Controller* self, BOOL* visible) {
  *visible = self->visible;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_visible(Controller* self, BOOL visible) {
  self->visible = visible;
  report_call("ICoreWebView2Controller.put_IsVisible", {{"value", visible != FALSE}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_bounds(Controller* self, RECT* bounds) {
  *bounds = self->bounds;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_put_bounds(Controller* self, RECT bounds) {
  self->bounds = bounds;
  report_call("ICoreWebView2Controller.put_Bounds", {{"bounds", rect_json(bounds)}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_move_focus(Controller*, int reason) {
  report_call("ICoreWebView2Controller.MoveFocus", {{"reason", reason}});
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_parent(Controller* self, HWND* parent) {
  *parent = self->parent;
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_parent_moved(Controller*) {
  report_call("ICoreWebView2Controller.NotifyParentWindowPositionChanged");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_close(Controller*) {
  report_call("ICoreWebView2Controller.Close");
  return S_OK;
}
HRESULT STDMETHODCALLTYPE controller_get_web_view(Controller* self, Object** view) {
  add_ref(self->web_view);
  *view = self->web_view;
  return S_OK;
}
const VTable& controller_table() {
  namespace f = facts::ICoreWebView2Controller;
  static VTable table = VTable(f::slot_count)
                            .set(f::get_IsVisible, &controller_get_visible)
                            .set(f::put_IsVisible, &controller_put_visible)
                            .set(f::get_Bounds, &controller_get_bounds)
                            .set(f::put_Bounds, &controller_put_bounds)
                            .set(f::MoveFocus, &controller_move_focus)
                            .set(f::get_ParentWindow, &controller_get_parent)
                            .set(f::NotifyParentWindowPositionChanged, &controller_parent_moved)
                            .set(f::Close, &controller_close)
                            .set(f::get_CoreWebView2, &controller_get_web_view);
  return table;
}

// --- ICoreWebView2Environment ----------------------------------------------------------------

// The side of the window's icon of kind `which`, as the runtime in its process sees it.
json icon_side(HWND window, WPARAM which) {
  auto icon = reinterpret_cast<HICON>(SendMessageW(window, WM_GETICON, which, 0));
  ICONINFO info{};
  if (icon == nullptr || !GetIconInfo(icon, &info)) return nullptr;
  BITMAP bitmap{};
  GetObjectW(info.hbmColor != nullptr ? info.hbmColor : info.hbmMask, sizeof bitmap, &bitmap);
  if (info.hbmColor != nullptr) DeleteObject(info.hbmColor);
  if (info.hbmMask != nullptr) DeleteObject(info.hbmMask);
  return bitmap.bmWidth;
}

HRESULT STDMETHODCALLTYPE environment_create_controller(Environment*, HWND parent, void* handler) {
  report_call("ICoreWebView2Environment.CreateCoreWebView2Controller",
              {{"parent", reinterpret_cast<std::uintptr_t>(parent)},
               {"icons",
                {{"small", icon_side(parent, ICON_SMALL)}, {"big", icon_side(parent, ICON_BIG)}}}});
  if (handler == nullptr) return E_POINTER;
  auto* settings = new Settings();
  init_Settings(settings);
  auto* view = new WebView();
  init_WebView(view, view_table());
  view->settings = settings;
  web_view = view;
  auto* controller = new Controller();
  init_Controller(controller, controller_table());
  controller->web_view = view;
  controller->parent = parent;
  hold(handler);
  later([handler, controller] {
    call_slot(handler, facts::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler::Invoke,
              S_OK, controller);
    let_go(handler);
  });
  return S_OK;
}

HRESULT STDMETHODCALLTYPE environment_create_response(Environment*, IStream* content, int status,
                                                      LPCWSTR reason, LPCWSTR headers,
                                                      Object** out) {
  if (out == nullptr) return E_POINTER;
  if (content != nullptr && bodies_to_refuse > 0) {
    --bodies_to_refuse;
    return E_OUTOFMEMORY;
  }
  auto* response = new Response();
  init_Response(response, response_table());
  if (content != nullptr) content->AddRef();
  response->content = content;
  response->status = status;
  response->reason = reason == nullptr ? L"" : reason;
  response->headers = headers == nullptr ? L"" : headers;
  *out = response;
  return S_OK;
}

const VTable& environment_table() {
  namespace f = facts::ICoreWebView2Environment;
  static VTable table = VTable(f::slot_count)
                            .set(f::CreateCoreWebView2Controller, &environment_create_controller)
                            .set(f::CreateWebResourceResponse, &environment_create_response);
  return table;
}

// --- the entry points ----------------------------------------------------------------------------

// Environment creation fails as often as KESTRAVA_FAKE_WEBVIEW2_ENVIRONMENT_FAILURES says
// ("always", or a count of first attempts), as when the user data folder is still held by
// another process; each attempt is reported.
HRESULT start(json details, void* handler) {
  if (handler == nullptr) return E_POINTER;
  static int attempts = 0;
  if (attempts++ == 0) {
    char port[16] = {};
    if (GetEnvironmentVariableA("KESTRAVA_FAKE_WEBVIEW2_PORT", port, sizeof port) == 0 ||
        !link.open(std::atoi(port)) || !make_queue())
      return E_FAIL;
    link.read_lines([](std::string line) { later([line = std::move(line)] { obey(line); }); });
  }
  char failures[16] = {};
  GetEnvironmentVariableA("KESTRAVA_FAKE_WEBVIEW2_ENVIRONMENT_FAILURES", failures, sizeof failures);
  const bool fails = std::strcmp(failures, "always") == 0 || attempts <= std::atoi(failures);
  const HRESULT outcome = fails ? HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION) : S_OK;
  details["event"] = "environment";
  details["thread"] = GetCurrentThreadId();
  details["attempt"] = attempts;
  details["succeeded"] = !fails;
  link.send(details);
  Environment* environment = nullptr;
  if (!fails) {
    environment = new Environment();
    init_Environment(environment, environment_table());
  }
  hold(handler);
  later([handler, environment, outcome] {
    call_slot(handler, facts::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler::Invoke,
              outcome, environment);
    let_go(handler);
  });
  return S_OK;
}

}  // namespace

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateWebViewEnvironmentWithOptionsInternal(bool check_running_instance, int runtime_kind,
                                                PCWSTR user_data_folder, IUnknown* options,
                                                void* handler) {
  return start({{"entry", "CreateWebViewEnvironmentWithOptionsInternal"},
                {"check_running_instance", check_running_instance},
                {"runtime_kind", runtime_kind},
                {"user_data_folder", text_of(user_data_folder)},
                {"options", options != nullptr}},
               handler);
}

extern "C" __declspec(dllexport) HRESULT STDMETHODCALLTYPE
    CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                             void* options, void* handler) {
  return start({{"entry", "CreateCoreWebView2EnvironmentWithOptions"},
                {"browser_folder",
                 browser_folder == nullptr ? json(nullptr) : json(text_of(browser_folder))},
                {"user_data_folder", text_of(user_data_folder)},
                {"options", options != nullptr}},
               handler);
}
