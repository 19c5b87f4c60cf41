// The replay bar: play, steps, speed, the jump to a date, the candle search, save, CSV and
// stop, and the replay's date, position, progress and balance.
import { fmtInt, fmtMoney, fmtTime, zonedInputValue } from './format.js';

export const SPEEDS = [1, 2, 5, 10, 20, 50, 100, 250, 500];

// What a speed does on the server: up to 10 one candle every 1/speed s; up to 100
// speed/10 candles every 0.1 s; above, speed/10 candles every 0.05 s.
export function candlesPerSecond(speed) {
  if (speed <= 10) return speed;
  return Math.trunc(speed / 10) * (speed <= 100 ? 10 : 20);
}

const $ = (id) => document.getElementById(id);

// `actions` are the desk's commands: togglePlay(), step(direction), setSpeed(speed),
// toggleSeek(), jumpTo(value), save(), exportCsv(), review(), stop(), setLayout(n), latest().
// `lastBar()` is the chart's newest candle.
export class ReplayBar {
  constructor({ actions, lastBar }) {
    $('rp-play').addEventListener('click', () => actions.togglePlay());
    $('rp-fwd').addEventListener('click', () => actions.step('forward'));
    $('rp-back').addEventListener('click', () => actions.step('backward'));
    $('rp-speed').innerHTML = SPEEDS.map((v) => {
      const n = candlesPerSecond(v);
      return `<option value="${v}">${fmtInt(n)} ${n === 1 ? 'vela' : 'velas'}/s</option>`;
    }).join('');
    $('rp-speed').addEventListener('change', (e) => actions.setSpeed(Number(e.target.value)));
    $('rp-latest').addEventListener('click', () => actions.latest());
    $('rp-seek').addEventListener('click', () => actions.toggleSeek());
    $('rp-jump-go').addEventListener('click', () => actions.jumpTo($('rp-jump').value));
    $('rp-jump').addEventListener('keydown', (e) => { if (e.key === 'Enter') actions.jumpTo(e.target.value); });
    $('rp-jump').addEventListener('focus', (e) => {
      const bar = lastBar();
      if (!e.target.value && bar) e.target.value = zonedInputValue(bar.timestamp);
    });
    $('rp-save').addEventListener('click', () => actions.save());
    $('rp-export').addEventListener('click', () => actions.exportCsv());
    $('rp-review').addEventListener('click', () => actions.review());
    $('rp-stop').addEventListener('click', () => actions.stop());
    $('rp-layout').addEventListener('change', (e) => actions.setLayout(Number(e.target.value)));
  }

  showSpeed(speed) {
    $('rp-speed').value = String(speed);
  }

  showLayout(n) {
    $('rp-layout').value = String(n);
  }

  showSeek(on) {
    $('rp-seek').classList.toggle('active', on);
  }

  // Candles per step as typed, 1 to 10,000.
  barsPerStep() {
    const v = Math.trunc(Number($('rp-bars').value));
    return Number.isFinite(v) && v >= 1 ? Math.min(v, 10000) : 1;
  }

  setBarsPerStep(n) {
    $('rp-bars').value = String(n);
  }

  // The replay's position and account: `bar` is the chart's newest candle.
  render({ bar, currentIndex, total, balance, playing }) {
    $('rp-date').textContent = bar ? fmtTime(bar.timestamp / 1000) : '—';
    $('rp-pos').textContent = total ? `Vela ${fmtInt(currentIndex + 1)} / ${fmtInt(total)}` : '—';
    $('rp-progress-fill').style.width = total ? `${((currentIndex + 1) / total) * 100}%` : '0%';
    $('rp-balance').textContent = fmtMoney(balance);
    const play = $('rp-play');
    // Rebuilt only on a change: replacing the icon under the pointer would swallow the click.
    if (play.dataset.playing !== String(playing)) {
      play.dataset.playing = String(playing);
      play.innerHTML = playing
        ? '<svg viewBox="0 0 16 16"><rect x="3.5" y="3" width="3" height="10"/><rect x="9.5" y="3" width="3" height="10"/></svg>'
        : '<svg viewBox="0 0 16 16"><path d="M4.5 3L13 8L4.5 13Z"/></svg>';
    }
    play.classList.toggle('playing', playing);
    play.title = playing ? 'Pausa (Espacio)' : 'Reproducir (Espacio)';
  }

  // "Go to the latest candle": shown while the trader has scrolled away from it.
  showLatest(on) {
    const btn = $('rp-latest');
    if (btn.hidden !== !on) btn.hidden = !on;
  }
}
