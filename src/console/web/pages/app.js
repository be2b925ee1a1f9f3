'use strict';
// The DTU console in a browser: log in, then the device list, kept live over a WebSocket.
(() => {
  const $ = (id) => document.getElementById(id);
  const PAGE = 100; // rows on screen: 5,000 DTUs stay fast
  const UNREACHABLE = '控制台无法连接，操作未执行';
  const ANSWER_WAIT_MS = 15000; // a DTU's answer to a question asked from here
  let csrf = '';
  let rows = new Map(); // row number -> row
  let byId = new Map(); // DTU ID -> row
  let sortKey = 'row', sortDir = 1, page = 0;
  let socket = null, retry = null;
  let role = 'viewer', selected = null, paused = false;
  let running = true; // the service, as the console last said
  const MAX_LINES = 500; // the display's lines kept on the page
  let shownLines = [], heldLines = [];
  const rowEls = new Map(); // DTU ID -> its <tr> on the page: kept, only its cells change

  async function api(path, options = {}) {
    const headers = Object.assign({'Content-Type': 'application/json'}, options.headers || {});
    if (options.method && options.method !== 'GET') headers['X-CSRF-Token'] = csrf;
    let r;
    try {
      r = await fetch(path, Object.assign({}, options, {headers, credentials: 'same-origin'}));
    } catch (e) { // nothing answered: the console is down or the network is
      return {status: 0, body: {error: UNREACHABLE}};
    }
    const body = await r.json().catch(() => ({}));
    // A reverse proxy in front of a console that is down answers for it, without our JSON.
    if ((r.status === 502 || r.status === 504) && !body.error) body.error = UNREACHABLE;
    return {status: r.status, body};
  }

  function showLogin(message) {
    $('app').hidden = true; $('logout').hidden = true; $('passwordButton').hidden = true; $('sessionsButton').hidden = true; $('login').hidden = false;
    $('serviceBanner').hidden = true;
    $('who').textContent = '';
    $('loginError').textContent = message || '';
    for (const d of ['passwordDialog', 'sessionsDialog']) if ($(d).open) $(d).close();
    setLink('未连接', '');
    if (socket) { socket.onclose = null; socket.close(); socket = null; }
  }

  function showApp(session) {
    csrf = session.csrf;
    $('login').hidden = true; $('app').hidden = false; $('logout').hidden = false; $('passwordButton').hidden = false; $('sessionsButton').hidden = false;
    $('who').textContent = session.user + ' (' + {viewer: '查看', operator: '操作员', admin: '管理员'}[session.role] + ')';
    role = session.role;
    document.body.dataset.role = role; // what the role may not use is not shown (app.css)
    $('targetText').readOnly = role === 'viewer';
    connect();
  }

  function setLink(text, cls) { const l = $('link'); l.textContent = text; l.className = 'link ' + cls; }

  function connect() {
    if (retry) { clearTimeout(retry); retry = null; }
    const url = (location.protocol === 'https:' ? 'wss://' : 'ws://') + location.host + location.pathname.replace(/[^/]*$/, '') + 'ws';
    socket = new WebSocket(url);
    socket.onopen = () => setLink('已连接', 'up');
    socket.onmessage = (e) => apply(JSON.parse(e.data));
    socket.onclose = async () => {
      socket = null;
      const s = await api('api/session');
      if (s.status === 401) { showLogin('会话已结束，请重新登录'); return; }
      setLink('已断开，正在重连…', 'down');
      retry = setTimeout(connect, 2000);
    };
  }

  function apply(m) {
    if (m.type === 'display') { shownLines = []; addLines(m.lines); return; }
    if (m.type === 'lines') { addLines(m.lines); return; }
    if (m.type === 'logSnapshot') { $('log').textContent = ''; addLog(m.lines); return; }
    if (m.type === 'log') { addLog(m.lines); return; }
    if (m.type === 'options') {
      // As in the window: the option shows data lines as hex from now on, and the send box takes hex.
      $('displayHex').checked = m.hex;
      if ($('sendHex').checked !== m.hex) { $('sendHex').checked = m.hex; $('sendBox').value = ''; }
      if (m.running !== undefined) { running = m.running; updateControls(); }
      return;
    }
    if (m.type === 'answer') { answered(m); return; }
    if (m.type === 'replyStatus') { targetReply(m.text); return; }
    if (m.type === 'snapshot') { rows = new Map(); byId = new Map(); }
    for (const r of m.rows) { rows.set(r.row, r); byId.set(r.id, r); }
    $('online').textContent = m.online; $('total').textContent = m.total;
    render();
    updateControls();
  }

  function addLines(lines) {
    if (paused) { heldLines.push(...lines); heldLines = heldLines.slice(-MAX_LINES); $('pausedNote').textContent = '已暂停，' + heldLines.length + '行待显示'; return; }
    shownLines.push(...lines);
    shownLines = shownLines.slice(-MAX_LINES);
    const d = $('display');
    d.textContent = shownLines.join('\n');
    d.scrollTop = d.scrollHeight;
  }

  function addLog(lines) {
    const ul = $('log');
    for (const line of lines) {
      const li = document.createElement('li');
      li.textContent = line;
      ul.insertBefore(li, ul.firstChild); // newest first, as the window shows it
    }
    while (ul.children.length > 100) ul.removeChild(ul.lastChild);
  }

  function say(out, text, cls) { out.className = 'result' + (cls ? ' ' + cls : ''); out.textContent = text; }

  // A change, its answer shown in out, beside what was pressed. Resolves to the answer's body, or null.
  async function act(path, body, out) {
    say(out, '…');
    const r = await api(path, {method: 'POST', body: JSON.stringify(body || {})});
    if (r.status === 200) say(out, [r.body.text || '已执行', r.body.error].filter(Boolean).join('；'), 'good');
    else say(out, r.body.error || ('失败 (' + r.status + ')'), 'bad');
    if (r.status === 401) showLogin('会话已结束，请重新登录');
    return r.status === 200 ? r.body : null;
  }

  // Questions to a DTU whose answers come back over the socket: action -> {id, timer}.
  const waiting = new Map();
  const ANSWER_LABEL = {'clock-read': 'DTU时间 ', signal: '信号强度 '};
  const outFor = (action) => document.querySelector('#operatorTools output[data-for~="' + action + '"]');

  // Asked before the request goes: the answer may come over the socket before the request's own.
  function expectAnswer(action, id) {
    const old = waiting.get(action);
    if (old) clearTimeout(old.timer);
    const w = {id, answer: null};
    w.timer = setTimeout(() => {
      if (waiting.get(action) === w) waiting.delete(action);
      if (selected === id) say(outFor(action), (ANSWER_WAIT_MS / 1000) + '秒内没有收到' + id + '的回复', 'bad');
    }, ANSWER_WAIT_MS);
    waiting.set(action, w);
    return w;
  }

  function forget(action, w) {
    clearTimeout(w.timer);
    if (waiting.get(action) === w) waiting.delete(action);
  }

  function answered(m) {
    const w = waiting.get(m.action);
    if (w && w.id === m.id) { w.answer = m.text; forget(m.action, w); }
    if (m.id === selected && ANSWER_LABEL[m.action]) say(outFor(m.action), ANSWER_LABEL[m.action] + m.text, 'good');
  }

  let details = null, hours = 24;
  const SVG = 'http://www.w3.org/2000/svg';
  const svgEl = (name, attrs) => { const e = document.createElementNS(SVG, name); for (const k in attrs) e.setAttribute(k, attrs[k]); return e; };
  const stamp = (ms) => { const d = new Date(ms); const p = (n) => String(n).padStart(2, '0');
    return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' + p(d.getHours()) + ':' + p(d.getMinutes()); };

  async function showDetails(id) {
    const r = await api('api/dtu/' + encodeURIComponent(id) + '/details');
    if (r.status !== 200) { say($('detailsResult'), r.body.error || ('失败 (' + r.status + ')'), 'bad'); return; }
    say($('detailsResult'), '');
    details = r.body;
    $('details').hidden = false;
    $('side').classList.add('wide');
    const ul = $('captureList'); ul.textContent = '';
    if (role !== 'viewer') { // the files are the operator's: a viewer is offered no link to them
      const c = await api('api/dtu/' + encodeURIComponent(id) + '/captures');
      for (const f of (c.body.files || [])) {
        const li = document.createElement('li'), a = document.createElement('a');
        a.href = 'api/dtu/' + encodeURIComponent(id) + '/capture/' + encodeURIComponent(f.name);
        a.download = f.name;
        a.textContent = f.name + ' (' + f.size + ' 字节, ' + f.modified + ')';
        li.appendChild(a); ul.appendChild(li);
      }
      if (!ul.children.length) ul.textContent = c.status !== 200 ? (c.body.error || '') : c.body.recording ? '正在记录，尚无文件' : '没有记录文件';
    }
    $('detailsId').textContent = id;
    $('eventsCsv').href = 'api/dtu/' + encodeURIComponent(id) + '/events.csv';
    $('minutesCsv').href = 'api/dtu/' + encodeURIComponent(id) + '/minutes.csv';
    drawDetails();
  }

  function closeDetails() { $('details').hidden = true; details = null; $('side').classList.remove('wide'); }

  function drawDetails() {
    const d = details, from = d.now - hours * 3600000, span = d.now - from;
    const x = (ms) => ((Math.max(ms, from) - from) / span) * 1000;
    $('detailsNote').textContent = d.note || '';
    let online = 0;
    const tl = $('timeline'); tl.textContent = '';
    tl.appendChild(svgEl('rect', {x: 0, y: 0, width: 1000, height: 40, fill: '#eceff1'}));
    for (const [a, b] of d.periods) {
      if (b < from) continue;
      online += b - Math.max(a, from);
      tl.appendChild(svgEl('rect', {x: x(a), y: 4, width: Math.max(x(b) - x(a), 0.5), height: 32, fill: '#2e7d32'}));
    }
    const mins = Math.round(online / 60000);
    $('onlineTitle').textContent = '最近' + hours + '小时在线时段 (在线' + Math.floor(mins / 60) + '小时' + (mins % 60) + '分钟)';
    const tr = $('traffic'); tr.textContent = '';
    const first = Math.max(0, d.minutes.length - hours * 60), shown = d.minutes.slice(first);
    const top = Math.max(1, ...shown.map(([i, o]) => Math.max(i, o)));
    for (const [k, color] of [[0, '#1565c0'], [1, '#e65100']]) {
      const pts = shown.map((m, i) => ((i / Math.max(1, shown.length - 1)) * 1000).toFixed(1) + ',' + (155 - (m[k] / top) * 145).toFixed(1));
      tr.appendChild(svgEl('polyline', {points: pts.join(' '), fill: 'none', stroke: color, 'stroke-width': 1.5, 'vector-effect': 'non-scaling-stroke'}));
    }
    const label = svgEl('text', {x: 4, y: 14, 'font-size': 12, fill: '#666'}); label.textContent = '最多 ' + top + '/分钟';
    tr.appendChild(label);
    $('axisFrom').textContent = stamp(from); $('axisTo').textContent = stamp(d.now);
    const body = document.createElement('tbody');
    for (const e of d.events) {
      const row = document.createElement('tr');
      for (const v of [e.at, e.event, e.detail]) { const td = document.createElement('td'); td.textContent = v; row.appendChild(td); }
      body.appendChild(row);
    }
    $('eventTable').replaceChild(body, $('eventTable').tBodies[0]);
  }

  // The list shown, and which DTU it is from; the source box is the operator's and is filled
  // only while empty.
  async function showTargets() {
    const kind = $('targetKind').value;
    const r = await api('api/targets/' + kind);
    if (r.status !== 200) { say($('targetResult'), r.body.error || ('失败 (' + r.status + ')'), 'bad'); return; }
    $('targetText').value = kind === 'peer' ? r.body.targets.join('\n') : r.body.text;
    $('targetStatus').textContent = r.body.status || '';
    const source = (r.body.source || '').trim();
    $('targetShown').textContent = source ? '列表来自 ' + source : '尚未读取';
    if (source && !$('targetSource').value.trim()) $('targetSource').value = source;
    $('pushTest').hidden = kind !== 'push';
  }

  let targetReading = false; // a read asked from here: its reply brings the list
  function targetReply(text) {
    $('targetStatus').textContent = text;
    if (targetReading && !$('targets').hidden) { targetReading = false; showTargets(); }
  }

  function select(id) {
    if (id !== selected) {
      for (const o of document.querySelectorAll('#dtuPanel output')) say(o, '');
      for (const w of waiting.values()) clearTimeout(w.timer);
      waiting.clear();
      closeDetails();
    }
    selected = id;
    $('rosterForm').hidden = true;
    $('dtuPanel').hidden = !id;
    $('side').hidden = !id;
    $('sideTitle').textContent = id ? 'DTU操作' : '';
    $('dtuId').textContent = id || '';
    render();
    updateControls();
    // The panel narrows the table: the row clicked stays in sight.
    const tr = id && rowEls.get(id);
    if (tr) tr.scrollIntoView({block: 'nearest', inline: 'nearest'});
  }

  function closeSide() {
    closeDetails();
    $('rosterForm').hidden = true;
    select(null);
  }

  // What makes no sense now is not pressed: the service's state, the DTU's.
  function updateControls() {
    $('serviceBanner').hidden = running || $('app').hidden;
    $('serviceStart').disabled = running;
    $('serviceStop').disabled = !running;
    const r = selected ? byId.get(selected) : null;
    for (const b of document.querySelectorAll('[data-online]')) b.disabled = !(running && r && r.online);
    for (const b of document.querySelectorAll('[data-running]')) b.disabled = !running;
    if (r) {
      $('dtuName').textContent = r.name;
      $('dtuState').textContent = r.online ? '在线' : '离线';
      $('dtuState').className = 'state' + (r.online ? ' on' : '');
    }
  }

  function visible() {
    const text = $('filter').value.trim().toLowerCase(), state = $('state').value;
    let list = [...rows.values()].filter((r) =>
      (!text || r.id.toLowerCase().includes(text) || r.name.toLowerCase().includes(text)) &&
      (state === 'all' || (state === 'online' && r.online) || (state === 'offline' && !r.online) || (state === 'silent' && r.silent)));
    const num = (v) => (v !== '' && !isNaN(v) ? Number(v) : null);
    list.sort((a, b) => {
      const x = a[sortKey], y = b[sortKey];
      const nx = num(x), ny = num(y);
      const c = nx !== null && ny !== null ? nx - ny : String(x).localeCompare(String(y));
      return c * sortDir || a.row - b.row;
    });
    return list;
  }

  function makeRow(id) {
    const tr = document.createElement('tr');
    tr.dataset.id = id;
    for (let i = 0; i < 9; ++i) tr.appendChild(document.createElement('td'));
    tr.addEventListener('click', () => {
      if (String(window.getSelection())) return; // the operator is selecting text to copy
      select(tr.dataset.id);
    });
    return tr;
  }

  function fillRow(tr, r) {
    const cls = (r.online ? 'online' : 'offline') + (r.silent ? ' silent' : '') + (r.id === selected ? ' selected' : '');
    if (tr.className !== cls) tr.className = cls;
    const cells = [r.id, r.name, r.online ? '在线' : '离线', r.lastLogin, r.lastData, r.sent, r.received, r.portState,
                   r.net ? r.port + ' | ' + r.net : r.port];
    for (let i = 0; i < cells.length; ++i) {
      const td = tr.cells[i], v = String(cells[i]);
      if (td.textContent !== v) td.textContent = v; // text, never markup: IDs and names come from the table
    }
    const state = tr.cells[2], sc = 'state' + (r.online ? ' on' : '');
    if (state.className !== sc) state.className = sc;
  }

  // The page's rows stay the same elements: only changed cells are written and a row moves
  // only when the order changed, so a selection survives an update and the view keeps still.
  function render() {
    const list = visible();
    const pages = Math.max(1, Math.ceil(list.length / PAGE));
    page = Math.min(page, pages - 1);
    $('page').textContent = (page + 1) + ' / ' + pages;
    const shown = list.slice(page * PAGE, page * PAGE + PAGE);
    const keep = new Set(shown.map((r) => r.id));
    for (const [id, tr] of rowEls) if (!keep.has(id)) { tr.remove(); rowEls.delete(id); }
    const body = $('deviceTable').tBodies[0];
    let at = body.firstElementChild;
    for (const r of shown) {
      let tr = rowEls.get(r.id);
      if (!tr) { tr = makeRow(r.id); rowEls.set(r.id, tr); }
      fillRow(tr, r);
      if (tr === at) at = at.nextElementSibling;
      else body.insertBefore(tr, at);
    }
  }

  function openRoster(mode, f) {
    rosterMode = mode;
    closeDetails();
    $('dtuPanel').hidden = true;
    $('side').hidden = false;
    $('sideTitle').textContent = mode === 'add' ? '新增DTU' : '修改DTU';
    $('rosterTitle').textContent = mode === 'add' ? '新增DTU' : '修改DTU ' + f.id;
    $('rosterSave').textContent = mode === 'add' ? '新增' : '确定';
    $('fId').value = f.id || ''; $('fId').readOnly = mode !== 'add';
    $('fPassword').value = f.password || ''; $('fName').value = f.name || ''; $('fSim').value = f.sim || ''; $('fPort').value = f.port || 'COM3';
    say($('rosterFormResult'), '');
    $('rosterForm').hidden = false;
  }
  let rosterMode = 'add';

  // The user's own sessions: where and when each logged in and was last used; the others ended.
  async function showSessions() {
    const r = await api('api/sessions');
    if (r.status === 401) { showLogin('会话已结束，请重新登录'); return; }
    if (r.status !== 200) { say($('sessionsResult'), r.body.error || ('失败 (' + r.status + ')'), 'bad'); return; }
    const body = document.createElement('tbody');
    for (const s of r.body.sessions) {
      const tr = document.createElement('tr');
      tr.dataset.id = s.id;
      for (const v of [stamp(s.created), stamp(s.lastUsed), s.address, s.agent, String(s.pages)]) {
        const td = document.createElement('td'); td.textContent = v; tr.appendChild(td);
      }
      const td = document.createElement('td');
      if (s.current) {
        td.textContent = '本浏览器';
      } else {
        const b = document.createElement('button');
        b.textContent = '结束';
        b.addEventListener('click', async () => {
          if (await act('api/sessions/' + encodeURIComponent(s.id) + '/end', {}, $('sessionsResult'))) showSessions();
        });
        td.appendChild(b);
      }
      tr.appendChild(td);
      body.appendChild(tr);
    }
    $('sessionTable').replaceChild(body, $('sessionTable').tBodies[0]);
    $('sessionsEndOthers').disabled = r.body.sessions.length < 2;
  }

  document.addEventListener('DOMContentLoaded', async () => {
    $('loginForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      const r = await api('api/login', {method: 'POST', body: JSON.stringify({user: $('user').value, password: $('password').value})});
      $('password').value = '';
      if (r.status === 200) showApp(r.body);
      else showLogin(r.status === 0 ? UNREACHABLE : r.status === 429 ? '登录失败次数过多，请稍后再试' : '用户名或密码错误');
    });
    $('logout').addEventListener('click', async () => { await api('api/logout', {method: 'POST'}); showLogin(''); });
    $('filter').addEventListener('input', () => { page = 0; render(); });
    for (const b of document.querySelectorAll('nav .tab')) {
      b.addEventListener('click', () => {
        for (const o of document.querySelectorAll('nav .tab')) o.classList.toggle('active', o === b);
        $('devices').hidden = b.dataset.tab !== 'devices';
        $('messages').hidden = b.dataset.tab !== 'messages';
        $('targets').hidden = b.dataset.tab !== 'targets';
        if (b.dataset.tab === 'targets') { if (selected && !$('targetSource').value) $('targetSource').value = selected; showTargets(); }
      });
    }
    $('pause').addEventListener('click', () => {
      paused = !paused;
      $('pause').textContent = paused ? '继续' : '暂停';
      if (!paused) { const held = heldLines; heldLines = []; $('pausedNote').textContent = ''; addLines(held); }
    });
    $('sendHex').addEventListener('change', () => { $('sendBox').value = ''; });
    $('displayHex').addEventListener('change', async () => {
      const want = $('displayHex').checked;
      if (!(await act('api/service/hex-display', {on: want}, $('optionResult')))) $('displayHex').checked = !want;
    });
    $('sendButton').addEventListener('click', async () => {
      if (await act('api/dtu/' + encodeURIComponent(selected) + '/send', {text: $('sendBox').value, hex: $('sendHex').checked}, $('sendResult')))
        $('sendBox').value = '';
    });
    for (const b of document.querySelectorAll('#operatorTools button[data-action]')) {
      b.addEventListener('click', async () => {
        const id = selected, action = b.dataset.action, out = outFor(action);
        const w = ANSWER_LABEL[action] ? expectAnswer(action, id) : null;
        const done = await act('api/dtu/' + encodeURIComponent(id) + '/' + action, {}, out);
        if (!w) return;
        if (!done) forget(action, w);
        else if (w.answer !== null && selected === id) say(out, ANSWER_LABEL[action] + w.answer, 'good'); // it came first
      });
    }
    $('detailsButton').addEventListener('click', () => showDetails(selected));
    $('sideClose').addEventListener('click', closeSide);
    $('rosterAdd').addEventListener('click', () => openRoster('add', {}));
    $('rosterEdit').addEventListener('click', async () => {
      const r = await api('api/roster/' + encodeURIComponent(selected));
      if (r.status === 200) openRoster('edit', r.body); else say($('rosterResult'), r.body.error || ('失败 (' + r.status + ')'), 'bad');
    });
    $('rosterCancel').addEventListener('click', () => { $('rosterForm').hidden = true; if (selected) select(selected); else closeSide(); });
    $('rosterForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      const ok = await act('api/roster/' + rosterMode, {id: $('fId').value, password: $('fPassword').value, name: $('fName').value,
                                                         sim: $('fSim').value, port: $('fPort').value}, $('rosterFormResult'));
      if (ok && ok.ok) { if (rosterMode === 'add') $('fId').value = ''; }
    });
    $('rosterDelete').addEventListener('click', async () => {
      if (!confirm('删除DTU ' + selected + '？')) return;
      if (await act('api/roster/delete', {id: selected}, $('rosterResult'))) select(null);
    });
    $('detailsClose').addEventListener('click', closeDetails);
    for (const b of document.querySelectorAll('.range')) {
      b.addEventListener('click', () => {
        hours = Number(b.dataset.hours);
        for (const o of document.querySelectorAll('.range')) o.classList.toggle('active', o === b);
        if (details) drawDetails();
      });
    }
    $('targetKind').addEventListener('change', showTargets);
    const source = () => $('targetSource').value.trim();
    $('targetRead').addEventListener('click', async () => {
      targetReading = true; // set first: the reply may come over the socket before this answer
      if (!(await act('api/targets/' + $('targetKind').value + '/read', {id: source()}, $('targetResult')))) targetReading = false;
    });
    // The list goes to the DTU in the source box, the one the operator sees.
    $('targetSet').addEventListener('click', async () => {
      const kind = $('targetKind').value, text = $('targetText').value;
      const body = kind === 'peer' ? {targets: text.split('\n').map((s) => s.trim()).filter((s) => s)} : {text};
      body.id = source();
      if (await act('api/targets/' + kind + '/set', body, $('targetResult'))) $('targetShown').textContent = '列表来自 ' + source();
    });
    $('pushButton').addEventListener('click', () => act('api/targets/push/test', {id: source(), message: $('pushMessage').value}, $('targetResult')));
    $('serviceStart').addEventListener('click', () => act('api/service/start', {}, $('actionResult')));
    $('serviceStop').addEventListener('click', () => act('api/service/stop', {}, $('actionResult')));
    $('serviceReload').addEventListener('click', () => act('api/service/reload', {}, $('actionResult')));
    $('state').addEventListener('change', () => { page = 0; render(); });
    $('prev').addEventListener('click', () => { page = Math.max(0, page - 1); render(); });
    $('next').addEventListener('click', () => { page += 1; render(); });
    for (const th of document.querySelectorAll('#deviceTable th[data-key]')) {
      th.addEventListener('click', () => {
        const key = th.dataset.key;
        sortDir = sortKey === key ? -sortDir : 1; sortKey = key;
        for (const o of document.querySelectorAll('#deviceTable th')) o.className = '';
        th.className = sortDir > 0 ? 'asc' : 'desc';
        render();
      });
    }
    $('passwordButton').addEventListener('click', () => {
      $('passwordForm').reset();
      say($('passwordResult'), '');
      $('passwordDialog').showModal();
    });
    $('pwClose').addEventListener('click', () => $('passwordDialog').close());
    $('sessionsButton').addEventListener('click', () => {
      say($('sessionsResult'), '');
      $('sessionsDialog').showModal();
      showSessions();
    });
    $('sessionsClose').addEventListener('click', () => $('sessionsDialog').close());
    $('sessionsEndOthers').addEventListener('click', async () => {
      const done = await act('api/sessions/end-others', {}, $('sessionsResult'));
      if (done) { say($('sessionsResult'), '已结束' + done.ended + '个会话', 'good'); showSessions(); }
    });
    $('passwordForm').addEventListener('submit', async (e) => {
      e.preventDefault();
      const out = $('passwordResult');
      if ($('pwNew').value !== $('pwAgain').value) { say(out, '两次输入的新密码不一致', 'bad'); return; }
      say(out, '…');
      const r = await api('api/password', {method: 'POST', body: JSON.stringify({current: $('pwCurrent').value, password: $('pwNew').value})});
      $('pwCurrent').value = '';
      if (r.status === 200) {
        csrf = r.body.csrf; // a new session for this browser; the others of this user are ended
        $('pwNew').value = ''; $('pwAgain').value = '';
        say(out, '密码已修改，其他登录已退出', 'good');
      } else {
        say(out, r.body.error || ('失败 (' + r.status + ')'), 'bad');
        if (r.status === 401) showLogin(r.body.error || '会话已结束，请重新登录');
      }
    });
    const s = await api('api/session');
    if (s.status === 200) showApp(s.body); else showLogin(s.status === 0 ? UNREACHABLE : '');
  });
})();
