// The new-agent wizard in Chromium: its four steps, the stored run permission, and saving, against a fake
// bridge that can hold the stored-permission read to show the races.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { openSheets, ready, settle, startSuite } from "./harness.mjs";

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

const SOFTWARE = {
  agents: [
    { id: "codex", name: "Codex", status: "ready", ready: true, enabled: true, availability: "available" },
    { id: "claude_code", name: "Claude Code", status: "not_ready", ready: false, enabled: true, availability: "adapter_missing" },
    { id: "gemini_cli", name: "Gemini CLI", status: "not_ready", ready: false, enabled: true, availability: "not_installed" },
  ],
  actions: [],
};
const SCAN = {
  harness_id: "codex",
  workspaces: [
    { root: "/home/u/old", sessions: 1, last_seen: "2020-01-02T00:00:00Z", exists: true },
    { root: "/home/u/gone", sessions: 9, last_seen: "2020-01-03T00:00:00Z", exists: false },
  ],
  models: [{ id: "gpt-x", label: "GPT X", efforts: ["low", "high"] }],
  default_model: "gpt-x",
  default_effort: "low",
  note: "",
};
const CREATED = { id: "new-1", name: "Compass", avatar_id: "avatar_01", harness_id: "codex", workspaces: [], mcp: { allow: ["quillory"] }, cloud: { published: false } };

const BASE = {
  ui_agents: { reply: SOFTWARE },
  ui_profiles: { reply: [] },
  ui_check_folder: { reply: { ok: true, path: "/home/u/work" } },
  ui_harness_scan: { reply: SCAN },
  ui_profile_create: { reply: CREATED },
  ui_profile_publish: { reply: { ok: true, headline: "Compass is published" } },
  ui_set_run_permission: { reply: { ok: true, headline: "Saved" } },
};

const stepLabel = (h) => h.page.textContent("#wizard-step-label");
const wizardError = (h) => h.page.evaluate(() => (document.getElementById("wizard-error").hidden ? "" : document.getElementById("wizard-error").textContent));
const writes = async (h) => (await h.log()).filter((e) => !["ui_check_agent_name", "ui_status"].includes(e.cmd));

async function clean(h) {
  assert.deepEqual(await h.assertClean(), []);
  await h.context.close();
}

async function openWizard(table = {}) {
  const h = await suite.open({ table: { ...BASE, ...table } });
  await ready(h);
  await h.page.click("#new-agent");
  await h.page.waitForFunction(() => !document.getElementById("wizard").parentElement.hidden);
  return h;
}

// Software, folders (one added by hand), the shown permission, then the identity step.
async function walkToIdentity(h) {
  await h.page.check('input[name="wizard-software"][value="codex"]');
  await h.page.click("#wizard-next");
  await h.page.click("text=Skip — I'll add folders myself");
  await h.page.fill('input[aria-label="Folder path"]', "~/work");
  await h.page.press('input[aria-label="Folder path"]', "Enter");
  await h.page.waitForSelector("text=This agent may work in");
  await h.page.click("#wizard-next");
  await h.page.click("#wizard-next");
  await h.page.waitForFunction(() => document.getElementById("wizard-step-label").textContent.endsWith("Name and finish"));
  await h.page.fill('input[placeholder="Drafts and tightens product docs"]', "Writes docs");
}

test("step 1 offers present software and requires a ready one", async () => {
  const h = await openWizard();
  assert.equal(await stepLabel(h), "Step 1 of 4 · Agent software");
  assert.equal(await h.page.textContent("#wizard-next"), "Next");
  assert.equal(await h.page.isDisabled("#wizard-back"), true);
  const offered = await h.page.evaluate(() =>
    [...document.querySelectorAll("#wizard-body .choice")].map((c) => [c.querySelector(".choice-text").textContent, c.querySelector(".chip").textContent]),
  );
  assert.deepEqual(offered, [
    ["Claude Code · Anthropic · Quillory sets up the connection", "Needs setup"],
    ["Codex · OpenAI · Quillory sets up the connection", "Ready"],
  ]);
  await h.page.click("#wizard-next");
  assert.equal(await wizardError(h), "Choose which agent software this agent runs on.");
  await h.page.check('input[name="wizard-software"][value="claude_code"]');
  await h.page.click("#wizard-next");
  assert.equal(await wizardError(h), "Claude Code is not ready on this Mac. Fix it from the Agents list, or pick one marked Ready.");
  assert.equal(await stepLabel(h), "Step 1 of 4 · Agent software");
  await h.page.check('input[name="wizard-software"][value="codex"]');
  await h.page.click("#wizard-next");
  assert.equal(await stepLabel(h), "Step 2 of 4 · Folders");
  assert.equal(await wizardError(h), "");
  await h.page.click("#wizard-next");
  assert.equal(await wizardError(h), "Pick at least one folder. Runs outside these folders are refused.");
  await h.page.keyboard.press("Escape");
  assert.deepEqual(await openSheets(h), []);
  await clean(h);

  const none = await openWizard({ ui_agents: { reply: { agents: [SOFTWARE.agents[2]], actions: [] } } });
  assert.equal(
    await none.page.textContent("#wizard-body"),
    "No supported agent software found on this Mac yet. Install one (Codex, Claude Code, Grok Build, or Gemini CLI), then choose Check now on Agents and come back.",
  );
  await clean(none);
});

test("a new agent is created from the draft and published, with folders from the history and by hand", async () => {
  const h = await openWizard({
    ui_profiles: [{ reply: [] }, { reply: [] }, { reply: [{ ...CREATED, cloud: { published: true } }] }],
    ui_check_agent_name: { reply: { duplicate: true, message: 'You already have an agent named "Compass" on this device.', suggestion: "Compass (studio)" } },
  });
  await h.clearLog();
  await h.page.check('input[name="wizard-software"][value="codex"]');
  await h.page.click("#wizard-next");
  assert.equal(await h.page.isVisible("text=Quillory has not looked at your Codex history yet."), true);
  await h.page.click("text=Read my Codex history");
  await h.page.waitForSelector('code:has-text("/home/u/gone")');
  const rows = await h.page.evaluate(() => [...document.querySelectorAll("#wizard-body .choice .choice-text")].map((r) => r.textContent));
  assert.deepEqual(rows, ["/home/u/old1 session · Jan 2", "/home/u/gone9 sessions · Jan 3 · no longer on this Mac"]);
  await h.page.check('#wizard-body .choice:first-child input[type="checkbox"]');
  await h.page.fill('input[aria-label="Folder path"]', "~/work");
  await h.page.click("text=Add folder");
  await h.page.waitForSelector('button[aria-label="Remove /home/u/work"]');
  await h.page.click("#wizard-next");
  assert.equal(await stepLabel(h), "Step 3 of 4 · Run permissions");
  assert.equal(await h.page.isChecked('input[name="wizard-run-permission"][value="standard"]'), true);
  await h.page.click("#wizard-next");

  assert.equal(await h.page.textContent("#wizard-next"), "Create agent");
  assert.equal(await h.page.inputValue('input[placeholder="Ghostwriter"]'), "Compass");
  assert.equal(await h.page.isChecked('input[name="wizard-face"][value="avatar_01"]'), true);
  await h.page.waitForSelector("#wizard-name-suggest:not([hidden])");
  assert.equal(await h.page.textContent("#wizard-name-suggest"), 'Use "Compass (studio)"');
  await h.page.click("#wizard-name-suggest");
  assert.equal(await h.page.inputValue('input[placeholder="Ghostwriter"]'), "Compass (studio)");
  assert.equal(await h.page.isHidden("#wizard-name-warning"), true);

  await h.page.check('input[name="wizard-face"][value="avatar_30"]');
  // The field stops typing at 140 characters; a longer text can still arrive (set by script), and the check holds.
  await h.page.$eval('input[placeholder="Drafts and tightens product docs"]', (input, value) => {
    input.value = value;
    input.dispatchEvent(new Event("input"));
  }, `${"a".repeat(70)}   ${"b".repeat(70)}`);
  await h.page.click("#wizard-next");
  assert.equal(await wizardError(h), "Keep the purpose under 140 characters.");
  await h.page.fill('input[placeholder="Drafts and tightens product docs"]', "  Drafts   docs ");
  await h.page.click("summary >> text=Customize agent");
  await h.page.selectOption('select:has(option[value="gpt-x"])', "gpt-x");
  await h.page.selectOption('select:has(option[value="high"])', "high");
  await h.page.click("#wizard-next");
  await h.page.waitForFunction(() => document.getElementById("wizard").parentElement.hidden);
  await h.waitForCommand("ui_profiles", 2);
  await settle(h);
  assert.deepEqual(await writes(h), [
    { cmd: "ui_harness_scan", args: { harness: "codex", confirm: true, cached: false } },
    { cmd: "ui_check_folder", args: { path: "~/work" } },
    { cmd: "ui_profiles", args: {} },
    {
      cmd: "ui_profile_create",
      args: {
        profile: {
          name: "Compass (studio)",
          purpose: "Drafts docs",
          harness_id: "codex",
          avatar_id: "avatar_30",
          model: { id: "gpt-x", effort: "high" },
          workspaces: [
            { root: "/home/u/old", source: "observed" },
            { root: "/home/u/work", source: "manual" },
          ],
          mcp: { mode: "inherit", allow: ["quillory"] },
          tools_seen: [],
          identity_prompt: "",
        },
      },
    },
    { cmd: "ui_profile_publish", args: { id: "new-1", confirm: true } },
    { cmd: "ui_profiles", args: {} },
  ]);
  assert.equal(await h.page.textContent("#banner-headline"), "Compass is published");
  await clean(h);
});

test("drafts take the first free suggested pair", async () => {
  const held = (n) => Array.from({ length: n }, (_, i) => ({ id: `p${i}`, name: `Agent ${i}`, avatar_id: `avatar_${String(i + 1).padStart(2, "0")}`, harness_id: "codex" }));
  const cases = [
    [[{ id: "x", name: "compass", avatar_id: "avatar_05", harness_id: "codex" }], "Sextant", "avatar_02"],
    [held(24), "", "avatar_25"],
    [held(72), "", "avatar_01"],
  ];
  for (const [profiles, name, face] of cases) {
    const h = await openWizard({ ui_profiles: { reply: profiles } });
    await walkToIdentity(h);
    assert.equal(await h.page.inputValue('input[placeholder="Ghostwriter"]'), name, `${profiles.length} profiles`);
    const checked = await h.page.evaluate(() => document.querySelector('input[name="wizard-face"]:checked')?.value ?? "");
    assert.equal(checked, face);
    await clean(h);
  }
});

test("stored run permission: a conflict must be resolved, and a click beats a late read", async () => {
  const conflict = await openWizard({ ui_run_permission: { hold: "perm", reply: "conflict" } });
  await conflict.clearLog();
  await walkToIdentity(conflict);
  await conflict.page.click("#wizard-next");
  await conflict.waitForCommand("ui_profiles");
  await settle(conflict);
  assert.deepEqual((await writes(conflict)).map((e) => e.cmd), ["ui_check_folder", "ui_profiles"], "the save waits for the read");
  await conflict.release("perm");
  await conflict.page.waitForFunction(() => document.getElementById("wizard-step-label").textContent.endsWith("Run permissions"));
  assert.equal(await wizardError(conflict), "This Mac has both run permissions stored. Choose the one you want — it applies to every agent here.");
  assert.equal(await conflict.page.isChecked('input[name="wizard-run-permission"][value="standard"]'), false);
  assert.equal(await conflict.page.isChecked('input[name="wizard-run-permission"][value="restricted"]'), false);
  await conflict.page.click("#wizard-next");
  assert.equal(await wizardError(conflict), "Choose how unattended work may run on this Mac.");
  await conflict.page.check('input[name="wizard-run-permission"][value="restricted"]');
  await conflict.page.click("#wizard-next");
  await conflict.page.click("#wizard-next");
  await conflict.waitForCommand("ui_profiles", 3);
  assert.deepEqual(
    (await writes(conflict)).map((e) => [e.cmd, e.args.choice ?? ""]).slice(2),
    [["ui_profiles", ""], ["ui_set_run_permission", "restricted"], ["ui_profile_create", ""], ["ui_profile_publish", ""], ["ui_profiles", ""]],
  );
  assert.deepEqual(
    await conflict.page.evaluate(() => [...document.querySelectorAll("[data-run-permission]")].map((b) => b.getAttribute("aria-checked"))),
    ["false", "true"],
    "Settings shows the choice written",
  );
  await clean(conflict);

  const late = await openWizard({ ui_run_permission: { hold: "perm", reply: "standard" } });
  await late.page.check('input[name="wizard-software"][value="codex"]');
  await late.page.click("#wizard-next");
  await late.page.click("text=Skip — I'll add folders myself");
  await late.page.fill('input[aria-label="Folder path"]', "/w");
  await late.page.click("text=Add folder");
  await late.page.waitForSelector("text=This agent may work in");
  await late.page.click("#wizard-next");
  await late.page.check('input[name="wizard-run-permission"][value="restricted"]');
  await late.release("perm");
  await settle(late);
  assert.equal(await late.page.isChecked('input[name="wizard-run-permission"][value="restricted"]'), true, "the click stands");
  await late.page.click("#wizard-next");
  await late.page.fill('input[placeholder="Drafts and tightens product docs"]', "Writes");
  await late.clearLog();
  await late.page.click("#wizard-next");
  await late.waitForCommand("ui_profile_publish");
  assert.deepEqual((await writes(late)).find((e) => e.cmd === "ui_set_run_permission")?.args, { choice: "restricted" });
  await clean(late);
});

test("cancelling while the save waits for the stored permission creates and writes nothing", async () => {
  const h = await openWizard({ ui_run_permission: { hold: "perm", reply: "restricted" } });
  await walkToIdentity(h);
  await h.clearLog();
  await h.page.click("#wizard-next");
  await h.waitForCommand("ui_profiles");
  await h.page.click("#wizard-cancel");
  await h.release("perm");
  await settle(h);
  assert.deepEqual((await writes(h)).map((e) => e.cmd), ["ui_profiles"]);
  assert.deepEqual(await openSheets(h), []);
  await clean(h);
});

test("a publish refused after the create still reports the agent as created", async () => {
  const h = await openWizard({
    ui_profiles: [{ reply: [] }, { reply: [] }, { reply: [CREATED] }],
    ui_profile_publish: { reply: { ok: false, headline: "Could not publish this agent", detail: "Choose how agents may run on this Mac first", technical: "no run permission" } },
  });
  await walkToIdentity(h);
  await h.page.click("#wizard-next");
  await h.page.waitForFunction(() => document.getElementById("wizard").parentElement.hidden);
  await h.page.waitForSelector("#profile-list > li");
  assert.deepEqual(
    await h.page.evaluate(() => ["banner-headline", "banner-detail"].map((id) => document.getElementById(id).textContent)),
    ["Created Compass", "Saved on this Mac, but publishing failed. Use Publish on the agent row."],
  );
  await h.page.click("#banner-copy");
  assert.deepEqual(await h.copied(), ["no run permission"]);
  assert.match(await h.page.textContent("#profile-list .agent-sub"), /Local only$/);
  await clean(h);

  const failed = await openWizard({ ui_profile_create: { error: "at least one workspace root is required" } });
  await walkToIdentity(failed);
  await failed.page.click("#wizard-next");
  await failed.page.waitForFunction(() => !document.getElementById("wizard-error").hidden);
  assert.equal(await wizardError(failed), "at least one workspace root is required");
  assert.deepEqual(await openSheets(failed), ["wizard"], "a failed create keeps the wizard and its draft");
  assert.equal(await failed.page.inputValue('input[placeholder="Drafts and tightens product docs"]'), "Writes docs");
  assert.equal((await failed.sent("ui_profile_publish")).length, 0);
  await clean(failed);
});
