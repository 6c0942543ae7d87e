#include "shell/page_scripts.h"

#include <nlohmann/json.hpp>

namespace kestrava::shell {
namespace {

// The page's own event that carries a host event to the bridge's listeners.
constexpr const char* kHostEventName = "kestrava:host-event";

}  // namespace

std::string bridge_script(const std::string& post_message,
                          const std::vector<std::string>& commands) {
  return R"JS((() => {
  const post = )JS" +
         post_message + R"JS(;
  const names = )JS" +
         nlohmann::json(commands).dump() + R"JS(;
  // The message travels as JSON text, made here in the page: what cannot be sent (a cyclic
  // object, a BigInt) is refused at once, and the host parses the text off its window thread.
  const send = (kind, name, args) =>
    new Promise((resolve) => resolve(JSON.stringify({ kind, name, args: args == null ? {} : args })))
      .catch((error) => Promise.reject('invalid args for ' + kind + ' ' + name + ': ' +
                                       (error && error.message ? error.message : String(error))))
      .then((text) => post(text))
      .then((reply) => (reply && reply.ok ? reply.value : Promise.reject(reply ? reply.error : 'no reply')));
  const listen = (handler) =>
    window.addEventListener(')JS" +
         std::string(kHostEventName) + R"JS(', (event) => handler(event.detail));
  const invoke = (command, args) => send('command', String(command), args);
  const bound = Object.fromEntries(names.map((name) => [name, (args) => invoke(name, args)]));
  const bridge = Object.freeze({
    core: Object.freeze({ invoke, commands: Object.freeze(bound) }),
    shell: Object.freeze({ call: (operation, args) => send('op', String(operation), args) }),
    events: Object.freeze({ listen }),
  });
  Object.defineProperty(window, '__KESTRAVA__', { value: bridge, enumerable: false });
})();
)JS";
}

std::string host_event_script(const std::string& event_expression) {
  return std::string("window.dispatchEvent(new CustomEvent('") + kHostEventName +
         "', { detail: " + event_expression + " }));";
}

std::string dialog_script() {
  return R"JS((() => {
  const call = (operation, args) => window.__KESTRAVA__.shell.call(operation, args);
  window.alert = (message) => {
    call('dialog:message', { message: String(message) }).catch((error) => console.error(error));
  };
  window.confirm = (message) => call('dialog:confirm', { message: String(message) });
})();
)JS";
}

std::string link_script() {
  return R"JS((() => {
  const opens = /^(https?:\/\/|mailto:|tel:)/;
  const onClick = (event) => {
    const link = event.target instanceof Element ? event.target.closest('a') : null;
    if (!link || link.target !== '_blank' || typeof link.href !== 'string') return;
    if (!opens.test(link.href)) return;
    event.preventDefault();
    window.__KESTRAVA__.shell.call('opener:open-url', { url: link.href })
      .catch((error) => console.error(error));
  };
  const listen = () => document.body.addEventListener('click', onClick);
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', listen, { once: true });
  } else {
    listen();
  }
})();
)JS";
}

}  // namespace kestrava::shell
