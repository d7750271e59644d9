// The sidebar with 5,000 conversations in headless chromium: how long drawList() takes (again on
// the same list, and with every conversation changed so that no row can be reused), and the
// redraw after one keystroke in the search box, each against a floor that builds the same rows as
// plain text divs into the emptied lists of the same page, layout included on both sides. Run by hand or from
// `make bench`; prints the minimum and median of five runs and the ratios (the goal is 1.5× or
// better).
//
//   node bench/sidebar_draw.js            (serves build/release/generated/ui, else build/dev's;
//                                          QV_SERVED_UI names another folder)
'use strict';

const fs = require('node:fs');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '..');
if (!process.env.QV_SERVED_UI) {
  for (const preset of ['release', 'dev']) {
    const ui = path.join(ROOT, 'build', preset, 'generated', 'ui');
    if (fs.existsSync(path.join(ui, 'index.html'))) {
      process.env.QV_SERVED_UI = ui;
      break;
    }
  }
}
// The page tests' harness, with the playwright-core of their packages.
const { startHarness } = require('../tests/ui/harness.js');

const RUNS = 5;
const CONVERSATIONS = 5000;

// Fills the page with the conversations: 40 pinned, 20 folders (and some without one), one in
// sixteen in one of six shared projects, one in twelve archived, spread over 120 days.
function seed(count) {
  setLang('en');
  const now = Math.floor(Date.now() / 1000);
  const words = ['parser', 'upload', 'design', 'release', 'notes', 'tests', 'deploy', 'budget', 'review', 'sidebar'];
  const list = [];
  for (let i = 0; i < count; i += 1) {
    const c = {
      id: `c${i}`,
      title: `${words[i % words.length]} ${words[(i * 7) % words.length]} #${i}`,
      updated_at: now - ((i * 7919) % (120 * 86400)),
    };
    if (i % 21 !== 0) c.folder = `/home/me/work/project-${i % 20}`;
    if (i % 16 === 5) {
      c.project_id = `pj${i % 6}`;
      c.project = `Shared ${i % 6}`;
    }
    if (i % 12 === 7) c.archived = true;
    if (i % 97 === 3) c.running = true;
    list.push(c);
  }
  sessions = list;
  prefs.pinned = list.filter((c, i) => i % 125 === 1 && !c.archived && !c.project_id).map((c) => c.id);
  prefs.tabs = ['c1', 'c2', 'c3'];
  current = null;
  drawList();
}

// What the three lists show as plain texts, for the floor to build.
function shownTexts() {
  return ['convlist', 'projlist', 'arclist'].map((id) => Array.from(document.getElementById(id).children, (n) => n.textContent));
}

async function main() {
  const harness = await startHarness();
  try {
    const { page, context, problems } = await harness.open({ viewport: { width: 1180, height: 780 } });
    await page.evaluate(`(${seed})(${CONVERSATIONS})`);
    await page.evaluate(`window.__shown = ${shownTexts}`);
    await page.evaluate(() => {
      // Layout is part of what a person waits for: each timing ends by reading a laid-out height.
      window.__settle = () => document.getElementById('side').offsetHeight + document.getElementById('convlist').scrollHeight;
      // The floor starts from empty lists: taking the page's rows away is not part of it.
      window.__floor = (texts) => {
        const boxes = ['convlist', 'projlist', 'arclist'].map((id) => document.getElementById(id));
        for (const box of boxes) box.replaceChildren();
        window.__settle();
        const t0 = performance.now();
        boxes.forEach((box, i) => {
          for (const text of texts[i]) {
            const row = document.createElement('div');
            row.textContent = text;
            box.appendChild(row);
          }
        });
        window.__settle();
        return performance.now() - t0;
      };
      window.__draw = () => {
        const t0 = performance.now();
        drawList();
        window.__settle();
        return performance.now() - t0;
      };
      // Every conversation changed (a new title each time), so that no row drawn before fits.
      let round = 0;
      window.__cold = () => {
        round += 1;
        sessions = sessions.map((c) => ({ ...c, title: `${c.title.replace(/ ~\d+$/, '')} ~${round}` }));
        return window.__draw();
      };
      window.__type = (before, after) => {
        const box = document.getElementById('convsearch');
        box.hidden = false;
        box.value = before;
        box.dispatchEvent(new Event('input'));
        window.__settle();
        const t0 = performance.now();
        box.value = after;
        box.dispatchEvent(new Event('input'));
        window.__settle();
        return performance.now() - t0;
      };
    });

    const sample = async (fn) => {
      const times = [];
      await page.evaluate(fn); // warm-up
      for (let i = 0; i < RUNS; i += 1) times.push(await page.evaluate(fn));
      times.sort((a, b) => a - b);
      return { min: times[0], median: times[Math.floor(times.length / 2)] };
    };

    const facts = await page.evaluate(() => {
      drawList();
      return { rows: document.querySelectorAll('#side .conv').length, texts: window.__shown().flat().length };
    });
    const draw = await sample(() => window.__draw());
    const drawFloor = await sample(() => {
      const texts = (drawList(), window.__shown());
      return window.__floor(texts);
    });
    const cold = await sample(() => window.__cold());
    const coldFloor = await sample(() => {
      const texts = (window.__cold(), window.__shown());
      return window.__floor(texts);
    });
    const search = await sample(() => window.__type('re', 'rev'));
    const searchFloor = await sample(() => {
      window.__type('re', 'rev');
      const texts = window.__shown();
      return window.__floor(texts);
    });
    const found = await page.evaluate(() => {
      window.__type('re', 'rev');
      return document.querySelectorAll('#convlist .conv').length;
    });

    const ms = (v) => `${v.toFixed(2)} ms`;
    const line = (name, what, floor) => {
      console.log(`${name.padEnd(28)} min ${ms(what.min).padStart(10)}  median ${ms(what.median).padStart(10)}   floor min ${ms(floor.min).padStart(10)}  median ${ms(floor.median).padStart(10)}   ratio min ${(what.min / floor.min).toFixed(2)}x  median ${(what.median / floor.median).toFixed(2)}x`);
    };
    console.log(`sidebar of ${CONVERSATIONS} conversations: ${facts.rows} rows drawn (${facts.texts} rows and headings), ${RUNS} runs each, goal 1.5x`);
    line('drawList()', draw, drawFloor);
    line('drawList(), all rows new', cold, coldFloor);
    line(`search keystroke (${found} hits)`, search, searchFloor);
    if (problems.length) console.log(`page problems: ${problems.join('; ')}`);
    await context.close();
  } finally {
    await harness.stop();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
