// The sidebar's tab list: selection, roving tab stop, arrow keys, and the orientation that follows the layout.
export const NARROW_QUERY = "(max-width: 43.75rem)";

export function tabsOf(list) {
  return [...list.querySelectorAll('[role="tab"]')];
}

// Marks the pane's tab as the selected one and the only tab stop.
export function markSelected(list, pane) {
  for (const tab of tabsOf(list)) {
    const selected = tab.dataset.pane === pane;
    tab.setAttribute("aria-selected", String(selected));
    tab.tabIndex = selected ? 0 : -1;
  }
}

const MOVES = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };

export function initTabs(list, choose) {
  list.addEventListener("click", (event) => {
    const tab = event.target.closest('[role="tab"]');
    if (tab && list.contains(tab)) choose(tab.dataset.pane);
  });
  list.addEventListener("keydown", (event) => {
    const tabs = tabsOf(list);
    const at = tabs.indexOf(event.target);
    if (at < 0) return;
    let to;
    if (Object.hasOwn(MOVES, event.key)) to = (at + MOVES[event.key] + tabs.length) % tabs.length;
    else if (event.key === "Home") to = 0;
    else if (event.key === "End") to = tabs.length - 1;
    else return;
    event.preventDefault();
    choose(tabs[to].dataset.pane);
    tabs[to].focus();
  });
  const narrow = window.matchMedia(NARROW_QUERY);
  const orient = () => list.setAttribute("aria-orientation", narrow.matches ? "horizontal" : "vertical");
  orient();
  narrow.addEventListener("change", orient);
}
