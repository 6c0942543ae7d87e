// The page's looks for the desktop's contrast settings, and what axe-core finds in every view
// of it: the default dark look, the look with more contrast (prefers-contrast: more) and the
// forced colours of a contrast theme (forced-colors: active), each view checked in each look,
// and the page following a setting changed while it is open. Pictures of the two contrast
// looks are saved beside the others in test-output/ui, for a human to look at.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {
  useBrowser, signedIn, signIn, until, untilView, waitStatus, shown, shotDir, repoRoot, reply, happyControlPlane,
} from './harness.mjs';

const ui = useBrowser();
const AXE = fs.readFileSync(path.join(repoRoot, 'node_modules/axe-core/axe.min.js'), 'utf8');

const LOOKS = {
  default: {},
  'more-contrast': { contrast: 'more' },
  'forced-colors': { forcedColors: 'active' },
};

// The two coloured buttons keep white text in the default look (2.6:1 on the accent, 3.4:1 on
// red): the dark look stays as it was drawn, and the contrast looks are there for those who
// need more. Nothing else may be found in the default look.
const DEFAULT_LOOK_ONLY = new Set(['color-contrast #loginBtn', 'color-contrast #connectBtn']);

// In the page: every violation of axe's rules (WCAG 2.x A and AA and best practices) as
// "rule target" strings.
async function axeFindings(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.flatMap((v) => v.nodes.map((n) => `${v.id} ${n.target.join(' ')}`)).sort();
  });
}

async function checkLooks(p, name) {
  for (const [look, media] of Object.entries(LOOKS)) {
    await p.page.emulateMedia(media);
    const found = await axeFindings(p.page);
    const unexpected = look === 'default' ? found.filter((f) => !DEFAULT_LOOK_ONLY.has(f)) : found;
    assert.deepEqual(unexpected, [], `${name}, ${look} look`);
    if (look !== 'default') {
      await p.page.mouse.move(0, 0);
      await p.page.screenshot({ path: path.join(shotDir, `${name}-${look}.png`) });
    }
  }
  await p.page.emulateMedia({ contrast: null, forcedColors: null });
}

// Both nodes with a server of the sample document measured (the automatic one has no figure).
const latenciesShown = (p) =>
  until(p.page, () => [...document.querySelectorAll('.node-latency')].filter((c) => / ms$/.test(c.textContent)).length === 2);

function socksDoc(count) {
  const prefixes = ['JP', 'US', 'SG', 'xx'];
  return JSON.stringify({
    outbounds: Array.from({ length: count }, (_, i) => ({
      type: 'socks', tag: `${prefixes[i % 4]}-node-${i}`, server: `10.0.${(i >> 8) & 255}.${i & 255}`, server_port: 1080,
    })),
  });
}

// Each view the user can meet, with every message the page shows inline.
const views = [
  {
    name: 'signin',
    async open() {
      return ui.open();
    },
  },
  {
    name: 'signin-error',
    async open() {
      const p = await ui.open();
      await p.page.click('#loginBtn');
      await untilView(p, (v) => v.loginErr === '请填完整三个字段');
      return p;
    },
  },
  {
    name: 'signin-refused',
    async open() {
      const p = await ui.open({ cp: { ...happyControlPlane(), 'POST /api/v1/auth/login': () => reply.json(401, { detail: '邮箱或密码错误' }) } });
      await signIn(p);
      await untilView(p, (v) => v.loginErr === '邮箱或密码错误' && !v.busy);
      return p;
    },
  },
  {
    name: 'main',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }) });
      await latenciesShown(p);
      return p;
    },
  },
  {
    name: 'main-no-document',
    async open() {
      const storage = signedIn();
      delete storage['ks.subConfig'];
      const p = await ui.open({ storage });
      await until(p.page, () => document.getElementById('nodeList').textContent.includes('未订阅'));
      return p;
    },
  },
  {
    name: 'main-no-nodes',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.subConfig': '{"outbounds":[{"type":"direct","tag":"d"}]}' }) });
      await until(p.page, () => document.getElementById('nodeList').textContent.includes('订阅中没有节点'));
      return p;
    },
  },
  {
    name: 'main-timed-out',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }), probe: 'fail' });
      await until(p.page, () => [...document.querySelectorAll('.node-latency.slow')].length === 2);
      return p;
    },
  },
  {
    name: 'connecting',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }), host: { start_singbox: [{ hold: 'start' }] } });
      await latenciesShown(p);
      await p.page.click('#connectBtn');
      await waitStatus(p, '正在启动 sing-box...');
      return p;
    },
  },
  {
    name: 'connected',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }) });
      await latenciesShown(p);
      await p.page.click('#connectBtn');
      await waitStatus(p, '已连接 · JP-Tokyo-01');
      await until(p.page, () => document.getElementById('sysProxyToggle').checked);
      return p;
    },
  },
  {
    name: 'start-failed',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'auto' }), host: { start_singbox: [{ reject: 'sing-box.exe not found' }] } });
      await latenciesShown(p);
      await p.page.click('#connectBtn');
      await waitStatus(p, '启动失败');
      return p;
    },
  },
  {
    name: 'rows-50000',
    async open() {
      const p = await ui.open({ storage: signedIn({ 'ks.subConfig': socksDoc(50000), 'ks.selectedTag': 'US-node-1' }), probe: 'page' });
      p.page.setDefaultTimeout(60000);
      await shown(p, 'main');
      await p.page.waitForFunction(() => !!document.querySelector('#nodeList .node-row'));
      // the middle of the list, as a drag of its scroll bar takes it there
      await p.page.evaluate(() => {
        const list = document.getElementById('nodeList');
        list.scrollTop = list.scrollHeight / 2;
      });
      await p.page.waitForFunction(() => !!document.querySelector('#nodeList .node-row[data-tag="JP-node-25000"]'));
      return p;
    },
  },
];

for (const v of views) {
  test(`axe in every look: ${v.name}`, async () => {
    fs.mkdirSync(shotDir, { recursive: true });
    const p = await v.open();
    try {
      await checkLooks(p, v.name);
    } finally {
      await p.close();
    }
  });
}

// In the page: the computed colours and lines that carry the page's states.
function readLook() {
  const cs = (sel, pseudo) => getComputedStyle(document.querySelector(sel), pseudo);
  const pick = (sel, props, pseudo) => Object.fromEntries(props.map((k) => [k, cs(sel, pseudo).getPropertyValue(k)]));
  return {
    connectBtn: pick('#connectBtn', ['color', 'background-color', 'border-top-style', 'border-top-color']),
    text2: pick('.node-meta', ['color']),
    row: pick('.node-row:not(.selected)', ['border-top-color']),
    selected: pick('.node-row.selected', ['border-top-color', 'background-color', 'color', 'box-shadow']),
    slider: pick('.slider', ['background-color', 'border-top-style', 'box-shadow']),
    knob: pick('.slider', ['background-color'], '::before'),
    focus: document.activeElement.id + ' ' + cs(':focus-visible').getPropertyValue('outline-style'),
    ring: cs(':focus-visible').getPropertyValue('outline-color'),
  };
}

test('the page follows the contrast settings changed while it is open', async () => {
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }) });
  await latenciesShown(p);
  await p.page.click('#connectBtn');
  await waitStatus(p, '已连接 · JP-Tokyo-01');
  await until(p.page, () => getComputedStyle(document.querySelector('.slider')).backgroundColor === 'rgb(52, 199, 89)');
  // the focus ring is read from the connect button, reached with the keyboard from the one before it
  const look = async () => {
    await p.page.mouse.move(0, 0);
    await p.page.evaluate(() => document.querySelector('#mainView .user button').focus());
    await p.page.keyboard.press('Tab');
    // the switch's track and knob change over 0.2 s
    await until(p.page, () => document.getAnimations().length === 0);
    return p.page.evaluate(readLook);
  };
  const dark = await look();
  assert.deepEqual(dark.connectBtn, {
    color: 'rgb(255, 255, 255)', 'background-color': 'rgb(255, 69, 58)', 'border-top-style': 'none', 'border-top-color': 'rgb(255, 255, 255)',
  });
  assert.equal(dark.text2.color, 'rgb(139, 144, 163)');
  assert.equal(dark.row['border-top-color'], 'rgba(0, 0, 0, 0)');
  // every control's ring in the accent
  assert.equal(dark.focus, 'connectBtn solid');
  assert.equal(dark.ring, 'rgb(94, 161, 255)');

  await p.page.emulateMedia({ contrast: 'more' });
  const more = await look();
  // dark text on the red button (5.7:1), brighter secondary text (10:1 on a row) and borders
  assert.equal(more.connectBtn.color, 'rgb(11, 13, 19)');
  assert.equal(more.connectBtn['background-color'], 'rgb(255, 69, 58)');
  assert.equal(more.text2.color, 'rgb(201, 205, 216)');
  assert.equal(more.row['border-top-color'], 'rgb(139, 144, 163)');
  // the chosen row's accent border is doubled, the switch has an edge and a dark knob when on
  assert.equal(more.selected['border-top-color'], 'rgb(94, 161, 255)');
  assert.equal(more.selected['box-shadow'], 'rgb(94, 161, 255) 0px 0px 0px 1px inset');
  assert.equal(more.slider['box-shadow'], 'rgb(139, 144, 163) 0px 0px 0px 1px inset');
  assert.equal(more.knob['background-color'], 'rgb(11, 13, 19)');
  assert.equal(more.focus, 'connectBtn solid');
  assert.equal(more.ring, 'rgb(255, 255, 255)');

  await p.page.emulateMedia({ contrast: null, forcedColors: 'active' });
  const forced = await look();
  const system = await p.page.evaluate(() => {
    const probe = document.createElement('div');
    document.body.append(probe);
    const colours = Object.fromEntries(['Canvas', 'CanvasText', 'ButtonFace', 'ButtonText', 'Highlight', 'HighlightText'].map((c) => {
      probe.style.color = c;
      return [c, getComputedStyle(probe).color];
    }));
    probe.remove();
    return colours;
  });
  // buttons in the system's button colours, with a border of their own, thicker when connected
  assert.equal(forced.connectBtn.color, system.ButtonText);
  assert.equal(forced.connectBtn['background-color'], system.ButtonFace);
  assert.equal(forced.connectBtn['border-top-style'], 'solid');
  assert.equal(forced.connectBtn['border-top-color'], system.ButtonText);
  // rows edged in the text colour; the chosen one in the highlight colours
  assert.equal(forced.row['border-top-color'], system.CanvasText);
  assert.equal(forced.selected['background-color'], system.Highlight);
  assert.equal(forced.selected.color, system.HighlightText);
  // the switch, on: a highlight track with a knob in the highlight's text colour
  assert.equal(forced.slider['background-color'], system.Highlight);
  assert.equal(forced.slider['border-top-style'], 'solid');
  assert.equal(forced.knob['background-color'], system.HighlightText);
  assert.equal(forced.focus, 'connectBtn solid');
  assert.equal(forced.ring, system.Highlight);

  // and back to the dark look
  await p.page.emulateMedia({ forcedColors: null });
  assert.deepEqual(await look(), dark);
  await p.close();
});

// The contrast of two computed colours, "rgb(r, g, b)", by WCAG's relative luminance.
function contrast(a, b) {
  const luminance = (css) => {
    const [r, g, b2] = css.match(/[\d.]+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b2;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

// In the page: the list box's ring, the ring of the row the keyboard is on, the chosen row's
// check, and the search field's border and placeholder, each with what it stands on.
function readListLook() {
  const cs = (el, pseudo) => getComputedStyle(el, pseudo);
  const list = document.getElementById('nodeList');
  const row = document.getElementById(list.getAttribute('aria-activedescendant'));
  const field = document.getElementById('nodeSearch');
  return {
    focused: document.activeElement.id,
    list: { style: cs(list).outlineStyle, color: cs(list).outlineColor, on: cs(list.closest('.card')).backgroundColor },
    row: {
      tag: row.dataset.tag, chosen: row.classList.contains('selected'),
      style: cs(row).outlineStyle, color: cs(row).outlineColor, on: cs(row).backgroundColor,
    },
    check: cs(document.querySelector('.node-row.selected .node-name'), '::after').color,
    checkOn: cs(document.querySelector('.node-row.selected')).backgroundColor,
    field: {
      border: cs(field).borderTopColor, placeholder: cs(field, '::placeholder').color,
      on: cs(field).backgroundColor, card: cs(field.closest('.card')).backgroundColor,
    },
  };
}

// In the page: the system colours as the current look gives them.
function systemColours() {
  const probe = document.createElement('div');
  document.body.append(probe);
  const colours = Object.fromEntries(['CanvasText', 'Highlight', 'HighlightText'].map((c) => {
    probe.style.color = c;
    return [c, getComputedStyle(probe).color];
  }));
  probe.remove();
  return colours;
}

test('the list box\'s ring, the keyboard\'s row, the check and the search field in every look', async () => {
  const p = await ui.open({ storage: signedIn({ 'ks.selectedTag': 'JP-Tokyo-01' }) });
  await latenciesShown(p);
  for (const [look, media] of Object.entries(LOOKS)) {
    await p.page.emulateMedia({ contrast: null, forcedColors: null, ...media });
    // the list reached with the keyboard from the search field; Home takes its row to the
    // first, the chosen one, and Down to the next, not chosen
    await p.page.focus('#nodeSearch');
    await p.page.keyboard.press('Tab');
    await p.page.keyboard.press('Home');
    const onChosen = await p.page.evaluate(readListLook);
    await p.page.keyboard.press('ArrowDown');
    const onOther = await p.page.evaluate(readListLook);
    assert.equal(onChosen.focused, 'nodeList', look);
    assert.deepEqual([onChosen.row.tag, onChosen.row.chosen, onOther.row.tag, onOther.row.chosen],
      ['JP-Tokyo-01', true, 'auto', false], look);
    for (const seen of [onChosen, onOther]) {
      assert.equal(seen.list.style, 'solid', look);
      assert.equal(seen.row.style, 'solid', look);
    }
    if (look === 'forced-colors') {
      const system = await p.page.evaluate(systemColours);
      // the system's colours: the ring in the highlight, the rows' in the text colour, and on
      // the chosen row (painted in the highlight) the highlight's text colour
      assert.equal(onChosen.list.color, system.Highlight);
      assert.equal(onOther.row.color, system.CanvasText);
      assert.equal(onChosen.row.color, system.HighlightText);
      assert.equal(onChosen.row.on, system.Highlight);
      assert.equal(onChosen.check, system.HighlightText);
    } else {
      // rings at 3:1 at least against what they stand on, the check as text at 4.5:1
      const ratios = {
        list: contrast(onChosen.list.color, onChosen.list.on),
        row: contrast(onOther.row.color, onOther.row.on),
        chosenRow: contrast(onChosen.row.color, onChosen.row.on),
        check: contrast(onChosen.check, onChosen.checkOn),
      };
      for (const [what, ratio] of Object.entries(ratios)) {
        assert.ok(ratio >= (what === 'check' ? 4.5 : 3), `${look}: ${what} ${ratio.toFixed(2)}:1`);
      }
    }
    if (look === 'more-contrast') {
      // the search field's edge seen against the card, its placeholder read as text
      const { field } = onChosen;
      assert.ok(contrast(field.border, field.card) >= 3, `field border ${contrast(field.border, field.card).toFixed(2)}:1`);
      assert.ok(contrast(field.placeholder, field.on) >= 4.5, `placeholder ${contrast(field.placeholder, field.on).toFixed(2)}:1`);
    }
  }
  await p.close();
});
