// Texts that come from data, at their longest, in the window's smallest size (720 × 520) and its default one
// (940 × 660): nothing makes the content column scroll sideways, and no text runs out of its card.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { ready, settle, startSuite } from "./harness.mjs";

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

// The store allows 80 characters for a name; 78 without a blank is the worst a row has to show.
const NAME = "Archivist_" + "x".repeat(58) + "_0123456789";
// The longest host name DNS allows: 253 characters in labels of at most 63.
const HOST = ["a".repeat(63), "b".repeat(63), "c".repeat(63), "d".repeat(61)].join(".");
const ERROR =
  "request to https://" + HOST + "/api/v1/runtime/" + "0123456789abcdef".repeat(8) +
  " failed: connection reset by peer while reading the response headers; the service may be restarting";
const VERSION = "0.1.18-" + "rc".repeat(40);
const HARNESS = "SuperLongAgentSoftwareNameWithoutAnyBlanks".repeat(2);

const SIZES = [
  { width: 720, height: 520 },
  { width: 940, height: 660 },
];

const profile = (id, name) => ({
  id,
  name,
  avatar_id: "",
  harness_id: "codex",
  model: { id: "model-" + "m".repeat(60), effort: "" },
  workspaces: [{ root: "/home/someone/" + "deeply/".repeat(30) + "nested", exists: false }],
  mcp: { mode: "inherit", allow: ["quillory"] },
  cloud: { published: false },
});

const TABLE = {
  ui_status: {
    reply: {
      snapshot: { open_at_login: true, discovery_enabled: false },
      headline: "Ready for document work",
      explanation: "Quillory can send document work to this Mac.",
      tone: "ready",
      account_host: HOST,
      machine: "m".repeat(64),
      default_agent: NAME,
      last_contact: "12s",
      app_version: VERSION,
      pending_update: VERSION,
    },
  },
  ui_profiles: { reply: [profile("p1", NAME)] },
  ui_agents: {
    reply: {
      agents: [
        { id: "codex", name: "Codex", status: "ready", ready: true, enabled: true, availability: "available", path: "/opt/" + "bin".repeat(90) + "/codex" },
        { id: "custom", name: HARNESS, status: "not_ready", ready: false, enabled: true, availability: "adapter_missing" },
      ],
      actions: [{ id: "install:custom", kind: "install_adapter", label: `Install ${HARNESS} adapter…`, agent_id: "custom" }],
      toolchain: {},
    },
  },
  ui_diagnostics: {
    reply: {
      rows: [
        { label: "Account " + HOST, value: HOST, tone: "ready" },
        { label: "Last error", value: ERROR, tone: "attention" },
      ],
      technical: ERROR,
    },
  },
  ui_consent_details: {
    reply: { title: `Install ${HARNESS} for ${NAME}?`, what_runs: "npm install -g " + HOST, what_changes: ERROR, why: ERROR, how_to_undo: "npm uninstall -g " + HOST },
  },
};

// Every visible text of the page that leaves the card (or sheet, row, column) it belongs to, and a content
// column or page that scrolls sideways.
function overflow() {
  const problems = [];
  for (const scroller of [document.querySelector(".content"), document.documentElement, ...document.querySelectorAll(".sheet")]) {
    if (scroller.checkVisibility() && scroller.scrollWidth > scroller.clientWidth + 1)
      problems.push(`${scroller.className || scroller.tagName} scrolls sideways: ${scroller.scrollWidth} > ${scroller.clientWidth}`);
  }
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const owner = node.parentElement;
    if (!node.textContent.trim() || !owner.checkVisibility()) continue;
    const box = owner.closest(".card, .banner, .sheet, .setting-row, .status-header, .diagnostic-rows, .sidebar, .content");
    if (!box) continue;
    const limit = box.getBoundingClientRect();
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const line of range.getClientRects()) {
      if (line.width > 0 && (line.left < limit.left - 1 || line.right > limit.right + 1)) {
        problems.push(`"${node.textContent.slice(0, 40)}…" runs from ${Math.round(line.left)} to ${Math.round(line.right)}, outside its ${box.className} (${Math.round(limit.left)} to ${Math.round(limit.right)})`);
        break;
      }
    }
  }
  return problems;
}

const problems = (h) => h.page.evaluate(overflow);

test("long names, host names, errors and versions stay inside their cards", async () => {
  for (const viewport of SIZES) {
    const at = `${viewport.width}×${viewport.height}`;
    const h = await suite.open({ table: TABLE, viewport });
    await ready(h);
    await h.waitForCommand("ui_agents");
    await settle(h);
    assert.match(await h.page.textContent("#profile-list"), new RegExp(NAME));
    assert.match(await h.page.textContent("#status-explanation"), new RegExp(HOST.slice(0, 63)));
    assert.deepEqual(await problems(h), [], `agents at ${at}`);

    // The consent sheet of a fix, with a long title and long facts.
    await h.page.locator("#software-list .agent-actions button").first().click();
    await h.page.waitForSelector("#consent", { state: "visible" });
    assert.match(await h.page.textContent("#consent-title"), new RegExp(HARNESS));
    assert.deepEqual(await problems(h), [], `consent sheet at ${at}`);
    await h.page.click("#consent-cancel");

    // A failed read shows its error text in the banner.
    await h.set("ui_check_agents", { error: ERROR });
    await h.page.click("#check-agents");
    await h.page.waitForSelector("#banner-detail", { state: "visible" });
    assert.equal(await h.page.textContent("#banner-detail"), ERROR);
    assert.deepEqual(await problems(h), [], `error banner at ${at}`);

    await h.page.click("#tab-settings");
    assert.match(await h.page.textContent("#update-line"), new RegExp(VERSION));
    assert.deepEqual(await problems(h), [], `settings at ${at}`);

    await h.page.click("#tab-diagnostics");
    await h.waitForCommand("ui_diagnostics");
    await h.page.waitForSelector("#diagnostic-rows dd");
    assert.deepEqual(await problems(h), [], `diagnostics at ${at}`);

    assert.deepEqual(await h.assertClean(), []);
    await h.context.close();
  }
});
