import { describe, expect, test } from 'vitest';
import { easeOut, pulsePose } from '../../src/pulseMotion.js';

describe('the pulse', () => {
  // cubic-bezier(0, 0, 0.58, 1) at a few time shares, solved to full precision.
  test.each([
    [0, 0],
    [0.25, 0.378138],
    [0.5, 0.684643],
    [0.75, 0.906535],
    [1, 1],
    [-0.5, 0],
    [1.5, 1],
  ])('easeOut(%d) = %d', (x, y) => expect(easeOut(x)).toBeCloseTo(y, 5));

  test.each([
    [0, 2400, 0.55, 1],
    [1200, 2400, 0.55 * (1 - 0.684643), 1 + 2.2 * 0.684643],
    [2399.999, 2400, 0, 3.2],
    [2400, 2400, 0.55, 1], // endless: it starts again
    [3600, 2400, 0.55 * (1 - 0.684643), 1 + 2.2 * 0.684643],
    [800, 1600, 0.55 * (1 - 0.684643), 1 + 2.2 * 0.684643],
    [-400, 1600, 0.55 * (1 - 0.906535), 1 + 2.2 * 0.906535],
  ])('pulsePose(%d, %d) = opacity %d at scale %d', (ms, period, opacity, scale) => {
    const pose = pulsePose(ms, period);
    expect(pose.opacity).toBeCloseTo(opacity, 4);
    expect(pose.scale).toBeCloseTo(scale, 4);
  });
});
