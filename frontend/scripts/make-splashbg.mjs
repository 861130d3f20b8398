// Draws public/splashbg.png: a soft cloud texture with the logo mark at its
// centre (1920 x 1080, RGBA). Run by hand when the picture should change.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const W = 1920;
const H = 1080;

function crc32(buf) {
  let c;
  const table = [];
  for (let n = 0; n < 256; n++) {
    c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  let crc = 0xffffffff;
  for (const b of buf) crc = table[(crc ^ b) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// Value noise on a lattice, smoothly interpolated.
let seed = 7;
const rand = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
const G = 64;
const lattice = Array.from({ length: G * G }, rand);
const smooth = (t) => t * t * (3 - 2 * t);
function noise(x, y) {
  const xi = Math.floor(x), yi = Math.floor(y);
  const xf = smooth(x - xi), yf = smooth(y - yi);
  const at = (i, j) => lattice[((j % G) + G) % G * G + ((i % G) + G) % G];
  const a = at(xi, yi), b = at(xi + 1, yi), c = at(xi, yi + 1), d = at(xi + 1, yi + 1);
  return a + (b - a) * xf + (c - a) * yf + (a - b - c + d) * xf * yf;
}

const raw = Buffer.alloc((W * 4 + 1) * H);
for (let y = 0; y < H; y++) {
  const row = y * (W * 4 + 1);
  raw[row] = 0;
  for (let x = 0; x < W; x++) {
    let n = 0, amp = 0.5, f = 1 / 240;
    for (let o = 0; o < 5; o++) {
      n += amp * noise(x * f, y * f);
      amp /= 2;
      f *= 2;
    }
    const v = Math.min(1, Math.max(0, (n - 0.25) * 1.6));
    const top = 1 - y / H;
    let r = 28 + 60 * v + 30 * top, g = 38 + 70 * v + 40 * top, b = 66 + 110 * v + 50 * top;
    // Logo mark: a ring around a dot, above the centre.
    const dx = x - W / 2, dy = y - (H / 2 - 40);
    const d = Math.hypot(dx, dy);
    const ring = Math.max(0, 1 - Math.abs(d - 62) / 6);
    const bar = Math.max(0, Math.min(1, 20 - d));
    const mark = Math.max(ring, bar);
    r = r + (255 - r) * mark; g = g + (255 - g) * mark; b = b + (255 - b) * mark;
    const p = row + 1 + x * 4;
    raw[p] = r; raw[p + 1] = g; raw[p + 2] = b; raw[p + 3] = 255;
  }
}

const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(W, 0);
ihdr.writeUInt32BE(H, 4);
ihdr[8] = 8; ihdr[9] = 6; ihdr[10] = 0; ihdr[11] = 0; ihdr[12] = 0;
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(raw, { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);
writeFileSync(new URL('../public/splashbg.png', import.meta.url), png);
console.log(`splashbg.png: ${png.length} bytes`);
