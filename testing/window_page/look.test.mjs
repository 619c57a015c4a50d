// The page's form controls as they are drawn, in the light and the dark appearance, read from screenshots:
// a check box or radio drawn in the light look on the dark page (a white square, a white disc that reads as
// chosen) is what a person notices first, and a button label broken over two lines the next.
//
//   look.test.mjs [ARTIFACT_DIR]   the screenshots are kept there for a person to look at
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { after, before, test } from "node:test";

import { STATUS, ready, settle, startSuite } from "./harness.mjs";

const ARTIFACTS = process.argv[2];
if (ARTIFACTS) mkdirSync(ARTIFACTS, { recursive: true });

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

// The window's default size and its smallest one.
const DEFAULT_SIZE = { width: 940, height: 660 };
const SMALLEST = { width: 720, height: 520 };

const READY = (id, name) => ({ id, name, status: "ready", ready: true, enabled: true, availability: "available" });
const TABLE = {
  ui_agents: { reply: { agents: [READY("claude_code", "Claude Code"), READY("codex", "Codex")], actions: [] } },
  ui_harness_scan: {
    reply: {
      harness_id: "codex",
      workspaces: [{ root: "/home/u/notes", sessions: 3, last_seen: "2020-01-02T00:00:00Z", exists: true }],
      models: [],
      note: "",
    },
  },
  ui_status: { reply: { ...STATUS, snapshot: { open_at_login: true, discovery_enabled: false } } },
};

// The pixels of a screenshot, decoded by the browser itself on a blank page of the same context.
async function pixels(h, png) {
  const blank = await h.context.newPage();
  try {
    return await blank.evaluate(async (b64) => {
      const image = new Image();
      image.src = "data:image/png;base64," + b64;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.naturalWidth;
      canvas.height = image.naturalHeight;
      const g = canvas.getContext("2d");
      g.drawImage(image, 0, 0);
      return { width: canvas.width, height: canvas.height, data: [...g.getImageData(0, 0, canvas.width, canvas.height).data] };
    }, png.toString("base64"));
  } finally {
    await blank.close();
  }
}

// The colour at the middle of a control and the shares of its pixels that are near white and in the accent,
// from a screenshot of its box alone.
async function drawn(h, selector) {
  await h.page.locator(selector).scrollIntoViewIfNeeded();
  const box = await h.page.locator(selector).boundingBox();
  assert.ok(box && box.width >= 8 && box.height >= 8, `${selector} is on screen: ${JSON.stringify(box)}`);
  const shot = await pixels(h, await h.page.screenshot({ clip: box }));
  const at = (x, y) => {
    const i = (y * shot.width + x) * 4;
    return shot.data.slice(i, i + 3);
  };
  let white = 0;
  let accent = 0;
  for (let i = 0; i < shot.data.length; i += 4) {
    const rgb = shot.data.slice(i, i + 3);
    if (Math.min(...rgb) >= 0xe6) white++;
    if (accented(rgb)) accent++;
  }
  const all = shot.width * shot.height;
  return { middle: at(Math.floor(shot.width / 2), Math.floor(shot.height / 2)), white: white / all, accent: accent / all };
}

const hex = (rgb) => "#" + rgb.map((c) => c.toString(16).padStart(2, "0")).join("");
const pct = (share) => `${Math.round(share * 100)} %`;
const dark = (rgb) => Math.max(...rgb) < 0x70;
const light = (rgb) => Math.min(...rgb) > 0xc0;
// The accent of either theme (#d9482b, #e9603f): red well above green and blue.
const accented = ([r, g, b]) => r > 0x90 && r - g > 0x50 && r - b > 0x50;

// An unticked control drawn for the page's appearance, not in the accent.
async function checkUnticked(h, scheme, what, selector) {
  const off = await drawn(h, selector);
  if (scheme === "dark") {
    assert.ok(dark(off.middle), `${scheme}: unticked ${what} is dark inside, not ${hex(off.middle)}`);
    assert.ok(off.white < 0.05, `${scheme}: unticked ${what} has no white surface (${pct(off.white)} near white)`);
  } else {
    assert.ok(light(off.middle), `${scheme}: unticked ${what} is light inside, not ${hex(off.middle)}`);
  }
  assert.ok(off.accent < 0.02, `${scheme}: unticked ${what} does not look chosen (${pct(off.accent)} in the accent)`);
}

async function checkTicked(h, scheme, what, selector) {
  const on = await drawn(h, selector);
  assert.ok(on.accent >= 0.25, `${scheme}: ticked ${what} carries the accent (${pct(on.accent)} of it)`);
}

// The switches: "Open at login" (on) in Settings, "Keep checking" (off) in Diagnostics.
async function checkSwitches(h, scheme) {
  await h.page.click("#tab-settings");
  await checkTicked(h, scheme, "switch", "#open-at-login");
  await h.page.click("#tab-diagnostics");
  await checkUnticked(h, scheme, "switch", "#discovery");
}

// How many lines the text of an element is laid out on.
const lines = (h, selector) =>
  h.page.locator(selector).evaluate((node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    return new Set([...range.getClientRects()].filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
  });

async function keep(h, name) {
  if (ARTIFACTS) await h.page.screenshot({ path: join(ARTIFACTS, name) });
}

async function clean(h) {
  assert.deepEqual(await h.assertClean(), []);
  await h.context.close();
}

for (const scheme of ["light", "dark"]) {
  test(`${scheme}: the wizard's radios and check boxes are drawn for the appearance, and "Add folder" keeps one line`, async () => {
    const h = await suite.open({ table: TABLE, colorScheme: scheme, viewport: DEFAULT_SIZE });
    await ready(h);
    await h.page.click("#new-agent");
    await h.page.waitForSelector('input[name="wizard-software"]');
    await settle(h);
    await keep(h, `wizard-software-${scheme}.png`);
    // Nothing is chosen yet: neither radio may look chosen.
    const software = (id) => `input[name="wizard-software"][value="${id}"]`;
    await checkUnticked(h, scheme, "radio", software("claude_code"));
    await checkUnticked(h, scheme, "radio", software("codex"));
    await h.page.check(software("codex"));
    await checkUnticked(h, scheme, "radio", software("claude_code"));
    await checkTicked(h, scheme, "radio", software("codex"));

    await h.page.click("#wizard-next");
    await h.page.click("text=Read my Codex history");
    await h.page.waitForSelector('#wizard-body input[type="checkbox"]');
    await settle(h);
    await keep(h, `wizard-folders-${scheme}.png`);
    const box = '#wizard-body input[type="checkbox"]';
    await checkUnticked(h, scheme, "check box", box);
    assert.equal(await lines(h, 'button:has-text("Add folder")'), 1, `${scheme}: "Add folder" on one line at ${DEFAULT_SIZE.width} px`);
    const [field, button] = await Promise.all(['input[aria-label="Folder path"]', 'button:has-text("Add folder")'].map((s) => h.page.locator(s).boundingBox()));
    assert.ok(button.y < field.y + field.height && field.y < button.y + button.height, `${scheme}: "Add folder" sits beside its field`);
    await h.page.setViewportSize(SMALLEST);
    assert.equal(await lines(h, 'button:has-text("Add folder")'), 1, `${scheme}: "Add folder" on one line at ${SMALLEST.width} px`);
    const narrow = await h.page.locator('input[aria-label="Folder path"]').boundingBox();
    assert.ok(narrow.width >= 200, `${scheme}: the folder field keeps its room: ${narrow.width} px`);
    await h.page.setViewportSize(DEFAULT_SIZE);
    await h.page.check(box);
    await checkTicked(h, scheme, "check box", box);
    await clean(h);
  });

  test(`${scheme}: the Settings switches are drawn for the appearance`, async () => {
    const h = await suite.open({ table: TABLE, colorScheme: scheme, viewport: DEFAULT_SIZE });
    await ready(h);
    await h.waitForCommand("ui_status");
    await settle(h);
    await checkSwitches(h, scheme);
    await keep(h, `diagnostics-${scheme}.png`);
    await clean(h);
  });
}

test("a theme chosen on the page, against the system's, decides how the controls are drawn", async () => {
  for (const [system, chosen] of [
    ["light", "dark"],
    ["dark", "light"],
  ]) {
    const h = await suite.open({ table: TABLE, colorScheme: system, viewport: DEFAULT_SIZE, pane: "settings" });
    await ready(h);
    await h.waitForCommand("ui_status");
    await h.page.click(`[data-theme-choice="${chosen}"]`);
    await settle(h);
    await checkSwitches(h, chosen);
    await clean(h);
  }
});
