// The page's elements that the script draws or listens to, looked up once.
// A page without one of them cannot work, so the lookup stops the script.

const IDS = [
  'app',
  'session-bar',
  'session-avatar',
  'session-title',
  'session-detail',
  'session-note',
  'session-end',
  'tabs',
  'tab-receive',
  'tab-access',
  'panel-receive',
  'panel-access',
  'id-digits',
  'pw-digits',
  'pw-toggle',
  'pw-new',
  'copy',
  'copy-icon',
  'copy-text',
  'copy-error',
  'this-computer',
  'live',
  'name-form',
  'name-input',
  'name-error',
  'name-cancel',
  'access-main',
  'connect-form',
  'id-input',
  'connect-btn',
  'id-error',
  'call',
  'call-indicator',
  'call-icon',
  'call-title',
  'call-detail',
  'call-hint',
  'call-cancel',
  'access-notice',
  'access-notice-icon',
  'access-notice-text',
  'recent-list',
  'recent-empty',
  'name-line-text',
  'name-change',
  'status-dot',
  'status-text',
  'status-retry',
  'request',
  'request-dialog',
  'request-avatar',
  'request-title',
  'request-from',
  'request-decline',
  'request-allow',
  'request-countdown',
];

const camel = (id) => id.replace(/-([a-z])/g, (_, c) => c.toUpperCase());

// An object of elements keyed by camel-cased id (`session-bar` → sessionBar).
export function lookUpElements(doc = document) {
  const els = {};
  for (const id of IDS) {
    const el = doc.getElementById(id);
    if (!el) throw new Error(`Elemento #${id} não existe`);
    els[camel(id)] = el;
  }
  return els;
}
