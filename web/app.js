// The Agents window: routing between its panes, the status header and its poll, the result banner, the
// Agents, Settings and Diagnostics panes, and the new-agent wizard. Every change goes through the core's
// commands; data reaches the page only as text.
import { createCore } from "./lib/bridge.js";
import { initTabs, markSelected } from "./lib/tabs.js";
import { createSheetStack, focusableIn } from "./lib/sheet.js";
import { initTheme } from "./lib/theme.js";
import { isPresentAgentSoftware, plainStatusLabel, statusClass } from "./lib/status.js";
import * as model from "./lib/agents.js";

const core = createCore();
const $ = (id) => document.getElementById(id);

const PANES = ["agents", "settings", "diagnostics"];
const RECOVERY_ACTIONS = ["sign_in", "retry", "register"];
const RUN_VALUES = [model.RUN_STANDARD, model.RUN_RESTRICTED, model.RUN_CONFLICT];
const STATUS_POLL_MS = 30000;
const COPY_FEEDBACK_MS = 2000;

const state = {
  pane: "agents",
  status: null,
  software: null,
  profiles: [],
  scans: {},
  draft: null,
  stepIndex: 0,
  customizeOpen: false,
  storedRunPermission: "",
  runPermissionReadFailed: false,
  busy: false,
  faceEditId: "",
};

let bannerTechnical = "";
let bannerRetry = null;
const requests = { status: 0, runPermission: 0, diagnostics: 0 };
let pendingConsent = null;
let diagnosticsTechnical = "";
let runPermissionRead = Promise.resolve();
// Per-draft view state of the wizard that is not part of the profile.
let wizardUi = {};

const text = (value) => (typeof value === "string" ? value : value == null ? "" : String(value));
const errorText = (error) => text(error?.message ?? error);

// Builds an element from fixed tag and attribute names; content only ever goes in as text.
function el(tag, props = {}, ...children) {
  const node = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (value === undefined || value === null) continue;
    if (key === "class") node.className = value;
    else if (key === "text") node.textContent = value;
    else if (key === "attrs") for (const [name, v] of Object.entries(value)) node.setAttribute(name, v);
    else if (key === "on") for (const [type, fn] of Object.entries(value)) node.addEventListener(type, fn);
    else if (key === "data") Object.assign(node.dataset, value);
    else node[key] = value;
  }
  for (const child of children.flat()) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(text(child)));
  }
  return node;
}

function setText(id, value) {
  $(id).textContent = text(value);
}

// --- Result banner ---

function showBanner(tone, headline, detail) {
  $("banner").dataset.tone = tone;
  setText("banner-headline", headline);
  setText("banner-detail", detail);
  $("banner-detail").hidden = !detail;
  $("banner").hidden = false;
}

function showProgress(headline) {
  bannerTechnical = "";
  bannerRetry = null;
  showBanner("busy", headline, "Working…");
  $("banner-retry").hidden = true;
  $("banner-copy").hidden = true;
}

function showOutcome(outcome, retry) {
  const ok = outcome?.ok === true;
  bannerTechnical = text(outcome?.technical);
  bannerRetry = !ok && typeof retry === "function" ? retry : null;
  showBanner(ok ? "ok" : "attention", text(outcome?.headline) || (ok ? "Done" : "That didn't work"), text(outcome?.detail));
  $("banner-retry").hidden = !bannerRetry;
  $("banner-copy").hidden = !bannerTechnical;
}

function showError(error, retry) {
  const detail = error instanceof Error ? error.message : text(error);
  const technical = error instanceof Error ? text(error.stack) || detail : text(error);
  showOutcome({ ok: false, headline: "That didn't work", detail, technical }, retry);
}

async function copyWithFeedback(button, value) {
  const label = button.dataset.label ?? button.textContent;
  button.dataset.label = label;
  try {
    if (!navigator.clipboard) throw new Error("no clipboard");
    await navigator.clipboard.writeText(value);
    button.textContent = "Copied";
  } catch {
    button.textContent = "Could not copy";
  }
  clearTimeout(Number(button.dataset.timer));
  button.dataset.timer = String(setTimeout(() => (button.textContent = label), COPY_FEEDBACK_MS));
}

// Runs one user action at a time, with its progress and result in the banner.
async function withProgress(headline, action, retry) {
  if (state.busy) return { ok: false };
  state.busy = true;
  try {
    showProgress(headline);
    const result = await action();
    const outcome = result && typeof result.ok === "boolean" ? result : { ok: true };
    showOutcome(outcome, retry);
    return outcome;
  } catch (error) {
    showError(error, retry);
    return { ok: false };
  } finally {
    state.busy = false;
  }
}

// --- Sheets and consent ---

let sheets;

function askConsent(details) {
  setText("consent-title", details.title || "Confirm");
  setText("consent-runs", details.what_runs);
  setText("consent-changes", details.what_changes);
  setText("consent-why", details.why);
  const undo = text(details.how_to_undo);
  setText("consent-undo", undo);
  $("consent-undo-label").hidden = !undo;
  $("consent-undo").parentElement.hidden = !undo;
  setText("consent-confirm", details.confirmLabel || "Continue");
  if (pendingConsent) answerConsent(false);
  return new Promise((resolve) => {
    pendingConsent = resolve;
    sheets.open($("consent"), $("consent-cancel"));
  });
}

// An answer always closes the sheet it was given in: refused while another sheet lies over it.
function answerConsent(answer) {
  if (!pendingConsent || !sheets.close($("consent"))) return;
  const resolve = pendingConsent;
  pendingConsent = null;
  resolve(answer);
}

// --- Routing ---

function parseRoute(route) {
  const r = text(route);
  if (r === "agents/new" || r === "new") return { pane: "agents", wizard: true };
  return { pane: PANES.includes(r) ? r : "agents", wizard: false };
}

function showPane(pane) {
  const from = state.pane;
  state.pane = pane;
  markSelected($("tab-agents").parentElement, pane);
  for (const p of PANES) $(`pane-${p}`).hidden = p !== pane;
  if (pane === "diagnostics" && from !== "diagnostics") readDiagnostics();
}

function choosePane(pane) {
  location.hash = `#/${pane}`;
  showPane(pane);
}

function onHashChange() {
  const route = parseRoute(location.hash.replace(/^#/, "").replace(/^\//, ""));
  showPane(route.pane);
  if (route.wizard) openWizard();
}

// --- Status header ---

async function refreshStatus() {
  const n = ++requests.status;
  try {
    const view = await core.status();
    if (n !== requests.status) return;
    state.status = view;
    renderStatus(view);
  } catch (error) {
    if (n === requests.status) showError(error, refreshStatus);
  }
}

function renderStatus(view) {
  $("status-dot").dataset.tone = text(view?.tone) || "attention";
  setText("status-headline", view?.headline);
  const context = [text(view?.account_host), text(view?.machine), `Agent: ${text(view?.default_agent)}`].filter(Boolean);
  if (text(view?.last_contact)) context.push(`Last contact ${view.last_contact} ago`);
  setText("status-explanation", `${text(view?.explanation)} — ${context.join(" · ")}`);

  const button = $("recovery-btn");
  const action = text(view?.recovery_action);
  if (RECOVERY_ACTIONS.includes(action)) {
    button.textContent = text(view?.recovery_label);
    button.dataset.action = action;
    button.hidden = false;
  } else {
    delete button.dataset.action;
    button.hidden = true;
  }
  setText("app-version", `Version ${text(view?.app_version)}`);

  $("open-at-login").checked = view?.snapshot?.open_at_login === true;
  $("discovery").checked = view?.snapshot?.discovery_enabled === true;
  const pending = text(view?.pending_update);
  setText(
    "update-line",
    pending
      ? `Version ${pending} is available. Installing is your choice — download it from Quillory.`
      : "Quillory checks for updates and tells you. Installing is always your choice.",
  );
}

function runRecovery() {
  const button = $("recovery-btn");
  const action = text(button.dataset.action);
  if (!RECOVERY_ACTIONS.includes(action)) return;
  const label = button.textContent;
  const run = async () => {
    await withProgress(label, () => core.recovery(action), run);
    await refreshStatus();
  };
  return run();
}

// --- Reads ---

async function readSoftware() {
  try {
    state.software = await core.agents();
    renderSoftware();
    renderProfiles();
  } catch (error) {
    showError(error, readSoftware);
  }
}

async function readProfiles() {
  try {
    const profiles = await core.profiles();
    state.profiles = Array.isArray(profiles) ? profiles : [];
    renderProfiles();
    renderSoftware();
  } catch (error) {
    showError(error, readProfiles);
  }
}

// --- Agents pane ---

const agentsList = () => state.software?.agents ?? [];
const usedHarnesses = () => state.profiles.map((p) => p?.harness_id);

function faceGrid({ selected, exceptId, name, onPick }) {
  const options = model.AVATAR_IDS.map((id) => {
    const number = id.slice(-2);
    const allowed = model.reassignAllowed(id, state.profiles, exceptId);
    const input = el("input", {
      type: "radio",
      name,
      value: id,
      checked: id === selected,
      disabled: !allowed,
      attrs: { "aria-label": allowed ? `Face ${number}` : `Face ${number}, already used` },
      data: { focusKey: `face:${id}` },
      on: { change: () => onPick(id) },
    });
    return el(
      "label",
      { class: "face-option", title: allowed ? id : "Already used by another agent" },
      input,
      el("img", { src: model.avatarSrc(id), width: 40, height: 40, alt: "" }),
    );
  });
  return el("div", { class: "face-grid", attrs: { role: "radiogroup", "aria-label": "Agent face" } }, options);
}

function profileRow(profile) {
  const name = text(profile?.name);
  const readiness = model.profileReadiness(profile, agentsList());
  const src = model.avatarSrc(profile?.avatar_id);
  const editing = state.faceEditId !== "" && state.faceEditId === profile?.id;
  const toggleFace = () => {
    state.faceEditId = editing ? "" : profile.id;
    renderProfiles();
  };
  const face = el(
    "button",
    {
      type: "button",
      class: "face-button",
      title: src ? "Change face" : "Choose a face",
      attrs: { "aria-label": `${name}: change face` },
      on: { click: toggleFace },
    },
    src
      ? el("img", { src, width: 36, height: 36, alt: "" })
      : el("span", { class: "dot", data: { tone: readiness.tone } }),
  );
  const missing = (profile?.workspaces ?? []).filter((w) => w?.exists === false).map((w) => text(w.root));
  const published = profile?.cloud?.published === true;
  return el(
    "li",
    { class: "card agent-card" },
    face,
    el(
      "div",
      { class: "agent-main" },
      el("div", { class: "agent-title" }, el("span", { text: name }), el("span", { class: "chip", text: readiness.label })),
      el("p", {
        class: "agent-sub",
        text: [model.profileSummary(profile), model.profileMeta(profile)].filter(Boolean).join(" · "),
      }),
      missing.length
        ? el("p", {
            class: "agent-warning",
            text: `Folder no longer on this Mac: ${missing.join(", ")}. Runs here are refused until you fix it.`,
          })
        : null,
      editing
        ? el(
            "div",
            { class: "face-editor" },
            el("p", { text: "Pick a face. Taken faces stay disabled until free." }),
            faceGrid({
              selected: profile.avatar_id,
              exceptId: profile.id,
              name: `face-${profile.id}`,
              onPick: (id) => changeFace(profile, id),
            }),
          )
        : null,
      el(
        "div",
        { class: "agent-actions" },
        el("button", {
          type: "button",
          class: "btn btn-small",
          text: editing ? "Done" : src ? "Change face" : "Choose face",
          on: { click: toggleFace },
        }),
        el("button", {
          type: "button",
          class: "btn btn-small",
          text: published ? "Make local only" : "Publish to Quillory",
          on: { click: () => togglePublish(profile) },
        }),
        el("button", {
          type: "button",
          class: "btn btn-small btn-danger",
          text: "Delete",
          on: { click: () => deleteProfile(profile) },
        }),
      ),
    ),
  );
}

function renderProfiles() {
  $("profile-list").replaceChildren(...state.profiles.map(profileRow));
  $("profiles-empty").hidden = state.profiles.length > 0;
}

async function changeFace(profile, avatarId) {
  const run = () => withProgress(`Updating ${text(profile.name)}`, () => core.profileSetAvatar(profile.id, avatarId), run);
  const outcome = await run();
  if (!outcome.ok) return;
  state.faceEditId = "";
  await readProfiles();
}

async function togglePublish(profile) {
  const name = text(profile.name);
  let run;
  if (profile?.cloud?.published === true) {
    run = async () => {
      await withProgress(`Making ${name} local only`, () => core.profileUnpublish(profile.id), run);
      await readProfiles();
    };
  } else {
    const yes = await askConsent({
      title: `Publish ${name} to Quillory?`,
      what_runs: "Sends this agent's name, face, and id to Quillory.",
      what_changes: `${name} becomes selectable in Send to AI on the web.`,
      why: "Quillory needs a name and face to route work to this agent.",
      how_to_undo: "Choose Make local only on this row.",
    });
    if (!yes) return;
    // The click on Continue is the consent.
    run = async () => {
      await withProgress(`Publishing ${name}`, () => core.profilePublish(profile.id, true), run);
      await readProfiles();
    };
  }
  await run();
}

async function deleteProfile(profile) {
  const name = text(profile.name);
  const yes = await askConsent({
    title: `Delete ${name}?`,
    what_runs: "Removes this agent from this Mac.",
    what_changes: "Its folders, model choice, and identity prompt are deleted.",
    why: "You asked to delete it.",
    how_to_undo: "This cannot be undone — you would create the agent again.",
    confirmLabel: "Delete",
  });
  if (!yes) return;
  await withProgress(`Deleting ${name}`, async () => {
    await core.profileDelete(profile.id);
    return { ok: true, headline: `Deleted ${name}` };
  });
  await readProfiles();
}

function softwareRow(agent) {
  const actions = (state.software?.actions ?? []).filter((a) => a?.agent_id === agent.id);
  const explanation = model.setupExplanation(agent);
  const ready = statusClass(agent.status, agent.availability) === "ready";
  return el(
    "li",
    { class: "card agent-card" },
    el("span", { class: "dot", data: { tone: ready ? "ready" : "attention" } }),
    el(
      "div",
      { class: "agent-main" },
      el(
        "div",
        { class: "agent-title" },
        el("span", { text: model.softwareName(agent) }),
        el("span", { class: "chip", text: plainStatusLabel(agent) }),
      ),
      explanation ? el("p", { class: "agent-sub", text: explanation }) : null,
      text(agent.path) ? el("p", { class: "agent-path", text: agent.path }) : null,
      actions.length
        ? el(
            "div",
            { class: "agent-actions" },
            actions.map((action) =>
              el("button", { type: "button", class: "btn btn-small", text: action.label, on: { click: () => runFix(action) } }),
            ),
          )
        : null,
    ),
  );
}

function renderSoftware() {
  const shown = agentsList().filter((a) => isPresentAgentSoftware(a, usedHarnesses()));
  $("software-list").replaceChildren(...shown.map(softwareRow));
  $("software-empty").hidden = state.software === null || shown.length > 0;
}

// A fix runs only after its consent details were read and the user chose Continue.
async function runFix(action) {
  let details;
  try {
    details = await core.consentDetails(action.id);
  } catch (error) {
    showError(error);
    return;
  }
  if (!(await askConsent(details ?? {}))) return;
  await withProgress(text(action.label), () => core.agentAction(action.id, true), () => runFix(action));
  await readSoftware();
  await refreshStatus();
}

async function checkNow() {
  await withProgress("Checking your agent software", () => core.checkAgents(), checkNow);
  await readSoftware();
}

// --- Settings pane ---

function paintRunPermission(value) {
  for (const button of document.querySelectorAll("[data-run-permission]")) {
    button.setAttribute("aria-checked", String(button.dataset.runPermission === value));
  }
}

// Reads the stored run permission; only the newest read (with no write since) paints.
async function fetchRunPermission() {
  const n = ++requests.runPermission;
  let value = "";
  let failed = false;
  try {
    value = text(await core.runPermission());
  } catch {
    failed = true;
  }
  const known = RUN_VALUES.includes(value) ? value : "";
  if (n === requests.runPermission) {
    if (!failed) state.storedRunPermission = known;
    paintRunPermission(known);
  }
  return { value: known, failed };
}

async function chooseRunPermission(choice) {
  const outcome = await withProgress("Saving run permission", () => core.setRunPermission(choice));
  if (!outcome.ok) {
    await fetchRunPermission();
    return;
  }
  state.storedRunPermission = choice;
  requests.runPermission++;
  paintRunPermission(choice);
  await readProfiles();
}

async function changeSwitch(headline, call, enabled) {
  await withProgress(headline, () => call(enabled));
  await refreshStatus();
}

async function installCli() {
  const yes = await askConsent({
    title: "Install the quillory command?",
    what_runs: "ln -s <this app> ~/.local/bin/quillory",
    what_changes: "Creates one shortcut file in ~/.local/bin. Nothing else on this Mac changes.",
    why: "Agents and Terminal can then use the same Quillory account as this app.",
    how_to_undo: "rm ~/.local/bin/quillory",
  });
  if (!yes) return;
  const run = () => withProgress("Installing the quillory command", () => core.installCli(true), run);
  await run();
}

// --- Diagnostics pane ---

async function readDiagnostics() {
  const n = ++requests.diagnostics;
  $("diagnostics-loading").hidden = false;
  try {
    const report = await core.diagnostics();
    if (n !== requests.diagnostics) return;
    const rows = (report?.rows ?? []).flatMap((row) => [
      el("dt", { text: row?.label }),
      el("dd", {}, el("span", { class: "dot", data: { tone: text(row?.tone) || "neutral" } }), el("span", { text: row?.value })),
    ]);
    $("diagnostic-rows").replaceChildren(...rows);
    diagnosticsTechnical = text(report?.technical);
    $("diagnostics-loading").hidden = true;
  } catch (error) {
    if (n !== requests.diagnostics) return;
    $("diagnostics-loading").hidden = true;
    showError(error, readDiagnostics);
  }
}

// --- New-agent wizard ---

const STEP_KEYS = model.WIZARD_STEPS.map((s) => s.key);
const wizardOpen = () => sheets.isOpen($("wizard"));

function openWizard() {
  if (wizardOpen()) return;
  const draft = model.emptyDraft(state.profiles);
  state.draft = draft;
  state.stepIndex = 0;
  state.customizeOpen = false;
  state.runPermissionReadFailed = false;
  wizardUi = { folderText: "", folderProblem: "", nameCheck: null, previewOpen: false, preview: "Loading…", saving: false };
  showWizardError("");
  renderWizard();
  sheets.open($("wizard"));
  runPermissionRead = fetchRunPermission().then(({ value, failed }) => {
    if (state.draft !== draft) return;
    if (failed) {
      state.runPermissionReadFailed = true;
      return;
    }
    state.storedRunPermission = value;
    if (value === model.RUN_CONFLICT) {
      if (!draft.run_permission_touched) draft.run_permission = "";
    } else if (value && !draft.run_permission_touched && draft.run_permission !== value) {
      draft.run_permission = value;
    }
    if (STEP_KEYS[state.stepIndex] === "permissions") renderWizard();
  });
}

function closeWizard() {
  if (!sheets.close($("wizard"))) return;
  state.draft = null;
  showWizardError("");
}

function showWizardError(message) {
  setText("wizard-error", message);
  $("wizard-error").hidden = !message;
}

function goToStep(index) {
  state.stepIndex = index;
  showWizardError("");
  renderWizard();
}

function renderWizard() {
  const draft = state.draft;
  if (!draft) return;
  const body = $("wizard-body");
  const active = document.activeElement;
  let focusKey = null;
  let selection = null;
  if (active && body.contains(active)) {
    focusKey = active.dataset.focusKey ?? "";
    if (typeof active.selectionStart === "number") {
      selection = [active.selectionStart, active.selectionEnd, active.selectionDirection];
    }
  }

  const steps = model.WIZARD_STEPS;
  const index = state.stepIndex;
  setText("wizard-step-label", `Step ${index + 1} of ${steps.length} · ${steps[index].title}`);
  $("wizard-steps").replaceChildren(
    ...steps.map((s, i) =>
      el("li", {
        text: s.title,
        attrs: i === index ? { "aria-current": "step" } : {},
        data: { done: String(i < index) },
      }),
    ),
  );
  $("wizard-next").textContent = index === steps.length - 1 ? "Create agent" : "Next";
  $("wizard-back").disabled = index === 0;
  body.replaceChildren(...STEP_BUILDERS[steps[index].key](draft));

  if (focusKey === null) return;
  const again = focusKey ? [...body.querySelectorAll("[data-focus-key]")].find((n) => n.dataset.focusKey === focusKey) : null;
  const target = again ?? focusableIn(body)[0] ?? $("wizard-next");
  target.focus();
  if (again && selection && typeof again.setSelectionRange === "function") {
    try {
      again.setSelectionRange(...selection);
    } catch {}
  }
}

function field(label, control, ...extra) {
  return el("label", { class: "field" }, el("span", { class: "field-label", text: label }), control, ...extra);
}

function scanBlock(draft, fills) {
  const harness = draft.harness_id;
  const label = model.harnessLabel(harness);
  const read = el("button", {
    type: "button",
    class: "btn btn-small",
    text: `Read my ${label} history`,
    data: { focusKey: `scan-read:${fills}` },
  });
  read.addEventListener("click", async () => {
    read.disabled = true;
    read.textContent = "Reading…";
    let scan;
    try {
      scan = await core.harnessScan(harness, true, false);
    } catch (error) {
      // The step still works by hand: an empty scan that says why.
      scan = { harness_id: harness, workspaces: [], models: [], note: errorText(error) };
    }
    state.scans[harness] = scan;
    if (state.draft === draft) renderWizard();
  });
  const skip = el("button", {
    type: "button",
    class: "btn btn-ghost btn-small",
    text: "Skip — I'll add folders myself",
    on: {
      click: () => {
        state.scans[harness] = { harness_id: harness, workspaces: [], models: [], note: "" };
        renderWizard();
      },
    },
  });
  return el(
    "div",
    { class: "scan-block" },
    el("p", { text: `Quillory has not looked at your ${label} history yet.` }),
    el("p", {
      class: "field-note",
      text: `Reading it fills in ${fills}. Quillory reads folder names, connection names, and command names — never file contents, and never sign-in details.`,
    }),
    el("div", { class: "inline-row" }, read, skip),
  );
}

function addRoot(draft, root, source) {
  const at = draft.workspaces.findIndex((w) => w.root === root);
  if (at >= 0) draft.workspaces[at] = { root, source };
  else draft.workspaces.push({ root, source });
}

function removeRoot(draft, root) {
  draft.workspaces = draft.workspaces.filter((w) => w.root !== root);
}

const STEP_BUILDERS = {
  software(draft) {
    const agents = agentsList();
    const offered = model.HARNESSES.map((h) => ({ h, agent: agents.find((a) => a?.id === h.id) })).filter(
      ({ agent }) => agent && isPresentAgentSoftware(agent, usedHarnesses()),
    );
    if (!offered.length) {
      return [
        el("p", {
          text: "No supported agent software found on this Mac yet. Install one (Codex, Claude Code, Grok Build, or Gemini CLI), then choose Check now on Agents and come back.",
        }),
      ];
    }
    const choose = (id) => {
      draft.harness_id = id;
      draft.model = { id: "", effort: "" };
      draft.workspaces = [];
      draft.mcp = { mode: "inherit", allow: [model.REQUIRED_MCP] };
      renderWizard();
    };
    const rows = offered.map(({ h, agent }) =>
      el(
        "label",
        { class: "choice" },
        el("input", {
          type: "radio",
          name: "wizard-software",
          value: h.id,
          checked: draft.harness_id === h.id,
          data: { focusKey: `software:${h.id}` },
          on: { change: () => choose(h.id) },
        }),
        el("span", { class: "choice-text", text: [h.label, h.vendor, h.connector].join(" · ") }),
        el("span", { class: "chip", text: plainStatusLabel(agent) }),
      ),
    );
    return [el("div", { class: "choice-list", attrs: { role: "radiogroup", "aria-label": "Agent software" } }, rows)];
  },

  folders(draft) {
    const out = [];
    const scan = state.scans[draft.harness_id];
    if (!scan) {
      out.push(scanBlock(draft, "the folders you already work in"));
    } else {
      const message = model.scanEmptyMessage(scan, draft.harness_id);
      if (message) out.push(el("p", { class: "field-note", text: message }));
      const now = new Date();
      const rows = model.workspaceRows(scan, draft.workspaces.map((w) => w.root)).map((row) => {
        const facts = [
          `${row.sessions} ${row.sessions === 1 ? "session" : "sessions"}`,
          model.relativeDay(row.lastSeen, now),
          row.exists ? "" : "no longer on this Mac",
        ].filter(Boolean);
        return el(
          "label",
          { class: "choice" },
          el("input", {
            type: "checkbox",
            checked: row.selected,
            data: { focusKey: `root:${row.root}` },
            on: {
              change: (event) => {
                if (event.target.checked) addRoot(draft, row.root, "observed");
                else removeRoot(draft, row.root);
                renderWizard();
              },
            },
          }),
          el("span", { class: "choice-text" }, el("code", { text: row.root }), el("span", { class: "choice-detail", text: facts.join(" · ") })),
        );
      });
      if (rows.length) out.push(el("div", { class: "choice-list" }, rows));
    }

    const input = el("input", {
      class: "input",
      type: "text",
      placeholder: "~/Projects/my-repo",
      value: wizardUi.folderText,
      attrs: { "aria-label": "Folder path" },
      data: { focusKey: "folder-path" },
    });
    const problem = el("p", { class: "field-problem", text: wizardUi.folderProblem, hidden: !wizardUi.folderProblem });
    const add = async () => {
      const typed = input.value;
      let answer;
      try {
        answer = await core.checkFolder(typed);
      } catch (error) {
        showError(error);
        return;
      }
      if (state.draft !== draft) return;
      if (!answer?.ok) {
        wizardUi.folderProblem = text(answer?.problem);
        problem.textContent = wizardUi.folderProblem;
        problem.hidden = !wizardUi.folderProblem;
        return;
      }
      wizardUi.folderText = "";
      wizardUi.folderProblem = "";
      addRoot(draft, text(answer.path), "manual");
      renderWizard();
    };
    input.addEventListener("input", () => (wizardUi.folderText = input.value));
    input.addEventListener("keydown", (event) => {
      if (event.key === "Enter") {
        event.preventDefault();
        add();
      }
    });
    out.push(
      el(
        "div",
        { class: "field" },
        el("span", { class: "field-label", text: "Folder path" }),
        el(
          "div",
          { class: "inline-row" },
          input,
          el("button", { type: "button", class: "btn btn-small", text: "Add folder", data: { focusKey: "folder-add" }, on: { click: add } }),
        ),
        problem,
      ),
    );
    if (draft.workspaces.length) {
      out.push(
        el("p", { class: "field-label", text: "This agent may work in" }),
        el(
          "ul",
          { class: "chips" },
          draft.workspaces.map((w) =>
            el(
              "li",
              { class: "folder-chip" },
              el("span", { text: w.root }),
              el("button", {
                type: "button",
                class: "btn-bare",
                text: "×",
                attrs: { "aria-label": `Remove ${w.root}` },
                data: { focusKey: `remove:${w.root}` },
                on: {
                  click: () => {
                    removeRoot(draft, w.root);
                    renderWizard();
                  },
                },
              }),
            ),
          ),
        ),
      );
    }
    return out;
  },

  permissions(draft) {
    const choices = [
      [model.RUN_STANDARD, "Standard run", "Your normal user permissions."],
      [model.RUN_RESTRICTED, "Restricted run", "macOS sandbox. Some tools and saved logins stop working."],
    ].map(([value, title, detail]) =>
      el(
        "label",
        { class: "choice" },
        el("input", {
          type: "radio",
          name: "wizard-run-permission",
          value,
          checked: draft.run_permission === value,
          data: { focusKey: `run:${value}` },
          on: {
            // Also a click on the choice already shown: it becomes the user's own and a late read cannot replace it.
            click: () => {
              draft.run_permission = value;
              draft.run_permission_touched = true;
            },
          },
        }),
        el("span", { class: "choice-text" }, el("span", { text: title }), el("span", { class: "choice-detail", text: detail })),
      ),
    );
    return [
      el("div", { class: "choice-list", attrs: { role: "radiogroup", "aria-label": "Run permissions" } }, choices),
      el("p", { class: "field-note", text: "Applies to every agent on this Mac." }),
    ];
  },

  identity(draft) {
    const grid = faceGrid({
      selected: draft.avatar_id,
      exceptId: undefined,
      name: "wizard-face",
      onPick: (id) => (draft.avatar_id = id),
    });
    const nameInput = el("input", {
      class: "input",
      type: "text",
      placeholder: "Ghostwriter",
      value: draft.name,
      data: { focusKey: "name" },
    });
    const warning = el("p", { class: "field-problem", id: "wizard-name-warning", hidden: true });
    const suggest = el("button", { type: "button", class: "btn btn-small", id: "wizard-name-suggest", hidden: true });
    const paintNameCheck = () => {
      const check = wizardUi.nameCheck;
      const show = Boolean(check?.duplicate) && check.name === draft.name;
      warning.textContent = show ? text(check.message) : "";
      warning.hidden = !show;
      suggest.hidden = !(show && text(check.suggestion));
      if (!suggest.hidden) suggest.textContent = `Use "${check.suggestion}"`;
    };
    const checkName = () => {
      const asked = draft.name;
      core
        .checkAgentName(asked, "")
        .then((answer) => {
          if (state.draft !== draft || draft.name !== asked) return;
          wizardUi.nameCheck = { name: asked, ...answer };
          paintNameCheck();
        })
        .catch(() => {});
    };
    nameInput.addEventListener("input", () => {
      draft.name = nameInput.value;
      paintNameCheck();
      checkName();
    });
    suggest.addEventListener("click", () => {
      draft.name = text(wizardUi.nameCheck?.suggestion);
      nameInput.value = draft.name;
      wizardUi.nameCheck = null;
      paintNameCheck();
    });
    paintNameCheck();
    checkName();

    const purpose = el("input", {
      class: "input",
      type: "text",
      maxLength: model.MAX_PURPOSE,
      placeholder: "Drafts and tightens product docs",
      value: draft.purpose,
      data: { focusKey: "purpose" },
      on: { input: (event) => (draft.purpose = event.target.value) },
    });

    const customize = el("details", { open: state.customizeOpen });
    customize.addEventListener("toggle", () => (state.customizeOpen = customize.open));
    customize.append(el("summary", { text: "Customize agent" }), ...customizeParts(draft));

    return [
      el(
        "div",
        { class: "field" },
        el("span", { class: "field-label", text: "Face" }),
        grid,
        el("p", { class: "field-note", text: "Each agent on this Mac prefers a distinct face. Taken faces stay disabled." }),
      ),
      field("Name", nameInput, warning, suggest),
      field("Purpose", purpose, el("span", { class: "field-note", text: "One line, shown under the name in Quillory." })),
      el("p", {
        class: "field-note",
        text: "Quillory receives this agent’s name, face, purpose, status, software family, and id. Its folders, model, and instructions stay on this Mac.",
      }),
      customize,
    ];
  },
};

function customizeParts(draft) {
  const parts = [];
  const scan = state.scans[draft.harness_id];
  if (!scan) {
    parts.push(scanBlock(draft, "model choices"));
  } else {
    const choices = model.modelChoices(scan);
    const select = el(
      "select",
      {
        class: "input",
        data: { focusKey: "model" },
        on: {
          change: (event) => {
            draft.model = { id: event.target.value, effort: "" };
            renderWizard();
          },
        },
      },
      el("option", { value: "", text: choices.defaultModel ? `Use the default (${choices.defaultModel})` : "Use the default" }),
      choices.models.map((m) =>
        el("option", { value: m.id, text: m.isDefault ? `${m.label} (current default)` : m.label }),
      ),
    );
    select.value = draft.model.id;
    parts.push(field("Model", select));
    const chosen = choices.models.find((m) => m.id === draft.model.id);
    if (chosen?.efforts.length) {
      const effort = el(
        "select",
        {
          class: "input",
          data: { focusKey: "effort" },
          on: { change: (event) => (draft.model.effort = event.target.value) },
        },
        el("option", { value: "", text: choices.defaultEffort ? `Default (${choices.defaultEffort})` : "Default" }),
        chosen.efforts.map((e) => el("option", { value: e, text: e })),
      );
      effort.value = draft.model.effort;
      parts.push(field("Reasoning effort", effort));
    }
  }
  const prompt = el("textarea", {
    class: "input",
    rows: 6,
    placeholder: "You are Ghostwriter. You write in a plain, declarative voice. Never invent numbers.",
    value: draft.identity_prompt,
    data: { focusKey: "prompt" },
    on: { input: (event) => (draft.identity_prompt = event.target.value) },
  });
  parts.push(field("How this agent should work", prompt));

  const output = el("pre", { class: "preview", text: wizardUi.preview });
  const preview = el("details", { open: wizardUi.previewOpen }, el("summary", { text: "Preview exactly what runs" }), output);
  preview.addEventListener("toggle", () => {
    wizardUi.previewOpen = preview.open;
    if (!preview.open) return;
    core.promptPreview(draft.identity_prompt, "").then(
      (answer) => {
        if (state.draft !== draft) return;
        wizardUi.preview = text(answer);
        output.textContent = wizardUi.preview;
      },
      (error) => {
        if (state.draft !== draft) return;
        wizardUi.preview = errorText(error);
        output.textContent = wizardUi.preview;
      },
    );
  });
  parts.push(preview);
  return parts;
}

async function wizardNext() {
  const draft = state.draft;
  if (!draft || wizardUi.saving) return;
  const step = STEP_KEYS[state.stepIndex];
  const problem = model.validateStep(step, draft);
  if (problem) return showWizardError(problem);
  if (step === "software" && !model.harnessIsReady(agentsList().find((a) => a?.id === draft.harness_id))) {
    return showWizardError(
      `${model.harnessLabel(draft.harness_id)} is not ready on this Mac. Fix it from the Agents list, or pick one marked Ready.`,
    );
  }
  if (state.stepIndex < STEP_KEYS.length - 1) return goToStep(state.stepIndex + 1);
  wizardUi.saving = true;
  try {
    await saveDraft(draft);
  } finally {
    wizardUi.saving = false;
  }
}

// Every wait checks that the same draft is still open, so a cancelled wizard writes and creates nothing.
async function saveDraft(draft) {
  const alive = () => state.draft === draft;
  showWizardError("");
  let profiles;
  try {
    profiles = await core.profiles();
  } catch (error) {
    if (alive()) showWizardError(errorText(error));
    return;
  }
  if (!alive()) return;
  state.profiles = Array.isArray(profiles) ? profiles : [];
  renderProfiles();
  if (!model.reassignAllowed(draft.avatar_id, state.profiles, undefined)) draft.avatar_id = model.assignAvatar(state.profiles);
  draft.publish = true;

  await runPermissionRead.catch(() => {});
  if (!alive()) return;
  const permissionsStep = STEP_KEYS.indexOf("permissions");
  if (state.runPermissionReadFailed && !draft.run_permission_touched) {
    goToStep(permissionsStep);
    return showWizardError("Could not read this Mac's run permission. Choose the one you want — it applies to every agent here.");
  }
  const stored = state.storedRunPermission;
  if (stored === model.RUN_CONFLICT && !draft.run_permission_touched) {
    draft.run_permission = "";
    goToStep(permissionsStep);
    return showWizardError("This Mac has both run permissions stored. Choose the one you want — it applies to every agent here.");
  }
  if (!draft.run_permission_touched && (stored === model.RUN_RESTRICTED || stored === model.RUN_STANDARD)) {
    draft.run_permission = stored;
  }
  if (draft.run_permission !== stored) {
    const fallback = "Could not save run permission.";
    let outcome;
    try {
      outcome = await core.setRunPermission(draft.run_permission);
    } catch (error) {
      if (alive()) showWizardError(errorText(error) || fallback);
      return;
    }
    if (outcome?.ok !== true) {
      if (alive()) showWizardError(text(outcome?.detail) || text(outcome?.headline) || fallback);
      return;
    }
    state.storedRunPermission = draft.run_permission;
    requests.runPermission++;
    paintRunPermission(draft.run_permission);
    if (!alive()) return;
  }

  const name = text(draft.name).trim();
  let created = null;
  let createError = null;
  await withProgress(`Creating ${name}`, async () => {
    try {
      created = await core.profileCreate(model.draftToNewProfile(draft));
    } catch (error) {
      createError = error;
      throw error;
    }
    const publishFailed = (technical) => ({
      ok: true,
      headline: `Created ${name}`,
      detail: "Saved on this Mac, but publishing failed. Use Publish on the agent row.",
      technical,
    });
    try {
      const outcome = await core.profilePublish(created?.id, true);
      if (outcome?.ok === false) return publishFailed(text(outcome.technical) || text(outcome.detail));
      return outcome;
    } catch (error) {
      return publishFailed(errorText(error));
    }
  });
  if (!created) {
    if (createError && alive()) showWizardError(errorText(createError));
    return;
  }
  if (alive()) closeWizard();
  await readProfiles();
}

// --- Start-up ---

function wire() {
  initTheme();
  initTabs($("tab-agents").parentElement, choosePane);
  sheets = createSheetStack(document.querySelector(".window"));

  $("banner-dismiss").addEventListener("click", () => ($("banner").hidden = true));
  $("banner-retry").addEventListener("click", () => bannerRetry?.());
  $("banner-copy").addEventListener("click", () => copyWithFeedback($("banner-copy"), bannerTechnical));
  $("recovery-btn").addEventListener("click", runRecovery);
  $("open-account").addEventListener("click", () => core.openAccount().catch((error) => showError(error)));

  $("new-agent").addEventListener("click", openWizard);
  $("check-agents").addEventListener("click", checkNow);

  $("open-at-login").addEventListener("change", (e) => changeSwitch("Updating login setting", core.setOpenAtLogin, e.target.checked));
  $("discovery").addEventListener("change", (e) => changeSwitch("Updating automatic checking", core.setDiscovery, e.target.checked));
  for (const button of document.querySelectorAll("[data-run-permission]")) {
    button.addEventListener("click", () => chooseRunPermission(button.dataset.runPermission));
  }
  $("install-cli").addEventListener("click", installCli);
  $("copy-diagnostics").addEventListener("click", () => {
    if (diagnosticsTechnical) copyWithFeedback($("copy-diagnostics"), diagnosticsTechnical);
  });

  $("consent-cancel").addEventListener("click", () => answerConsent(false));
  $("consent-confirm").addEventListener("click", () => answerConsent(true));
  $("wizard-cancel").addEventListener("click", closeWizard);
  $("wizard-back").addEventListener("click", () => state.stepIndex > 0 && goToStep(state.stepIndex - 1));
  $("wizard-next").addEventListener("click", wizardNext);
  document.addEventListener("keydown", (event) => {
    if (event.key !== "Escape") return;
    // The consent sheet answers no; the wizard closes only when nothing lies over it.
    if (sheets.top() === $("consent")) answerConsent(false);
    else if (sheets.top() === $("wizard")) closeWizard();
  });

  window.__quilloryShowPane = (route) => {
    location.hash = `#/${text(route)}`;
  };
  window.__quilloryRefreshStatus = () => {
    refreshStatus();
  };
  window.addEventListener("hashchange", onHashChange);
}

async function start() {
  wire();
  const given = window.__QUILLORY_PANE__;
  const first = typeof given === "string" && given ? given : location.hash.replace(/^#/, "").replace(/^\//, "");
  const route = parseRoute(first);
  showPane(route.pane);
  fetchRunPermission();
  await refreshStatus();
  await readSoftware();
  await readProfiles();
  if (route.wizard) openWizard();
  setInterval(refreshStatus, STATUS_POLL_MS);
}

start();
