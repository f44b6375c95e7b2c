// Runs inside the window "main" of a test build (TAVRINE_TEST_SCRIPT), in every frame once its
// document is parsed, and reports what the real page and bridge do through the test message
// handler. `__CONFIG__` is replaced by the smoke test with a JSON object.
(async () => {
  const config = __CONFIG__;
  const report = (message) => window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify(message));

  const call = async (name, args = {}) => {
    const response = await fetch(`ipc://localhost/${name}`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    return { status: response.status, type: response.headers.get('content-type'), body: await response.text() };
  };

  // A frame of another origin (a sandboxed frame has none of its own): its command is answered
  // without running. The page cannot read that answer, so the main frame looks for the effect.
  if (window.top !== window) {
    let outcome;
    try {
      outcome = `status ${(await call('create_collection', { name: config.foreign })).status}`;
    } catch (error) {
      outcome = 'unreadable';
    }
    parent.postMessage({ foreign: outcome }, '*');
    return;
  }

  const result = { phase: config.phase };
  const json = async (name, args) => {
    const answer = await call(name, args);
    if (answer.status !== 200) throw new Error(`${name}: ${answer.status} ${answer.body}`);
    return JSON.parse(answer.body);
  };
  const until = async (what, check, ms = 90000) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = await check();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await new Promise((resolve) => setTimeout(resolve, 200));
    }
  };
  const image = (path) =>
    new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve(`loaded ${img.naturalWidth}x${img.naturalHeight}`);
      img.onerror = () => resolve('refused');
      img.src = 'asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
    });
  // What the page shows of the library's status: the library window's root carries the indexed
  // count in `data-indexed`.
  const shown = () => document.querySelector('[data-indexed]')?.dataset.indexed;
  // A fresh library opens on the onboarding; the probe walks through it as a user would, by the
  // buttons' words, skipping the folder so that it adds one itself below.
  const press = async (words) => {
    const find = () => [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === words && !b.disabled);
    (await until(`the button "${words}"`, find)).click();
  };
  const passOnboarding = async () => {
    const first = await until('the onboarding or the library', () =>
      document.querySelector('[data-testid="onboarding"], [data-indexed]'));
    if (!first.matches('[data-testid="onboarding"]')) return false;
    await press('Get Started');
    await press('Skip for now');
    await press('Open Library');
    return true;
  };
  // Every event the bridge delivers, seen on its way into the page's own dispatcher.
  const events = [];
  const watchEvents = async () => {
    await until('the page to install its dispatcher', () => typeof window.__TAVRINE__?.dispatch === 'function');
    const deliver = window.__TAVRINE__.dispatch;
    window.__TAVRINE__.dispatch = (name, payload) => {
      events.push(name);
      return deliver(name, payload);
    };
  };

  try {
    result.internals = window.__TAVRINE__ ? { ...window.__TAVRINE__, dispatch: typeof window.__TAVRINE__.dispatch } : null;
    result.location = location.href;
    result.language = navigator.language;
    result.number = (1198).toLocaleString();
    result.dark = matchMedia('(prefers-color-scheme: dark)').matches;

    if (config.phase === 'first') {
      await watchEvents();
      result.onboarding = await passOnboarding();
      // The page shows what `status` answers.
      const status = await json('status');
      await until('the page to show the status', () => shown() === String(status.indexed));
      result.statusShown = shown();
      result.unknown = await call('no_such_command');
      result.rawBody = await (async () => {
        const response = await fetch('ipc://localhost/set_favorite', {
          method: 'POST',
          headers: { 'Content-Type': 'application/octet-stream', 'x-action': 'copy' },
          body: new Uint8Array([0x89, 0x50, 0x4e, 0x47]),
        });
        return { status: response.status, body: await response.text() };
      })();

      result.assetBefore = await image(config.image);
      result.assetNeverGranted = await image(config.secret);

      result.addFolder = await call('add_folder', { path: config.folder });
      await until('the image to be indexed', async () => {
        const s = await json('status');
        return s.indexed >= 1 && s.pending === 0 && !s.active;
      });
      // "indexing-progress" events reach the page, which refreshes what it shows.
      await until('the page to show the indexed image', () => shown() === '1');
      result.statusAfterIndexing = shown();
      result.events = [...new Set(events)].sort();

      const { items } = await json('search', {
        request: { query: '', mode: 'text', favorite: false, offset: 0, limit: 10 },
      });
      result.items = items.length;
      result.thumbnail = await image(items[0].thumbnail);
      result.assetStillRefused = await image(config.image);
      await json('preview', { id: items[0].id });
      result.assetAfterGrant = await image(config.image);

      // Item actions and the capture editor through the real shell; the clipboard is read from
      // outside once the page has reported.
      result.copyText = await call('image_action', { id: items[0].id, action: 'copy_text', text: items[0].text });
      result.itemText = items[0].text;
      result.unknownAction = await call('image_action', { id: items[0].id, action: 'Open' });
      result.pendingCapture = await call('pending_capture');
      result.captureLocation = await call('capture_location');

      // Calls from another origin are refused before anything runs.
      await json('create_collection', { name: config.ours });
      const foreign = new Promise((resolve) => {
        window.addEventListener('message', (event) => event.data && event.data.foreign && resolve(event.data.foreign));
      });
      const frame = document.createElement('iframe');
      frame.setAttribute('sandbox', 'allow-scripts');
      frame.src = '/foreign-frame';
      document.body.appendChild(frame);
      result.foreignOutcome = await Promise.race([
        foreign,
        new Promise((resolve) => setTimeout(() => resolve('no answer'), 20000)),
      ]);
      result.collections = (await json('collections')).map((c) => c.name).sort();

      // Navigation away from the page is refused.
      const link = document.createElement('a');
      link.href = 'https://tavrine.app/';
      document.body.appendChild(link);
      link.click();
      window.open('https://tavrine.app/');
      await new Promise((resolve) => setTimeout(resolve, 500));
      result.afterNavigation = location.href;

      localStorage.setItem('tavrine-smoke', 'kept');
      result.settings = await json('settings');
    } else {
      result.stored = localStorage.getItem('tavrine-smoke');
      const status = await json('status');
      result.indexed = status.indexed;
      await until('the page to show the status', () => shown() === String(status.indexed));
      // With the theme "system", the page follows the desktop's colour scheme as it changes.
      report({ phase: 'waiting-for-dark', dark: result.dark });
      const scheme = matchMedia('(prefers-color-scheme: dark)');
      result.followedDark = await until('the desktop to turn dark', () => scheme.matches, 30000).catch(() => false);
      // A region capture: the smoke test drags the rectangle out from outside.
      result.captureRegion = await call('capture_region');
    }
    result.ok = true;
  } catch (error) {
    result.ok = false;
    result.error = `${error} ${error && error.stack ? error.stack : ''}`;
  }
  report(result);
})();
