// The Agents pane in Chromium: agent rows, faces, publishing and deleting with consent, and the software list
// with its fixes.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openSheets, ready, settle, startSuite } from "./harness.mjs";

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

const SOFTWARE = {
  agents: [
    { id: "codex", name: "Codex", status: "ready", ready: true, enabled: true, availability: "available", path: "/opt/bin/codex" },
    { id: "claude_code", name: "Claude Code (ACP)", status: "not_ready", ready: false, enabled: true, availability: "adapter_missing" },
    { id: "gemini_cli", name: "Gemini CLI", status: "not_ready", ready: false, enabled: true, availability: "not_installed" },
  ],
  actions: [{ id: "install:claude_code", kind: "install_adapter", label: "Install Claude Code ACP adapter…", agent_id: "claude_code" }],
  toolchain: {},
};
const profile = (id, name, more = {}) => ({
  id,
  name,
  avatar_id: "",
  harness_id: "codex",
  model: { id: "", effort: "" },
  workspaces: [{ root: "/work" }],
  mcp: { mode: "inherit", allow: ["quillory"] },
  cloud: { published: false },
  ...more,
});
const ATLAS = profile("p1", "Atlas", { avatar_id: "avatar_17", model: { id: "gpt-x", effort: "" } });
const QUILL = profile("p2", "Quill", { harness_id: "grok_build", cloud: { published: true } });

const rows = (h, list) =>
  h.page.evaluate(
    (id) =>
      [...document.querySelectorAll(`#${id} > li`)].map((li) => ({
        title: li.querySelector(".agent-title span").textContent,
        chip: li.querySelector(".chip").textContent,
        lines: [...li.querySelectorAll(".agent-sub, .agent-path")].map((p) => p.textContent),
        buttons: [...li.querySelectorAll(".agent-actions button")].map((b) => b.textContent),
        tone: li.querySelector(".dot")?.dataset.tone ?? null,
        face: li.querySelector(".face-button img")?.getAttribute("src") ?? null,
      })),
    list,
  );
const rowButton = (h, list, index, label) => h.page.locator(`#${list} > li`).nth(index).locator(".agent-actions button", { hasText: label });

async function clean(h) {
  assert.deepEqual(await h.assertClean(), []);
  await h.context.close();
}

test("rows show readiness, summary and the software that matters", async () => {
  const h = await suite.open({ table: { ui_agents: { reply: SOFTWARE }, ui_profiles: { reply: [ATLAS, QUILL] } } });
  await ready(h);
  assert.deepEqual(await rows(h, "profile-list"), [
    { title: "Atlas", chip: "Ready", lines: ["Codex · gpt-x · 1 folder · 1 connection · Local only"], buttons: ["Change face", "Publish to Quillory", "Delete"], tone: null, face: "avatars/avatar_17.svg" },
    { title: "Quill", chip: "Grok Build is not installed", lines: ["Grok Build · 1 folder · 1 connection · Visible in Quillory"], buttons: ["Choose face", "Make local only", "Delete"], tone: "attention", face: null },
  ]);
  assert.deepEqual(await rows(h, "software-list"), [
    { title: "Codex", chip: "Ready", lines: ["/opt/bin/codex"], buttons: [], tone: "ready", face: null },
    {
      title: "Claude Code",
      chip: "Needs setup",
      lines: ["Quillory will connect Claude Code. Nothing else on your Mac changes."],
      buttons: ["Install Claude Code ACP adapter…"],
      tone: "attention",
      face: null,
    },
  ]);
  assert.equal(await h.page.isHidden("#profiles-empty"), true);
  await clean(h);

  // Software that is not installed shows while a profile uses it; a profile on unreported software says so.
  const used = await suite.open({
    table: { ui_agents: { reply: { agents: SOFTWARE.agents.slice(1), actions: [] } }, ui_profiles: { reply: [profile("p3", "Vernier", { harness_id: "gemini_cli" }), profile("p4", "Lantern")] } },
  });
  await ready(used);
  assert.deepEqual((await rows(used, "software-list")).map((r) => [r.title, r.chip]), [["Claude Code", "Needs setup"], ["Gemini CLI", "Not installed"]]);
  assert.deepEqual((await rows(used, "profile-list")).map((r) => r.chip), ["Gemini CLI is not installed", "Codex is not installed"]);
  await clean(used);

  const none = await suite.open({ table: { ui_agents: { reply: { agents: [SOFTWARE.agents[2]], actions: [] } } } });
  await ready(none);
  assert.equal(await none.page.isVisible("#profiles-empty"), true);
  assert.equal(await none.page.isVisible("#software-empty"), true);
  await clean(none);
});

test("publishing asks for consent first; making an agent local only does not", async () => {
  const h = await suite.open({
    table: {
      ui_agents: { reply: SOFTWARE },
      ui_profiles: { reply: [ATLAS, QUILL] },
      ui_profile_publish: { reply: { ok: true, headline: "Atlas is published" } },
      ui_profile_unpublish: { reply: { ok: true, headline: "Quill is local only" } },
    },
  });
  await ready(h);
  await h.clearLog();
  await rowButton(h, "profile-list", 0, "Publish to Quillory").click();
  assert.deepEqual(await openSheets(h), ["consent"]);
  const sheet = await h.page.evaluate(() =>
    ["consent-title", "consent-runs", "consent-changes", "consent-why", "consent-undo", "consent-confirm"].map((id) => document.getElementById(id).textContent),
  );
  assert.deepEqual(sheet, [
    "Publish Atlas to Quillory?",
    "Sends this agent's name, face, and id to Quillory.",
    "Atlas becomes selectable in Send to AI on the web.",
    "Quillory needs a name and face to route work to this agent.",
    "Choose Make local only on this row.",
    "Continue",
  ]);
  assert.equal(await h.page.evaluate(() => document.activeElement.id), "consent-cancel");
  assert.equal(await h.page.evaluate(() => document.querySelector(".window").inert), true);
  await h.page.click("#consent-cancel");
  await settle(h);
  assert.deepEqual(await h.log(), [], "Cancel sends nothing");
  assert.equal(await h.page.evaluate(() => document.querySelector(".window").inert), false);

  await rowButton(h, "profile-list", 0, "Publish to Quillory").click();
  await h.page.keyboard.press("Escape");
  await settle(h);
  assert.deepEqual(await h.log(), [], "Escape answers no");

  await rowButton(h, "profile-list", 0, "Publish to Quillory").click();
  await h.page.click("#consent-confirm");
  await h.waitForCommand("ui_profiles");
  await rowButton(h, "profile-list", 1, "Make local only").click();
  await h.waitForCommand("ui_profiles", 2);
  assert.deepEqual(await openSheets(h), []);
  assert.deepEqual(await h.log(), [
    { cmd: "ui_profile_publish", args: { id: "p1", confirm: true } },
    { cmd: "ui_profiles", args: {} },
    { cmd: "ui_profile_unpublish", args: { id: "p2" } },
    { cmd: "ui_profiles", args: {} },
  ]);
  await clean(h);
});

test("deleting asks with its own wording and reports the deletion", async () => {
  const h = await suite.open({ table: { ui_profiles: [{ reply: [ATLAS] }, { reply: [] }], ui_profile_delete: { reply: true } } });
  await ready(h);
  await h.clearLog();
  await rowButton(h, "profile-list", 0, "Delete").click();
  assert.deepEqual(
    await h.page.evaluate(() => ["consent-title", "consent-undo", "consent-confirm"].map((id) => document.getElementById(id).textContent)),
    ["Delete Atlas?", "This cannot be undone — you would create the agent again.", "Delete"],
  );
  await h.page.click("#consent-confirm");
  await h.waitForCommand("ui_profiles");
  await settle(h);
  assert.deepEqual(await h.log(), [{ cmd: "ui_profile_delete", args: { id: "p1" } }, { cmd: "ui_profiles", args: {} }]);
  assert.equal(await h.page.textContent("#banner-headline"), "Deleted Atlas");
  assert.equal(await h.page.isVisible("#profiles-empty"), true);
  await clean(h);
});

test("the face editor: one row at a time, taken faces disabled, kept open when the change fails", async () => {
  const h = await suite.open({
    table: {
      ui_profiles: { reply: [ATLAS, QUILL] },
      ui_profile_set_avatar: [
        { reply: { ok: false, headline: "Could not change this agent's face", technical: "avatar \"avatar_02\" is not available" } },
        { reply: { ok: true, headline: "Quill has a new face" } },
      ],
    },
  });
  await ready(h);
  const editors = () => h.page.evaluate(() => [...document.querySelectorAll("#profile-list > li")].map((li) => Boolean(li.querySelector(".face-editor"))));
  await h.page.click('#profile-list > li:nth-child(1) .face-button');
  assert.deepEqual(await editors(), [true, false]);
  assert.equal(await rowButton(h, "profile-list", 0, "Done").count(), 1);
  await rowButton(h, "profile-list", 1, "Choose face").click();
  assert.deepEqual(await editors(), [false, true], "opening one closes the other");

  const option = (id) =>
    h.page.evaluate((v) => {
      const input = document.querySelector(`#profile-list > li:nth-child(2) input[value="${v}"]`);
      return [input.disabled, input.getAttribute("aria-label"), input.parentElement.title];
    }, id);
  assert.deepEqual(await option("avatar_17"), [true, "Face 17, already used", "Already used by another agent"]);
  assert.deepEqual(await option("avatar_02"), [false, "Face 02", "avatar_02"]);
  assert.equal(await h.page.getAttribute('#profile-list [role="radiogroup"]', "aria-label"), "Agent face");

  await h.clearLog();
  await h.page.click('#profile-list > li:nth-child(2) input[value="avatar_02"]');
  await h.page.waitForFunction(() => document.getElementById("banner").dataset.tone === "attention");
  assert.deepEqual(await editors(), [false, true], "a failed change keeps the editor open");
  await h.page.click('#profile-list > li:nth-child(2) input[value="avatar_03"]');
  await h.waitForCommand("ui_profiles");
  await settle(h);
  assert.deepEqual(await editors(), [false, false]);
  assert.deepEqual(await h.log(), [
    { cmd: "ui_profile_set_avatar", args: { id: "p2", avatarId: "avatar_02" } },
    { cmd: "ui_profile_set_avatar", args: { id: "p2", avatarId: "avatar_03" } },
    { cmd: "ui_profiles", args: {} },
  ]);
  assert.equal(await h.page.textContent("#banner-headline"), "Quill has a new face");
  await clean(h);
});

test("a fix runs only after its consent details were read and Continue was chosen", async () => {
  const details = {
    title: "Install Claude Code ACP adapter…",
    what_runs: "npm install --prefix ~/.quillory/adapters claude-code-acp",
    what_changes: "Adds one folder.",
    why: "Claude Code speaks to Quillory through it.",
    how_to_undo: "",
  };
  const h = await suite.open({
    table: {
      ui_agents: { reply: SOFTWARE },
      ui_consent_details: [{ error: "action \"install:claude_code\" is no longer applicable" }, { reply: details }],
      ui_agent_action: { reply: { ok: true, headline: "Claude Code is connected" } },
    },
  });
  await ready(h);
  await h.clearLog();
  const fix = rowButton(h, "software-list", 1, "Install Claude Code ACP adapter…");
  await fix.click();
  await h.page.waitForFunction(() => !document.getElementById("banner").hidden);
  assert.equal(await h.page.textContent("#banner-detail"), 'action "install:claude_code" is no longer applicable');
  assert.deepEqual(await openSheets(h), [], "no sheet without details");

  await fix.click();
  await h.page.waitForFunction(() => !document.getElementById("consent").parentElement.hidden);
  assert.equal(await h.page.textContent("#consent-runs"), details.what_runs);
  assert.equal(await h.page.isHidden("#consent-undo-label"), true, "nothing to undo hides the row");
  await h.page.click("#consent-cancel");
  await settle(h);
  assert.deepEqual((await h.log()).map((e) => e.cmd), ["ui_consent_details", "ui_consent_details"]);

  await h.clearLog();
  await fix.click();
  await h.page.click("#consent-confirm");
  await h.waitForCommand("ui_status");
  assert.deepEqual(await h.log(), [
    { cmd: "ui_consent_details", args: { actionId: "install:claude_code" } },
    { cmd: "ui_agent_action", args: { actionId: "install:claude_code", confirm: true } },
    { cmd: "ui_agents", args: {} },
    { cmd: "ui_status", args: {} },
  ]);
  await clean(h);
});

test("Check now checks, then reads the software again", async () => {
  const h = await suite.open({ table: { ui_check_agents: { reply: { ok: true, headline: "Checked" } } } });
  await ready(h);
  await h.clearLog();
  await h.page.click("#check-agents");
  await h.waitForCommand("ui_agents");
  assert.deepEqual(await h.commands(), ["ui_check_agents", "ui_agents"]);
  assert.equal(await h.page.textContent("#banner-headline"), "Checked");
  await clean(h);
});

test("sheets stack: focus stays in the top sheet, Escape closes the top one, focus returns to its opener", async () => {
  const h = await suite.open({ table: { ui_agents: { reply: SOFTWARE }, ui_profiles: { reply: [ATLAS] } } });
  await ready(h);
  await h.clearLog();
  const focused = () => h.page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  const publish = rowButton(h, "profile-list", 0, "Publish to Quillory");
  await publish.click();
  assert.equal(await focused(), "consent-cancel");
  await h.page.keyboard.press("Shift+Tab");
  assert.equal(await focused(), "consent-confirm", "Shift+Tab wraps to the last control");
  await h.page.keyboard.press("Tab");
  assert.equal(await focused(), "consent-cancel", "Tab wraps to the first control");

  // The core may open the wizard over the consent sheet.
  await h.page.evaluate(() => window.__quilloryShowPane("new"));
  await h.page.waitForFunction(() => !document.getElementById("wizard").parentElement.hidden);
  assert.deepEqual(await openSheets(h), ["wizard", "consent"]);
  const inert = () =>
    h.page.evaluate(() => [document.querySelector(".window").inert, document.getElementById("consent").parentElement.inert, document.getElementById("wizard").parentElement.inert]);
  assert.deepEqual(await inert(), [true, true, false]);
  await h.page.evaluate(() => document.getElementById("consent-confirm").click());
  await settle(h);
  assert.deepEqual(await openSheets(h), ["wizard", "consent"], "no answer while a sheet lies over the consent sheet");

  await h.page.keyboard.press("Escape");
  assert.deepEqual(await openSheets(h), ["consent"]);
  assert.deepEqual(await inert(), [true, false, false]);
  assert.equal(await focused(), "consent-cancel", "focus goes back into the sheet beneath");
  await h.page.keyboard.press("Escape");
  assert.deepEqual(await openSheets(h), []);
  assert.deepEqual(await inert(), [false, false, false]);
  assert.equal(await focused(), "Publish to Quillory");
  await settle(h);
  assert.equal((await h.sent("ui_profile_publish")).length, 0, "the consent sheet was answered no");
  await clean(h);
});
