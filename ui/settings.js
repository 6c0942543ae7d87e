// The settings kept by the host (开机启动, 自动连接) as switches, and the start-up's connect: when
// the host says the last run ended connected and 自动连接 is on, the page connects to that node
// as "连接" does, after the network is there when the program started at log-in.
import * as host from './host.js';
import { errorText } from './net.js';
import { session } from './state.js';
import { setStatus } from './view.js';

const { getSettings, setSettings, startupPlan, networkState } = host.settingsCommands;

// How long a start at log-in waits for the network, at most: the waits double from the first
// and the connect is tried all the same once they are spent.
const NETWORK_FIRST_WAIT_MS = 1000;
const NETWORK_WAITS = 6;

const SWITCHES = [
  { id: 'startAtLoginToggle', key: 'start_at_login' },
  { id: 'autoConnectToggle', key: 'auto_connect' },
];

function showSettings(settings) {
  for (const { id, key } of SWITCHES) {
    const input = document.getElementById(id);
    input.checked = !!settings[key];
    input.setAttribute('aria-checked', String(!!settings[key]));
  }
}

// The switches show what the host keeps; a change is sent as it is made and the switch follows
// the host's answer, or goes back when the host refused it.
export async function watchSettings() {
  for (const { id, key } of SWITCHES) {
    const input = document.getElementById(id);
    input.addEventListener('change', async () => {
      input.setAttribute('aria-checked', String(input.checked));
      try {
        showSettings(await setSettings({ settings: { [key]: input.checked } }));
      } catch (e) {
        input.checked = !input.checked;
        input.setAttribute('aria-checked', String(input.checked));
        alert('无法保存设置：' + errorText(e));
      }
    });
  }
  try {
    showSettings(await getSettings());
  } catch (e) {
    console.warn('reading the settings failed:', e);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits for the network, saying so in the status card, bounded. True when the host saw it.
async function waitForNetwork(asker) {
  let wait = NETWORK_FIRST_WAIT_MS;
  for (let i = 0; i <= NETWORK_WAITS; i++) {
    try {
      if ((await networkState()).available) return true;
    } catch (e) {
      console.warn('asking for the network failed:', e);
    }
    if (!asker.live || i === NETWORK_WAITS) break;
    setStatus('connecting', '正在等待网络…');
    await sleep(wait);
    wait *= 2;
  }
  return false;
}

// The start-up's connect, once the page is signed in and the host's status is known.
export async function connectAtStart(fetchMissingDocument, choose) {
  let plan;
  try {
    plan = await startupPlan();
  } catch (e) {
    console.warn('asking for the start-up plan failed:', e);
    return;
  }
  if (typeof plan?.resume_node !== 'string') return;
  const asker = session;
  if (plan.at_login) await waitForNetwork(asker);
  if (!asker.live) return;
  await host.connectTo(plan.resume_node, fetchMissingDocument, choose);
}
