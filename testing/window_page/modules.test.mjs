// The page's pure modules as tables, the generated artwork and design bundle, and the rules the page's
// sources keep (text only into the DOM, nothing the content security policy would block).
import assert from "node:assert/strict";
import { createHash } from "node:crypto";
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { test } from "node:test";
import { fileURLToPath } from "node:url";

import * as agents from "../../web/lib/agents.js";
import { isPresentAgentSoftware, plainStatusLabel, statusClass } from "../../web/lib/status.js";
import { SUGGESTED_PAIRS } from "../../web/avatars/names.js";
import { DESIGN_HEADER, FACE_COLOURS, faceSvg } from "../../scripts/page-art.mjs";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "web");
const read = (rel) => readFileSync(join(WEB, rel));

test("statusClass: availability first, then status", () => {
  const cases = [
    ["busy", "available", "ready"],
    ["ready", "adapter_missing", "not_ready"],
    ["ready", "cli_missing", "not_ready"],
    ["ready", "runtime_missing", "not_ready"],
    ["ready", "disabled", "not_ready"],
    ["ready", "partial", "partial"],
    ["ready", "acp_unreachable", "partial"],
    ["ready", "not_installed", "ready"],
    ["busy", "", "busy"],
    ["partial", undefined, "partial"],
    ["READY", "", "not_ready"],
    ["weird", "", "not_ready"],
  ];
  for (const [status, availability, want] of cases) assert.equal(statusClass(status, availability), want, `${status}/${availability}`);
});

test("plainStatusLabel: ready flag, then availability, then status", () => {
  const cases = [
    [{ ready: true, availability: "cli_missing" }, "Ready"],
    [{ availability: "adapter_missing" }, "Needs setup"],
    [{ availability: "runtime_missing" }, "Needs setup"],
    [{ availability: "cli_missing" }, "Not installed"],
    [{ availability: "not_installed" }, "Not installed"],
    [{ availability: "acp_unreachable" }, "Installed, not responding"],
    [{ availability: "partial" }, "Partly installed"],
    [{ availability: "disabled" }, "Turned off"],
    [{ availability: "available", status: "busy" }, "Installed"],
    [{ availability: "future", status: "BUSY" }, "Busy"],
    [{ status: "Partial" }, "Partial"],
    [{ status: "not_ready" }, "Not ready"],
    [{ status: "warming" }, "warming"],
    [{ status: "constructor" }, "constructor"],
    [{}, "Unknown"],
  ];
  for (const [agent, want] of cases) assert.equal(plainStatusLabel(agent), want, JSON.stringify(agent));
});

test("isPresentAgentSoftware hides software that is not installed unless a profile uses it", () => {
  const cases = [
    [{ id: "codex", availability: "not_installed" }, [], false],
    [{ id: "codex", availability: "not_installed" }, ["codex"], true],
    [{ id: "codex", availability: "not_installed", ready: true }, [], true],
    [{ id: "codex", availability: "cli_missing" }, [], true],
    [{ id: "codex" }, [], true],
  ];
  for (const [agent, used, want] of cases) assert.equal(isPresentAgentSoftware(agent, used), want, JSON.stringify([agent, used]));
});

test("profileReadiness takes the first test that matches", () => {
  const profile = { harness_id: "codex" };
  const cases = [
    [[], "attention", "Codex is not installed"],
    [[{ id: "claude_code", ready: true }], "attention", "Codex is not installed"],
    [[{ id: "codex", enabled: false, ready: true }], "attention", "Turned off in Settings"],
    [[{ id: "codex", enabled: true, ready: true, availability: "cli_missing" }], "ready", "Ready"],
    [[{ id: "codex", status: "READY" }], "ready", "Ready"],
    [[{ id: "codex", availability: "RUNTIME_MISSING" }], "attention", "Codex needs setup"],
    [[{ id: "codex", availability: "adapter_missing" }], "attention", "Codex needs setup"],
    [[{ id: "codex", availability: "cli_missing" }], "attention", "Codex is not installed"],
    [[{ id: "codex", availability: "not_installed" }], "attention", "Codex is not installed"],
    [[{ id: "codex", availability: "acp_unreachable" }], "attention", "Codex is not responding"],
    [[{ id: "codex", availability: "partial", status: "partial" }], "partial", "Not ready yet"],
  ];
  for (const [list, tone, label] of cases) {
    const got = agents.profileReadiness(profile, list);
    assert.deepEqual([got.tone, got.label], [tone, label], JSON.stringify(list));
  }
  assert.equal(agents.profileReadiness({ harness_id: "my_tool" }, []).label, "my_tool is not installed");
});

test("setupExplanation names the software and says what will happen", () => {
  const cases = [
    [{ id: "codex", availability: "runtime_missing" }, "Quillory will install a small runtime and connect Codex. Nothing else on your Mac changes."],
    [{ id: "claude_code", availability: "adapter_missing" }, "Quillory will connect Claude Code. Nothing else on your Mac changes."],
    [{ id: "gemini_cli", availability: "cli_missing" }, "Install and sign in to Gemini CLI, then Quillory can use it."],
    [{ id: "grok_build", availability: "not_installed" }, "Install Grok Build first — Quillory runs it, it does not replace it."],
    [{ id: "codex", availability: "acp_unreachable" }, "Codex is installed but did not answer. Check that it is signed in."],
    [{ id: "codex", availability: "partial" }, "Codex is partly installed. Finish its setup, then check again."],
    [{ id: "other", availability: "disabled" }, "other is turned off in Settings."],
    [{ id: "codex", availability: "cli_missing", ready: true }, ""],
    [{ id: "codex", availability: "available" }, ""],
    [{ id: "codex", availability: "toString" }, ""],
  ];
  for (const [agent, want] of cases) assert.equal(agents.setupExplanation(agent), want, JSON.stringify(agent));
});

test("labels and names of software", () => {
  const cases = [
    [agents.harnessLabel("gemini_cli"), "Gemini CLI"],
    [agents.harnessLabel("my_tool"), "my_tool"],
    [agents.harnessLabel(""), "Unknown"],
    [agents.softwareName({ id: "codex", name: "codex-acp (ACP)" }), "Codex"],
    [agents.softwareName({ id: "x", name: "Writer Tool (adapter) " }), "Writer Tool"],
    [agents.softwareName({ id: "x", name: "Writer Tool  (acp)" }), "Writer Tool"],
    [agents.softwareName({ id: "x", name: "" }), "x"],
    [agents.softwareName({}), "Unknown"],
  ];
  for (const [got, want] of cases) assert.equal(got, want);
});

test("profile summary and meta lines", () => {
  const profile = { harness_id: "codex", model: { id: "gpt-x", effort: "high" }, workspaces: [{ root: "/a" }], mcp: { allow: ["quillory", "docs"] }, cloud: { published: true } };
  assert.equal(agents.profileSummary(profile), "Codex · gpt-x · high");
  assert.equal(agents.profileMeta(profile), "1 folder · 2 connections · Visible in Quillory");
  assert.equal(agents.profileSummary({ harness_id: "codex", model: { id: "" } }), "Codex");
  assert.equal(agents.profileMeta({ workspaces: [], mcp: { allow: ["quillory"] } }), "0 folders · 1 connection · Local only");
});

test("faces: pool, sources, reassignment and the suggested pairs", () => {
  assert.equal(agents.AVATAR_IDS.length, 72);
  assert.equal(agents.avatarSrc("avatar_01"), "avatars/avatar_01.svg");
  for (const bad of ["avatar_73", "avatar_00", "avatar_1", "../index", "", undefined]) assert.equal(agents.avatarSrc(bad), "", String(bad));

  const held = [{ id: "a", avatar_id: "avatar_01" }, { id: "b", avatar_id: "avatar_02" }];
  assert.deepEqual(agents.unusedAvatars(held, "avatar_02").slice(0, 2), ["avatar_02", "avatar_03"]);
  assert.equal(agents.assignAvatar(held), "avatar_03");
  assert.equal(agents.reassignAllowed("avatar_02", held, "b"), true);
  assert.equal(agents.reassignAllowed("avatar_02", held, "a"), false);
  assert.equal(agents.reassignAllowed("avatar_99", [], undefined), false);

  const named = (n) => Array.from({ length: n }, (_, i) => ({ id: `p${i}`, avatar_id: agents.AVATAR_IDS[i] }));
  const cases = [
    [[], { name: "Compass", avatar_id: "avatar_01" }],
    [[{ name: " compass ", avatar_id: "avatar_05" }], { name: "Sextant", avatar_id: "avatar_02" }],
    [[{ name: "Other", avatar_id: "avatar_01" }], { name: "Sextant", avatar_id: "avatar_02" }],
    [named(24), { name: "", avatar_id: "avatar_25" }],
    [named(72), { name: "", avatar_id: "avatar_01" }],
  ];
  for (const [profiles, want] of cases) assert.deepEqual(agents.assignSuggestedPair(profiles), want, `${profiles.length} profiles`);

  assert.deepEqual(
    SUGGESTED_PAIRS.map(([id, name]) => `${id.slice(-2)} ${name}`),
    ["Compass", "Sextant", "Astrolabe", "Chronometer", "Theodolite", "Caliper", "Vernier", "Plumbline", "Gnomon", "Sundial", "Meridian", "Lodestar", "Waypoint", "Beacon", "Lantern", "Anchor", "Atlas", "Almanac", "Ledger", "Quill", "Prism", "Keystone", "Colophon", "Watermark"].map(
      (name, i) => `${String(i + 1).padStart(2, "0")} ${name}`,
    ),
  );
});

test("validateStep: each step's check, identity checks in order", () => {
  const good = { ...agents.emptyDraft([]), harness_id: "codex", workspaces: [{ root: "/w", source: "manual" }], purpose: "Writes docs" };
  const long = (n) => "x".repeat(n);
  const cases = [
    ["software", {}, "Choose which agent software this agent runs on."],
    ["software", good, ""],
    ["folders", { workspaces: [] }, "Pick at least one folder. Runs outside these folders are refused."],
    ["folders", good, ""],
    ["permissions", { run_permission: "" }, "Choose how unattended work may run on this Mac."],
    ["permissions", { run_permission: "conflict" }, "Choose how unattended work may run on this Mac."],
    ["permissions", { run_permission: "restricted" }, ""],
    ["identity", { ...good, name: "   ", purpose: "" }, "Give this agent a name."],
    ["identity", { ...good, name: long(81), purpose: "" }, "Names are limited to 80 characters."],
    ["identity", { ...good, name: ` ${long(80)} ` }, ""],
    ["identity", { ...good, purpose: " \n\t " }, "Say what this agent is for. It is the line under its name in Quillory."],
    ["identity", { ...good, purpose: `${long(70)}   ${long(70)}` }, "Keep the purpose under 140 characters."],
    ["identity", { ...good, purpose: `  ${long(69)}   ${long(70)}  ` }, ""],
    ["identity", { ...good, identity_prompt: long(8001), avatar_id: "bad" }, "The identity prompt is limited to 8000 characters."],
    ["identity", { ...good, avatar_id: "avatar_73" }, "Choose a face from the list."],
    ["identity", { ...good, avatar_id: "" }, ""],
  ];
  for (const [step, draft, want] of cases) assert.equal(agents.validateStep(step, draft), want, `${step} ${JSON.stringify(draft).slice(0, 80)}`);
});

test("the first draft and the profile it becomes", () => {
  const draft = agents.emptyDraft([]);
  assert.deepEqual(draft, {
    harness_id: "",
    model: { id: "", effort: "" },
    workspaces: [],
    mcp: { mode: "inherit", allow: ["quillory"] },
    tools_seen: [],
    name: "Compass",
    avatar_id: "avatar_01",
    purpose: "",
    identity_prompt: "",
    publish: true,
    run_permission: "standard",
    run_permission_touched: false,
  });
  const profile = agents.draftToNewProfile({
    ...draft,
    name: "  Atlas ",
    purpose: "  Drafts   and\ttightens  docs ",
    harness_id: "codex",
    avatar_id: " avatar_17 ",
    model: { id: " gpt-x ", effort: " high" },
    workspaces: [{ root: "/w/a", source: "observed" }, { root: "/w/b" }],
    mcp: { allow: ["docs", "quillory", "docs"] },
    identity_prompt: undefined,
  });
  assert.deepEqual(profile, {
    name: "Atlas",
    purpose: "Drafts and tightens docs",
    harness_id: "codex",
    avatar_id: "avatar_17",
    model: { id: "gpt-x", effort: "high" },
    workspaces: [{ root: "/w/a", source: "observed" }, { root: "/w/b", source: "manual" }],
    mcp: { mode: "inherit", allow: ["quillory", "docs"] },
    tools_seen: [],
    identity_prompt: "",
  });
});

test("workspace rows: existing first, then latest use, then most sessions", () => {
  const scan = {
    workspaces: [
      { root: "/gone", sessions: 50, last_seen: "2026-12-10T00:00:00Z", exists: false },
      { root: "/old", sessions: 9, last_seen: "2026-01-01T00:00:00Z" },
      { root: "/new-few", sessions: 1, last_seen: "2026-12-12T00:00:00Z", exists: true },
      { root: "/new-many", sessions: 4, last_seen: "2026-12-12T00:00:00Z" },
      { root: "/never" },
    ],
  };
  const rows = agents.workspaceRows(scan, ["/old"]);
  assert.deepEqual(rows.map((r) => r.root), ["/new-many", "/new-few", "/old", "/never", "/gone"]);
  assert.deepEqual(rows.find((r) => r.root === "/never"), { root: "/never", sessions: 0, lastSeen: "", exists: true, selected: false });
  assert.equal(rows.find((r) => r.root === "/old").selected, true);
  assert.deepEqual(agents.workspaceRows(undefined, []), []);
});

test("relativeDay compares UTC calendar days", () => {
  const now = new Date("2026-03-10T00:30:00Z");
  const cases = [
    ["", ""],
    ["not a time", ""],
    ["2026-03-12T09:00:00Z", "today"],
    ["2026-03-10T00:00:00Z", "today"],
    ["2026-03-09T23:59:59Z", "yesterday"],
    ["2026-03-10T01:00:00+02:00", "yesterday"],
    ["2026-03-04T12:00:00Z", "6 days ago"],
    ["2026-03-03T12:00:00Z", "Mar 3"],
    ["2025-12-31T23:00:00Z", "Dec 31"],
  ];
  for (const [time, want] of cases) assert.equal(agents.relativeDay(time, now, "en-US"), want, time);
});

test("model choices and the empty-scan message", () => {
  const scan = { models: [{ id: "m1", label: "Model One", efforts: ["low", "high"] }, { id: "m2" }], default_model: "m2", default_effort: "low" };
  assert.deepEqual(agents.modelChoices(scan), {
    models: [
      { id: "m1", label: "Model One", efforts: ["low", "high"], isDefault: false },
      { id: "m2", label: "m2", efforts: [], isDefault: true },
    ],
    defaultModel: "m2",
    defaultEffort: "low",
  });
  const cases = [
    [undefined, "Quillory has not looked at your Codex history yet."],
    [{ note: "history unreadable", workspaces: [] }, "history unreadable"],
    [{ workspaces: [] }, "No folders found in your Codex history yet — add one below."],
    [{ workspaces: [{ root: "/w" }] }, ""],
  ];
  for (const [given, want] of cases) assert.equal(agents.scanEmptyMessage(given, "codex"), want);
});

test("faces: committed files are the generator's, with their family colour and label", () => {
  const files = readdirSync(join(WEB, "avatars")).filter((f) => f.endsWith(".svg"));
  assert.equal(files.length, 72);
  const colourOf = (svg) => FACE_COLOURS.findIndex(([fill]) => svg.includes(`.f{fill:${fill}}`));
  for (let n = 1; n <= 72; n++) {
    const nn = String(n).padStart(2, "0");
    const svg = read(`avatars/avatar_${nn}.svg`).toString();
    assert.equal(svg, faceSvg(n), `avatar_${nn} differs from the generator's output`);
    assert.match(svg, new RegExp(`^<svg [^>]*role="img" aria-label="Agent avatar ${nn}"`));
    assert.match(svg, /viewBox="0 0 24 24"/);
    assert.match(svg, /@media \(prefers-color-scheme:dark\)\{[^}]*\.f\{fill:#[0-9a-f]{6}\}.*\.k\{fill:#1a1815\}/);
  }
  const green = 1, blue = 2;
  for (const [n, want] of [[1, 0], [6, 5], [7, green], [13, blue], [24, blue], [48, blue], [72, blue], [25, 0], [31, green]]) {
    assert.equal(colourOf(read(`avatars/avatar_${String(n).padStart(2, "0")}.svg`).toString()), want, `face ${n}`);
  }
});

test("brand images are RGBA PNGs of the documented sizes", () => {
  for (const [rel, w, h] of [["brand-mark.png", 32, 32], ["vendor/design/brand/logo-horizontal.png", 504, 112], ["vendor/design/brand/logo-horizontal-on-dark.png", 504, 112]]) {
    const png = read(rel);
    assert.equal(png.subarray(1, 4).toString(), "PNG", rel);
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20), png[24], png[25]], [w, h, 8, 6], rel);
  }
});

test("design bundle: design.css is header, fonts, tokens, primitives; the manifest's hashes match", () => {
  const [fonts, tokens, primitives, bundle] = ["fonts.css", "tokens.css", "primitives.css", "design.css"].map((f) => read(`vendor/design/${f}`));
  assert.ok(Buffer.concat([Buffer.from(DESIGN_HEADER), fonts, tokens, primitives]).equals(bundle));
  assert.equal(DESIGN_HEADER.split("\n").length, 2, "a one-line header");
  const sha = (b) => createHash("sha256").update(b).digest("hex");
  assert.deepEqual(JSON.parse(read("vendor/design/MANIFEST.json")), {
    consumer: "desktop",
    font_base: "./fonts/",
    sha256: { fonts: sha(fonts), tokens: sha(tokens), primitives: sha(primitives), bundle: sha(bundle) },
  });
  for (const url of fonts.toString().matchAll(/url\("\.\/fonts\/([^"]+)"\)/g)) read(`vendor/design/fonts/${url[1]}`);
});

test("the page's sources put data into the DOM only as text and keep to the content security policy", () => {
  const sources = [];
  const walk = (rel) => {
    for (const entry of readdirSync(join(WEB, rel), { withFileTypes: true })) {
      const path = rel ? `${rel}/${entry.name}` : entry.name;
      if (entry.isDirectory()) walk(path);
      else if (/\.(js|html)$/.test(entry.name)) sources.push(path);
    }
  };
  walk("");
  assert.ok(sources.includes("app.js") && sources.includes("index.html"));
  const forbidden = [/innerHTML/, /outerHTML/, /insertAdjacentHTML/, /document\.write/, /javascript:/i, /\bfetch\(/, /XMLHttpRequest/, /WebSocket/, /\beval\(/, /new Function/];
  for (const rel of sources) {
    const source = read(rel).toString();
    for (const pattern of forbidden) assert.doesNotMatch(source, pattern, `${rel}: ${pattern}`);
  }
  const html = read("index.html").toString();
  assert.doesNotMatch(html, /\son[a-z]+\s*=/i, "no inline event handlers");
  assert.doesNotMatch(html, /<iframe|<frame|<object|<embed/i);
  for (const tag of html.match(/<script\b[^>]*>[\s\S]*?<\/script>/g)) assert.match(tag, /^<script type="module" src="[^"]+"><\/script>$/);
});
