// The window's theme: "system", "light" or "dark", kept in the webview's local storage.
export const THEME_KEY = "quillory.theme";
export const THEMES = Object.freeze(["system", "light", "dark"]);

function storage() {
  try {
    return window.localStorage;
  } catch {
    return null;
  }
}

export function readTheme() {
  try {
    const value = storage()?.getItem(THEME_KEY);
    return THEMES.includes(value) ? value : "system";
  } catch {
    return "system";
  }
}

export function applyTheme(choice) {
  const root = document.documentElement;
  if (choice === "light" || choice === "dark") root.setAttribute("data-theme", choice);
  else root.removeAttribute("data-theme");
  for (const button of document.querySelectorAll("[data-theme-choice]")) {
    button.setAttribute("aria-checked", String(button.dataset.themeChoice === (THEMES.includes(choice) ? choice : "system")));
  }
}

export function initTheme() {
  for (const button of document.querySelectorAll("[data-theme-choice]")) {
    button.addEventListener("click", () => {
      const choice = button.dataset.themeChoice;
      // Without storage the choice still holds for this session.
      try {
        storage()?.setItem(THEME_KEY, choice);
      } catch {}
      applyTheme(choice);
    });
  }
  applyTheme(readTheme());
}
