// Plain-language display of the agent software's state. Pure: touches neither the page nor the core.

const lower = (text) => String(text ?? "").toLowerCase();

// The class of a software row, from its availability first and its status second.
export function statusClass(status, availability) {
  switch (availability) {
    case "available":
      return "ready";
    case "adapter_missing":
    case "cli_missing":
    case "runtime_missing":
    case "disabled":
      return "not_ready";
    case "partial":
    case "acp_unreachable":
      return "partial";
  }
  return status === "ready" || status === "busy" || status === "partial" ? status : "not_ready";
}

const AVAILABILITY_LABELS = {
  adapter_missing: "Needs setup",
  runtime_missing: "Needs setup",
  cli_missing: "Not installed",
  not_installed: "Not installed",
  acp_unreachable: "Installed, not responding",
  partial: "Partly installed",
  disabled: "Turned off",
  available: "Installed",
};
const STATUS_LABELS = { busy: "Busy", partial: "Partial", not_ready: "Not ready" };

export function isAgentReady(agent) {
  return Boolean(agent) && (agent.ready === true || lower(agent.status) === "ready");
}

export function plainStatusLabel(agent) {
  if (agent?.ready === true) return "Ready";
  const byAvailability = Object.hasOwn(AVAILABILITY_LABELS, agent?.availability ?? "")
    ? AVAILABILITY_LABELS[agent.availability]
    : "";
  if (byAvailability) return byAvailability;
  const status = String(agent?.status ?? "");
  if (Object.hasOwn(STATUS_LABELS, lower(status))) return STATUS_LABELS[lower(status)];
  return status || "Unknown";
}

// Whether a software row belongs in the lists: software that is not installed only matters while a saved
// profile still names it.
export function isPresentAgentSoftware(agent, usedHarnessIds) {
  if (agent?.ready === true) return true;
  if (agent?.availability === "not_installed") return new Set(usedHarnessIds ?? []).has(agent.id);
  return true;
}
