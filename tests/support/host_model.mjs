// The host as the page sees it through its commands: whether the engine runs and which node
// it routes through, whether the system proxy is on, and the status reply each command
// answers with. The page tests' bridge double and the model test's scheduled host both
// answer from it; they run in the page, so this is one self-contained function, sent there
// as its source text (callSource in page_reader.mjs).
//
//   const model = hostModel(listener, { running: true, proxy: true, final: 'auto' });
//   model.commands.start_singbox({ req: { config_json } })   // -> the status reply
//   model.host                                                 // { running, proxy, final }
export function hostModel(listener, initial = {}) {
  const host = { running: false, proxy: false, final: null, ...initial };
  const status = () => ({
    running: host.running,
    proxy_enabled: host.proxy,
    local_socks: host.running ? listener : null,
    local_http: host.running ? listener : null,
  });
  // The engine ended: stopped, crashed or killed.
  const engineEnds = () => {
    host.running = false;
    host.final = null;
  };
  return {
    host,
    engineEnds,
    commands: {
      start_singbox(args) {
        host.running = true;
        host.final = JSON.parse(args.req.config_json).route?.final ?? null;
        return status();
      },
      stop_singbox() {
        engineEnds();
        return status();
      },
      set_system_proxy(args) {
        host.proxy = args.enable;
        return status();
      },
      status,
    },
  };
}
