// The host as the page sees it through its commands: whether the engine runs and which node
// it routes through, whether the system proxy is on, and the status reply each command
// answers with. The page tests' bridge double and the model test's scheduled host both
// answer from it; they run in the page, so this is one self-contained function, sent there
// as its source text (callSource in page_reader.mjs).
//
//   const model = hostModel(listener, { running: true, proxy: true, final: 'auto' });
//   model.commands.start_singbox({ req: { config_json } })   // -> the status reply
//   model.host                                                 // { running, proxy, final }
//   model.bridgeCommands(invoke)                               // core.commands of the bridge
//   model.engineEnds()                                         // -> the host's event
//   model.recoveryBegins(), model.recoveryEnds({ outcome })    // -> the host's events
export function hostModel(listener, initial = {}) {
  const host = {
    running: false, proxy: false, final: null,
    settings: { start_at_login: false, auto_connect: false },
    // the start-up plan's node, told once, and whether the network is there
    resumeNode: null, atLogin: false, network: true,
    ...initial,
  };
  const status = () => ({
    running: host.running,
    proxy_enabled: host.proxy,
    local_socks: host.running ? listener : null,
    local_http: host.running ? listener : null,
  });
  // The engine is gone: stopped, or ended during a start that then fails.
  const engineStops = () => {
    host.running = false;
    host.final = null;
  };
  // What traffic_totals answers: the last second's bytes (null while no engine runs) and the
  // totals; a test sets it as the host would count.
  host.traffic = {
    up: null, down: null,
    session: { up: 0, down: 0 }, today: { up: 0, down: 0 }, month: { up: 0, down: 0 },
  };
  // The engine's open connections as list_connections answers them (none while no engine
  // runs); close_connections takes them away.
  host.connections = [];
  // The engine's log as the host keeps it ({seq, at, level, text}, oldest first), the level it
  // is read at, and the host's own log lines.
  host.engineLog = [];
  host.logLevel = 'info';
  host.hostLog = [];
  // Every measure_nodes asked for: its tags, whether the document came with it and whether an
  // engine ran (through which the host would measure); and how often stop_measure came.
  host.measures = [];
  host.measureStops = 0;
  const commands = {
    measure_nodes(args) {
      const withDocument = typeof args.config_json === 'string' && args.config_json !== '';
      host.measures.push({ tags: args.tags, withDocument, running: host.running });
      if (!host.running && !withDocument) throw 'nothing to measure through: no engine that this program started runs, and no configuration was sent';
      return { run: host.measures.length, through: host.running ? 'engine' : 'test-engine' };
    },
    stop_measure() {
      host.measureStops++;
      return {};
    },
    start_singbox(args) {
      host.running = true;
      host.final = JSON.parse(args.req.config_json).route?.final ?? null;
      return status();
    },
    stop_singbox() {
      engineStops();
      return status();
    },
    set_system_proxy(args) {
      host.proxy = args.enable;
      return status();
    },
    status,
    get_settings: () => ({ ...host.settings }),
    set_settings(args) {
      for (const key of Object.keys(host.settings)) {
        if (typeof args.settings[key] === 'boolean') host.settings[key] = args.settings[key];
      }
      return { ...host.settings };
    },
    startup_plan() {
      const node = host.settings.auto_connect ? host.resumeNode : null;
      host.resumeNode = null;
      return { at_login: host.atLogin, resume_node: node };
    },
    network_state: () => ({ available: host.network }),
    traffic_totals: () => JSON.parse(JSON.stringify(host.traffic)),
    list_connections: () => {
      const open = host.running ? host.connections : [];
      return {
        running: host.running,
        upload_total: open.reduce((n, c) => n + c.upload, 0),
        download_total: open.reduce((n, c) => n + c.download, 0),
        connections: JSON.parse(JSON.stringify(open)),
      };
    },
    read_logs: (args) => ({
      level: host.logLevel,
      engine: host.engineLog.filter((l) => l.seq > (args.after ?? 0)),
      host: [...host.hostLog],
    }),
    set_log_level(args) {
      host.logLevel = args.level;
      return { level: args.level };
    },
    close_connections(args) {
      if (!host.running) return Promise.reject('no engine runs: there is no connection to close');
      host.connections = typeof args.id === 'string' ? host.connections.filter((c) => c.id !== args.id) : [];
      return {};
    },
  };
  return {
    host,
    commands,
    engineStops,
    // The engine ended by itself (it crashed, or was killed from outside): the host puts the
    // proxy back, which pointed at it (unless putting it back failed: `putBack` false), and
    // gives the event that tells the page so, with the state it is left in.
    engineEnds(putBack = true) {
      engineStops();
      if (putBack) host.proxy = false;
      return { name: 'engine-ended', state: status() };
    },
    // After a sleep or a change of network the host recovers the connection: it says so as it
    // begins, and ends with `outcome` ("ok": the engine kept, "restarted", "failed": none runs
    // any more and the proxy is put back, with `reason`). `userProxy`: the user changed the
    // proxy settings meanwhile, which the host leaves theirs and records off.
    recoveryBegins: () => ({ name: 'recovering' }),
    recoveryEnds({ outcome = 'ok', userProxy = false, reason = '' } = {}) {
      if (outcome === 'failed') {
        engineStops();
        host.proxy = false;
      }
      if (userProxy) host.proxy = false;
      const event = { name: 'recovered', state: status(), outcome };
      if (reason && !host.running) event.state.reason = reason;
      if (reason) event.reason = reason;
      return event;
    },
    // The bridge's table of the commands, as the host's bridge makes it from its own table:
    // frozen, one function per command name, each calling `invoke` with that name.
    bridgeCommands(invoke) {
      return Object.freeze(
        Object.fromEntries(Object.keys(commands).map((name) => [name, (args) => invoke(name, args)])),
      );
    },
  };
}
