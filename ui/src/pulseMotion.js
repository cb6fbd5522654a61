// The pulse of the halos: one motion from opacity 0.55 at scale 1 to opacity
// 0 at scale 3.2, eased out, over a length of its own on each halo, endless.

export const PULSE_FROM = { opacity: 0.55, scale: 1 };
export const PULSE_TO = { opacity: 0, scale: 3.2 };

// The halos: each is an element of its own, shown while its dot's state
// class is set.
export const PULSE_HALOS = [
  { selector: '.dot.is-pulsing > .halo', periodMs: 2400 },
  { selector: '.call-indicator.is-calling > .halo', periodMs: 1600 },
];

// Frames a second. The engine's cost is a fixed amount per frame, whatever
// is painted; at 15 the online dot's halo grows by at most about half a pixel
// of radius and fades by under 0.03 of opacity from one frame to the next,
// which still reads as a smooth swell.
export const PULSE_FRAME_RATE = 15;

// CSS "ease-out", cubic-bezier(0, 0, 0.58, 1).
const EASE_OUT_X2 = 0.58;
const EASE_OUT_Y2 = 1;
const BEZIER_STEPS = 40;

// A control-point coordinate pair (0, p1, p2, 1) of a cubic Bézier at u.
const bezier = (u, p1, p2) => 3 * (1 - u) * (1 - u) * u * p1 + 3 * (1 - u) * u * u * p2 + u * u * u;

// The eased progress at the time share x (0 to 1).
export function easeOut(x) {
  if (x <= 0) return 0;
  if (x >= 1) return 1;
  // x(u) rises monotonically: halve the interval until it pins u down.
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < BEZIER_STEPS; i++) {
    const mid = (lo + hi) / 2;
    if (bezier(mid, 0, EASE_OUT_X2) < x) lo = mid;
    else hi = mid;
  }
  return bezier((lo + hi) / 2, 0, EASE_OUT_Y2);
}

// The pose `ms` into an endless pulse of `periodMs`.
export function pulsePose(ms, periodMs) {
  const e = easeOut((((ms % periodMs) + periodMs) % periodMs) / periodMs);
  return {
    opacity: PULSE_FROM.opacity + (PULSE_TO.opacity - PULSE_FROM.opacity) * e,
    scale: PULSE_FROM.scale + (PULSE_TO.scale - PULSE_FROM.scale) * e,
  };
}
