// Injected at document start into the application's page: the page's one way to the backend.
// invoke(name, args) sends a command and gives a promise of its answer; callback(fn) registers a
// function for event deliveries and gives its number.
(() => {
  if (window.__ONDREL_SHELL__ || !window.webkit || !window.webkit.messageHandlers) return;
  const channel = window.webkit.messageHandlers.ondrel;
  // Every frame of the view can reach the message handler, but only this script knows the
  // token (the backend writes it in when it injects the script), and calls without it are
  // dropped.
  const token = '@ONDREL_BRIDGE_TOKEN@';
  const pending = new Map();
  const callbacks = new Map();
  let nextCall = 1;
  let nextCallback = 1;
  const shell = {
    invoke(name, args) {
      return new Promise((resolve, reject) => {
        const id = nextCall++;
        let message;
        try {
          message = JSON.stringify({
            id,
            name: String(name),
            args: args === undefined ? {} : args,
            token,
          });
        } catch (error) {
          reject(String(error));
          return;
        }
        pending.set(id, { resolve, reject });
        channel.postMessage(message);
      });
    },
    callback(fn) {
      const number = nextCallback++;
      callbacks.set(number, fn);
      return number;
    },
  };
  Object.defineProperty(shell, '_answer', {
    value(id, ok, value) {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      (ok ? call.resolve : call.reject)(value);
    },
  });
  Object.defineProperty(shell, '_deliver', {
    value(number, event, payload) {
      const fn = callbacks.get(number);
      if (fn) fn({ event, payload });
    },
  });
  Object.defineProperty(window, '__ONDREL_SHELL__', { value: Object.freeze(shell) });
})();
