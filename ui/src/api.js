// The only module that talks to the window shell. The shell defines
// window.__ONDREL_SHELL__ before the page's script runs:
//   invoke(name, args) → a promise of the command's result; it rejects with
//     the command's error value (for our commands the bare error code string);
//   callback(fn) → the number under which fn receives deliveries.

export const STATE_EVENT = 'ondrel://state';

function shell() {
  return window.__ONDREL_SHELL__;
}

function invoke(name, args = {}) {
  try {
    return Promise.resolve(shell().invoke(name, args));
  } catch (err) {
    return Promise.reject(err);
  }
}

export const api = {
  getState: () => invoke('get_state'),
  newPassword: () => invoke('new_password'),
  copyCredentials: () => invoke('copy_credentials'),
  connect: (target) => invoke('connect', { target }),
  respond: (sessionId, accept) => invoke('respond', { sessionId, accept }),
  hangup: (sessionId) => invoke('hangup', { sessionId }),
  setViewerName: (name) => invoke('set_viewer_name', { name }),
  reconnect: () => invoke('reconnect'),
};

// Subscribes handler to every state snapshot; resolves once the subscription
// is in force. The page never unsubscribes.
export async function onStateEvent(handler) {
  const id = shell().callback((delivery) => handler(delivery.payload));
  await invoke('plugin:event|listen', { event: STATE_EVENT, target: { kind: 'Any' }, handler: id });
}

// The nine error codes with which the backend's commands fail.
export const commandErrorCodes = [
  'invalid_id',
  'self_connect',
  'no_viewer_name',
  'invalid_name',
  'not_connected',
  'busy',
  'no_device_id',
  'session_not_found',
  'clipboard',
];

// The code of a failure value, or null for anything that is not one of them.
export function commandErrorCode(failure) {
  return typeof failure === 'string' && commandErrorCodes.includes(failure) ? failure : null;
}
