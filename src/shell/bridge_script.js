// The page's side of the bridge, injected before any page script runs.
(() => {
  if (window.__PARLOWICK__) return;
  const channel = window.webkit.messageHandlers.parlowick;
  const listeners = new Map();
  let nextId = 1;

  const call = (kind, name, args) =>
    channel.postMessage({ kind, name, args: args === undefined ? {} : args }).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        // A failure with a stable code rejects with both; any other with its text alone.
        throw reply.code ? { message: reply.error, code: reply.code } : reply.error;
      },
      (e) => {
        throw String((e && e.message) || e);
      },
    );

  const api = {
    invoke: (cmd, args) => call('command', cmd, args),
    op: (name, args) => call('op', name, args),
    listen(event, handler) {
      const id = nextId++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event).set(id, handler);
      return id;
    },
    unlisten(event, id) {
      const forEvent = listeners.get(event);
      if (forEvent) forEvent.delete(id);
    },
    emit(event, payload) {
      const forEvent = listeners.get(event);
      if (!forEvent) return;
      for (const handler of [...forEvent.values()]) {
        try {
          handler(payload);
        } catch (e) {
          console.error(e);
        }
      }
    },
  };
  Object.defineProperty(window, '__PARLOWICK__', { value: Object.freeze(api) });
})();
