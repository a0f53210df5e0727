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

  // Pressing Share hides it and locks the fields; without this the focus would fall out of the
  // window and keyboard and screen-reader users would lose their place.
  function keepFocus() {
    const active = document.activeElement;
    if (!active || active === document.body || unusable(active)) (state === 'idle' ? share : stop).focus();
  }

  function setState(next) {
    state = next;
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
    field.focus();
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
      if (room.value === '' && list.length > 0) room.value = list[0];
    });
  }

  function formatCode(text) {
    const digits = text.replace(/[^0-9]/g, '').slice(0, 9);
    return digits.replace(/([0-9]{3})(?=[0-9])/g, '$1 ');
  }

  // The field holds at most 12 characters, but a pasted code may carry spaces (or more) that the
  // formatting removes: the limit is lifted while text goes in and the formatting keeps it.
  code.addEventListener('beforeinput', () => code.removeAttribute('maxlength'));
  code.addEventListener('input', () => {
    code.value = formatCode(code.value);
    code.maxLength = 12;
    clearInvalid(code);
  });
  room.addEventListener('input', () => clearInvalid(room));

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
        if (s.settings) settings.focus();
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
  fillRecent().then(() => (room.value !== '' ? code : room).focus());
})();
