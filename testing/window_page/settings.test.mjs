// The Settings and Diagnostics panes in Chromium: switches and the update line from the status, the
// run-permission control against the stored value, the command-link install, and diagnostics reads.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { STATUS, openSheets, ready, settle, startSuite } from "./harness.mjs";

let suite;
before(async () => (suite = await startSuite()));
after(async () => suite?.stop());

const checkedRun = (h) =>
  h.page.evaluate(() =>
    [...document.querySelectorAll("[data-run-permission]")].filter((b) => b.getAttribute("aria-checked") === "true").map((b) => b.dataset.runPermission),
  );

async function clean(h) {
  assert.deepEqual(await h.assertClean(), []);
  await h.context.close();
}

test("switches and the update line follow the status view", async () => {
  const h = await suite.open({
    pane: "settings",
    table: {
      ui_status: [
        { reply: { ...STATUS, snapshot: { open_at_login: true, discovery_enabled: false }, pending_update: "0.2.0" } },
        { reply: { ...STATUS, snapshot: { open_at_login: false, discovery_enabled: true } } },
      ],
      ui_set_open_at_login: { reply: { ok: true, headline: "Quillory will no longer open at login" } },
    },
  });
  await ready(h);
  assert.equal(await h.page.isChecked("#open-at-login"), true);
  assert.equal(await h.page.isChecked("#discovery"), false);
  assert.equal(await h.page.textContent("#update-line"), "Version 0.2.0 is available. Installing is your choice — download it from Quillory.");

  await h.clearLog();
  await h.page.click("#open-at-login");
  await h.waitForCommand("ui_status");
  await settle(h);
  assert.deepEqual(await h.log(), [{ cmd: "ui_set_open_at_login", args: { enabled: false } }, { cmd: "ui_status", args: {} }]);
  assert.equal(await h.page.isChecked("#discovery"), true, "repainted from what the core stored");
  assert.equal(await h.page.textContent("#update-line"), "Quillory checks for updates and tells you. Installing is always your choice.");
  assert.equal(await h.page.textContent("#banner-headline"), "Quillory will no longer open at login");
  await clean(h);
});

test("the run-permission control shows what is stored", async () => {
  for (const [stored, want] of [["conflict", []], ["", []], ["standard", ["standard"]], ["restricted", ["restricted"]], ["bogus", []]]) {
    const h = await suite.open({ pane: "settings", table: { ui_run_permission: { reply: stored } } });
    await ready(h);
    assert.deepEqual(await checkedRun(h), want, stored);
    await clean(h);
  }
  const failed = await suite.open({ pane: "settings", table: { ui_run_permission: { error: "state unreadable" } } });
  await ready(failed);
  assert.deepEqual(await checkedRun(failed), [], "a failed read counts as empty");
  assert.equal(await failed.page.isHidden("#banner"), true, "and is silent");
  await clean(failed);
});

test("a refused choice leaves the stored value; an accepted one stands against older reads", async () => {
  const refused = await suite.open({
    pane: "settings",
    table: {
      ui_run_permission: { reply: "standard" },
      ui_set_run_permission: { reply: { ok: false, headline: "Restricted run is not available on this Mac" } },
    },
  });
  await ready(refused);
  await refused.clearLog();
  await refused.page.click('[data-run-permission="restricted"]');
  await refused.waitForCommand("ui_run_permission");
  await settle(refused);
  assert.deepEqual(await refused.log(), [{ cmd: "ui_set_run_permission", args: { choice: "restricted" } }, { cmd: "ui_run_permission", args: {} }]);
  assert.deepEqual(await checkedRun(refused), ["standard"]);
  await clean(refused);

  const accepted = await suite.open({
    pane: "settings",
    table: {
      ui_run_permission: { hold: "read", reply: "standard" },
      ui_set_run_permission: { reply: { ok: true, headline: "Run permission saved" } },
    },
  });
  await ready(accepted);
  await accepted.clearLog();
  await accepted.page.click('[data-run-permission="restricted"]');
  await accepted.waitForCommand("ui_profiles");
  assert.deepEqual(await checkedRun(accepted), ["restricted"]);
  await accepted.release("read");
  await settle(accepted);
  assert.deepEqual(await checkedRun(accepted), ["restricted"], "the late start-up read is stale");
  assert.deepEqual(await accepted.commands(), ["ui_set_run_permission", "ui_profiles"]);
  await clean(accepted);
});

test("Install… asks first; Cancel runs nothing", async () => {
  const h = await suite.open({ pane: "diagnostics", table: { ui_install_cli: { reply: { ok: true, headline: "Installed" } } } });
  await ready(h);
  await h.clearLog();
  await h.page.click("#install-cli");
  assert.deepEqual(
    await h.page.evaluate(() => ["consent-title", "consent-runs", "consent-changes", "consent-why", "consent-undo"].map((id) => document.getElementById(id).textContent)),
    [
      "Install the quillory command?",
      "ln -s <this app> ~/.local/bin/quillory",
      "Creates one shortcut file in ~/.local/bin. Nothing else on this Mac changes.",
      "Agents and Terminal can then use the same Quillory account as this app.",
      "rm ~/.local/bin/quillory",
    ],
  );
  await h.page.click("#consent-cancel");
  await settle(h);
  assert.deepEqual(await h.log(), []);
  await h.page.click("#install-cli");
  await h.page.click("#consent-confirm");
  await h.waitForCommand("ui_install_cli");
  assert.deepEqual(await h.log(), [{ cmd: "ui_install_cli", args: { confirm: true } }]);
  assert.deepEqual(await openSheets(h), []);
  await clean(h);
});

test("diagnostics: newest read wins, a failed read keeps the rows, Copy takes the technical text", async () => {
  const report = (value, technical) => ({
    rows: [
      { label: "Signed in", value, tone: "ready" },
      { label: "Agent <b>software</b>", value: "None ready", tone: "attention" },
    ],
    technical,
  });
  const h = await suite.open({
    pane: "diagnostics",
    table: {
      ui_diagnostics: [
        { hold: "slow", reply: report("old", "old technical") },
        { reply: report("yes", "signed_in=true") },
        { error: "diagnostics failed" },
        { reply: report("again", "again") },
      ],
    },
  });
  await h.waitForCommand("ui_diagnostics");
  assert.equal(await h.page.isVisible("#diagnostics-loading"), true);
  await h.page.click("#tab-agents");
  await h.page.click("#tab-diagnostics");
  await h.waitForCommand("ui_diagnostics", 2);
  await h.page.waitForFunction(() => document.querySelector("#diagnostic-rows dd")?.textContent === "yes");
  await h.release("slow");
  await settle(h);
  const table = () =>
    h.page.evaluate(() => [...document.querySelectorAll("#diagnostic-rows > *")].map((n) => [n.tagName, n.textContent, n.querySelector(".dot")?.dataset.tone ?? ""]));
  const fresh = [["DT", "Signed in", ""], ["DD", "yes", "ready"], ["DT", "Agent <b>software</b>", ""], ["DD", "None ready", "attention"]];
  assert.deepEqual(await table(), fresh, "the slow first answer is dropped");
  assert.equal(await h.page.isHidden("#diagnostics-loading"), true);
  await h.page.click("#copy-diagnostics");
  assert.deepEqual(await h.copied(), ["signed_in=true"]);

  await h.page.click("#tab-settings");
  await h.page.click("#tab-diagnostics");
  await h.page.waitForFunction(() => !document.getElementById("banner").hidden);
  assert.deepEqual(await table(), fresh, "a failed read keeps the previous rows");
  assert.equal(await h.page.textContent("#banner-detail"), "diagnostics failed");
  await h.page.click("#banner-retry");
  await h.page.waitForFunction(() => document.querySelector("#diagnostic-rows dd").textContent === "again");
  await clean(h);
});
