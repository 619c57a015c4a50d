// The model of agents and agent software behind the Agents pane and the new-agent wizard: constants, labels,
// readiness, faces, the wizard's draft and its checks. Pure: touches neither the page nor the core.
import { SUGGESTED_PAIRS } from "../avatars/names.js";
import { isAgentReady } from "./status.js";

// In the worker's order of preference.
export const HARNESSES = Object.freeze([
  { id: "grok_build", label: "Grok Build", connector: "Works on its own", vendor: "xAI" },
  { id: "claude_code", label: "Claude Code", connector: "Quillory sets up the connection", vendor: "Anthropic" },
  { id: "codex", label: "Codex", connector: "Quillory sets up the connection", vendor: "OpenAI" },
  { id: "gemini_cli", label: "Gemini CLI", connector: "Works on its own", vendor: "Google" },
]);

export const REQUIRED_MCP = "quillory";
export const MAX_NAME = 80;
export const MAX_PURPOSE = 140;
export const MAX_PROMPT = 8000;
export const AVATAR_IDS = Object.freeze(
  Array.from({ length: 72 }, (_, i) => `avatar_${String(i + 1).padStart(2, "0")}`),
);
export const RUN_STANDARD = "standard";
export const RUN_RESTRICTED = "restricted";
export const RUN_CONFLICT = "conflict";

export const WIZARD_STEPS = Object.freeze([
  { key: "software", title: "Agent software" },
  { key: "folders", title: "Folders" },
  { key: "permissions", title: "Run permissions" },
  { key: "identity", title: "Name and finish" },
]);

const text = (value) => (typeof value === "string" ? value : "");
const harnessOf = (id) => HARNESSES.find((h) => h.id === id);
const sameName = (a, b) => text(a).trim().toLowerCase() === text(b).trim().toLowerCase();
const inPool = (id) => AVATAR_IDS.includes(id);

export function harnessLabel(id) {
  return harnessOf(id)?.label ?? (text(id) || "Unknown");
}

export function softwareName(agent) {
  const known = harnessOf(agent?.id);
  if (known) return known.label;
  const name = text(agent?.name).replace(/\s*\((acp|adapter)\)\s*$/i, "");
  return name || text(agent?.id) || "Unknown";
}

export function avatarSrc(id) {
  return inPool(id) ? `avatars/${id}.svg` : "";
}

export function unusedAvatars(profiles, keep) {
  const held = new Set((profiles ?? []).map((p) => p?.avatar_id).filter((id) => id && id !== keep));
  return AVATAR_IDS.filter((id) => !held.has(id));
}

export function assignAvatar(profiles) {
  return unusedAvatars(profiles, undefined)[0] ?? AVATAR_IDS[0];
}

export function reassignAllowed(candidate, profiles, exceptId) {
  if (!inPool(candidate)) return false;
  return !(profiles ?? []).some((p) => p?.id !== exceptId && p?.avatar_id === candidate);
}

export function profileSummary(profile) {
  const model = profile?.model ?? {};
  return [profile?.harness_id ? harnessLabel(profile.harness_id) : "", text(model.id), text(model.effort)]
    .filter(Boolean)
    .join(" · ");
}

const plural = (n, one) => `${n} ${one}${n === 1 ? "" : "s"}`;

export function profileMeta(profile) {
  return [
    plural((profile?.workspaces ?? []).length, "folder"),
    plural((profile?.mcp?.allow ?? []).length, "connection"),
    profile?.cloud?.published ? "Visible in Quillory" : "Local only",
  ].join(" · ");
}

export function profileReadiness(profile, agents) {
  const label = harnessLabel(profile?.harness_id);
  const agent = (agents ?? []).find((a) => a?.id === profile?.harness_id);
  if (!agent) return { tone: "attention", label: `${label} is not installed`, actionable: true };
  if (agent.enabled === false) return { tone: "attention", label: "Turned off in Settings", actionable: true };
  if (isAgentReady(agent)) return { tone: "ready", label: "Ready", actionable: false };
  switch (text(agent.availability).toLowerCase()) {
    case "runtime_missing":
    case "adapter_missing":
      return { tone: "attention", label: `${label} needs setup`, actionable: true };
    case "cli_missing":
    case "not_installed":
      return { tone: "attention", label: `${label} is not installed`, actionable: true };
    case "acp_unreachable":
      return { tone: "attention", label: `${label} is not responding`, actionable: true };
  }
  return { tone: "partial", label: "Not ready yet", actionable: false };
}

const SETUP_EXPLANATIONS = {
  runtime_missing: "Quillory will install a small runtime and connect {}. Nothing else on your Mac changes.",
  adapter_missing: "Quillory will connect {}. Nothing else on your Mac changes.",
  cli_missing: "Install and sign in to {}, then Quillory can use it.",
  not_installed: "Install {} first — Quillory runs it, it does not replace it.",
  acp_unreachable: "{} is installed but did not answer. Check that it is signed in.",
  partial: "{} is partly installed. Finish its setup, then check again.",
  disabled: "{} is turned off in Settings.",
};

export function setupExplanation(agent) {
  if (!agent || agent.ready === true) return "";
  const availability = text(agent.availability);
  if (!Object.hasOwn(SETUP_EXPLANATIONS, availability)) return "";
  return SETUP_EXPLANATIONS[availability].replace("{}", harnessLabel(agent.id));
}

// The first suggested face and name that no agent holds yet; names compare trimmed and in any letter case.
export function assignSuggestedPair(profiles) {
  const list = profiles ?? [];
  for (const [avatarId, name] of SUGGESTED_PAIRS) {
    if (list.some((p) => p?.avatar_id === avatarId || sameName(p?.name, name))) continue;
    return { name, avatar_id: avatarId };
  }
  return { name: "", avatar_id: assignAvatar(list) };
}

export function harnessIsReady(agent) {
  return Boolean(agent) && agent.ready === true;
}

export function emptyDraft(profiles) {
  const pair = assignSuggestedPair(profiles);
  return {
    harness_id: "",
    model: { id: "", effort: "" },
    workspaces: [],
    mcp: { mode: "inherit", allow: [REQUIRED_MCP] },
    tools_seen: [],
    name: pair.name,
    avatar_id: pair.avatar_id,
    purpose: "",
    identity_prompt: "",
    publish: true,
    run_permission: RUN_STANDARD,
    run_permission_touched: false,
  };
}

export const collapseSpaces = (value) => text(value).replace(/\s+/g, " ").trim();

export function validateStep(step, draft) {
  switch (step) {
    case "software":
      return draft?.harness_id ? "" : "Choose which agent software this agent runs on.";
    case "folders":
      return (draft?.workspaces ?? []).length ? "" : "Pick at least one folder. Runs outside these folders are refused.";
    case "permissions":
      return draft?.run_permission === RUN_RESTRICTED || draft?.run_permission === RUN_STANDARD
        ? ""
        : "Choose how unattended work may run on this Mac.";
    case "identity": {
      const name = text(draft?.name).trim();
      if (!name) return "Give this agent a name.";
      if (name.length > MAX_NAME) return "Names are limited to 80 characters.";
      const purpose = collapseSpaces(draft?.purpose);
      if (!purpose) return "Say what this agent is for. It is the line under its name in Quillory.";
      if (purpose.length > MAX_PURPOSE) return "Keep the purpose under 140 characters.";
      if (text(draft?.identity_prompt).length > MAX_PROMPT) return "The identity prompt is limited to 8000 characters.";
      if (draft?.avatar_id && !inPool(draft.avatar_id)) return "Choose a face from the list.";
      return "";
    }
  }
  return "";
}

export function draftToNewProfile(draft) {
  const allow = [REQUIRED_MCP];
  for (const name of draft?.mcp?.allow ?? []) if (!allow.includes(name)) allow.push(name);
  return {
    name: text(draft?.name).trim(),
    purpose: collapseSpaces(draft?.purpose),
    harness_id: draft?.harness_id,
    avatar_id: text(draft?.avatar_id).trim(),
    model: { id: text(draft?.model?.id).trim(), effort: text(draft?.model?.effort).trim() },
    workspaces: (draft?.workspaces ?? []).map((w) => ({ root: w.root, source: w.source || "manual" })),
    mcp: { mode: draft?.mcp?.mode || "inherit", allow },
    tools_seen: draft?.tools_seen ?? [],
    identity_prompt: text(draft?.identity_prompt),
  };
}

export function workspaceRows(scan, chosenRoots) {
  const chosen = new Set(chosenRoots ?? []);
  const rows = (scan?.workspaces ?? []).map((w) => ({
    root: w.root,
    sessions: w.sessions ?? 0,
    lastSeen: text(w.last_seen),
    exists: w.exists !== false,
    selected: chosen.has(w.root),
  }));
  const byText = (a, b) => (a < b ? 1 : a > b ? -1 : 0);
  return rows.sort((a, b) => Number(b.exists) - Number(a.exists) || byText(a.lastSeen, b.lastSeen) || b.sessions - a.sessions);
}

export function modelChoices(scan) {
  const defaultModel = text(scan?.default_model);
  return {
    models: (scan?.models ?? []).map((m) => ({
      id: m.id,
      label: text(m.label) || m.id,
      efforts: Array.isArray(m.efforts) ? m.efforts : [],
      isDefault: Boolean(defaultModel) && m.id === defaultModel,
    })),
    defaultModel,
    defaultEffort: text(scan?.default_effort),
  };
}

const DAY_MS = 86400000;

// Compares UTC calendar days; older days show as day and short month in the given locale (the user's when
// none is given).
export function relativeDay(time, now, locale) {
  const then = Date.parse(text(time));
  if (!text(time) || Number.isNaN(then)) return "";
  const current = now instanceof Date ? now.getTime() : Number(now ?? Date.now());
  const days = Math.floor(current / DAY_MS) - Math.floor(then / DAY_MS);
  if (days <= 0) return "today";
  if (days === 1) return "yesterday";
  if (days < 7) return `${days} days ago`;
  return new Intl.DateTimeFormat(locale, { day: "numeric", month: "short", timeZone: "UTC" }).format(new Date(then));
}

export function scanEmptyMessage(scan, harnessId) {
  const label = harnessLabel(harnessId);
  if (!scan) return `Quillory has not looked at your ${label} history yet.`;
  if (text(scan.note)) return scan.note;
  if (!(scan.workspaces ?? []).length) return `No folders found in your ${label} history yet — add one below.`;
  return "";
}
