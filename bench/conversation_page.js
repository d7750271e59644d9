// Benchmark of the conversation view in headless Chromium (not a test; run by hand):
//
//   cmake --build --preset dev --target qv_assets
//   node bench/conversation_page.js            (uses tests/ui/node_modules/playwright-core)
//
// Two measures, each against a bare floor in the same browser run, min and median of 5:
//  - a 2,000-message history drawn at once, on screen: from the "history" event to the next
//    paint; the floor builds the very nodes the page drew, one message at a time, with the fewest calls a
//    script can make (an element and its attributes, a text node, appended in order, from a
//    description made before the clock starts) and waits for the same paint. A script that
//    draws text it must never parse as markup cannot do with less. For reference the figure is
//    also given against the browser's own deep copy of those nodes (cloneNode), which no script
//    drawing new text can use; and the processor time the page's main thread spent (Linux), which
//    other work on the machine disturbs less than the time on the clock;
//  - 10,000 pieces streamed into one reply, 50 pieces a frame as a fast stream arrives, then the
//    finished "text": the cost per piece; the floor appends the same pieces as text nodes.
// Each line gives both sides' min and median, and the min and median of the ratio of each run
// (the two sides of a run ran next to each other, under the same load). RUNS=n sets the runs.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { startHarness } = require(path.join(__dirname, '..', 'tests', 'ui', 'harness.js'));
const { showChat } = require(path.join(__dirname, '..', 'tests', 'ui', 'page.js'));

const RUNS = Number(process.env.RUNS) || 5;
const MESSAGES = 2000;
const DELTAS = 10000;
const PER_FRAME = 50;

function reply(i) {
  return `Answer ${i}: see \`src/mod${i % 17}.rs:${i % 90}\` and **this**.\n\n` +
    '```js\nconst value = compute(' + i + '); // why\nreturn value * 2;\n```\n' +
    '| k | v |\n|--|--|\n| a | ' + i + ' |\n- point one\n- point two';
}

function records() {
  const out = [];
  for (let i = 0; i < MESSAGES; i += 1) {
    out.push({ id: i + 1, at: 1765000000 + i, kind: i % 2 ? 'text' : 'user', text: i % 2 ? reply(i) : `Question ${i}: what about step ${i}?` });
  }
  return out;
}

// Runs in the page: one measure of ours or of the floor, in milliseconds.
// The main threads of the page's renderer processes: what they spent on the processor is a
// second measure besides the time on the clock, steadier on a machine shared with other work.
function rendererThreads() {
  const parents = new Map();
  const renderers = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
      if (fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').includes('--type=renderer')) renderers.push(Number(name));
    } catch (error) {
      // A process that ended meanwhile.
    }
  }
  const ours = (pid) => {
    for (let up = pid; up && up !== 1; up = parents.get(up)) if (up === process.pid) return true;
    return false;
  };
  return renderers.filter(ours);
}

function cpuMs(pids) {
  let ns = 0;
  for (const pid of pids) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]);
    } catch (error) {
      // Not readable here: the figure stays 0.
    }
  }
  return ns / 1e6;
}

// `floor`: '' for ours, 'built' or 'clone' for the two floors. Answers [clock ms, processor ms,
// nodes drawn].
async function historyOnce(page, floor, events, pids) {
  await page.evaluate(async ([bare, list]) => {
    // The shell hands the page a text: making it is not the page's work.
    window.__payload = bare ? '' : JSON.stringify({ t: 'history', session: 'B', events: list, more: false });
    current = 'B';
    resetChat();
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
  }, [floor, events]);
  const cpuBefore = cpuMs(pids);
  const took = await page.evaluate(async (bare) => {
    const nextPaint = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
    const build = (shape) => {
      if (typeof shape === 'string') return document.createTextNode(shape);
      const made = document.createElement(shape[0]);
      const attributes = shape[1];
      for (let i = 0; i < attributes.length; i += 2) made.setAttribute(attributes[i], attributes[i + 1]);
      for (let i = 2; i < shape.length; i += 1) made.appendChild(build(shape[i]));
      return made;
    };
    const start = performance.now();
    const box = document.getElementById('msgs');
    if (bare === 'built') {
      // The same nodes and text as the page drew, built and appended one message at a time.
      for (const shape of window.__shapes) box.appendChild(build(shape));
    } else if (bare === 'clone') {
      for (const item of window.__drawn) box.appendChild(item.cloneNode(true));
    } else {
      window.__fake.emit('qavo-chat', window.__payload);
    }
    await nextPaint();
    return performance.now() - start;
  }, floor);
  const cpu = cpuMs(pids) - cpuBefore;
  // Both sides must have drawn the same nodes for the figures to compare the same work.
  const nodes = await page.evaluate(() => {
    let count = 0;
    const walker = document.createTreeWalker(document.getElementById('msgs'), NodeFilter.SHOW_ELEMENT | NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) count += 1;
    return count;
  });
  if (!floor) {
    await page.evaluate(() => {
      const shapeOf = (item) => {
        if (item.nodeType === Node.TEXT_NODE) return item.data;
        const attributes = [];
        for (const attribute of item.attributes) attributes.push(attribute.name, attribute.value);
        return [item.localName, attributes, ...Array.from(item.childNodes, shapeOf)];
      };
      window.__drawn = Array.from(document.getElementById('msgs').children).map((item) => item.cloneNode(true));
      window.__shapes = window.__drawn.map(shapeOf);
    });
  }
  return [took, cpu, nodes];
}

async function streamOnce(page, floor) {
  return page.evaluate(async ([bare, total, perFrame]) => {
    const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    current = 'B';
    resetChat();
    await nextFrame();
    const pieces = [];
    for (let i = 0; i < total; i += 1) pieces.push(i % 40 === 39 ? '\n' : i % 400 === 0 ? '\n```js\nlet x = 1;\n```\n' : `word${i} `);
    const payloads = pieces.map((text) => JSON.stringify({ t: 'event', session: 'B', kind: 'delta', text }));
    const box = document.getElementById('msgs');
    const target = bare ? document.createElement('div') : null;
    if (bare) box.appendChild(target);
    const start = performance.now();
    for (let i = 0; i < total; i += perFrame) {
      for (let j = i; j < Math.min(total, i + perFrame); j += 1) {
        if (bare) target.appendChild(document.createTextNode(pieces[j]));
        else window.__fake.emit('qavo-chat', payloads[j]);
      }
      await nextFrame();
    }
    if (!bare) window.__fake.emit('qavo-chat', JSON.stringify({ t: 'event', session: 'B', kind: 'text', text: pieces.join('') }));
    await nextFrame();
    return performance.now() - start;
  }, [floor, DELTAS, PER_FRAME]);
}

const stats = (list) => {
  const sorted = list.slice().sort((a, b) => a - b);
  return { min: sorted[0], median: sorted[Math.floor(sorted.length / 2)] };
};

async function main() {
  const harness = await startHarness();
  try {
    const { page, context } = await harness.open({});
    // A page that never connected shows its settings; the history must be drawn on screen, or
    // the browser lays out and paints none of it.
    await showChat(page);
    const events = records();
    const pids = rendererThreads();
    const result = {
      history: { ours: [], floor: [] }, cloned: { ours: [], floor: [] }, cpu: { ours: [], floor: [] }, stream: { ours: [], floor: [] },
    };
    const nodes = { ours: new Set(), floor: new Set() };
    await historyOnce(page, '', events, pids);
    for (let run = 0; run < RUNS; run += 1) {
      const built = await historyOnce(page, 'built', events, pids);
      const cloned = await historyOnce(page, 'clone', events, pids);
      const ours = await historyOnce(page, '', events, pids);
      result.history.floor.push(built[0]);
      result.cloned.floor.push(cloned[0]);
      result.history.ours.push(ours[0]);
      result.cloned.ours.push(ours[0]);
      result.cpu.floor.push(built[1]);
      result.cpu.ours.push(ours[1]);
      nodes.floor.add(built[2]);
      nodes.ours.add(ours[2]);
      result.stream.floor.push(await streamOnce(page, true));
      result.stream.ours.push(await streamOnce(page, false));
    }
    // The two sides of one run ran next to each other, under the same load: the ratio of each
    // run is steadier than a ratio of figures taken from different runs.
    const line = (name, unit, scale, data) => {
      const ours = stats(data.ours);
      const floor = stats(data.floor);
      const ratios = stats(data.ours.map((value, run) => value / data.floor[run]));
      const f = (v) => (v * scale).toFixed(unit === 'us' ? 2 : 1);
      console.log(`${name}: ours min ${f(ours.min)} ${unit}, median ${f(ours.median)} ${unit}; floor min ${f(floor.min)} ${unit}, ` +
        `median ${f(floor.median)} ${unit}; ratio of medians ${(ours.median / floor.median).toFixed(2)}; ` +
        `ratio per run min ${ratios.min.toFixed(2)}, median ${ratios.median.toFixed(2)}`);
    };
    console.log(`nodes drawn: ours ${[...nodes.ours].join(', ')}; built floor ${[...nodes.floor].join(', ')}`);
    line(`history of ${MESSAGES} messages to first paint`, 'ms', 1, result.history);
    line('  the same against a deep copy of the drawn nodes', 'ms', 1, result.cloned);
    if (pids.length) line('  processor time of the page\'s main thread, against the built floor', 'ms', 1, result.cpu);
    line(`stream of ${DELTAS} pieces, per piece`, 'us', 1000 / DELTAS, result.stream);
    await context.close();
  } finally {
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
