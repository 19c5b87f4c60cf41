// Short notices in the bottom-right corner, above the status bar. Errors stay longer; a
// click dismisses; at most four are shown, the oldest go first.
const root = () => document.getElementById('toasts');

export function toast(message, { kind = 'info', title = '', timeout } = {}) {
  const el = document.createElement('div');
  el.className = `toast ${kind}`;
  if (title) {
    const t = document.createElement('div');
    t.className = 't-title';
    t.textContent = title;
    el.appendChild(t);
  }
  const body = document.createElement('div');
  body.className = 't-body';
  body.textContent = message;
  el.appendChild(body);
  el.addEventListener('click', () => el.remove());
  const r = root();
  r.appendChild(el);
  while (r.children.length > 4) r.firstElementChild.remove();
  const ms = timeout ?? (kind === 'error' ? 9000 : 4500);
  setTimeout(() => el.remove(), ms);
  return el;
}
