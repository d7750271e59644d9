// The composer's attachments and where a conversation runs: images for the next message
// (pasted, dropped or picked) with their thumbnails, files of this computer taken by path (an
// image goes with the message, another file goes to the cloud container or is named for the
// assistant with "@"), and, for a cloud account, the chip that says and chooses where a
// conversation runs.
'use strict';

const IMAGE_TYPES = ['image/png', 'image/jpeg', 'image/gif', 'image/webp'];
const IMAGE_EXTENSIONS = /\.(png|jpe?g|gif|webp)$/i;
const IMAGES_MAX = 6;
const IMAGE_BYTES_MAX = 5242880;

let pending = []; // the images of the next message: {media_type, data, url}
let sentImages = []; // the thumbnails of the message just sent, for its bubble
// Images being read: each holds its place among the six, so quick drops never pass six.
let imagesReading = 0;

const COMPUTER_ICON = 'M4 5h16v10H4zM9 19h6M12 15v4';
const CLOUD_ICON = 'M7 18a4.5 4.5 0 0 1-.5-9 6 6 0 0 1 11.6 1.5A4 4 0 0 1 17 18z';

function cloudOn() {
  return Boolean((lastUsage && lastUsage.cloud) || (account && account.cloud));
}

function onComputer() {
  if (!cloudOn()) return false;
  if (!current) return prefs.place !== 'cloud';
  const open = (Array.isArray(sessions) ? sessions : []).find((c) => c && c.id === current);
  return Boolean(open && open.on_computer);
}

function convCloud() {
  return cloudOn() && !onComputer();
}

// ---------- the place chip ----------
function drawPlaceChip() {
  if (typeof drawPermMode === 'function') drawPermMode();
  const chip = E('placechip');
  chip.hidden = !cloudOn();
  if (chip.hidden) return;
  const here = onComputer();
  E('placeic').replaceChildren(svgIcon(here ? COMPUTER_ICON : CLOUD_ICON));
  E('placet').textContent = t(here ? 'place.computer' : 'place.cloud');
  if (current) chip.title = t(here ? 'place.fixedComputer' : 'place.fixedCloud');
  else chip.title = t(here ? 'place.newComputer' : 'place.newCloud');
  chip.classList.toggle('fixed', Boolean(current));
}

function placeMenuEntry(menu, place, icon, name, tag, detail) {
  const entry = el('button', '');
  entry.type = 'button';
  const chosen = (prefs.place === 'cloud' ? 'cloud' : 'computer') === place;
  entry.classList.toggle('cur', chosen);
  const top = el('span', 'selhead');
  const label = el('b');
  label.textContent = t(name);
  const tagNode = el('span', 'tag');
  tagNode.textContent = t(tag);
  top.append(svgIcon(icon), label, tagNode);
  if (chosen) {
    const mark = el('span', 'tick');
    mark.textContent = '✓';
    top.appendChild(mark);
  }
  const description = el('small');
  description.textContent = t(detail);
  entry.append(top, description);
  entry.addEventListener('click', (event) => {
    event.stopPropagation();
    menu.remove();
    prefs.place = place;
    savePrefs();
    drawPlaceChip();
  });
  menu.appendChild(entry);
}

function onPlaceChip(event) {
  event.stopPropagation();
  if (current) {
    tell(t(onComputer() ? 'place.fixedComputer' : 'place.fixedCloud'));
    return;
  }
  const open = document.querySelector('.menu.placemenu');
  if (open) {
    open.remove();
    return;
  }
  const menu = el('div', 'menu sel described placemenu');
  menu.setAttribute('role', 'menu');
  const head = el('div', 'selh');
  head.textContent = t('place.head');
  menu.appendChild(head);
  placeMenuEntry(menu, 'computer', COMPUTER_ICON, 'place.computer', 'place.computerTag', 'place.computerD');
  placeMenuEntry(menu, 'cloud', CLOUD_ICON, 'place.cloud', 'place.cloudTag', 'place.cloudD');
  document.body.appendChild(menu);
  const chip = E('placechip').getBoundingClientRect();
  menu.style.left = `${chip.left}px`;
  menu.style.bottom = `${window.innerHeight - chip.top + 6}px`;
  // A short window: the menu scrolls rather than running over the top.
  const room = chip.top - 14;
  if (menu.getBoundingClientRect().height > room) {
    menu.style.maxHeight = `${Math.max(80, room)}px`;
    menu.style.overflowY = 'auto';
  }
  const box = menu.getBoundingClientRect();
  const excess = box.right - (window.innerWidth - 8);
  if (excess > 0) menu.style.left = `${Math.max(8, chip.left - excess)}px`;
}

// ---------- thumbnails and upload chips ----------
function drawAttachments() {
  const box = E('attachments');
  box.replaceChildren();
  pending.forEach((image) => {
    const thumb = el('span', 'att thumb');
    const picture = el('img');
    picture.src = image.url;
    picture.alt = '';
    thumb.appendChild(picture);
    thumb.appendChild(attachRemoveButton(() => {
      pending = pending.filter((other) => other !== image);
      drawAttachments();
    }));
    box.appendChild(thumb);
  });
  for (const up of uploads) {
    const chip = el('span', 'att filechip');
    chip.appendChild(svgIcon(FILE_PATH));
    const name = el('span', 'upname');
    chip.appendChild(name);
    chip.appendChild(el('span', 'upstate'));
    chip.appendChild(attachRemoveButton(() => dropUpload(up)));
    up.node = chip;
    drawUpload(up);
    box.appendChild(chip);
  }
}

function attachRemoveButton(action) {
  const button = el('button', 'x');
  button.type = 'button';
  button.textContent = '×';
  button.addEventListener('click', (event) => {
    event.stopPropagation();
    action();
  });
  return button;
}

// ---------- taking files ----------
function imageRoom() {
  return pending.length + imagesReading < IMAGES_MAX;
}

function pushImage(mediaType, data) {
  pending.push({ media_type: mediaType, data, url: `data:${mediaType};base64,${data}` });
  drawAttachments();
}

// A path of this computer: dropped on the window or picked in a dialog.
async function takePath(p) {
  const path = String(p);
  const cloud = convCloud();
  if (IMAGE_EXTENSIONS.test(path)) {
    if (imageRoom()) {
      imagesReading += 1;
      let image = null;
      let failure = '';
      try {
        image = await invoke('read_attachment', { path });
      } catch (error) {
        failure = String(error);
      } finally {
        imagesReading -= 1;
      }
      if (image && IMAGE_TYPES.includes(image.media_type) && typeof image.data === 'string') {
        pushImage(image.media_type, image.data);
        return;
      }
      if (!cloud) {
        // Too big is the common case; any other refusal is the shell's own text.
        const tooBig = !failure || failure === 'larger than 5 MB';
        addNote(tooBig ? t('attach.tooBig') : serverText(failure), 'note err');
        return;
      }
    } else if (!cloud) {
      return;
    }
  }
  if (cloud) {
    await uploadPath(path);
    return;
  }
  mentionPath(path);
}

// Names a file for the assistant to read on this computer, relative to the folder in use.
function mentionPath(path) {
  const root = String(shownFolder() || '').replace(/[\\/]+$/, '');
  let named = path;
  if (root && (path === root || path.startsWith(`${root}/`) || path.startsWith(`${root}\\`))) {
    named = path === root ? '.' : path.slice(root.length + 1).replace(/\\/g, '/');
  }
  const input = E('input');
  const text = input.value;
  input.value = `${text}${text && !/\s$/.test(text) ? ' ' : ''}@${named} `;
  input.dispatchEvent(new Event('input', { bubbles: true }));
  input.focus();
}

function addImageFile(file) {
  if (!file || !IMAGE_TYPES.includes(file.type)) return Promise.resolve();
  if (file.size > IMAGE_BYTES_MAX) {
    addNote(t('attach.tooBig'), 'note err');
    return Promise.resolve();
  }
  if (!imageRoom()) return Promise.resolve();
  imagesReading += 1;
  return new Promise((resolve) => {
    const reader = new FileReader();
    reader.onload = () => {
      imagesReading -= 1;
      const url = String(reader.result);
      pending.push({ media_type: file.type, data: url.slice(url.indexOf(',') + 1), url });
      drawAttachments();
      resolve();
    };
    reader.onerror = () => {
      imagesReading -= 1;
      resolve();
    };
    reader.readAsDataURL(file);
  });
}

async function onAttachButton() {
  if (!convCloud()) {
    E('attachfile').click();
    return;
  }
  let paths;
  try {
    paths = await invoke('pick_files', {});
  } catch (error) {
    return;
  }
  for (const path of Array.isArray(paths) ? paths : []) await takePath(path);
}

function growInput() {
  const input = E('input');
  input.style.height = 'auto';
  input.style.height = `${Math.min(input.scrollHeight, INPUT_MAX_PX)}px`;
}

provideHook('convCloud', convCloud);
provideHook('drawPlaceChip', drawPlaceChip);
provideHook('drawAttachments', drawAttachments);
provideHook('takePath', takePath);
provideHook('pendingImages', () => pending);
// The thumbnails of the message just sent, for its bubble; taken once.
provideHook('keepSentImages', (urls) => {
  sentImages = Array.isArray(urls) ? urls : [];
});
provideHook('takeSentImages', () => {
  const taken = sentImages;
  sentImages = [];
  return taken;
});
provideHook('clearAttachments', () => {
  pending = [];
  uploads = [];
  drawAttachments();
});

atStart(() => {
  E('placechip').addEventListener('click', onPlaceChip);
  document.addEventListener('click', (event) => {
    const menu = document.querySelector('.menu.placemenu');
    if (menu && !menu.contains(event.target)) menu.remove();
  });
  const input = E('input');
  input.addEventListener('input', growInput);
  input.addEventListener('paste', (event) => {
    const files = Array.from((event.clipboardData && event.clipboardData.files) || []);
    if (!files.some((file) => IMAGE_TYPES.includes(file.type))) return;
    event.preventDefault();
    for (const file of files) addImageFile(file);
  });
  const composer = input.closest('.composer');
  if (composer) {
    composer.addEventListener('dragover', (event) => {
      event.preventDefault();
      composer.classList.add('drop');
    });
    composer.addEventListener('dragleave', () => composer.classList.remove('drop'));
    composer.addEventListener('drop', (event) => {
      event.preventDefault();
      composer.classList.remove('drop');
      for (const file of Array.from((event.dataTransfer && event.dataTransfer.files) || [])) addImageFile(file);
    });
  }
  E('attachbtn').addEventListener('click', () => onAttachButton());
  E('attachfile').addEventListener('change', () => {
    const chooser = E('attachfile');
    for (const file of Array.from(chooser.files || [])) addImageFile(file);
    chooser.value = '';
  });
});
