// The desktop window's native functions. In a plain browser, and in a browser's app window
// (Edge on Windows, with a title bar of its own), `window.brivanta` is absent or offers no
// window functions, and the page's own window buttons are hidden.
export function bridge() {
  const b = window.brivanta;
  return b && typeof b === 'object' ? b : null;
}

async function call(name, ...args) {
  const b = bridge();
  if (!b || typeof b[name] !== 'function') return null;
  try {
    return await b[name](...args);
  } catch (e) {
    console.warn(`bridge ${name} failed`, e);
    return null;
  }
}

const hasFunctions = (...names) => names.every((n) => typeof bridge()?.[n] === 'function');

export const win = {
  available: () => bridge() !== null,
  // Minimise, full screen and close: the window buttons need all three.
  controlsWindow: () => hasFunctions('minimize', 'close') &&
    (hasFunctions('toggle_maximize') || hasFunctions('toggle_fullscreen')),
  minimize: () => call('minimize'),
  // The native function is named toggle_maximize; it switches full screen.
  toggleFullscreen: () => (bridge() && typeof bridge().toggle_maximize === 'function'
    ? call('toggle_maximize') : call('toggle_fullscreen')),
  close: () => call('close'),
  startDrag: (x, y) => call('start_drag_session', Math.trunc(x), Math.trunc(y)),
  dragTo: (x, y) => call('drag_to', Math.trunc(x), Math.trunc(y)),
  getPosition: () => call('get_position'),
  saveCsv: (content) => call('save_csv_dialog', content),
  setTitle: (t) => call('set_title', t),
};

// Title bar: drag with screen coordinates, double click for full screen, window buttons.
// `beforeClose` runs before the window is closed (which ends the app at once): pending saves
// go out first.
export function setupTitleBar({ beforeClose } = {}) {
  const controls = document.getElementById('win-controls');
  const refresh = () => { controls.hidden = !win.controlsWindow(); };
  refresh();
  window.addEventListener('brivantaready', refresh);
  setTimeout(refresh, 600);
  setTimeout(refresh, 2000);

  document.getElementById('win-min').addEventListener('click', () => win.minimize());
  document.getElementById('win-max').addEventListener('click', () => win.toggleFullscreen());
  document.getElementById('win-close').addEventListener('click', () => {
    beforeClose?.();
    setTimeout(() => win.close(), 150);
  });

  const bar = document.getElementById('titlebar');
  let dragging = false;
  let pending = null;
  let frame = 0;
  const flush = () => {
    frame = 0;
    if (pending) { const p = pending; pending = null; win.dragTo(p.x, p.y); }
  };
  bar.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !win.available()) return;
    if (e.target.closest('button, .conn')) return;
    dragging = true;
    win.startDrag(e.screenX, e.screenY);
    e.preventDefault();
  });
  window.addEventListener('mousemove', (e) => {
    if (!dragging) return;
    pending = { x: e.screenX, y: e.screenY };
    if (!frame) frame = requestAnimationFrame(flush);
  });
  window.addEventListener('mouseup', () => {
    if (!dragging) return;
    dragging = false;
    if (frame) { cancelAnimationFrame(frame); flush(); }
  });
  bar.addEventListener('dblclick', (e) => {
    if (e.target.closest('button')) return;
    win.toggleFullscreen();
  });
}
