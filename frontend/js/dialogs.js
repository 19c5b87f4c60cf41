// Modal dialogs: one at a time over the page, Escape closes the top one (unless it is locked).
const root = () => document.getElementById('modal-root');
const stack = [];

export function openDialog(id, { locked = false, onClose = null } = {}) {
  const el = document.getElementById(id);
  for (const d of root().querySelectorAll('.dialog')) d.hidden = d.id !== id;
  root().hidden = false;
  const i = stack.findIndex((s) => s.id === id);
  if (i >= 0) stack.splice(i, 1);
  stack.push({ id, locked, onClose });
  return el;
}

export function closeDialog(id) {
  const i = stack.findIndex((s) => s.id === id);
  if (i < 0) return;
  const [entry] = stack.splice(i, 1);
  document.getElementById(id).hidden = true;
  if (stack.length) {
    const top = stack[stack.length - 1];
    document.getElementById(top.id).hidden = false;
  } else {
    root().hidden = true;
  }
  entry.onClose?.();
}

export function isOpen(id) { return stack.some((s) => s.id === id); }
export function anyOpen() { return stack.length > 0; }
export function topDialog() { return stack.length ? stack[stack.length - 1].id : null; }

export function setupDialogs() {
  window.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape' || !stack.length) return;
    const top = stack[stack.length - 1];
    if (top.locked) return;
    e.preventDefault();
    e.stopPropagation();
    closeDialog(top.id);
  }, true);
  root().addEventListener('mousedown', (e) => {
    if (e.target !== root() || !stack.length) return;
    const top = stack[stack.length - 1];
    if (!top.locked) closeDialog(top.id);
  });
}

// Yes/no question; resolves true on "Aceptar".
export function confirmDialog(text, { yes = 'Aceptar', no = 'Cancelar' } = {}) {
  return new Promise((resolve) => {
    document.getElementById('cf-text').textContent = text;
    const yesBtn = document.getElementById('cf-yes');
    const noBtn = document.getElementById('cf-no');
    yesBtn.textContent = yes;
    noBtn.textContent = no;
    let answer = false;
    const done = (v) => { answer = v; closeDialog('dlg-confirm'); };
    yesBtn.onclick = () => done(true);
    noBtn.onclick = () => done(false);
    openDialog('dlg-confirm', { onClose: () => resolve(answer) });
    yesBtn.focus();
  });
}
