// The Manual tab.
'use strict';

// ---- manual ----
function inline(text) {
  const out = [];
  const re = /(`[^`]+`|\*\*[^*]+\*\*)/g;
  let last = 0;
  let m;
  while ((m = re.exec(text)) !== null) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const token = m[0];
    out.push(token.startsWith('`') ? el('code', { text: token.slice(1, -1) }) : el('strong', { text: token.slice(2, -2) }));
    last = m.index + token.length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out;
}

function renderMarkdown(text) {
  const nodes = [];
  const lines = String(text).split('\n');
  let para = [];
  let list = null;
  const flush = () => {
    if (para.length > 0) nodes.push(el('p', null, inline(para.join(' '))));
    para = [];
    list = null;
  };
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    if (line.startsWith('```')) {
      flush();
      const code = [];
      for (i++; i < lines.length && !lines[i].startsWith('```'); i++) code.push(lines[i]);
      nodes.push(el('pre', null, [el('code', { text: code.join('\n') })]));
      continue;
    }
    const heading = /^(#{1,3})\s+(.*)$/.exec(line);
    if (heading) { flush(); nodes.push(el('h' + (heading[1].length + 1), { text: heading[2] })); continue; }
    const item = /^\s*[-*]\s+(.*)$/.exec(line);
    if (item) {
      if (para.length > 0) flush();
      if (!list) { list = el('ul'); nodes.push(list); }
      list.append(el('li', null, inline(item[1])));
      continue;
    }
    if (line.trim() === '') { flush(); continue; }
    list = null;
    para.push(line.trim());
  }
  flush();
  return nodes;
}

function renderManual() {
  const manuals = info.manualsAtStart ? window.MARROWGATE_INLINE_MANUALS : {};
  const names = Object.keys(manuals).filter((k) => typeof manuals[k] === 'string').sort();
  const index = $('manual-index');
  const body = $('manual-body');
  clear(index);
  const show = (name) => {
    clear(body);
    body.append(...renderMarkdown(manuals[name]));
    for (const b of index.querySelectorAll('button')) b.classList.toggle('active', b.dataset.manual === name);
  };
  for (const name of names) {
    const title = (/^#\s+(.*)$/m.exec(manuals[name]) || [null, name])[1];
    index.append(el('li', null, [el('button', { type: 'button', className: 'manual-link', dataset: { manual: name }, text: title, onclick: () => show(name) })]));
  }
  if (names.length > 0) show(names[0]);
  else body.append(el('p', { className: 'empty', text: t('manual.none') }));
}
