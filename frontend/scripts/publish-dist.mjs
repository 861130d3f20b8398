// Copies a built tree into the published folder: each file is written to a
// temporary name and renamed into place, and files the build no longer makes
// are removed, so a reader never sees a half-written file.
import { copyFileSync, mkdirSync, readdirSync, renameSync, rmSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';

const [from, to] = process.argv.slice(2);
if (!from || !to) {
  console.error('usage: publish-dist.mjs <built dir> <dist dir>');
  process.exit(2);
}

function walk(root) {
  const out = [];
  const visit = (d) => {
    for (const entry of readdirSync(d, { withFileTypes: true })) {
      const p = join(d, entry.name);
      if (entry.isDirectory()) visit(p);
      else out.push(relative(root, p));
    }
  };
  try {
    visit(root);
  } catch {
    // A missing folder has no files.
  }
  return out;
}

const built = new Set(walk(from));
for (const file of built) {
  const target = join(to, file);
  mkdirSync(dirname(target), { recursive: true });
  const tmp = `${target}.tmp-${process.pid}`;
  copyFileSync(join(from, file), tmp);
  renameSync(tmp, target);
}
for (const file of walk(to)) {
  if (!built.has(file)) rmSync(join(to, file), { force: true });
}
