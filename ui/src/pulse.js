// The halos' pulse, drawn at a bounded frame rate.
//
// The style sheet declares the motion (the "pulse" keyframes, the durations,
// ease-out, endless) with the animations paused; this module moves them by
// seeking them from a timer, PULSE_FRAME_RATE times a second. A running CSS
// animation keeps the engine's refresh ticks going at the monitor's rate, and
// each tick costs main-loop wake-ups and messages between the engine's
// processes whatever it paints; a paused animation costs a frame only when
// the timer moves it. The timer runs only while a halo is shown and the page
// is visible; with the reduced-motion preference there is no halo to move.

// 15 frames a second: the online dot's halo grows by at most about half a
// pixel of radius and fades by under 0.03 of opacity from one frame to the
// next, which still reads as a smooth swell.
export const PULSE_FRAME_RATE = 15;
export const PULSE_NAME = 'pulse';

// Starts driving every "pulse" animation of `doc`. Returns a function that
// stops it.
export function startPulses(doc = document) {
  const win = doc.defaultView;
  // Frames fall on one grid of the page's clock, counted in whole frames; each
  // halo's motion is measured from the frame in which it was first seen.
  const frameNow = () => Math.floor((win.performance.now() * PULSE_FRAME_RATE) / 1000);
  const firstFrame = new WeakMap();
  let halos = [];
  let timer = null;

  const draw = () => {
    const frame = frameNow();
    for (const halo of halos) {
      // A halo whose element lost its class would come back if seeked.
      if (halo.playState === 'idle') continue;
      halo.currentTime = ((frame - firstFrame.get(halo)) * 1000) / PULSE_FRAME_RATE;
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

  // Looks for the halos again; the timer runs only while one is shown and the
  // page can be seen.
  const update = () => {
    halos = doc.getAnimations().filter((a) => a.animationName === PULSE_NAME);
    for (const halo of halos) {
      if (!firstFrame.has(halo)) firstFrame.set(halo, frameNow());
    }
    if (halos.length === 0 || doc.visibilityState !== 'visible') {
      stopTimer();
      return;
    }
    draw();
    if (timer === null) schedule();
  };

  // Halos come and go with classes and with the panels hidden around them; the
  // reduced-motion rule removes them.
  const watch = new win.MutationObserver(update);
  watch.observe(doc.documentElement, { subtree: true, attributes: true, attributeFilter: ['class', 'hidden'] });
  const motion = win.matchMedia('(prefers-reduced-motion: reduce)');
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
