// The settings page. It owns the settings document: it shows and edits the
// block groups in it, keeps every key it does not edit, and hands the whole
// document to the native side with a "persist-store" message, only after the
// user has changed something. Every text from the document or the native
// side is shown with textContent.
//
// The page is plain scripts in one global scope, loaded in order by
// popup.html; this one holds the constants, the page's start facts,
// translations, DOM helpers, the message to the native side, the loose
// readers and the time-window grammar.
'use strict';

const DAYS = ['monday', 'tuesday', 'wednesday', 'thursday', 'friday', 'saturday', 'sunday'];
const GROUP_TYPES = ['site', 'youtube', 'tiktok', 'facebook', 'instagram', 'twitch', 'reddit', 'discord',
  'twitter', 'custom', 'app', 'category'];
const MODES = ['instant', 'after-minutes', 'timer'];
const FREEZE_MODES = ['none', 'normal', 'strict', 'parental'];
const CATEGORIES = ['social', 'video', 'games', 'news', 'shopping', 'entertainment', 'messaging', 'adult'];
const PBKDF2_ITERATIONS = 600000;
const PBKDF2_PREFIX = 'pbkdf2-sha256';
const MIN_PASSWORD_LENGTH = 4;
// What the page keeps: rule log runs and panel events (each list), and
// rejected links (notices are kept to MAX_NOTICES in dialogs.js).
const MAX_LOG_LINES = 1000;
const MAX_REJECTIONS = 20;
const DEFAULT_PORT = 8787;

const info = {
  messagesAtStart: typeof window.MARROWGATE_INLINE_MESSAGES === 'object' && window.MARROWGATE_INLINE_MESSAGES !== null,
  manualsAtStart: typeof window.MARROWGATE_INLINE_MANUALS === 'object' && window.MARROWGATE_INLINE_MANUALS !== null,
  documentAtStart: false,
  loadProblems: [],
  persisted: 0,
  missingTexts: [],
};
// What the page knows of its start, for diagnostics.
Object.defineProperty(window, '__mgPageInfo', { value: info });

// ---- translations ----
const allMessages = info.messagesAtStart ? window.MARROWGATE_INLINE_MESSAGES : {};
const language = (navigator.language || 'en').slice(0, 2);
const messages = Object.assign({}, allMessages.en || {}, allMessages[language] || {});

function t(key, params) {
  let text = messages[key];
  if (typeof text !== 'string') {
    if (!info.missingTexts.includes(key)) info.missingTexts.push(key);
    text = key;
  }
  if (params) {
    text = text.replace(/\{(\w+)\}/g, (whole, name) => (name in params ? String(params[name]) : whole));
  }
  return text;
}

// ---- small DOM helpers (text only, never HTML) ----
function el(tag, props, children) {
  const node = document.createElement(tag);
  if (props) {
    for (const [key, value] of Object.entries(props)) {
      if (value === undefined || value === null || value === false) continue;
      if (key === 'text') node.textContent = value;
      else if (key === 'className') node.className = value;
      else if (key === 'dataset') Object.assign(node.dataset, value);
      else if (key.startsWith('on')) node.addEventListener(key.slice(2), value);
      else if (key in node && key !== 'list') node[key] = value;
      else node.setAttribute(key, value === true ? '' : String(value));
    }
  }
  for (const child of children || []) {
    if (child === null || child === undefined || child === false) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}
const $ = (id) => document.getElementById(id);
function clear(node) { while (node.firstChild) node.firstChild.remove(); }
// Writes that leave a node alone when it already shows the value, so a
// refresh that changes nothing changes nothing in the document.
function setText(node, text) { if (node.textContent !== text) node.textContent = text; }
function setClass(node, name) { if (node.className !== name) node.className = name; }
function setHidden(node, hidden) { if (node.hidden !== hidden) node.hidden = hidden; }

// Rounds that run once a second stop while the page cannot be seen (the
// window minimized, on another workspace or covered): each registers how
// to stop and how to go on, and going on draws what was missed at once.
const roundsWhileShown = new Set();
document.addEventListener('visibilitychange', () => {
  for (const rounds of [...roundsWhileShown]) {
    if (document.hidden) rounds.stop();
    else rounds.resume();
  }
});

function post(message) {
  try {
    window.webkit.messageHandlers.mgBridge.postMessage(message);
  } catch (e) {
    console.warn('The native bridge is not available.');
  }
}

// ---- loose readers, the same rules as the native import ----
const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const readText = (v) => (typeof v === 'string' ? v : undefined);
function readWhole(v) {
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'number' && Number.isFinite(v)) return Math.trunc(v);
  return undefined;
}
function readFlag(v) {
  if (typeof v === 'boolean') return v;
  if (v === 1 || v === 0) return v === 1;
  return undefined;
}
function readInstant(v) {
  if (typeof v === 'boolean') return v ? 1 : 0;
  if (typeof v === 'number' && Number.isFinite(v)) return v;
  return undefined;
}
function freezeModeOf(v) {
  if (v === 'frozen' || v === 'normal') return 'normal';
  if (v === 'strict' || v === 'parental') return v;
  return 'none';
}

// ---- time windows, read by the import's grammar ----
// Unicode white space at both ends, as the import trims.
const trimSpace = (text) => String(text).replace(/^\p{White_Space}+|\p{White_Space}+$/gu, '');
const LINE_BREAK = /(\r\n|[\n\v\f\r\u0085\u2028\u2029])/;

// Four ASCII characters, each half two digits or a sign and a digit.
function parseTime(text) {
  const s = trimSpace(text);
  if (s.length !== 4 || !/^[\x00-\x7f]*$/.test(s)) return null;
  const half = (a, b) => {
    if (!/[0-9]/.test(b)) return null;
    if (/[0-9]/.test(a)) return Number(a) * 10 + Number(b);
    if (a === '+') return Number(b);
    if (a === '-') return -Number(b);
    return null;
  };
  const h = half(s[0], s[1]);
  const min = half(s[2], s[3]);
  if (h === null || min === null || h < 0 || h > 23 || min < 0 || min > 59) return null;
  return h * 60 + min;
}
const pad = (n) => String(n).padStart(2, '0');
const timeText = (minutes) => pad(Math.floor(minutes / 60)) + ':' + pad(minutes % 60);

// One line: colons dropped, exactly one hyphen, start before end.
function parseWindow(line) {
  const parts = trimSpace(line).replace(/:/g, '').split('-');
  if (parts.length !== 2) return null;
  const start = parseTime(parts[0]);
  const end = parseTime(parts[1]);
  if (start === null || end === null || !(start < end)) return null;
  return { start, end };
}

// The window text as rows, each line kept as written with the break after
// it: "window" rows the import reads, "unreadable" rows it skips, "blank"
// rows (empty lines) it drops.
function windowRows(text) {
  const pieces = String(text).split(LINE_BREAK);
  const rows = [];
  for (let i = 0; i < pieces.length; i += 2) {
    const raw = pieces[i];
    const sep = pieces[i + 1] || '';
    if (raw === '' && sep === '' && i > 0) continue;
    const w = raw === '' ? null : parseWindow(raw);
    rows.push({
      raw, sep,
      kind: raw === '' ? 'blank' : w ? 'window' : 'unreadable',
      start: w ? timeText(w.start) : '',
      end: w ? timeText(w.end) : '',
    });
  }
  return rows.filter((r) => !(r.kind === 'blank' && r.sep === ''));
}

// A model's windows as the text saved under "timeWindowsText".
function windowsText(model) {
  return model.timeWindows.map((r) => r.raw + r.sep).join('');
}

// The windows the import gets from a model, in minutes.
function windowsOf(model) {
  return model.timeWindows.map((r) => parseWindow(r.raw)).filter((w) => w !== null);
}

let generatedIds = 0;
function newId() {
  if (crypto.randomUUID) return crypto.randomUUID().toUpperCase();
  generatedIds += 1;
  return 'GROUP-' + Date.now() + '-' + generatedIds;
}

// The id and name of an application entry as the import reads them; an
// entry without a usable id gives the empty id.
function appEntry(a) {
  if (!isObject(a)) return { id: '', name: '' };
  const id = trimSpace(readText(a.id) ?? '');
  const name = trimSpace(readText(a.name) ?? '');
  return { id, name: name || id };
}
