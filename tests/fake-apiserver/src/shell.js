// A small command set for exec sessions: echo, cat, printf, sh -c with ';', '&&', '||',
// 'exit N', '>&2', and a few read-only commands. Enough for tests, not a shell.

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
  let status = 0;
  for (const c of splitCommands(tokenize(text))) {
    if (c.op === '&&' && status !== 0) continue;
    if (c.op === '||' && status === 0) continue;
    const args = c.args.map((a) => (a === '$?' ? String(status) : a));
    const r = await run(args, io);
    if (typeof r === 'object' && 'exit' in r) return r.exit;
    if (typeof r === 'object' && r.notFound) { io.stderr(`sh: 1: ${r.notFound}: not found\n`); status = 127; continue; }
    status = r;
  }
  return status;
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
