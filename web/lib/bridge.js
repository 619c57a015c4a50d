// The page's only channel to the core: the window shell's script message handler, one method per command.
export const NOT_IN_SHELL =
  "Quillory Desktop is not running this window. Open it from the Quillory menu-bar icon.";

// The shell's invoke function, or undefined when the page runs outside the shell.
export function resolveInvoke(global = globalThis) {
  const handler = global?.webkit?.messageHandlers?.quillory;
  if (!handler || typeof handler.postMessage !== "function") return undefined;
  return (cmd, args) => handler.postMessage({ cmd, args });
}

const asError = (reason) => (reason instanceof Error ? reason : new Error(String(reason)));

export function createCore(invoke = resolveInvoke()) {
  const call = (cmd, args = {}) => {
    if (!invoke) return Promise.reject(new Error(NOT_IN_SHELL));
    return new Promise((resolve) => resolve(invoke(cmd, args))).catch((reason) => {
      throw asError(reason);
    });
  };
  return {
    status: () => call("ui_status"),
    agents: () => call("ui_agents"),
    diagnostics: () => call("ui_diagnostics"),
    checkAgents: () => call("ui_check_agents"),
    openAccount: () => call("ui_open_account"),
    runPermission: () => call("ui_run_permission"),
    profiles: () => call("ui_profiles"),
    avatarIds: () => call("ui_avatar_ids"),
    closeWindow: () => call("ui_close_window"),
    quit: () => call("ui_quit"),
    setOpenAtLogin: (enabled) => call("ui_set_open_at_login", { enabled }),
    setDiscovery: (enabled) => call("ui_set_discovery", { enabled }),
    recovery: (action) => call("ui_recovery", { action }),
    consentDetails: (actionId) => call("ui_consent_details", { actionId }),
    agentAction: (actionId, confirm) => call("ui_agent_action", { actionId, confirm }),
    installCli: (confirm) => call("ui_install_cli", { confirm }),
    setRunPermission: (choice) => call("ui_set_run_permission", { choice }),
    profileCreate: (profile) => call("ui_profile_create", { profile }),
    profileUpdate: (id, patch) => call("ui_profile_update", { id, patch }),
    profileDelete: (id) => call("ui_profile_delete", { id }),
    profileUnpublish: (id) => call("ui_profile_unpublish", { id }),
    profilePublish: (id, confirm) => call("ui_profile_publish", { id, confirm }),
    profileSetAvatar: (id, avatarId) => call("ui_profile_set_avatar", { id, avatarId }),
    harnessScan: (harness, confirm, cached) => call("ui_harness_scan", { harness, confirm, cached: Boolean(cached) }),
    checkFolder: (path) => call("ui_check_folder", { path }),
    checkAgentName: (name, exceptId) => call("ui_check_agent_name", { name, exceptId: exceptId ?? "" }),
    promptPreview: (identityPrompt, taskPrompt) =>
      call("ui_prompt_preview", { identityPrompt, taskPrompt: taskPrompt ?? "" }),
    showPane: (pane) => call("ui_show_pane", { pane }),
  };
}
