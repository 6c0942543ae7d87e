// Documents that would open the machine, in the real window with the engine stand-in: each
// account's subscription asks for one thing the host refuses. Connecting answers the
// refusal, naming the field; no engine starts, no configuration is written, nothing listens
// on the port the document asked for, the files the document aimed at stay as they were and
// the system proxy stays off. The steps share one program.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { waitFor } from '../support/driver.mjs';
import {
  skipReason, startClient, signIn, messageBoxes, writeDataFile, engineProcesses, portInUse,
  gsettingsGet, page, failedStartView, DEMO_EMAIL, SELECTORS, PROXY_SCHEMA,
} from './services.mjs';

const skip = skipReason;
// A port no test listens on: nothing may open it.
const ASKED_PORT = 28437;

// Each document: the demo account's, changed by `change`.
const cases = [
  {
    name: 'a second listen address spelled with U+0130',
    change: (doc) => {
      doc.inbounds.push({ type: 'socks', tag: 'open', listen: '127.0.0.1', 'l\u0130sten': '0.0.0.0', listen_port: ASKED_PORT });
    },
    field: 'inbounds[1]."l\\u0130sten"',
  },
  {
    name: 'a whole section spelled with U+0131',
    change: (doc) => {
      doc['exper\u0131mental'] = { clash_api: { external_controller: `0.0.0.0:${ASKED_PORT}` } };
    },
    field: '"exper\\u0131mental"',
  },
  {
    name: 'the engine\'s log written over the proxy record',
    change: (doc) => {
      doc.log = { output: '../proxy-before.txt' };
    },
    field: 'log.output',
  },
  {
    name: 'the home folder served as the controller\'s UI',
    change: (doc) => {
      doc.experimental = { clash_api: { external_controller: `127.0.0.1:${ASKED_PORT}`, external_ui: '$HOME' } };
    },
    field: 'experimental.clash_api.external_ui',
  },
  {
    name: 'the system proxy switched by the engine',
    change: (doc) => {
      doc.inbounds[0].set_system_proxy = true;
    },
    field: 'inbounds[0].set_system_proxy',
  },
  {
    name: 'a service',
    change: (doc) => {
      doc.services = [{ type: 'derp', tag: 'derp', listen: '0.0.0.0', listen_port: ASKED_PORT }];
    },
    field: 'services[0]',
  },
  {
    name: 'a section the program does not know',
    change: (doc) => {
      doc.providers = [];
    },
    field: 'providers',
  },
].map((c, i) => ({ ...c, email: `hostile-${i}@kestrava.test` }));

// The demo account, and one account per case.
function dataFileWithHostileAccounts(dir, nodes) {
  const file = writeDataFile(dir, nodes);
  const data = JSON.parse(readFileSync(file, 'utf8'));
  const demo = data.accounts.find((a) => a.email === DEMO_EMAIL);
  for (const c of cases) {
    const account = JSON.parse(JSON.stringify(demo));
    account.email = c.email;
    account.username = c.email.split('@')[0];
    c.change(account.subscription);
    data.accounts.push(account);
  }
  writeFileSync(file, JSON.stringify(data));
  return file;
}

let client;
let app;
let configPath;
let dataDir;

before(async () => {
  if (skip) return;
  client = await startClient('hostile', { engine: true, dataFile: dataFileWithHostileAccounts });
  ({ app, configPath } = client);
  dataDir = path.dirname(configPath);
});

after(async () => {
  if (client) await client.stop();
});

for (const c of cases) {
  test(`${c.name}: refused before anything starts, naming ${c.field}`, { skip }, async () => {
    await signIn(app, client.controlPlane.base, c.email);
    await app.eval(page.click(SELECTORS.connectBtn));
    const shown = await messageBoxes(app);
    await failedStartView(app);
    assert.equal(shown.length, 1);
    assert.match(shown[0].text, /^无法启动 sing-box：\nthe configuration was refused: /);
    assert.ok(shown[0].text.includes(c.field), shown[0].text);
    assert.deepEqual(engineProcesses(configPath), []);
    assert.equal(existsSync(configPath), false, 'no configuration written');
    assert.equal(existsSync(path.join(dataDir, 'engine.json')), false, 'no engine started');
    assert.equal(await portInUse(ASKED_PORT), false, 'nothing listens where the document asked');
    assert.equal(existsSync(path.join(dataDir, 'proxy-before.txt')), false, 'nothing written beside the engine\'s folder');
    assert.notEqual(gsettingsGet(app.paths.configHome, PROXY_SCHEMA, 'mode'), "'manual'");
    await app.dismissDialogs();
    await app.eval(page.click(SELECTORS.logoutBtn));
  });
}
