// Line icons on a 24-unit grid: no fill, strokes in the current text colour,
// width 2, round ends and joins. Each is a list of shapes [tag, attributes].

const SVG_NS = 'http://www.w3.org/2000/svg';
export const DEFAULT_ICON_SIZE = 20;

const path = (d) => ['path', { d }];
const circle = (cx, cy, r) => ['circle', { cx, cy, r }];
const rect = (x, y, width, height, rx) => ['rect', { x, y, width, height, rx }];

const EYE_OUTLINE = 'M2 12C4.5 7.3 8 5 12 5s7.5 2.3 10 7c-2.5 4.7-6 7-10 7s-7.5-2.3-10-7Z';

export const icons = {
  // the front square whole; of the square behind it only the edges that stick out
  copy: [rect(9, 9, 12, 12, 2), path('M5 15H4.5A1.5 1.5 0 0 1 3 13.5V4.5A1.5 1.5 0 0 1 4.5 3h9A1.5 1.5 0 0 1 15 4.5V5')],
  check: [path('M20 6 9 17l-5-5')],
  // two arcs of one circle, each ending in an arrowhead
  refresh: [
    path('M4.5 9.3A8 8 0 0 1 18.9 8'),
    path('M19 3v5h-5'),
    path('M19.5 14.7A8 8 0 0 1 5.1 16'),
    path('M5 21v-5h5'),
  ],
  eye: [path(EYE_OUTLINE), circle(12, 12, 3)],
  eyeOff: [path(EYE_OUTLINE), circle(12, 12, 3), path('M3 3l18 18')],
  shield: [path('M12 2.5 20 5.5v6c0 5-3.4 8.6-8 10-4.6-1.4-8-5-8-10v-6Z'), path('m8.5 12 2.5 2.5 4.5-5')],
  x: [path('M6 6l12 12'), path('M18 6 6 18')],
  monitor: [rect(2, 3, 20, 13, 2), path('M12 16v4'), path('M8 20h8')],
  pointer: [path('M5 3v15.5l4.2-4.1 3 6.6 3.1-1.4-3-6.5H18Z')],
  clipboard: [
    path('M9 4.5H7a2 2 0 0 0-2 2V20a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V6.5a2 2 0 0 0-2-2h-2'),
    rect(9, 2.5, 6, 4, 1),
  ],
  circleCheck: [circle(12, 12, 10), path('m8 12.5 2.7 2.7L16.2 9.6')],
  circleAlert: [circle(12, 12, 10), path('M12 7v6'), path('M12 16.5v.01')],
  info: [circle(12, 12, 10), path('M12 11v5.5'), path('M12 7.5v.01')],
};

export function hasIcon(name) {
  return Object.hasOwn(icons, name);
}

// A fresh drawing of a known icon, hidden from assistive technology.
export function makeIcon(name, size = DEFAULT_ICON_SIZE, doc = document) {
  const svg = doc.createElementNS(SVG_NS, 'svg');
  const attrs = {
    class: 'icon',
    width: size,
    height: size,
    viewBox: '0 0 24 24',
    fill: 'none',
    stroke: 'currentColor',
    'stroke-width': 2,
    'stroke-linecap': 'round',
    'stroke-linejoin': 'round',
    'aria-hidden': 'true',
    focusable: 'false',
  };
  for (const [k, v] of Object.entries(attrs)) svg.setAttribute(k, String(v));
  for (const [tag, shapeAttrs] of icons[name]) {
    const shape = doc.createElementNS(SVG_NS, tag);
    for (const [k, v] of Object.entries(shapeAttrs)) shape.setAttribute(k, String(v));
    svg.appendChild(shape);
  }
  return svg;
}
