// Draws the halos' pulse at a bounded frame rate.
//
// A running CSS animation keeps the engine's refresh ticks going at the
// monitor's rate, and each tick costs main-loop wake-ups and messages between
// the engine's processes whatever it paints. So the halos carry no animation:
// a timer writes each halo element's own opacity and transform,
// PULSE_FRAME_RATE times a second, and the engine draws a frame only then.
// Only those two properties change: the engine keeps memory for every change
// of a custom property, so a pose passed through one would grow the web
// process without end. The timer runs only while a halo can be seen and the
// page is visible; with the reduced-motion preference there is none.

import { PULSE_FRAME_RATE, PULSE_HALOS, pulsePose } from './pulseMotion.js';

const REDUCED_MOTION = '(prefers-reduced-motion: reduce)';

// Starts drawing the halos of `doc`. Returns a function that stops it.
export function startPulses(doc = document) {
  const win = doc.defaultView;
  const motion = win.matchMedia(REDUCED_MOTION);
  // Frames fall on one grid of the page's clock, counted in whole frames; each
  // halo's motion is measured from the frame in which it was first seen.
  const frameNow = () => Math.floor((win.performance.now() * PULSE_FRAME_RATE) / 1000);
  let halos = new Map(); // element -> { periodMs, firstFrame }
  let timer = null;

  const draw = () => {
    const frame = frameNow();
    for (const [el, halo] of halos) {
      const pose = pulsePose(((frame - halo.firstFrame) * 1000) / PULSE_FRAME_RATE, halo.periodMs);
      el.style.opacity = String(pose.opacity);
      el.style.transform = `scale(${pose.scale})`;
    }
  };

  // Wakes at the next frame, however late this one came.
  const schedule = () => {
    const next = ((frameNow() + 1) * 1000) / PULSE_FRAME_RATE;
    timer = win.setTimeout(tick, Math.ceil(next - win.performance.now()));
  };
  const tick = () => {
    draw();
    schedule();
  };
  const stopTimer = () => {
    if (timer !== null) win.clearTimeout(timer);
    timer = null;
  };

  // Looks for the halos again; a halo that comes back starts from its first
  // pose. The timer runs only while one is shown and the page can be seen.
  const update = () => {
    const found = new Map();
    let added = false;
    if (!motion.matches) {
      for (const { selector, periodMs } of PULSE_HALOS) {
        for (const el of doc.querySelectorAll(selector)) {
          // A halo inside something hidden draws nothing.
          if (el.getClientRects().length === 0) continue;
          const known = halos.get(el);
          if (known?.periodMs === periodMs) {
            found.set(el, known);
          } else {
            found.set(el, { periodMs, firstFrame: frameNow() });
            added = true;
          }
        }
      }
    }
    for (const el of halos.keys()) {
      if (!found.has(el)) {
        el.style.removeProperty('opacity');
        el.style.removeProperty('transform');
      }
    }
    halos = found;
    if (halos.size === 0 || doc.visibilityState !== 'visible') {
      stopTimer();
      return;
    }
    // A halo already drawn keeps its pose until the next frame.
    if (added || timer === null) draw();
    if (timer === null) schedule();
  };

  // Halos come and go with the classes of their elements, and with what hides them.
  const watch = new win.MutationObserver(update);
  const watched = { subtree: true, attributes: true, attributeFilter: ['class', 'hidden'] };
  watch.observe(doc.documentElement, watched);
  motion.addEventListener('change', update);
  doc.addEventListener('visibilitychange', update);
  update();

  return () => {
    watch.disconnect();
    motion.removeEventListener('change', update);
    doc.removeEventListener('visibilitychange', update);
    stopTimer();
  };
}
