// The protocol of the programs that tests and benchmarks drive from node
// (tests/support/driver.mjs): the test build of the desktop program and the benchmarks'
// bare window. Such a program listens on a Unix socket and answers newline-delimited JSON
// requests, each as soon as its op is done (not necessarily in order):
//   {"id":N,"op":"...", ...}  ->  {"id":N,"ok":true,"value":...}
//                             or  {"id":N,"ok":false,"error":"..."}
// The ops that every such program has on its one web view are here too (add_page_ops).
// Never part of the shipped program.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "base/status.h"

namespace kestrava::shell::driver {

using json = nlohmann::ordered_json;
// Answers the request: ok with the value, or not with the error text. Main thread.
using Done = std::function<void(bool ok, json value_or_error)>;
// Runs one op for `request` (the whole request object) and calls `done` once, now or later.
using Op = std::function<void(const json& request, Done done)>;
using Ops = std::map<std::string, Op>;

// Listens on the Unix socket `socket_path` (replacing a file there) for as long as the
// process lives, and runs each request's op on the main loop; a request for an op not in
// `ops` is answered with an error.
Status listen(const std::string& socket_path, Ops ops);

// The ops on the page in `view`:
//   eval {script}   the body of an async function run in the page's main world; its JSON result
//   wait_load       answers once the page has finished loading
//   navigate {url}  loads another address (the next wait_load waits for it), through `load`
//                   when one is given (the program's own way to load an address)
using Load = std::function<void(const std::string& url)>;
void add_page_ops(Ops& ops, WebKitWebView* view, Load load = {});

}  // namespace kestrava::shell::driver
