// The scripts the shell injects into every load of the host's page, before any page
// script runs.
#pragma once

#include <string>
#include <vector>

namespace kestrava::shell {

// The global bridge object `window.__KESTRAVA__`: `core.invoke(command, args)` for the
// host's commands and `shell.call(operation, args)` for the shell's own operations. Both
// return a promise that resolves with the reply or rejects with the error text itself.
// `core.commands` binds each name of `commands` (the host's command table) to a function
// `(args) => core.invoke(name, args)`, so that the page names no command the table lacks.
// `events.listen(handler)` calls `handler(event)` with each host event the page is sent.
// `post_message` is the backend's page-side posting function.
std::string bridge_script(const std::string& post_message,
                          const std::vector<std::string>& commands);

// The page-side statement that hands one host event to the bridge's listeners;
// `event_expression` is a script expression of the event's object (a JSON object's text is
// one). A backend runs it in the host's page, or builds it into its posting function.
std::string host_event_script(const std::string& event_expression);

// Native dialogs: `alert` shows a native message box and returns at once; `confirm` asks
// for a confirmation box (refused by the permission set) and returns its promise.
std::string dialog_script();

// External open: a click on (or inside) a link with target "_blank" and an http, https,
// mailto or tel address is handed to the open operation instead of navigating.
std::string link_script();

}  // namespace kestrava::shell
