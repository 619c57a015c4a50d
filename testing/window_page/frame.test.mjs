// The window frame in Chromium: routing and page hooks, sidebar keys, banner, status header, theme, and the
// page's behaviour outside the shell.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { STATUS, ready, settle, startSuite } from "./harness.mjs";

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

const visiblePane = (h) =>
  h.page.evaluate(() => ["agents", "settings", "diagnostics"].filter((p) => !document.getElementById(`pane-${p}`).hidden));
const shown = (h, id) => h.page.evaluate((i) => !document.getElementById(i).hidden, id);
const textOf = (h, id) => h.page.evaluate((i) => document.getElementById(i).textContent, id);
const wizardOpen = (h) => h.page.evaluate(() => !document.getElementById("wizard").parentElement.hidden);

async function clean(h) {
  assert.deepEqual(await h.assertClean(), []);
  await h.context.close();
}

test("the first route picks the pane, and only arriving at Diagnostics reads it", async () => {
  const cases = [
    { open: { pane: "diagnostics" }, pane: "diagnostics", wizard: false, reads: 1 },
    { open: { hash: "#/new" }, pane: "agents", wizard: true, reads: 0 },
    { open: { pane: "agents/new" }, pane: "agents", wizard: true, reads: 0 },
    { open: { pane: "settings", hash: "#/diagnostics" }, pane: "settings", wizard: false, reads: 0 },
    { open: { hash: "#/diagnostics" }, pane: "diagnostics", wizard: false, reads: 1 },
    { open: { pane: "nowhere" }, pane: "agents", wizard: false, reads: 0 },
  ];
  for (const c of cases) {
    const h = await suite.open(c.open);
    await ready(h);
    const label = JSON.stringify(c.open);
    assert.deepEqual(await visiblePane(h), [c.pane], label);
    assert.equal(await wizardOpen(h), c.wizard, label);
    assert.equal((await h.sent("ui_diagnostics")).length, c.reads, label);
    const selected = await h.page.evaluate(() =>
      [...document.querySelectorAll('[role="tab"]')].map((t) => [t.dataset.pane, t.getAttribute("aria-selected"), t.tabIndex]),
    );
    assert.deepEqual(
      selected,
      ["agents", "settings", "diagnostics"].map((p) => [p, String(p === c.pane), p === c.pane ? 0 : -1]),
      label,
    );
    await clean(h);
  }
});

test("the core's show-pane hook switches panes, and the route the hash already holds changes nothing", async () => {
  const h = await suite.open({ hash: "#/new" });
  await ready(h);
  assert.equal(await wizardOpen(h), true);
  await h.page.click("#wizard-cancel");
  assert.equal(await wizardOpen(h), false);

  await h.page.evaluate(() => window.__quilloryShowPane("new"));
  await settle(h);
  assert.equal(await wizardOpen(h), false, "a closed wizard is not reopened by the same route");

  await h.page.evaluate(() => window.__quilloryShowPane("settings"));
  await h.page.waitForFunction(() => !document.getElementById("pane-settings").hidden);
  assert.deepEqual(await visiblePane(h), ["settings"]);

  await h.page.evaluate(() => window.__quilloryShowPane("diagnostics"));
  await h.waitForCommand("ui_diagnostics");
  await h.page.evaluate(() => window.__quilloryShowPane("diagnostics"));
  await h.page.click("#tab-diagnostics");
  await settle(h);
  assert.equal((await h.sent("ui_diagnostics")).length, 1, "staying on Diagnostics reads nothing");
  assert.equal(await h.page.evaluate(() => location.hash), "#/diagnostics");

  await h.page.evaluate(() => window.__quilloryShowPane("agents/new"));
  await h.page.waitForFunction(() => !document.getElementById("wizard").parentElement.hidden);
  assert.deepEqual(await visiblePane(h), ["agents"]);
  await clean(h);
});

test("sidebar keys move between tabs and wrap; the tab list turns horizontal in a narrow window", async () => {
  const h = await suite.open();
  await ready(h);
  const focusedPane = () => h.page.evaluate(() => document.activeElement.dataset.pane);
  const selectedPane = () => h.page.evaluate(() => document.querySelector('[aria-selected="true"]').dataset.pane);
  await h.page.focus("#tab-agents");
  for (const [key, want] of [
    ["End", "diagnostics"],
    ["ArrowDown", "agents"],
    ["ArrowUp", "diagnostics"],
    ["ArrowLeft", "settings"],
    ["Home", "agents"],
    ["ArrowRight", "settings"],
  ]) {
    await h.page.keyboard.press(key);
    assert.equal(await selectedPane(), want, key);
    assert.equal(await focusedPane(), want, key);
    assert.deepEqual(await visiblePane(h), [want], key);
  }
  await h.page.keyboard.press("a");
  assert.equal(await selectedPane(), "settings", "other keys are left alone");

  const orientation = () => h.page.getAttribute(".nav-list", "aria-orientation");
  assert.equal(await orientation(), "vertical");
  await h.page.setViewportSize({ width: 600, height: 700 });
  await h.page.waitForFunction(() => document.querySelector(".nav-list").getAttribute("aria-orientation") === "horizontal");
  await h.page.setViewportSize({ width: 900, height: 700 });
  await h.page.waitForFunction(() => document.querySelector(".nav-list").getAttribute("aria-orientation") === "vertical");
  await clean(h);

  const narrow = await suite.open({ viewport: { width: 560, height: 700 } });
  assert.equal(await narrow.page.getAttribute(".nav-list", "aria-orientation"), "horizontal");
  await clean(narrow);
});

test("outside the shell every call fails with the same text, shown in the banner", async () => {
  const h = await suite.open({ bridge: false });
  const message = "Quillory Desktop is not running this window. Open it from the Quillory menu-bar icon.";
  await h.page.waitForFunction(() => !document.getElementById("banner").hidden);
  assert.equal(await textOf(h, "banner-detail"), message);
  assert.equal(await textOf(h, "banner-headline"), "That didn't work");
  await h.page.click("#banner-dismiss");
  await h.page.click("#open-account");
  await h.page.waitForFunction(() => !document.getElementById("banner").hidden);
  assert.equal(await textOf(h, "banner-detail"), message);
  const errors = await h.page.evaluate(async () => {
    const { createCore } = await import("./lib/bridge.js");
    const core = createCore();
    const out = [];
    for (const call of [() => core.status(), () => core.profilePublish("p", true), () => core.quit()]) {
      await call().then(
        () => out.push("resolved"),
        (e) => out.push(e.message),
      );
    }
    return out;
  });
  assert.deepEqual(errors, [message, message, message]);
  await clean(h);
});

test("the command client sends exactly the documented arguments", async () => {
  const h = await suite.open();
  await ready(h);
  const log = await h.page.evaluate(async () => {
    window.__bridge.log.length = 0;
    const { createCore } = await import("./lib/bridge.js");
    const core = createCore();
    const calls = [
      () => core.setOpenAtLogin(false),
      () => core.consentDetails("install:codex"),
      () => core.agentAction("install:codex", true),
      () => core.profileUpdate("p1", { name: "N" }),
      () => core.profileSetAvatar("p1", "avatar_09"),
      () => core.harnessScan("codex", true, undefined),
      () => core.checkAgentName("Atlas"),
      () => core.promptPreview("Be brief."),
      () => core.avatarIds(),
    ];
    for (const call of calls) await call().catch(() => {});
    return window.__bridge.log;
  });
  assert.deepEqual(log, [
    { cmd: "ui_set_open_at_login", args: { enabled: false } },
    { cmd: "ui_consent_details", args: { actionId: "install:codex" } },
    { cmd: "ui_agent_action", args: { actionId: "install:codex", confirm: true } },
    { cmd: "ui_profile_update", args: { id: "p1", patch: { name: "N" } } },
    { cmd: "ui_profile_set_avatar", args: { id: "p1", avatarId: "avatar_09" } },
    { cmd: "ui_harness_scan", args: { harness: "codex", confirm: true, cached: false } },
    { cmd: "ui_check_agent_name", args: { name: "Atlas", exceptId: "" } },
    { cmd: "ui_prompt_preview", args: { identityPrompt: "Be brief.", taskPrompt: "" } },
    { cmd: "ui_avatar_ids", args: {} },
  ]);
  await clean(h);
});

test("banner: one action at a time, Try again only after a failure, Copy only with technical text", async () => {
  const h = await suite.open({
    table: {
      ui_check_agents: [
        { hold: "check", reply: { ok: true, headline: "Checked your agent software" } },
        { reply: { ok: false, headline: "Could not check", detail: "The probe failed.", technical: "probe: exit 3" } },
        { reply: { ok: false, headline: "Could not check" } },
      ],
    },
  });
  await ready(h);
  await h.page.click("#check-agents");
  await h.waitForCommand("ui_check_agents");
  assert.equal(await h.page.getAttribute("#banner", "data-tone"), "busy");
  assert.equal(await textOf(h, "banner-detail"), "Working…");
  // A second action while the first runs sends nothing.
  await h.page.click("#tab-settings");
  await h.page.click("#open-at-login");
  await h.page.click("#tab-agents");
  await h.page.click("#check-agents");
  await settle(h);
  assert.equal((await h.sent("ui_set_open_at_login")).length, 0);
  assert.equal((await h.sent("ui_check_agents")).length, 1);

  await h.release("check");
  await h.page.waitForFunction(() => document.getElementById("banner").dataset.tone === "ok");
  assert.equal(await textOf(h, "banner-headline"), "Checked your agent software");
  assert.equal(await shown(h, "banner-retry"), false, "an ok outcome offers no Try again");
  assert.equal(await shown(h, "banner-copy"), false);
  assert.equal(await shown(h, "banner-detail"), false);

  await h.page.click("#check-agents");
  await h.page.waitForFunction(() => document.getElementById("banner").dataset.tone === "attention");
  assert.equal(await textOf(h, "banner-detail"), "The probe failed.");
  assert.equal(await shown(h, "banner-retry"), true);
  assert.equal(await shown(h, "banner-copy"), true);
  await h.page.click("#banner-copy");
  assert.deepEqual(await h.copied(), ["probe: exit 3"]);
  assert.equal(await textOf(h, "banner-copy"), "Copied");
  await h.page.waitForFunction(() => document.getElementById("banner-copy").textContent === "Copy technical details");

  await h.page.click("#banner-retry");
  await h.waitForCommand("ui_check_agents", 3);
  await h.page.waitForFunction(() => document.getElementById("banner").dataset.tone === "attention");
  assert.equal(await shown(h, "banner-copy"), false, "no technical text, no Copy");
  assert.equal(await shown(h, "banner-retry"), true);
  await h.page.click("#banner-dismiss");
  assert.equal(await shown(h, "banner"), false);
  await clean(h);
});

test("Copy reports a clipboard that refuses", async () => {
  const h = await suite.open({
    clipboard: "refuse",
    table: { ui_check_agents: { reply: { ok: false, headline: "Could not check", technical: "probe: exit 3" } } },
  });
  await ready(h);
  await h.page.click("#check-agents");
  await h.page.waitForFunction(() => !document.getElementById("banner-copy").hidden);
  await h.page.click("#banner-copy");
  await h.page.waitForFunction(() => document.getElementById("banner-copy").textContent === "Could not copy");
  await clean(h);
});

test("status header: explanation with its context, recovery button, and stale reads dropped", async () => {
  const cases = [
    { view: { ...STATUS, recovery_action: "start_worker", recovery_label: "Start local agent" }, button: null },
    { view: { ...STATUS, recovery_action: "sign_in", recovery_label: "Sign in to Quillory" }, button: "Sign in to Quillory" },
    { view: { ...STATUS, recovery_action: "fix_everything", recovery_label: "Fix" }, button: null },
  ];
  for (const c of cases) {
    const h = await suite.open({ table: { ui_status: { reply: c.view } } });
    await ready(h);
    const button = await h.page.evaluate(() => {
      const b = document.getElementById("recovery-btn");
      return b.hidden ? null : b.textContent;
    });
    assert.equal(button, c.button, c.view.recovery_action);
    assert.equal(
      await textOf(h, "status-explanation"),
      "Quillory can send document work to this Mac. — app.quillory.test · studio · Agent: Codex · Last contact 12s ago",
    );
    assert.equal(await textOf(h, "app-version"), "Version 0.1.18");
    assert.equal(await h.page.getAttribute("#status-dot", "data-tone"), "ready");
    await clean(h);
  }

  const recovering = await suite.open({
    table: {
      ui_status: { reply: { ...STATUS, tone: "", last_contact: "", recovery_action: "sign_in", recovery_label: "Sign in to Quillory" } },
      ui_recovery: { reply: { ok: true, headline: "Signed in" } },
    },
  });
  await ready(recovering);
  assert.equal(await recovering.page.getAttribute("#status-dot", "data-tone"), "attention", "no tone reads as attention");
  assert.equal(
    await textOf(recovering, "status-explanation"),
    "Quillory can send document work to this Mac. — app.quillory.test · studio · Agent: Codex",
  );
  await recovering.page.click("#recovery-btn");
  await recovering.waitForCommand("ui_status", 2);
  assert.deepEqual((await recovering.sent("ui_recovery")).map((e) => e.args), [{ action: "sign_in" }]);
  assert.equal(await textOf(recovering, "banner-headline"), "Signed in");
  await clean(recovering);

  const stale = await suite.open({
    table: {
      ui_status: [
        { delay: 400, reply: { ...STATUS, headline: "Old news" } },
        { reply: { ...STATUS, headline: "Fresh news" } },
      ],
    },
  });
  await stale.waitForCommand("ui_status");
  await stale.page.evaluate(() => window.__quilloryRefreshStatus());
  await stale.page.waitForFunction(() => document.getElementById("status-headline").textContent === "Fresh news");
  await stale.waitForCommand("ui_profiles");
  await settle(stale);
  assert.equal(await textOf(stale, "status-headline"), "Fresh news", "the slow first answer is dropped");
  await clean(stale);
});

test("markup in names and error texts stays text", async () => {
  const evil = "<img src=x onerror=alert(1)>";
  const h = await suite.open({
    table: {
      ui_profiles: { reply: [{ id: "p1", name: evil, avatar_id: "avatar_03", harness_id: evil, workspaces: [], mcp: { allow: [] } }] },
      ui_agents: { error: "<b>agent probe</b> failed <script>alert(2)</script>" },
    },
  });
  await ready(h);
  const found = await h.page.evaluate(() => ({
    title: document.querySelector("#profile-list .agent-title span").textContent,
    imgs: [...document.querySelectorAll("img")].map((i) => i.getAttribute("src")).filter((s) => !/^(avatars\/avatar_\d\d\.svg|brand-mark\.png)$/.test(s)),
    bold: document.querySelectorAll("#banner b, #banner script").length,
    detail: document.getElementById("banner-detail").textContent,
    chip: document.querySelector("#profile-list .chip").textContent,
  }));
  assert.deepEqual(found, {
    title: evil,
    imgs: [],
    bold: 0,
    detail: "<b>agent probe</b> failed <script>alert(2)</script>",
    chip: `${evil} is not installed`,
  });
  await clean(h);
});

test("theme: stored choice applied at load, unknown values read as system, clicks store the choice", async () => {
  const h = await suite.open();
  await ready(h);
  const theme = () => h.page.evaluate(() => document.documentElement.getAttribute("data-theme"));
  const checked = () =>
    h.page.evaluate(() => [...document.querySelectorAll("[data-theme-choice]")].filter((b) => b.getAttribute("aria-checked") === "true").map((b) => b.dataset.themeChoice));
  assert.equal(await theme(), null);
  assert.deepEqual(await checked(), ["system"]);

  await h.page.click("#tab-settings");
  await h.page.click('[data-theme-choice="dark"]');
  assert.equal(await theme(), "dark");
  assert.deepEqual(await checked(), ["dark"]);
  assert.equal(await h.page.evaluate(() => localStorage.getItem("quillory.theme")), "dark");
  const background = () => h.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  assert.equal(await background(), "rgb(26, 24, 21)");

  await h.page.reload();
  await ready(h);
  assert.equal(await theme(), "dark", "kept across loads");

  await h.page.evaluate(() => localStorage.setItem("quillory.theme", "purple"));
  await h.page.reload();
  await ready(h);
  assert.equal(await theme(), null);
  assert.deepEqual(await checked(), ["system"]);
  await clean(h);

  const darkSystem = await suite.open({ colorScheme: "dark" });
  await ready(darkSystem);
  assert.equal(await darkSystem.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(26, 24, 21)");
  await darkSystem.page.click("#tab-settings");
  await darkSystem.page.click('[data-theme-choice="light"]');
  assert.equal(await darkSystem.page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(247, 244, 238)");
  await clean(darkSystem);
});
