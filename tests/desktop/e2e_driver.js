// Runs inside the windows of a test build for tests/desktop/e2e.py (TAVRINE_TEST_SCRIPT, with
// TAVRINE_TEST_LABELS "main,editor,quick"): plays one piece of the end-to-end suite as a person
// would, through the page's own buttons, fields and keys, and reports what the page shows. What
// only the outside can do or see (real pointer drags and key presses, the clipboard, files, the
// shell's dialogs) it asks of the test, which answers by pressing F12 in the window once done.
// `__CONFIG__` is replaced with {"piece": NAME}.
(() => {
  if (window.top !== window) return;
  const config = __CONFIG__;
  const label = window.__TAVRINE__ && window.__TAVRINE__.label;
  const post = (message) =>
    window.webkit.messageHandlers.tavrineTest.postMessage(JSON.stringify({ label, ...message }));

  // Every command this document calls through the bridge, reported as it goes.
  const realFetch = window.fetch.bind(window);
  window.fetch = (input, init) => {
    const url = typeof input === 'string' ? input : input && input.url;
    const found = /^ipc:\/\/localhost\/([^/?#]+)/.exec(url || '');
    if (found) post({ called: decodeURIComponent(found[1]) });
    return realFetch(input, init);
  };

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const until = async (what, test, ms = 60000) => {
    const end = Date.now() + ms;
    for (;;) {
      const value = test();
      if (value) return value;
      if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
      await sleep(100);
    }
  };
  const check = (what, ok, detail = '') => post({ check: what, ok: Boolean(ok), detail: String(detail) });

  // The test presses F12 when it has done what was asked; the page never sees that key.
  let goes = 0;
  let waiters = [];
  window.addEventListener(
    'keydown',
    (event) => {
      if (event.key !== 'F12') return;
      event.preventDefault();
      event.stopImmediatePropagation();
      goes += 1;
      const ready = waiters;
      waiters = [];
      ready.forEach((resolve) => resolve());
    },
    true,
  );
  let asked = 0;
  const ask = async (what, details = {}) => {
    asked += 1;
    const before = goes;
    post({ ask: what, seq: asked, ...details });
    if (goes > before) return;
    await new Promise((resolve) => waiters.push(resolve));
  };
  // Tells the test what comes next without waiting (a confirmation blocks the page until answered).
  const expect = (what, details = {}) => post({ expect: what, ...details });

  // ---- the person's hands ----

  const text = (el) => (el.textContent || '').replace(/\s+/g, ' ').trim();
  const visible = (el) => el && el.getClientRects().length > 0;
  const all = (selector, root = document) => [...root.querySelectorAll(selector)].filter(visible);
  const button = (words, root = document) =>
    all('button, [role="button"], [role="menuitem"], [role="tab"]', root).find(
      (b) => (text(b) === words || b.getAttribute('aria-label') === words || b.title === words) && !b.disabled,
    );
  const press = async (words, root) => {
    const b = await until(`the button "${words}"`, () => button(words, root));
    b.click();
    return b;
  };
  const pointer = (el, type, extra = {}) => {
    const r = el.getBoundingClientRect();
    const init = {
      bubbles: true,
      cancelable: true,
      composed: true,
      clientX: r.left + r.width / 2,
      clientY: r.top + r.height / 2,
      button: extra.button ?? 0,
      buttons: extra.buttons ?? 1,
      view: window,
      ...extra,
    };
    const Kind = type.startsWith('pointer') ? PointerEvent : MouseEvent;
    el.dispatchEvent(new Kind(type, init));
  };
  const clickEl = (el, extra) => {
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'click']) pointer(el, type, extra);
  };
  const doubleClick = (el) => {
    clickEl(el);
    clickEl(el, { detail: 2 });
    pointer(el, 'dblclick', { detail: 2 });
  };
  const rightClick = (el) => {
    for (const type of ['pointerdown', 'mousedown', 'pointerup', 'mouseup', 'contextmenu'])
      pointer(el, type, { button: 2, buttons: 2 });
  };
  const key = (keyName, mods = {}, target = document.activeElement || document.body) => {
    const init = { key: keyName, bubbles: true, cancelable: true, composed: true, ...mods };
    target.dispatchEvent(new KeyboardEvent('keydown', init));
    target.dispatchEvent(new KeyboardEvent('keyup', init));
  };
  // Types into a field the way the page's framework sees typing: the field's value, then its event.
  const type = (field, value) => {
    field.focus();
    const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, value);
    field.dispatchEvent(new Event('input', { bubbles: true }));
  };
  const rectOf = (el) => {
    const r = el.getBoundingClientRect();
    return { x: Math.round(r.left), y: Math.round(r.top), width: Math.round(r.width), height: Math.round(r.height) };
  };

  // ---- what the person sees ----

  const tiles = () => all('[data-testid="tile"]');
  const tileNames = () => tiles().map((t) => t.getAttribute('aria-label') || '');
  const titleShown = () => text(document.querySelector('[data-testid="title"]') || document.createElement('i'));
  const errorShown = () => {
    const el = document.querySelector('[data-testid="error-text"]');
    return el && visible(el) ? text(el) : '';
  };
  const dialog = () => all('[role="dialog"]')[0];
  const search = async (query) => {
    const field = await until('the search field', () => all('input[aria-label="Search"]')[0]);
    type(field, query);
  };
  const openPreviewOf = async (name) => {
    const tile = await until(`the tile ${name}`, () => tiles().find((t) => (t.getAttribute('aria-label') || '').includes(name)));
    doubleClick(tile);
    return until('the preview', dialog);
  };
  const closePreview = async () => {
    key('Escape');
    await until('the preview to close', () => !dialog());
  };
  // Real key presses from the keyboard, into the focused element of this window.
  const keys = (...names) => ask('keys', { keys: names });

  const passOnboarding = async () => {
    for (;;) {
      const first = await until('the onboarding or the library', () =>
        document.querySelector('[data-testid="onboarding"], [data-indexed]'));
      if (!first.matches('[data-testid="onboarding"]')) return;
      const next = ['Get Started', 'Skip for now', 'Continue', 'Open Library'].map((w) => button(w)).find(Boolean);
      if (next) next.click();
      await sleep(300);
    }
  };
  const libraryReady = async (count) => {
    await passOnboarding();
    await until(`${count} items in the library`, () => document.querySelector(`[data-indexed="${count}"]`), 120000);
    await until('the grid', () => tiles().length > 0);
  };

  // ---- the pieces ----

  // Every form of body the page can build reaches a command through the real bridge; the
  // application answers each and is still there after.
  const bodies = async () => {
    const send = async (name, body, type) => {
      const init = { method: 'POST', headers: type ? { 'Content-Type': type } : {} };
      if (body !== undefined) init.body = body;
      const response = await realFetch(`ipc://localhost/${name}`, init);
      return { status: response.status, body: await response.text() };
    };
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    const forms = [
      ['a JSON text', () => send('status', '{}', 'application/json'), (a) => a.status === 200],
      ['an empty body', () => send('status', undefined, 'application/json'), (a) => a.status === 200],
      ['an empty text', () => send('status', '', 'application/json'), (a) => a.status === 200 || a.status === 400],
      ['bytes in a Uint8Array', () => send('capture_text', png, 'application/octet-stream'), (a) => a.status === 400],
      ['bytes in an ArrayBuffer', () => send('capture_text', png.buffer, 'application/octet-stream'), (a) => a.status === 400],
      ['JSON as bytes', () => send('status', new TextEncoder().encode('{}'), 'application/json'), (a) => a.status === 200],
    ];
    for (const [what, run, good] of forms) {
      const answer = await run();
      check(`${what} reaches its command and is answered`, good(answer), JSON.stringify(answer));
    }
  };

  const editorPiece = async () => {
    if (label === 'main') {
      await libraryReady(config.indexed);
      await bodies();
      await ask('capture');
      // The saved capture is in a library folder: its words find it.
      await ask('saved');
      await search('harbour');
      const found = await until('the saved capture in the results', () =>
        tileNames().find((n) => n.startsWith('Tavrine Capture')), 120000).catch(() => '');
      check('a search finds the saved capture by its words', found, tileNames().join(', '));
      post({ done: true });
      return;
    }
    if (label !== 'editor') return;
    const stage = await until('the capture on the stage', () =>
      !document.querySelector('[aria-label="Loading capture"]') && all('canvas')[0], 60000);
    await press('Rectangle');
    await ask('draw', { rect: rectOf(stage) });
    await press('Copy');
    await until('the copy to be done', () => text(document.body).includes('Copied. Paste it anywhere.'), 30000)
      .then(() => check('Copy says it copied', true))
      .catch(() => check('Copy says it copied', false, text(document.body).slice(-300)));
    await ask('clipboard-image', { drawn: true });
    const textButton = await until('the Text button', () =>
      all('button').find((b) => (b.title || '').startsWith('Copy text') && !b.disabled));
    textButton.click();
    await until('the text to be copied', () => text(document.body).includes('Text copied'), 60000)
      .then(() => check('Text says it copied', true))
      .catch(() => check('Text says it copied', false, text(document.body).slice(-300)));
    await ask('clipboard-text', { words: ['Quarterly', 'invoice'] });
    await press('Save');
    await until('the save to be done', () => text(document.body).includes('Saved to'), 30000)
      .then(() => check('Save says where it saved', true))
      .catch(() => check('Save says where it saved', false, text(document.body).slice(-300)));
    await ask('saved-file');
    // No file manager on this desktop: Show in Files says so.
    await press('Show in Files');
    await until('the reveal error', () => text(document.body).includes('No file manager found to show the file'), 15000)
      .then(() => check('Show in Files in the editor without a file manager says so', true))
      .catch(() => check('Show in Files in the editor without a file manager says so', false, text(document.body).slice(-300)));
    await press('Done');
  };

  const libraryPiece = async () => {
    if (label !== 'main') return;
    await libraryReady(config.indexed);

    // A right click where the page has no menu shows nothing, and the page stays as it was.
    const marker = `kept-${Date.now()}`;
    window.__e2eMarker = marker;
    const empty = document.querySelector('.sidebar') || document.body;
    const sidebarRect = rectOf(empty);
    await ask('right-click', { at: { x: sidebarRect.x + sidebarRect.width / 2, y: sidebarRect.y + sidebarRect.height - 90 } });
    check('a right click on empty space keeps the page', window.__e2eMarker === marker);

    // The preview: tags typed and kept, the favourite, copies, show in files.
    await search('invoice');
    await until('one result', () => tiles().length === 1);
    let sheet = await openPreviewOf('invoice');
    const tagField = await until('the tag field', () => all('input[placeholder="work, inspiration"]', sheet)[0]);
    type(tagField, 'alpha');
    await keys('Return', 'Escape');
    await until('the preview to close', () => !dialog(), 5000).catch(() => closePreview());
    sheet = await openPreviewOf('invoice');
    await until('the tag after Escape', () => text(sheet).includes('alpha') || all('input[placeholder="work, inspiration"]', sheet).some((f) => f.value.includes('alpha')), 10000)
      .then(() => check('a typed tag is kept after Escape', true))
      .catch(() => check('a typed tag is kept after Escape', false, text(sheet).slice(0, 400)));

    const fav = await until('the favourite button', () => all('button.favourite', sheet)[0]);
    check('the item starts as no favourite', fav.getAttribute('aria-pressed') === 'false' && text(fav) === 'Add to Favourites', text(fav));
    fav.click();
    await until('the item to be a favourite', () => all('button.favourite[aria-pressed="true"]', sheet).find((b) => text(b) === 'Favourite'), 10000)
      .then(() => check('the favourite button marks the item', true))
      .catch(() => check('the favourite button marks the item', false));

    await press('Copy image (Ctrl+C)', sheet);
    await until('the image copied', () => text(document.body).includes('Image copied'), 20000).catch(() => {});
    await ask('clipboard-image', { width: config.invoiceWidth, height: config.invoiceHeight });
    const copyText = await until('Copy Text', () => all('button', sheet).find((b) => text(b) === 'Copy Text' || text(b) === 'Copy text'));
    copyText.click();
    await until('the text copied', () => text(document.body).includes('Text copied'), 20000).catch(() => {});
    await ask('clipboard-text', { words: ['Quarterly', 'invoice'] });

    await press('Show in Files (Ctrl+R)', sheet);
    const said = await until('the reveal error', () => errorShown(), 15000).catch(() => '');
    check('Show in Files without a file manager says so', said.includes('No file manager found to show the file'), said);
    await closePreview();

    // Favourites shows the favourite.
    await search('');
    await press('Favourites');
    await until('the favourites', () => tiles().length === 1 && tileNames()[0].includes('invoice'), 15000)
      .then(() => check('Favourites shows the favourite', true))
      .catch(() => check('Favourites shows the favourite', false, tileNames().join(', ')));
    await press('All Items');

    // A collection created, filled, renamed (the header follows) and deleted.
    await press('New collection');
    const nameField = await until('the collection name field', () => all('input[placeholder="Collection name"]')[0]);
    type(nameField, 'Receipts');
    await keys('Return');
    const row = await until('the new collection', () => button('Receipts'), 10000);
    check('a created collection is listed', row);
    sheet = await openPreviewOf('invoice');
    const toggle = await until('the collection in the preview', () => all('button', sheet).find((b) => text(b).includes('Receipts')), 10000);
    // Taken out and put back through the same chip. A chip takes a press only once the item's
    // collections are read (it is disabled until then), as a person sees it.
    const pressChip = async (pressed) => {
      const chip = await until('the chip ready', () => all('button', sheet).find((b) => text(b).includes('Receipts') && !b.disabled), 15000);
      chip.click();
      await until(`the chip ${pressed}`, () => {
        const now = all('button', sheet).find((b) => text(b).includes('Receipts'));
        return now && now.getAttribute('aria-pressed') === pressed;
      }, 15000);
    };
    check('the preview lists the collection', toggle);
    await pressChip('true');
    await pressChip('false')
      .then(() => check('the collection chip takes the item out again', true))
      .catch(() => check('the collection chip takes the item out again', false));
    await pressChip('true');
    await closePreview();
    button('Receipts').click();
    await until('the collection scope', () => titleShown() === 'Receipts' && tiles().length === 1, 10000)
      .then(() => check('the filled collection shows its item under its name', true))
      .catch(() => check('the filled collection shows its item under its name', false, `${titleShown()} ${tileNames()}`));
    doubleClick(button('Receipts'));
    const renameField = await until('the rename field', () => all('.sidebar input').find((f) => f.value === 'Receipts'), 10000);
    type(renameField, 'Invoices');
    await keys('Return');
    await until('the renamed collection', () => button('Invoices'), 10000);
    await until('the header to follow', () => titleShown() === 'Invoices', 5000)
      .then(() => check('the header follows a rename', true))
      .catch(() => check('the header follows a rename', false, titleShown()));
    // Declined first, then confirmed.
    for (const answer of ['cancel', 'ok']) {
      rightClick(button('Invoices'));
      const remove = await until('Delete Collection', () => button('Delete Collection'));
      expect('confirm', { answer, words: ['Delete the collection', 'Invoices', 'images stay'] });
      remove.click();
      await sleep(800);
      if (answer === 'cancel') check('a declined deletion keeps the collection', button('Invoices'));
    }
    await until('the collection gone', () => !button('Invoices'), 10000)
      .then(() => check('a confirmed deletion removes the collection', true))
      .catch(() => check('a confirmed deletion removes the collection', false));

    // Trash: the file goes to the Trash and leaves the grid.
    await search('');
    const before = tiles().length;
    sheet = await openPreviewOf('rgba');
    const trash = await until('the trash button', () => all('button.trash-button', sheet)[0]);
    trash.click();
    await until('the item to leave the grid', () => !tileNames().some((n) => n.includes('rgba')) && tiles().length === before - 1, 15000)
      .then(() => check('a trashed item leaves the grid', true))
      .catch(() => check('a trashed item leaves the grid', false, tileNames().join(', ')));
    await ask('trashed', { name: 'rgba.png' });

    // Two selected items are trashed after a confirmation naming the count.
    await search('');
    const two = tiles().filter((t) => /whole/.test(t.getAttribute('aria-label') || ''));
    clickEl(two[0], { ctrlKey: true });
    clickEl(two[1], { ctrlKey: true });
    const bar = await until('the selection bar', () => all('[aria-label="Selection"]')[0], 10000);
    check('the selection bar counts two', text(bar).includes('2 selected'), text(bar));
    expect('confirm', { answer: 'ok', words: ['Move 2 items to the Trash'] });
    button('Trash', bar).click();
    await until('both to leave the grid', () => !tileNames().some((n) => /whole/.test(n)), 15000)
      .then(() => check('a confirmed bulk trash removes both', true))
      .catch(() => check('a confirmed bulk trash removes both', false, tileNames().join(', ')));
    await ask('trashed', { names: ['whole.png', 'whole-copy.png'] });

    // The folder no longer watched: its items leave the library.
    (await until('the Settings row', () => all('.sidebar-row').find((b) => text(b).startsWith('Settings')))).click();
    await press('Library', await until('the settings', () => all('[aria-label="Settings sections"]')[0]));
    const stop = await until('Stop watching', () => all('button').find((b) => (b.getAttribute('aria-label') || '').startsWith('Stop watching')));
    stop.click();
    await press('Close settings');
    await until('an empty library', () => document.querySelector('[data-indexed="0"]') && tiles().length === 0, 20000)
      .then(() => check('a folder no longer watched leaves the library', true))
      .catch(() => check('a folder no longer watched leaves the library', false, tileNames().join(', ')));

    // A folder chosen in the shell's folder dialog joins the library.
    await press('Add folder');
    await ask('choose-folder');
    await until('the added folder indexed', () => tileNames().some((n) => n.includes('added')), 60000)
      .then(() => check('a folder chosen in the dialog is added and indexed', true))
      .catch(() => check('a folder chosen in the dialog is added and indexed', false, tileNames().join(', ')));
    post({ done: true });
  };

  const tidyPiece = async () => {
    if (label === 'quick') {
      // Starts when the test has opened quick search with the recorded shortcut.
      await ask('start');
      // The blank window's own action: the newest screenshot's text, then the window goes.
      await press('Copy its text');
      await ask('clipboard-text', { words: ['fresh', 'note'] });
      await ask('reopen', { keys: 'ctrl+shift+k' });
      await ask('keys', { type: 'invoice' });
      await until('a quick result', () => all('[role="option"], [data-testid="quick-count"]').length > 0, 20000).catch(() => {});
      check('quick search shows what it found', text(document.body).includes('invoice'), text(document.body).slice(0, 300));
      await ask('keys', { keys: ['Return'] });
      await until('the quick preview', () => button('Back') && text(document.body).includes('invoice.png'), 10000)
        .then(() => check('Return opens the preview', true))
        .catch(() => check('Return opens the preview', false, text(document.body).slice(0, 300)));
      await ask('keys', { keys: ['Escape', 'Escape', 'Escape'], hides: true });
      return;
    }
    if (label !== 'main') return;
    // After Clear library the page starts again on an empty library.
    if (sessionStorage.getItem('e2e-cleared')) {
      const fresh = await until('the page after clearing', () =>
        document.querySelector('[data-testid="onboarding"], [data-indexed]'), 60000);
      const indexed = fresh.matches('[data-indexed]') ? fresh.dataset.indexed : '0';
      check('Clear library empties the library and starts the page again', indexed === '0', indexed);
      post({ done: true });
      return;
    }
    await libraryReady(config.indexed);

    // Clean Up: all old screenshots chosen; one deselected; the rest archived.
    await press('Clean Up');
    const cleanTiles = await until('the old screenshots', () => all('[data-testid="cleanup-tile"]').length === 3 && all('[data-testid="cleanup-tile"]'), 20000);
    check('Clean Up starts with every old screenshot chosen', cleanTiles.every((t) => t.getAttribute('aria-pressed') === 'true'));
    const keep = cleanTiles.find((t) => (t.title || '').includes('Screenshot 3'));
    keep.click();
    await until('two chosen', () => text(document.querySelector('[data-testid="cleanup-selected"]')).startsWith('2 '), 5000)
      .then(() => check('deselecting leaves two chosen', true))
      .catch(() => check('deselecting leaves two chosen', false, text(document.querySelector('[data-testid="cleanup-selected"]'))));
    all('[data-testid="cleanup-tile"]').find((t) => (t.title || '').includes('Screenshot 1')).click();
    all('[data-testid="cleanup-tile"]').find((t) => (t.title || '').includes('Screenshot 1')).click();
    expect('confirm', { answer: 'ok', words: ['Archive 2 screenshots', 'Tavrine Archive'] });
    await press('Archive');
    await ask('archived', { names: ['Screenshot 1.png', 'Screenshot 2.png'], kept: 'Screenshot 3.png' });
    // The one left, chosen again, goes to the Trash after its own confirmation.
    const last = await until('the screenshot left', () => {
      const left = all('[data-testid="cleanup-tile"]');
      return left.length === 1 && left[0];
    }, 20000);
    if (last.getAttribute('aria-pressed') !== 'true') last.click();
    await until('one chosen', () => text(document.querySelector('[data-testid="cleanup-selected"]')).startsWith('1 '), 5000);
    expect('confirm', { answer: 'ok', words: ['Move to Trash', 'restore them from the Trash'] });
    await press('Move to Trash');
    await ask('trashed', { name: 'Screenshot 3.png' });

    // Duplicates: the copy goes to the Trash after the confirmation.
    await press('Duplicates');
    await until('a duplicate group', () => all('[data-testid="dup-group"]').length === 1, 20000);
    expect('confirm', { answer: 'ok', words: ['Move 1 duplicate', 'newest copy'] });
    await press('Keep Newest');
    await until('no duplicates', () => text(document.body).includes('No duplicates'), 15000)
      .then(() => check('Keep Newest leaves no duplicates', true))
      .catch(() => check('Keep Newest leaves no duplicates', false));
    await ask('trashed', { name: 'whole.png', either: ['whole.png', 'whole-copy.png'] });

    // The toolbar's Capture: a rectangle dragged out opens the editor, and Escape closes it.
    await press('Capture');
    await ask('capture-small');

    // The shortcut recorder: a new quick-search shortcut, then pressed from outside.
    const openSettings = async () =>
      (await until('the Settings row', () => all('.sidebar-row').find((b) => text(b).startsWith('Settings')))).click();
    await openSettings();
    await press('Shortcuts');
    const recorder = await press('Quick search shortcut');
    recorder.focus();
    await until('recording', () => recorder.dataset.recording, 5000);
    await ask('keys', { keys: ['ctrl+shift+k'] });
    await until('the new shortcut shown', () => /K/.test(text(recorder)) && /Shift/.test(text(recorder)), 10000)
      .then(() => check('the recorder shows the keys pressed', true, text(recorder)))
      .catch(() => check('the recorder shows the keys pressed', false, text(recorder)));
    // Updates: a check answers on the page; the changelog link is handed to the opener.
    await press('Updates', all('[aria-label="Settings sections"]')[0]);
    await press('Check Now');
    const said = await until('the update answer', () => {
      const el = document.querySelector('[data-testid="update-message"]');
      return el && text(el);
    }, 20000).catch(() => '');
    check('Check Now says what it found', said, said);
    await press('What’s new in Tavrine →');
    // Text recognition: existing images read again.
    await press('General', all('[aria-label="Settings sections"]')[0]);
    await press('Choose…');
    await press('Re-read existing images');
    await until('the re-read toast', () => text(document.body).includes('Reading all text again'), 10000)
      .then(() => check('Re-read existing images says it started', true))
      .catch(() => check('Re-read existing images says it started', false));
    await press('Close settings');
    await ask('quick-by-new-shortcut', { keys: 'ctrl+shift+k' });

    // Clear library: declined, then confirmed.
    await openSettings();
    const sheet = await until('the settings', () => all('[aria-label="Settings sections"]')[0]);
    await press('Library', sheet);
    const clear = await until('Clear…', () => button('Clear…'), 10000);
    expect('confirm', { answer: 'cancel', words: ['Remove', 'index', 'original files are kept'] });
    clear.click();
    await sleep(1000);
    const status = document.querySelector('[data-indexed]');
    check('a declined Clear library keeps the library', status && status.dataset.indexed !== '0');
    sessionStorage.setItem('e2e-cleared', '1');
    expect('confirm', { answer: 'ok', words: ['Remove', 'index', 'original files are kept'] });
    button('Clear…').click();
  };

  const pieces = { editor: editorPiece, library: libraryPiece, tidy: tidyPiece };
  (async () => {
    try {
      await pieces[config.piece]();
    } catch (error) {
      post({ error: `${error} ${error && error.stack ? error.stack : ''}` });
    }
  })();
})();
