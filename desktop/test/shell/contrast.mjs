// Reads a screenshot and measures, in each given box, how far the control's text stands out
// from its background, as WCAG's contrast ratio.
//
//   node contrast.mjs < {"png": "<path>", "boxes": [{"x", "y", "w", "h"}, ...]}
//   -> [{"ratio", "background": [r, g, b], "text": [r, g, b]}, ...]
//
// The background is the box's most frequent colour; the text is the pixel that differs most
// from it. A box drawn in one colour (a blank control) has the ratio 1.
import { readFileSync } from 'node:fs';
import { inflateSync } from 'node:zlib';

function decodePng(data) {
  if (data.readUInt32BE(0) !== 0x89504e47) throw new Error('not a PNG');
  let pos = 8;
  let width = 0;
  let height = 0;
  let channels = 0;
  const idat = [];
  while (pos < data.length) {
    const length = data.readUInt32BE(pos);
    const kind = data.toString('latin1', pos + 4, pos + 8);
    const body = data.subarray(pos + 8, pos + 8 + length);
    if (kind === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const depth = body[8];
      const colour = body[9];
      if (depth !== 8 || (colour !== 2 && colour !== 6)) throw new Error(`unexpected PNG format ${depth}/${colour}`);
      channels = colour === 2 ? 3 : 4;
    } else if (kind === 'IDAT') {
      idat.push(body);
    }
    pos += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * channels;
  const out = new Uint8Array(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const src = y * (stride + 1) + 1;
    const row = y * stride;
    const prev = row - stride;
    for (let i = 0; i < stride; i++) {
      const a = i >= channels ? out[row + i - channels] : 0;
      const b = y > 0 ? out[prev + i] : 0;
      const c = y > 0 && i >= channels ? out[prev + i - channels] : 0;
      let v = raw[src + i];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      out[row + i] = v & 255;
    }
  }
  return { width, height, channels, pixels: out };
}

function luminance([r, g, b]) {
  const lin = (v) => {
    const s = v / 255;
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

const ratio = (x, y) => {
  const [hi, lo] = [luminance(x), luminance(y)].sort((p, q) => q - p);
  return (hi + 0.05) / (lo + 0.05);
};

function measure(image, box) {
  const { width, height, channels, pixels } = image;
  const x0 = Math.max(0, Math.floor(box.x));
  const y0 = Math.max(0, Math.floor(box.y));
  const x1 = Math.min(width, Math.ceil(box.x + box.w));
  const y1 = Math.min(height, Math.ceil(box.y + box.h));
  const counts = new Map();
  const colours = [];
  for (let y = y0; y < y1; y++) {
    for (let x = x0; x < x1; x++) {
      const at = (y * width + x) * channels;
      const key = (pixels[at] << 16) | (pixels[at + 1] << 8) | pixels[at + 2];
      counts.set(key, (counts.get(key) ?? 0) + 1);
    }
  }
  if (counts.size === 0) return { ratio: 1, background: null, text: null };
  let background = 0;
  let most = -1;
  for (const [key, n] of counts) {
    colours.push(key);
    if (n > most) [background, most] = [key, n];
  }
  const rgb = (key) => [(key >> 16) & 255, (key >> 8) & 255, key & 255];
  const bg = rgb(background);
  let best = 1;
  let text = bg;
  for (const key of colours) {
    const r = ratio(bg, rgb(key));
    if (r > best) [best, text] = [r, rgb(key)];
  }
  return { ratio: Math.round(best * 100) / 100, background: bg, text };
}

const request = JSON.parse(readFileSync(0, 'utf8'));
const image = decodePng(readFileSync(request.png));
process.stdout.write(JSON.stringify(request.boxes.map((box) => measure(image, box))));
