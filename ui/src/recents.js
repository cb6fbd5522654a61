// The recently reached computers, newest first, kept in the page's local
// storage. Storage may be missing, full or refuse access: every failure is
// ignored and the list in memory goes on being used.

export const RECENTS_KEY = 'ondrel.recents.v1';
export const MAX_RECENTS = 6;
const MIN_ID = 100000000;
const MAX_ID = 999999999;

// The page's local storage, or null when the web view refuses it.
export function pageStorage() {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

export function isRecentEntry(value) {
  return (
    typeof value === 'object' &&
    value !== null &&
    Number.isInteger(value.id) &&
    value.id >= MIN_ID &&
    value.id <= MAX_ID &&
    Object.hasOwn(value, 'name') &&
    (value.name === null || typeof value.name === 'string') &&
    typeof value.at === 'number'
  );
}

export function loadRecents(storage = pageStorage()) {
  try {
    const raw = storage.getItem(RECENTS_KEY);
    if (raw === null) return [];
    const value = JSON.parse(raw);
    if (!Array.isArray(value)) return [];
    return value
      .filter(isRecentEntry)
      .slice(0, MAX_RECENTS)
      .map(({ id, name, at }) => ({ id, name, at }));
  } catch {
    return [];
  }
}

export function saveRecents(list, storage = pageStorage()) {
  try {
    storage.setItem(RECENTS_KEY, JSON.stringify(list));
  } catch {
    // storage full or unavailable: the list in memory stays in use
  }
}

const nonEmptyText = (v) => typeof v === 'string' && v !== '';

// Puts the computer at the front with the time now, keeping an earlier name
// when no new one is known.
export function rememberRecent(list, id, name, now = Date.now(), storage = pageStorage()) {
  const old = list.find((e) => e.id === id);
  const keptName = nonEmptyText(name) ? name : nonEmptyText(old?.name) ? old.name : null;
  const next = [{ id, name: keptName, at: now }, ...list.filter((e) => e.id !== id)].slice(0, MAX_RECENTS);
  saveRecents(next, storage);
  return next;
}

export function removeRecent(list, id, storage = pageStorage()) {
  const next = list.filter((e) => e.id !== id);
  saveRecents(next, storage);
  return next;
}
