import { describe, expect, test } from 'vitest';
import { isRecentEntry, loadRecents, MAX_RECENTS, RECENTS_KEY, rememberRecent, removeRecent, saveRecents } from '../../src/recents.js';

// In-memory local storage; `failing` makes every access throw, as a full or
// refused storage does.
function memoryStorage(initial, { failing = false } = {}) {
  const data = new Map(initial === undefined ? [] : [[RECENTS_KEY, initial]]);
  return {
    data,
    getItem(k) {
      if (failing) throw new Error('refused');
      return data.has(k) ? data.get(k) : null;
    },
    setItem(k, v) {
      if (failing) throw new Error('quota');
      data.set(k, String(v));
    },
  };
}

const entry = (id, name = `PC ${id}`, at = 1) => ({ id, name, at });

describe('isRecentEntry', () => {
  test.each([
    [entry(100000000), true],
    [entry(999999999), true],
    [{ id: 123456789, name: null, at: 5 }, true],
    [{ id: 123456789, name: 'x', at: 5, extra: true }, true],
    [{ id: 99999999, name: 'x', at: 5 }, false],
    [{ id: 1000000000, name: 'x', at: 5 }, false],
    [{ id: 123456789.5, name: 'x', at: 5 }, false],
    [{ id: '123456789', name: 'x', at: 5 }, false],
    [{ id: 123456789, at: 5 }, false],
    [{ id: 123456789, name: 7, at: 5 }, false],
    [{ id: 123456789, name: 'x', at: '5' }, false],
    [{ id: 123456789, name: 'x' }, false],
    [null, false],
    [[123456789, 'x', 5], false],
    ['texto', false],
  ])('%j → %j', (value, ok) => expect(isRecentEntry(value)).toBe(ok));
});

describe('loadRecents', () => {
  const ten = Array.from({ length: 10 }, (_, i) => entry(100000001 + i));
  test.each([
    ['absent key', undefined, []],
    ['not JSON', '{nope', []],
    ['not an array', JSON.stringify({ id: 123456789, name: 'x', at: 1 }), []],
    ['ten valid entries', JSON.stringify(ten), ten.slice(0, 6)],
    [
      'invalid ones dropped, order kept, extra keys left out',
      JSON.stringify([{ id: 5, name: 'x', at: 1 }, { ...entry(222222222), extra: 1 }, { id: 333333333, at: 1 }, entry(444444444)]),
      [entry(222222222), entry(444444444)],
    ],
  ])('%s', (_, stored, out) => {
    const list = loadRecents(memoryStorage(stored));
    expect(list).toEqual(out);
    for (const e of list) expect(Object.keys(e)).toEqual(['id', 'name', 'at']);
  });

  test('storage that refuses to be read gives an empty list', () => {
    expect(loadRecents(memoryStorage('[]', { failing: true }))).toEqual([]);
    expect(loadRecents(null)).toEqual([]);
  });
});

describe('rememberRecent and removeRecent', () => {
  test('a new computer goes to the front and the list is saved', () => {
    const storage = memoryStorage();
    const list = rememberRecent([entry(111111111)], 222222222, 'SALA', 50, storage);
    expect(list).toEqual([entry(222222222, 'SALA', 50), entry(111111111)]);
    expect(JSON.parse(storage.data.get(RECENTS_KEY))).toEqual(list);
  });

  test('a seventh computer pushes the oldest out', () => {
    const six = Array.from({ length: MAX_RECENTS }, (_, i) => entry(100000001 + i));
    const list = rememberRecent(six, 999999999, 'NOVO', 9, memoryStorage());
    expect(list.map((e) => e.id)).toEqual([999999999, ...six.slice(0, 5).map((e) => e.id)]);
  });

  // [name given when it rings again, name kept]
  test.each([
    ['NOVO', 'NOVO'],
    ['', 'ANTIGO'],
    [null, 'ANTIGO'],
  ])('ringing again with name %j moves it to the front named %j', (name, kept) => {
    const before = [entry(111111111), entry(222222222, 'ANTIGO', 1), entry(333333333)];
    const list = rememberRecent(before, 222222222, name, 77, memoryStorage());
    expect(list).toEqual([entry(222222222, kept, 77), entry(111111111), entry(333333333)]);
  });

  test('no name anywhere stays null', () => {
    expect(rememberRecent([entry(222222222, '', 1)], 222222222, null, 2, memoryStorage())).toEqual([entry(222222222, null, 2)]);
  });

  test('removing drops every entry of the ID and saves', () => {
    const storage = memoryStorage();
    const list = removeRecent([entry(111111111), entry(222222222), entry(111111111)], 111111111, storage);
    expect(list).toEqual([entry(222222222)]);
    expect(JSON.parse(storage.data.get(RECENTS_KEY))).toEqual(list);
  });

  test('a failing save changes nothing but the list in memory', () => {
    const storage = memoryStorage(undefined, { failing: true });
    expect(() => saveRecents([entry(111111111)], storage)).not.toThrow();
    expect(rememberRecent([], 111111111, 'A', 3, storage)).toEqual([entry(111111111, 'A', 3)]);
    expect(removeRecent([entry(111111111)], 111111111, storage)).toEqual([]);
  });
});
