#include "shell/webview2/backend_webview2.h"

#include <shellapi.h>
#include <shlwapi.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <random>

#include "base/data_folder.h"
#include "platform/detached_thread.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/win_text.h"
#include "shell/page_scripts.h"
#include "shell/webview2/window_class_win.h"
#include "shell/webview2/window_webview2.h"

namespace kestrava::shell {
namespace {

constexpr char kHostOrigin[] = "http://kestrava.localhost";
constexpr wchar_t kTaskWindowClass[] = L"KestravaTasks";
constexpr UINT kRunTask = WM_APP + 1;
// The process's exit status when the window cannot go on.
constexpr int kFailedStatus = 1;

using Task = std::function<void()>;

std::string hresult_text(HRESULT result) {
  return platform::system_error_text(static_cast<int>(result));
}

// Takes a string the runtime allocated.
std::string take_string(LPWSTR text) {
  if (text == nullptr) return {};
  std::string out = platform::narrow(text);
  CoTaskMemFree(text);
  return out;
}

// "scheme://host[:port]" of an absolute address, lower case, without a default port;
// "null" when the address has no host.
std::string origin_of(const std::string& address) {
  const std::size_t scheme_end = address.find("://");
  if (scheme_end == std::string::npos || scheme_end == 0) return "null";
  const std::size_t authority_start = scheme_end + 3;
  const std::size_t authority_end = address.find_first_of("/?#", authority_start);
  std::string authority = address.substr(authority_start, authority_end - authority_start);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
    authority.erase(0, at + 1);
  if (authority.empty()) return "null";
  std::string origin = address.substr(0, scheme_end) + "://" + authority;
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (origin.starts_with("http://") && origin.ends_with(":80")) origin.resize(origin.size() - 3);
  if (origin.starts_with("https://") && origin.ends_with(":443")) origin.resize(origin.size() - 4);
  return origin;
}

// The path of an address of the host's origin, without its query and fragment.
std::string path_of(const std::string& address) {
  const std::size_t start = address.find('/', address.find("://") + 3);
  if (start == std::string::npos) return "/";
  return address.substr(start, address.find_first_of("?#", start) - start);
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "";
  }
}

LRESULT CALLBACK task_window_proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == kRunTask) {
    std::unique_ptr<Task> task(reinterpret_cast<Task*>(lparam));
    (*task)();
    return 0;
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

// chrome.webview carries one-way messages. A document first asks the host for its
// identity ("hello"); the host gives each document one of its own and answers
// {"document": identity}. Each call's JSON text then goes out behind the identity and the
// call's id ("<identity> <id> <text>"), and the host's answer (posted as JSON, so its members
// keep their order) names both: an answer meant for an earlier document of the window
// never settles a call of a later one, whose ids start again. A host event comes as
// {"event": <object>}, for whichever document is shown.
std::string post_message_expression() {
  return R"JS((() => {
    const webview = window.chrome.webview;
    const pending = new Map();
    const waiting = [];
    let identity = null;
    let last = 0;
    webview.addEventListener('message', (event) => {
      const answer = event.data;
      if (answer && typeof answer.event === 'object' && answer.event !== null) {
        )JS" +
         host_event_script("answer.event") + R"JS(
        return;
      }
      if (!answer || typeof answer.document !== 'string') return;
      if (!('id' in answer)) {
        if (identity !== null) return;
        identity = answer.document;
        for (const send of waiting.splice(0)) send();
        return;
      }
      if (answer.document !== identity || !pending.has(answer.id)) return;
      const resolve = pending.get(answer.id);
      pending.delete(answer.id);
      resolve(answer.reply);
    });
    webview.postMessage('hello');
    return (text) => new Promise((resolve) => {
      const id = ++last;
      pending.set(id, resolve);
      const send = () => webview.postMessage(identity + ' ' + id + ' ' + text);
      if (identity === null) waiting.push(send);
      else send();
    });
  })())JS";
}

// A document's identity: 128 random bits in hex.
std::string new_document_identity() {
  std::random_device source;
  std::string identity;
  for (int i = 0; i < 4; ++i) {
    char word[9];
    std::snprintf(word, sizeof word, "%08x", static_cast<unsigned>(source()));
    identity += word;
  }
  return identity;
}

}  // namespace

WebView2Backend::WebView2Backend() : Backend(kHostOrigin, shell::post_message_expression()) {}

WebView2Backend::~WebView2Backend() {
  close_windows();
  environment_.Reset();
  if (task_window_ != nullptr) DestroyWindow(task_window_);
}

Status WebView2Backend::init() {
  // Sizes are logical pixels at each monitor's own scale. The application manifest carries
  // no DPI setting, so the process declares it here, before its first window.
  if (!SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE);
  // WebView2 lives in a single-threaded apartment on the window's thread.
  if (HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(result))
    return Status::Error("cannot prepare COM: " + hresult_text(result));
  if (Status s = WebView2Window::register_class(); !s.ok())
    return Status::Error("cannot register the window class: " + s.message());
  if (Status s = register_window_class(kTaskWindowClass, task_window_proc); !s.ok())
    return Status::Error("cannot register the task window: " + s.message());
  task_window_ = create_message_window(kTaskWindowClass);
  if (task_window_ == nullptr)
    return Status::Error("cannot create the task window: " + platform::last_system_error_text());
  return Status::OK();
}

int WebView2Backend::run(std::function<void()> ready) {
  post(std::move(ready));
  MSG message;
  while (!exit_status_) {
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) return static_cast<int>(message.wParam);
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  return *exit_status_;
}

void WebView2Backend::quit(int exit_status) {
  // Not WM_QUIT: a wait inside the start-up (for the web view's environment or its scripts)
  // would take that for a failure. The loop looks at the status after each message; this
  // one wakes it.
  exit_status_ = exit_status;
  PostMessageW(task_window_, WM_NULL, 0, 0);
}

namespace {

// Handles the thread's messages until `done` holds or `limit` milliseconds have passed; false
// when the loop was told to quit first.
bool pump_until_within(const std::function<bool()>& done, DWORD limit) {
  const ULONGLONG until = GetTickCount64() + limit;
  // The timer's message wakes the wait when nothing else comes.
  const UINT_PTR timer = SetTimer(nullptr, 0, limit, nullptr);
  const bool pumped = pump_until([&] { return done() || GetTickCount64() >= until; });
  KillTimer(nullptr, timer);
  return pumped;
}

// The longest the end of the session is held for the program's clean-up: past the bound the
// program sets on it itself.
constexpr DWORD kSessionEndLimitMs = 10000;

}  // namespace

void WebView2Backend::session_ending(bool ended) {
  quit_requested();
  // Windows may end the process as soon as the window has answered WM_ENDSESSION: the
  // answer waits until the clean-up has ended in quit().
  if (ended) pump_until_within([this] { return exit_status_.has_value(); }, kSessionEndLimitMs);
}

namespace {

// Environment creation is tried again after these pauses, a few seconds in all: a runtime
// being updated, or a user data folder still held by a process that is ending, clears soon.
constexpr DWORD kEnvironmentRetryPauses[] = {250, 500, 1000, 2000};

// Failures that trying again cannot mend: no runtime, an unusable one, or a fault of ours.
bool lasting(HRESULT error) {
  const HRESULT lasting_errors[] = {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND),
                                    HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
                                    HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
                                    E_INVALIDARG,
                                    E_POINTER,
                                    E_NOINTERFACE,
                                    CO_E_NOTINITIALIZED,
                                    RPC_E_CHANGED_MODE};
  return std::find(std::begin(lasting_errors), std::end(lasting_errors), error) !=
         std::end(lasting_errors);
}

// Waits `pause` milliseconds with the thread's messages handled meanwhile; false when the
// loop was told to quit.
bool wait_handling_messages(DWORD pause) {
  return pump_until_within([] { return false; }, pause);
}

}  // namespace

Status WebView2Backend::prepare_environment(const WindowSpec& window_spec) {
  if (environment_) return Status::OK();
  if (!runtime_) {
    Result<WebView2Runtime> found = find_webview2_runtime();
    // The one failure a user can mend: the message says how.
    if (!found.ok())
      return Status::Error(found.message() +
                           ". Install the Microsoft Edge WebView2 Runtime, then start " +
                           window_spec.title + " again.");
    runtime_ = std::move(found).value();
  }
  // The web view keeps the page's storage between runs in the per-user data folder.
  std::optional<std::filesystem::path> data_root = platform::local_data_root();
  if (!data_root) return Status::Error("no per-user data folder for the web view");
  const std::filesystem::path user_data = data_folder::web_view_dir(data_folder::in(*data_root));

  HRESULT error = E_FAIL;
  for (std::size_t attempt = 0;; ++attempt) {
    // The runtime may call the handler after a failure here; what it reaches outlives this call.
    auto created = std::make_shared<std::pair<bool, HRESULT>>(false, E_FAIL);
    error = runtime_->create_environment(
        user_data.wstring(),
        callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                 ICoreWebView2Environment*>([this, created](HRESULT result,
                                                            ICoreWebView2Environment* environment) {
          created->second = result;
          if (SUCCEEDED(result)) environment_ = environment;
          created->first = true;
          return S_OK;
        }).Get());
    if (SUCCEEDED(error) && !pump_until([created] { return created->first; }))
      return Status::Error("the event loop ended before the web view's environment was ready");
    if (SUCCEEDED(error)) error = created->second;
    if (SUCCEEDED(error) && environment_) return Status::OK();
    environment_.Reset();
    if (lasting(error) || attempt == std::size(kEnvironmentRetryPauses)) break;
    if (!wait_handling_messages(kEnvironmentRetryPauses[attempt]))
      return Status::Error("the event loop ended before the web view's environment was ready");
  }
  return Status::Error("cannot create the WebView2 environment (" + runtime_->description() +
                       "): " + hresult_text(error));
}

Status WebView2Backend::create_window(const WindowSpec& window_spec) {
  if (Status s = label_free(window_spec.label); !s.ok()) return s;
  Status opened = open_window(window_spec);
  if (opened.ok()) return opened;
  // A windowed program has no console: the failure is shown where the user sees it, and
  // the caller ends the process.
  const std::string text = window_spec.title + " cannot open its window: " + opened.message();
  show_failure(window_spec.title, text);
  forget_window(window_spec.label);
  return Status::Error(text);
}

Status WebView2Backend::open_window(const WindowSpec& window_spec) {
  if (Status s = prepare_environment(window_spec); !s.ok()) return s;

  auto window = std::make_unique<WebView2Window>(*this, window_spec);
  if (Status s = window->create(); !s.ok())
    return Status::Error("cannot create the window: " + s.message());
  WebView2Window* shown = &keep_window(std::move(window));

  auto state = std::make_shared<std::pair<bool, HRESULT>>(false, E_FAIL);
  auto controller = std::make_shared<ComPtr<ICoreWebView2Controller>>();
  HRESULT result = environment_->CreateCoreWebView2Controller(
      shown->hwnd(),
      callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
               ICoreWebView2Controller*>([state, controller](HRESULT error,
                                                             ICoreWebView2Controller* created) {
        state->second = error;
        if (SUCCEEDED(error)) *controller = created;
        state->first = true;
        return S_OK;
      }).Get());
  if (SUCCEEDED(result) && !pump_until([state] { return state->first; }))
    return Status::Error("the event loop ended before the web view was ready");
  if (FAILED(result) || FAILED(state->second) || !*controller)
    return Status::Error("cannot create the web view: " +
                         hresult_text(FAILED(result) ? result : state->second));
  return shown->attach(*controller, init_scripts(), host_origin());
}

void WebView2Backend::send_event(const std::string& window_label, const std::string& event_json) {
  WebView2Window* shown = window_as<WebView2Window>(window_label);
  if (shown == nullptr || shown->web_view() == nullptr) return;
  shown->web_view()->PostWebMessageAsJson(
      platform::widen(R"({"event":)" + event_json + "}").c_str());
}

void WebView2Backend::receive_message(WebView2Window& window,
                                      ICoreWebView2WebMessageReceivedEventArgs* args) {
  // The sender is the top-level document the runtime names; anything but the host's own
  // page is not answered at all.
  LPWSTR source = nullptr;
  if (FAILED(args->get_Source(&source))) return;
  const std::string origin = origin_of(take_string(source));
  if (origin != kHostOrigin) return;

  LPWSTR posted = nullptr;
  if (FAILED(args->TryGetWebMessageAsString(&posted))) return;
  std::string message_json = take_string(posted);
  if (message_json == "hello") {
    window.set_document(new_document_identity());
    window.web_view()->PostWebMessageAsJson(
        platform::widen(R"({"document":")" + window.document() + R"("})").c_str());
    return;
  }

  // "<identity> <id> <message JSON text>" from the window's current document: the text goes
  // to the router unparsed.
  const std::string& document = window.document();
  if (document.empty() || !message_json.starts_with(document + " ")) return;
  message_json.erase(0, document.size() + 1);
  const std::size_t space = message_json.find(' ');
  if (space == 0 || space > 15 || space == std::string::npos) return;
  const std::string id = message_json.substr(0, space);
  if (id.find_first_not_of("0123456789") != std::string::npos || (id[0] == '0' && id.size() > 1))
    return;
  message_json.erase(0, space + 1);

  // Only text travels with the call to the workers; the web view is reached again on this
  // thread, when the answer is settled, and only if the same document is still shown.
  Settle settle = [this, label = window.label(), document, id](const std::string& envelope) {
    const WebView2Window* shown = window_as<WebView2Window>(label);
    if (shown == nullptr || shown->document() != document) return;
    ICoreWebView2* view = shown->web_view();
    if (view == nullptr) return;
    const std::string answer =
        R"({"document":")" + document + R"(","id":)" + id + R"(,"reply":)" + envelope + "}";
    view->PostWebMessageAsJson(platform::widen(answer).c_str());
  };
  deliver_message(Caller{window.label(), origin}, std::move(message_json), std::move(settle));
}

void WebView2Backend::answer_resource_request(ICoreWebView2WebResourceRequestedEventArgs* args) {
  // The filter passes only the host's origin. A request left without a response would go
  // to the network, where *.localhost is the loopback and any local program could answer
  // with the host's origin: every request gets an answer, a 500 when none can be made.
  ComPtr<ICoreWebView2WebResourceRequest> request;
  LPWSTR uri = nullptr;
  std::string address;
  if (SUCCEEDED(args->get_Request(&request)) && SUCCEEDED(request->get_Uri(&uri)))
    address = take_string(uri);
  const Response response =
      origin_of(address) == kHostOrigin ? answer_request(path_of(address)) : not_found();

  std::string headers = "Content-Type: " + response.media_type;
  for (const auto& [name, value] : response.headers) headers += "\r\n" + name + ": " + value;
  ComPtr<IStream> body;
  body.Attach(SHCreateMemStream(reinterpret_cast<const BYTE*>(response.body.data()),
                                static_cast<UINT>(response.body.size())));
  ComPtr<ICoreWebView2WebResourceResponse> answer;
  if (!body ||
      FAILED(environment_->CreateWebResourceResponse(
          body.Get(), response.status, platform::widen(reason_phrase(response.status)).c_str(),
          platform::widen(headers).c_str(), &answer))) {
    answer.Reset();
    environment_->CreateWebResourceResponse(nullptr, 500,
                                            platform::widen(reason_phrase(500)).c_str(),
                                            L"Content-Type: text/plain", &answer);
  }
  if (answer) args->put_Response(answer.Get());
}

void WebView2Backend::navigation_starting(WebView2Window& window,
                                          ICoreWebView2NavigationStartingEventArgs* args) {
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return;
  const std::string address = take_string(uri);
  if (origin_of(address) == kHostOrigin) {
    // The document shown is going: answers still owed to it are dropped, and the next
    // document asks for an identity of its own.
    window.set_document({});
    return;
  }
  args->put_Cancel(TRUE);
  leave_for(address);
}

void WebView2Backend::process_failed(WebView2Window& window,
                                     ICoreWebView2ProcessFailedEventArgs* args) {
  COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
  if (FAILED(args->get_ProcessFailedKind(&kind))) return;
  const std::string title = window.title();
  if (kind == COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED) {
    // The web view is closed for good with its browser process.
    end_after_failure(title, title + " stopped: the web view's browser process ended.");
    return;
  }
  // The runtime replaces a failed page process with an error page (and recovers the other
  // processes on its own): the page is loaded again, unless it keeps failing.
  if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED &&
      kind != COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE)
    return;
  page_process_failed(window, [&window] {
    return window.web_view() != nullptr && SUCCEEDED(window.web_view()->Reload());
  });
}

void WebView2Backend::end_after_failure(const std::string& title, const std::string& text) {
  show_failure(title, text);
  // Like a process ended from outside: nothing is torn down, the engine and the proxy
  // setting stay as they are.
  ExitProcess(kFailedStatus);
}

void WebView2Backend::new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args) {
  // Handled with no new window given: the runtime opens none.
  args->put_Handled(TRUE);
  LPWSTR uri = nullptr;
  if (FAILED(args->get_Uri(&uri))) return;
  leave_for(take_string(uri));
}

void WebView2Backend::show_failure(const std::string& title, const std::string& text) {
  // Waited for: the process ends once the user has read it.
  MessageBoxW(nullptr, platform::widen(text).c_str(), platform::widen(title).c_str(),
              MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

namespace {

// Queues `task` to the main thread through its task window; dropped when the window has gone.
void post_to(HWND task_window, Task task) {
  auto* queued = new Task(std::move(task));
  if (!PostMessageW(task_window, kRunTask, 0, reinterpret_cast<LPARAM>(queued))) delete queued;
}

}  // namespace

void WebView2Backend::show_message_box(const std::string& title, const std::string& text,
                                       std::function<void()> closed) {
  // Not modal and not waited for: the page goes on while the box is shown. A message box
  // runs its own loop, so it gets a thread of its own, without an owner window to disable;
  // what follows its closing is handed back to the main thread.
  auto box = [title = platform::widen(title), text = platform::widen(text),
              closed = std::move(closed), tasks = task_window_] {
    MessageBoxW(nullptr, text.c_str(), title.c_str(),
                MB_OK | MB_ICONINFORMATION | MB_SETFOREGROUND);
    if (closed) post_to(tasks, closed);
  };
  // Without a thread for it, the box is shown and waited for here.
  if (!platform::run_detached(box)) box();
}

Status WebView2Backend::open_external(const std::string& address) {
  const auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(
      nullptr, L"open", platform::widen(address).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return Status::OK();
  return Status::Error("cannot open " + address + ": " + platform::last_system_error_text());
}

// Always queued to the loop's thread, never run on the calling worker.
void WebView2Backend::post(std::function<void()> task) { post_to(task_window_, std::move(task)); }

std::unique_ptr<Backend> make_backend() { return std::make_unique<WebView2Backend>(); }

}  // namespace kestrava::shell
