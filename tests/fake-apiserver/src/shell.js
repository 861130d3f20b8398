// A small command set for exec sessions: echo, cat, printf, sh -c with ';', '&&', '||',
// 'exit N', '>&2', redirections to /dev/null ('>/dev/null', '2>/dev/null', '2>&1'), 'export',
// 'command -v', 'exec', if/elif/else/fi, and a few read-only commands. The container has only
// 'sh' (no bash or zsh). Enough for tests, not a shell.

// The programs 'command -v' finds, and where.
const PROGRAMS = { sh: '/bin/sh', cat: '/bin/cat', echo: '/bin/echo', ls: '/bin/ls', stty: '/bin/stty', hostname: '/bin/hostname' };

export function tokenize(line) {
  const out = [];
  let cur = null;
  let i = 0;
  while (i < line.length) {
    const ch = line[i];
    if (ch === "'") {
      const j = line.indexOf("'", i + 1);
      cur = (cur || '') + line.slice(i + 1, j < 0 ? line.length : j);
      i = j < 0 ? line.length : j + 1;
    } else if (ch === '"') {
      let j = i + 1;
      let s = '';
      while (j < line.length && line[j] !== '"') { if (line[j] === '\\' && '$`"\\'.includes(line[j + 1] ?? '')) j++; s += line[j]; j++; }
      cur = (cur || '') + s;
      i = j + 1;
    } else if (ch === '\\' && i + 1 < line.length) {
      cur = (cur || '') + line[i + 1];
      i += 2;
    } else if (/\s/.test(ch)) {
      if (cur !== null) out.push(cur);
      cur = null;
      i++;
    } else if (ch === '&' && cur !== null && cur.endsWith('>')) {
      cur += '&';
      i++;
    } else if (ch === ';' || ch === '&' || ch === '|' || ch === '\n') {
      if (cur !== null) out.push(cur);
      cur = null;
      if ((ch === '&' || ch === '|') && line[i + 1] === ch) { out.push({ op: ch + ch }); i += 2; } else { out.push({ op: ';' }); i++; }
    } else {
      cur = (cur || '') + ch;
      i++;
    }
  }
  if (cur !== null) out.push(cur);
  return out;
}

function splitCommands(tokens) {
  const cmds = [];
  let cur = { args: [], op: ';' };
  for (const t of tokens) {
    if (typeof t === 'object') { cmds.push(cur); cur = { args: [], op: t.op }; } else cur.args.push(t);
  }
  cmds.push(cur);
  return cmds.filter((c) => c.args.length);
}

function printf(args) {
  const [fmt = '', ...rest] = args;
  let i = 0;
  return fmt.replace(/%[sd%]|\\n|\\t/g, (m) => {
    if (m === '\\n') return '\n';
    if (m === '\\t') return '\t';
    if (m === '%%') return '%';
    return rest[i++] ?? '';
  });
}

// io: {stdout(text), stderr(text), readStdin(): Promise<string|null> (null at end), env, hostname, size()}
export async function run(argv, io) {
  const [cmd, ...args] = argv;
  let toErr = false;
  const clean = args.filter((a) => { if (a === '>&2' || a === '1>&2') { toErr = true; return false; } return true; });
  const out = (t) => (toErr ? io.stderr(t) : io.stdout(t));
  switch (cmd) {
    case 'echo': {
      const n = clean[0] === '-n';
      out(clean.slice(n ? 1 : 0).join(' ') + (n ? '' : '\n'));
      return 0;
    }
    case 'printf': out(printf(clean)); return 0;
    case 'true': case ':': return 0;
    case 'false': return 1;
    case 'exit': return { exit: Number(clean[0] || 0) & 255 };
    case 'hostname': out(`${io.hostname}\n`); return 0;
    case 'pwd': out('/\n'); return 0;
    case 'whoami': out('root\n'); return 0;
    case 'id': out('uid=0(root) gid=0(root) groups=0(root)\n'); return 0;
    case 'uname': out(clean.includes('-a') ? `Linux ${io.hostname} 6.1.0 #1 SMP x86_64 GNU/Linux\n` : 'Linux\n'); return 0;
    case 'date': out(`${new Date().toUTCString()}\n`); return 0;
    case 'ls': out('bin\ndev\netc\nhome\nproc\nroot\nsys\ntmp\nusr\nvar\n'); return 0;
    case 'env': out(Object.entries(io.env).map(([k, v]) => `${k}=${v}\n`).join('')); return 0;
    case 'sleep': await new Promise((r) => setTimeout(r, Math.min(Number(clean[0] || 0), 60) * 1000)); return 0;
    case 'export':
      for (const a of clean) {
        const eq = a.indexOf('=');
        if (eq > 0) io.env[a.slice(0, eq)] = a.slice(eq + 1);
      }
      return 0;
    case 'command': {
      if (clean[0] !== '-v' || !clean[1]) return 1;
      const where = PROGRAMS[clean[1]] ?? (['export', 'exec', 'command', 'exit', 'true', 'false'].includes(clean[1]) ? clean[1] : null);
      if (!where) return 1;
      out(`${where}\n`);
      return 0;
    }
    case 'stty': if (clean[0] === 'size') { const s = io.size(); out(`${s.height} ${s.width}\n`); return 0; } return 0;
    case 'cat': {
      if (clean.length) {
        for (const f of clean) {
          if (f === '/etc/hostname') out(`${io.hostname}\n`);
          else { io.stderr(`cat: ${f}: No such file or directory\n`); return 1; }
        }
        return 0;
      }
      for (;;) {
        const chunk = await io.readStdin();
        if (chunk === null) return 0;
        out(chunk);
      }
    }
    case 'sh': case 'bash': case '/bin/sh': case '/bin/bash': {
      if (clean[0] === '-c') return script(clean[1] || '', io);
      return interactive(io);
    }
    default:
      return { notFound: cmd };
  }
}

export async function script(text, io) {
  const r = await runList(splitCommands(tokenize(text)), io, 0);
  return typeof r === 'object' ? r.exit : r;
}

// An if/elif/else/fi block starting at cmds[i]: its branches ({cond, body}, cond null for
// else) and the index after its 'fi'. The keywords lead the commands they begin.
function parseIf(cmds, i) {
  const branches = [];
  let cur = { cond: [], body: null };
  let part = 'cond';
  let depth = 0;
  const add = (c) => { if (c.args.length) (part === 'cond' ? cur.cond : cur.body).push(c); };
  add({ ...cmds[i], args: cmds[i].args.slice(1), op: ';' });
  for (let j = i + 1; j < cmds.length; j++) {
    const c = cmds[j];
    const kw = c.args[0];
    if (depth === 0 && ['then', 'elif', 'else', 'fi'].includes(kw)) {
      if (kw === 'then') { cur.body = []; part = 'body'; }
      if (kw === 'elif') { branches.push(cur); cur = { cond: [], body: null }; part = 'cond'; }
      if (kw === 'else') { branches.push(cur); cur = { cond: null, body: [] }; part = 'body'; }
      if (kw === 'fi') { branches.push(cur); return { branches, next: j + 1 }; }
      const rest = { ...c, args: c.args.slice(1), op: ';' };
      if (rest.args[0] === 'if') depth++;
      add(rest);
      continue;
    }
    if (kw === 'if') depth++;
    if (kw === 'fi') depth--;
    add(c);
  }
  return { error: 'sh: 1: Syntax error: end of file unexpected (expecting "fi")\n' };
}

// Runs a list of commands; a number is the last status, {exit} ends the whole script.
async function runList(cmds, io, status) {
  for (let i = 0; i < cmds.length;) {
    const c = cmds[i];
    const skip = (c.op === '&&' && status !== 0) || (c.op === '||' && status === 0);
    if (c.args[0] === 'if') {
      const block = parseIf(cmds, i);
      if (block.error) { io.stderr(block.error); return { exit: 2 }; }
      i = block.next;
      if (skip) continue;
      status = 0;
      for (const b of block.branches) {
        if (b.cond) {
          const r = await runList(b.cond, io, 0);
          if (typeof r === 'object') return r;
          if (r !== 0) continue;
        }
        const r = await runList(b.body || [], io, 0);
        if (typeof r === 'object') return r;
        status = r;
        break;
      }
      continue;
    }
    i++;
    if (skip) continue;
    const r = await runCommand(c.args.map((a) => (a === '$?' ? String(status) : a)), io);
    if (typeof r === 'object') return r;
    status = r;
  }
  return status;
}

// One command with its redirections to /dev/null; 'exec' ends the script with the command's
// status.
async function runCommand(args, io) {
  let quiet = false;
  let quietErr = false;
  let errToOut = false;
  const words = [];
  for (const a of args) {
    if (a === '>/dev/null' || a === '1>/dev/null') quiet = true;
    else if (a === '2>/dev/null') quietErr = true;
    else if (a === '2>&1') errToOut = true;
    else words.push(a);
  }
  const none = () => {};
  const stdout = quiet ? none : io.stdout;
  const sub = { ...io, stdout, stderr: quietErr ? none : errToOut ? stdout : io.stderr };
  const exec = words[0] === 'exec';
  const argv = exec ? words.slice(1) : words;
  if (!argv.length) return 0;
  const r = await run(argv, sub);
  let status;
  if (typeof r === 'object' && 'exit' in r) return r;
  if (typeof r === 'object' && r.notFound) {
    sub.stderr(`sh: 1: ${exec ? 'exec: ' : ''}${r.notFound}: not found\n`);
    status = exec ? 127 : 127;
  } else {
    status = r;
  }
  return exec ? { exit: status } : status;
}

async function interactive(io) {
  let buf = '';
  let status = 0;
  io.stdout('# ');
  for (;;) {
    const chunk = await io.readStdin();
    if (chunk === null) return status;
    if (io.tty) io.stdout(chunk.replace(/\r/g, '\r\n'));
    buf += chunk.replace(/\r\n?/g, '\n');
    let nl;
    while ((nl = buf.indexOf('\n')) >= 0) {
      const line = buf.slice(0, nl);
      buf = buf.slice(nl + 1);
      const tokens = tokenize(line);
      if (tokens.length && tokens[0] === 'exit') return Number(tokens[1] || status) & 255;
      status = await script(line, io);
      io.stdout('# ');
    }
  }
}
