// A stack of modal sheets over the window. Each sheet is a dialog inside its backdrop; the layer beneath the
// top sheet is inert and hidden from assistive technology, and focus stays inside the top sheet.

const FOCUSABLE = 'a[href], button, input:not([type="hidden"]), select, textarea, summary, [tabindex]';

export function canTakeFocus(el) {
  if (!el || !el.isConnected || !el.matches?.(FOCUSABLE)) return false;
  if (el.tabIndex === -1 || el.getAttribute("tabindex") === "-1") return false;
  if (el.disabled || el.getAttribute("aria-disabled") === "true") return false;
  if (el.closest("[hidden]") || el.closest("[inert]")) return false;
  return true;
}

export function focusableIn(root) {
  return [...root.querySelectorAll(FOCUSABLE)].filter(canTakeFocus);
}

const backdropOf = (dialog) => dialog.parentElement;

function setInert(layer, inert) {
  layer.inert = inert;
  if (inert) layer.setAttribute("aria-hidden", "true");
  else layer.removeAttribute("aria-hidden");
}

function focusInto(dialog, first) {
  const target = canTakeFocus(first) ? first : focusableIn(dialog)[0];
  if (target) target.focus();
  else {
    if (!dialog.hasAttribute("tabindex")) dialog.setAttribute("tabindex", "-1");
    dialog.focus();
  }
}

export function createSheetStack(background) {
  const stack = []; // { dialog, backdrop, opener }
  const topEntry = () => stack[stack.length - 1];
  const layerBeneath = () => (stack.length ? topEntry().backdrop : background);
  const isOpen = (dialog) => stack.some((entry) => entry.dialog === dialog);

  function open(dialog, first) {
    if (isOpen(dialog)) {
      focusInto(dialog, first);
      return;
    }
    // Asked before the layer beneath turns inert, when the opener can still take focus.
    const opener = canTakeFocus(document.activeElement) ? document.activeElement : null;
    setInert(layerBeneath(), true);
    const backdrop = backdropOf(dialog);
    stack.push({ dialog, backdrop, opener });
    backdrop.hidden = false;
    setInert(backdrop, false);
    focusInto(dialog, first);
  }

  // Only the top sheet closes; closing a sheet that is not open only makes sure its backdrop is hidden.
  function close(dialog) {
    if (!isOpen(dialog)) {
      backdropOf(dialog).hidden = true;
      return false;
    }
    if (topEntry().dialog !== dialog) return false;
    const { backdrop, opener } = stack.pop();
    backdrop.hidden = true;
    const beneath = layerBeneath();
    setInert(beneath, false);
    if (canTakeFocus(opener)) opener.focus();
    else if (stack.length) focusInto(topEntry().dialog);
    else if (backdrop.contains(document.activeElement)) document.activeElement.blur();
    return true;
  }

  document.addEventListener("keydown", (event) => {
    if (event.key !== "Tab" || !stack.length) return;
    const { dialog } = topEntry();
    const controls = focusableIn(dialog);
    if (!controls.length) {
      event.preventDefault();
      focusInto(dialog);
      return;
    }
    const first = controls[0];
    const last = controls[controls.length - 1];
    const inside = dialog.contains(document.activeElement);
    if (event.shiftKey && (!inside || document.activeElement === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || document.activeElement === last)) {
      event.preventDefault();
      first.focus();
    }
  });
  document.addEventListener("focusin", (event) => {
    if (!stack.length) return;
    const { dialog, backdrop } = topEntry();
    if (!backdrop.contains(event.target)) focusInto(dialog);
  });

  return { open, close, isOpen, top: () => topEntry()?.dialog ?? null };
}
