// Runs inside the windows of a test build (TAVRINE_TEST_SCRIPT, TAVRINE_TEST_LABELS) for
// tests/desktop/keys.py: reports every event delivered to the page, and from "main" the library's
// status once the page has installed its dispatcher.
(async () => {
  if (window.top !== window) return;
  const label = window.__TAVRINE__ && window.__TAVRINE__.label;
  const report = (message) =>
    window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify({ label, ...message }));
  try {
    const end = Date.now() + 120000;
    while (typeof window.__TAVRINE__?.dispatch !== 'function') {
      if (Date.now() > end) throw new Error('the page installed no dispatcher');
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    const deliver = window.__TAVRINE__.dispatch;
    window.__TAVRINE__.dispatch = (name, payload) => {
      report({ event: name, payload });
      return deliver(name, payload);
    };
    report({ ready: true });
    if (label !== 'main') return;
    const response = await fetch('ipc://localhost/status', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: '{}',
    });
    report({ status: response.status, body: await response.text() });
  } catch (error) {
    report({ error: String(error) });
  }
})();
