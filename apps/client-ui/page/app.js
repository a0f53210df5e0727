'use strict';
// The window page: fills its lists, sends the user's choices as commands and shows the share's
// progress. Every text that comes from the room, a file or an error is put in as text, never as HTML.
(() => {
  const bridge = window.__QUORVELIN__;
  const invoke = (command, args) => bridge.invoke(command, args);
  const $ = (id) => document.getElementById(id);

  const form = $('share-form');
  const room = $('room');
  const recent = $('recent');
  const code = $('code');
  const display = $('display');
  const audio = $('audio');
  const deviceLabel = $('device-label');
  const device = $('device');
  const optimize = $('optimize');
  const status = $('status');
  const settings = $('settings');
  const share = $('share');
  const pause = $('pause');
  const stop = $('stop');

  let state = 'idle';
  let audioNote = '';
  let canChooseDevice = true;

  function setStatus(text, tone) {
    status.textContent = text;
    status.className = tone || '';
  }

  function unusable(element) {
    return element.disabled || element.closest('[hidden]') !== null || element.getClientRects().length === 0;
  }

  // A focus move made by the page shows the focus ring even after the mouse was used: the engines
  // show it only after keyboard use, and a keyboard user would not see where the focus went. The
  // class stands in where the engine does not take the focusVisible option.
  function focusFromPage(element) {
    element.classList.add('page-focus');
    element.focus({ focusVisible: true });
  }
  document.addEventListener('focusin', (event) => {
    for (const e of document.querySelectorAll('.page-focus')) if (e !== event.target) e.classList.remove('page-focus');
  });
  document.addEventListener('mousedown', () => {
    for (const e of document.querySelectorAll('.page-focus')) e.classList.remove('page-focus');
  }, true);

  // Pressing Share hides it and locks the fields; without this the focus would fall out of the
  // window and keyboard and screen-reader users would lose their place.
  function keepFocus() {
    const active = document.activeElement;
    if (!active || active === document.body || unusable(active)) focusFromPage(state === 'idle' ? share : stop);
  }

  // Tab from the last stop (Shift+Tab from the first) would take the focus out of the page to the
  // window itself for one press, where nothing shows it: the cycle stays in the page instead.
  function stops() {
    return [...document.querySelectorAll('input, select, button')].filter((e) => e.tabIndex >= 0 && !unusable(e));
  }
  document.addEventListener('keydown', (event) => {
    // Shift+Tab comes as ISO_Left_Tab from X, whose key name some engines do not give as Tab.
    if ((event.key !== 'Tab' && event.code !== 'Tab') || event.defaultPrevented || event.altKey || event.ctrlKey || event.metaKey) return;
    const list = stops();
    const [first, last] = [list[0], list[list.length - 1]];
    if (!first || document.activeElement !== (event.shiftKey ? first : last)) return;
    event.preventDefault();
    const to = event.shiftKey ? last : first;
    focusFromPage(to);
    // As the engine's own Tab does, a text field is entered with its text selected.
    if (to.type === 'text') to.select();
  });

  // A state change swaps the buttons under the pointer (Share becomes Cancel, Stop becomes Share,
  // Resume becomes Pause). The second click of a double click that comes after such a change was
  // meant for the button before it, so it does nothing. The system counts the clicks with the
  // desktop's own double-click time (GTK's gtk-double-click-time); the page compares no clocks of
  // its own, which a busy page would read late.
  let changes = 0;
  let changesAtLastClick = -1;
  document.addEventListener('click', (event) => {
    if (event.detail === 0) return;  // keys act whatever the timing
    const changed = changes !== changesAtLastClick;
    changesAtLastClick = changes;
    if (changed && event.detail >= 2 && [share, pause, stop].includes(event.target)) {
      event.preventDefault();
      event.stopPropagation();
    }
  }, true);

  function setState(next) {
    state = next;
    changes += 1;
    const idle = next === 'idle';
    room.disabled = !idle;
    code.disabled = !idle;
    display.disabled = !idle;
    share.hidden = !idle;
    pause.hidden = next !== 'sharing' && next !== 'paused';
    pause.textContent = next === 'paused' ? 'Resume' : 'Pause';
    stop.hidden = idle;
    stop.textContent = next === 'starting' ? 'Cancel' : 'Stop';
    keepFocus();
  }

  function markInvalid(field) {
    field.setAttribute('aria-invalid', 'true');
    field.setAttribute('aria-describedby', 'status');
    focusFromPage(field);
    field.select();
  }

  function clearInvalid(field) {
    field.removeAttribute('aria-invalid');
    field.removeAttribute('aria-describedby');
  }

  function capitalize(text) {
    return text.replace(/^./su, (first) => first.toUpperCase());
  }

  function option(text, value) {
    const o = document.createElement('option');
    o.textContent = text;
    o.value = value;
    return o;
  }

  function fillDevices() {
    if (!canChooseDevice) return Promise.resolve();
    const chosen = device.value;
    return invoke('audio_devices').then((devices) => {
      const list = Array.isArray(devices) ? devices : [];
      const preferred = list.find((d) => d.is_default);
      const options = [option(preferred ? `System default (${preferred.name})` : 'System default', '')];
      for (const d of list) options.push(option(String(d.name), String(d.id)));
      device.replaceChildren(...options);
      device.value = list.some((d) => String(d.id) === chosen) ? chosen : '';
    }, () => {});
  }

  function fillDisplays() {
    return invoke('displays').then((list) => list, () => []).then((list) => {
      const options = (Array.isArray(list) ? list : []).map((d) => option(String(d.label), String(d.index)));
      if (options.length === 0) options.push(option('Main screen', '0'));
      display.replaceChildren(...options);
    });
  }

  function fillRecent() {
    return invoke('recent_rooms').then((rooms) => rooms, () => []).then((rooms) => {
      const list = Array.isArray(rooms) ? rooms.map(String) : [];
      recent.replaceChildren(...list.map((r) => option('', r)));
      room.classList.toggle('has-recent', list.length > 0);
      if (room.value === '' && list.length > 0) room.value = list[0];
    });
  }

  function formatCode(text) {
    const digits = text.replace(/[^0-9]/g, '').slice(0, 9);
    return digits.replace(/([0-9]{3})(?=[0-9])/g, '$1 ');
  }

  const digitsIn = (text) => text.replace(/[^0-9]/g, '');

  // The position just after the n-th digit of a formatted code (0 when n is 0).
  function afterDigit(formatted, n) {
    let seen = 0;
    for (let i = 0; i < formatted.length && n > 0; i += 1) {
      if (formatted[i] >= '0' && formatted[i] <= '9' && (seen += 1) === n) return i + 1;
    }
    return n > 0 ? formatted.length : 0;
  }

  // Shows `text` formatted, with the caret after the same digit it followed in `text`, so that an
  // edit in the middle of the code leaves the caret where the person is typing.
  let shownCode = code.value;
  function putCode(text, caret) {
    const formatted = formatCode(text);
    const digitsBefore = digitsIn(text.slice(0, caret)).length;
    if (code.value !== formatted) code.value = formatted;
    if (document.activeElement === code) {
      const at = afterDigit(formatted, Math.min(digitsBefore, 9));
      code.setSelectionRange(at, at);
    }
    shownCode = formatted;
    code.maxLength = 12;
    clearInvalid(code);
  }

  // Text that goes in whole (a paste, with Ctrl+V or the middle button) may be a whole code once its
  // spaces or a label are gone, though longer than the field's 12 characters. WebKitGTK cuts it to
  // the limit before the input event, even when the limit is lifted in beforeinput, so the page puts
  // such text in itself. It takes the text from beforeinput, which carries what the engine is about
  // to insert: for the middle button that is the primary selection, while the paste event before it
  // carries the clipboard. Other input (typing, composing) goes in as usual with the limit lifted,
  // and putCode sets it again.
  code.addEventListener('beforeinput', (event) => {
    const whole = typeof event.data === 'string' && event.data.length > 1 && event.cancelable &&
      (event.inputType === 'insertFromPaste' || event.inputType === 'insertFromDrop' ||
       event.inputType === 'insertReplacementText');
    if (!whole) {
      code.removeAttribute('maxlength');
      return;
    }
    event.preventDefault();
    const start = code.selectionStart === null ? code.value.length : code.selectionStart;
    const end = code.selectionEnd === null ? start : code.selectionEnd;
    const before = code.value.slice(0, start) + event.data;
    putCode(before + code.value.slice(end), before.length);
  });

  code.addEventListener('input', (event) => {
    let text = code.value;
    let caret = code.selectionEnd === null ? text.length : code.selectionEnd;
    // Backspace or Delete next to a group space takes only the space, which the grouping puts
    // back at once: take the digit beyond it instead, as the person sees it.
    if (text.length < shownCode.length && digitsIn(text) === digitsIn(shownCode)) {
      if (event.inputType === 'deleteContentBackward') {
        let i = caret - 1;
        while (i >= 0 && !/[0-9]/.test(text[i])) i -= 1;
        if (i >= 0) {
          text = text.slice(0, i) + text.slice(i + 1);
          caret = i;
        }
      } else if (event.inputType === 'deleteContentForward') {
        let i = caret;
        while (i < text.length && !/[0-9]/.test(text[i])) i += 1;
        if (i < text.length) text = text.slice(0, i) + text.slice(i + 1);
      }
    }
    putCode(text, caret);
  });
  room.addEventListener('input', () => clearInvalid(room));
  // The recent-rooms suggestion opens when the person asks for it: by typing, an arrow key or the
  // list button, drawn in the field's last 28 px by the stylesheet (by the engine in Chromium).
  // WebKitGTK would also open it on any mouse click into the field, where it covers the code
  // field's label until Escape; a click elsewhere than the list button keeps it closed.
  room.addEventListener('click', (event) => {
    if (event.detail > 0 && event.offsetX < room.clientWidth - 28) event.preventDefault();
  });
  room.addEventListener('keydown', (event) => {
    const arrow = event.key === 'ArrowDown' || event.key === 'ArrowUp';
    const modified = event.altKey || event.ctrlKey || event.metaKey || event.shiftKey;
    if (!arrow || modified || recent.options.length === 0) return;
    try {
      room.showPicker();
    } catch {
      // Already open, or the engine has no picker to show: the arrow keeps its own meaning.
    }
  });

  form.addEventListener('submit', (event) => {
    event.preventDefault();
    if (state !== 'idle') return;
    clearInvalid(room);
    clearInvalid(code);
    settings.hidden = true;
    setState('starting');
    setStatus('Connecting\u2026');
    invoke('start_share', {
      room: room.value,
      code: code.value,
      display: display.value === '' ? 0 : Number(display.value),
      audio: audio.checked,
      audioDevice: device.value === '' ? null : device.value,
      optimizeVideo: optimize.checked,
    }).catch((error) => {
      setState('idle');
      setStatus(capitalize(String(error)), 'error');
      if (room.value.trim() === '') {
        markInvalid(room);
      } else if (!/[0-9]/.test(code.value)) {
        markInvalid(code);
      }
    });
  });

  pause.addEventListener('click', () => invoke(state === 'paused' ? 'resume' : 'pause'));
  stop.addEventListener('click', () => invoke('stop'));
  settings.addEventListener('click', () => {
    invoke('open_permission_settings').catch((error) => setStatus(capitalize(String(error)), 'error'));
  });
  audio.addEventListener('change', () => {
    device.disabled = !audio.checked;
    if (state !== 'idle') invoke('set_audio', { on: audio.checked });
  });
  optimize.addEventListener('change', () => {
    if (state !== 'idle') invoke('set_optimize_video', { on: optimize.checked });
  });
  device.addEventListener('change', () => {
    if (state !== 'idle') invoke('set_audio_device', { id: device.value === '' ? null : device.value });
  });
  device.addEventListener('focus', fillDevices);
  window.addEventListener('focus', fillDevices);

  function showSharing(tone) {
    setStatus(`Sharing${audioNote}`, tone);
  }

  bridge.listen('share-status', (s) => {
    switch (s && s.kind) {
      case 'pairing':
        setStatus('Checking the code\u2026');
        break;
      case 'connecting':
        setStatus('Connecting to the room\u2026');
        break;
      case 'sharing':
        setState('sharing');
        showSharing('ok');
        break;
      case 'paused':
        setState('paused');
        setStatus('Paused: the room shows your last picture', 'warn');
        break;
      case 'audio': {
        if (!s.available) audioNote = " (this room can't play sound)";
        else if (!s.on) audioNote = ', sound off';
        else if (s.waiting) audioNote = ', waiting for the sound device to come back';
        else audioNote = '';
        const live = Boolean(s.available && s.on);
        audio.checked = live;
        device.disabled = !live;
        if (state === 'sharing') showSharing(s.waiting ? 'warn' : 'ok');
        break;
      }
      case 'ended': {
        setState('idle');
        audioNote = '';
        device.disabled = !audio.checked;
        const reason = String(s.reason);
        if (s.error) setStatus(capitalize(reason), 'error');
        else setStatus(reason === 'stopped' ? 'Stopped' : capitalize(reason));
        if (s.field === 'code') markInvalid(code);
        else if (s.field === 'room') markInvalid(room);
        settings.hidden = !s.settings;
        if (s.settings) focusFromPage(settings);
        fillRecent();
        break;
      }
      default:
        break;
    }
  });

  setState('idle');
  invoke('audio_device_choice').then((choice) => {
    canChooseDevice = choice === true;
    deviceLabel.hidden = !canChooseDevice;
    device.hidden = !canChooseDevice;
    return fillDevices();
  }, () => {});
  fillDisplays();
  fillRecent().then(() => focusFromPage(room.value !== '' ? code : room));
})();
