#!/usr/bin/env node
// Writes the window page's generated artwork and design bundle into web/: the 72 agent faces, the brand mark,
// the two horizontal logos, design.css and MANIFEST.json. Everything is drawn from our own shapes (no font
// rendering, no outside art), and the output is committed so that the build needs no tool but a compiler.
// Run it again after changing a drawing, a colour or one of the three design stylesheets.
import { createHash } from "node:crypto";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { deflateSync } from "node:zlib";

const WEB = join(dirname(fileURLToPath(import.meta.url)), "..", "web");

// Face colours: [fill, deep, dark fill, dark deep], numbered as the colour formula counts them.
export const FACE_COLOURS = [
  ["#b83a21", "#822e1c", "#f0785a", "#f1a088"], // vermilion
  ["#2f6b3a", "#274e2c", "#6cbb7d", "#9acc9f"], // green
  ["#35618f", "#2b4864", "#6ea8de", "#9bbfdf"], // blue
  ["#8a5a0e", "#63430f", "#d9ab4a", "#e2c17e"], // ochre
  ["#6b4a8f", "#4f3864", "#b394e0", "#c8b2e1"], // violet
  ["#1f7a75", "#1d5853", "#4fc3bb", "#86d1c8"], // teal
];
const KNOCKOUT = ["#f7f4ee", "#1a1815"];

// Within each family of 24 the six colours run in order, and each following group of six starts one later.
export function faceColour(n) {
  const j = (n - 1) % 24;
  return ((j % 6) + Math.floor(j / 6)) % 6;
}

// Line-drawn instrument signs of the first family, one per suggested name, in face order.
const INSTRUMENTS = [
  '<circle cx="12" cy="12" r="5.5"/><path d="M12 7.5 13.4 12 12 16.5 10.6 12Z"/>', // compass
  '<path d="M7 16.5 12 7l5 9.5M7 16.5a10 10 0 0 0 10 0"/>', // sextant
  '<circle cx="12" cy="12" r="5.5"/><circle cx="12" cy="12" r="2.4"/><path d="M6.5 12h11"/>', // astrolabe
  '<circle cx="12" cy="12.8" r="5.2"/><path d="M12 12.8V9.6m0 3.2 2.4 1.4M12 5.2v2.4"/>', // chronometer
  '<path d="M9 7h6v3H9zM12 10l-4 8m4-8 4 8m-4-8v8"/>', // theodolite
  '<path d="M8 6v12m0-11h9m-6 0v5m4-5v5"/>', // caliper
  '<path d="M6 10h12M6 14h12M8 10V8m3 2V8m3 2V8m3 2V8M7 14v2m3-2v2m3-2v2m3-2v2"/>', // vernier
  '<path d="M12 5v8m0 0 2.5 3-2.5 3-2.5-3z"/>', // plumbline
  '<path d="M6 17h12M8 17l8-9v9"/>', // gnomon
  '<path d="M6 15.5a6 6 0 0 1 12 0zM12 15.5V10m0 5.5-3.5-3.5m3.5 3.5 3.5-3.5"/>', // sundial
  '<circle cx="12" cy="12" r="6"/><ellipse cx="12" cy="12" rx="2.5" ry="6"/><path d="M6 12h12"/>', // meridian
  '<path d="M12 5l1.5 5.5L19 12l-5.5 1.5L12 19l-1.5-5.5L5 12l5.5-1.5z"/>', // lodestar
  '<path d="M12 19s5-5.5 5-8.5a5 5 0 0 0-10 0c0 3 5 8.5 5 8.5z"/><circle cx="12" cy="10.5" r="1.8"/>', // waypoint
  '<path d="M10 18l1-9h2l1 9zM8 7l1.5 1M16 7l-1.5 1M12 5v1.5"/>', // beacon
  '<path d="M9 8h6v9H9zM10 8l2-2.5L14 8m-2 3v3"/>', // lantern
  '<circle cx="12" cy="6.5" r="1.3"/><path d="M12 7.8V18m-2.5-8h5M7 14a5 4 0 0 0 10 0"/>', // anchor
  '<path d="M6 8l4-1.5L14 8l4-1.5V16L14 17.5 10 16l-4 1.5zM10 6.5V16m4-8v9.5"/>', // atlas
  '<path d="M7 6.5h9a1 1 0 0 1 1 1V18H8a1 1 0 0 1-1-1zM10 10h4m-4 3h4"/>', // almanac
  '<path d="M6.5 6h11v12h-11zM6.5 10h11m-11 4h11M11 6v12"/>', // ledger
  '<path d="M17 6c-6 1-9 5-9.5 11.5L11 13m6-7c-1 5-4 8-7.5 9"/>', // quill
  '<path d="M12 6l6 11H6zM5.5 13.5l4-1"/>', // prism
  '<path d="M8 7h8l-1.5 10h-5z"/>', // keystone
  '<circle cx="12" cy="12" r="5.5"/><path d="M9.5 14.5c.5-4.5 3.5-5.5 5.5-5-.5 2.5-2 5-5.5 5z"/>', // colophon
  '<path d="M12 5.5s4.5 5.5 4.5 8a4.5 4.5 0 0 1-9 0c0-2.5 4.5-8 4.5-8zM9.5 14q1.5 1 3 0"/>', // watermark
];

// Heads of the second family and the features cut out of them.
const HEADS = [
  '<circle class="f" cx="12" cy="9.5" r="4.2"/>',
  '<rect class="f" x="7.9" y="5.4" width="8.2" height="8.2" rx="2.4"/>',
  '<ellipse class="f" cx="12" cy="9.3" rx="3.7" ry="4.6"/>',
  '<ellipse class="f" cx="12" cy="9.7" rx="4.7" ry="3.8"/>',
];
const EYES = '<circle class="k" cx="10.3" cy="9.5" r="0.9"/><circle class="k" cx="13.7" cy="9.5" r="0.9"/>';
const FEATURES = [
  EYES,
  EYES + '<path class="ks" d="M10.5 11.6q1.5 1.2 3 0"/>',
  EYES + '<path class="ks" d="M9.4 7.8h1.8m1.6 0h1.8"/>',
  '<path class="ks" d="M11.3 9.5h1.4"/><circle class="ks" cx="10.1" cy="9.5" r="1.2"/><circle class="ks" cx="13.9" cy="9.5" r="1.2"/>',
  EYES + '<circle class="k" cx="9.3" cy="11.4" r="0.5"/><circle class="k" cx="14.7" cy="11.4" r="0.5"/>',
  '<circle class="k" cx="10.3" cy="9.5" r="0.9"/><path class="ks" d="M12.9 9.5h1.6"/>',
];
const SHOULDERS = '<path class="f" d="M5 21c0-4.5 3-6.5 7-6.5s7 2 7 6.5z"/><path class="ks" d="M10.5 14.9 12 16.6l1.5-1.7"/>';

// Shapes of the third family (in the deep shade) and the marks on them.
const SIGNAL_SHAPES = [
  '<circle class="d" cx="12" cy="12" r="6.2"/>',
  '<path class="d" d="M12 5 19 12 12 19 5 12z"/>',
  '<path class="d" d="M12 5.5 18.5 17.5h-13z"/>',
  '<rect class="d" x="6" y="6" width="12" height="12" rx="3"/>',
  '<path class="d" d="M12 5.5l5.6 3.25v6.5L12 18.5l-5.6-3.25v-6.5z"/>',
  '<path class="d" d="M5.5 15a6.5 6.5 0 0 1 13 0z"/>',
];
const SIGNAL_MARKS = [
  '<circle class="k" cx="12" cy="12.5" r="1.6"/>',
  '<circle class="ks" cx="12" cy="12.5" r="2" stroke-width="1.1"/>',
  '<path class="ks" d="M9.5 12.5h5" stroke-width="1.3"/>',
  '<path class="ks" d="M12 10.2v4.6m-2.3-2.3h4.6" stroke-width="1.1"/>',
];

export function faceSvg(n) {
  const id = String(n).padStart(2, "0");
  const [fill, deep, darkFill, darkDeep] = FACE_COLOURS[faceColour(n)];
  const style = (f, d, k) => `.f{fill:${f}}.d{fill:${d}}.s{stroke:${f}}.k{fill:${k}}.ks{stroke:${k}}`;
  const css =
    `${style(fill, deep, KNOCKOUT[0])}.ks,.s{fill:none;stroke-linecap:round;stroke-linejoin:round}` +
    `@media (prefers-color-scheme:dark){${style(darkFill, darkDeep, KNOCKOUT[1])}}`;
  const v = (n - 1) % 24;
  let body;
  if (n <= 24) {
    body =
      '<rect class="f" x="0.5" y="0.5" width="23" height="23" rx="5.3" fill-opacity="0.13"/>' +
      '<rect class="s" x="0.5" y="0.5" width="23" height="23" rx="5.3" stroke-opacity="0.35" stroke-width="0.6"/>' +
      `<g class="s" stroke-width="1.3">${INSTRUMENTS[v]}</g>`;
  } else if (n <= 48) {
    body =
      '<rect class="f" x="0.5" y="0.5" width="23" height="23" rx="5.3" fill-opacity="0.16"/>' +
      `<g stroke-width="0.8">${SHOULDERS}${HEADS[v % 4]}${FEATURES[Math.floor(v / 4)]}</g>`;
  } else {
    body =
      '<rect class="f" x="0.5" y="0.5" width="23" height="23" rx="5.3"/>' +
      SIGNAL_SHAPES[v % 6] +
      SIGNAL_MARKS[Math.floor(v / 6)];
  }
  return (
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 24 24" width="24" height="24" role="img" ` +
    `aria-label="Agent avatar ${id}"><style>${css}</style>${body}</svg>\n`
  );
}

// --- A small anti-aliased rasteriser over signed distances, for the PNG brand images. ---

const hex = (h, a = 255) => [parseInt(h.slice(1, 3), 16), parseInt(h.slice(3, 5), 16), parseInt(h.slice(5, 7), 16), a];

function canvas(w, h) {
  return { w, h, px: new Float64Array(w * h * 4) };
}

// Paints colour where the distance is negative, with a one-pixel soft edge; premultiplied "over".
function paint(c, sdf, colour) {
  const [r, g, b, a] = colour.map((v) => v / 255);
  for (let y = 0; y < c.h; y++) {
    for (let x = 0; x < c.w; x++) {
      const cover = Math.min(1, Math.max(0, 0.5 - sdf(x + 0.5, y + 0.5))) * a;
      if (cover === 0) continue;
      const i = (y * c.w + x) * 4;
      const keep = 1 - cover;
      c.px[i] = r * cover + c.px[i] * keep;
      c.px[i + 1] = g * cover + c.px[i + 1] * keep;
      c.px[i + 2] = b * cover + c.px[i + 2] * keep;
      c.px[i + 3] = cover + c.px[i + 3] * keep;
    }
  }
}

const union = (...fs) => (x, y) => Math.min(...fs.map((f) => f(x, y)));
const circle = (cx, cy, r) => (x, y) => Math.hypot(x - cx, y - cy) - r;
const ring = (cx, cy, r, half) => (x, y) => Math.abs(Math.hypot(x - cx, y - cy) - r) - half;
function box(x0, y0, x1, y1, radius = 0) {
  const cx = (x0 + x1) / 2, cy = (y0 + y1) / 2, hx = (x1 - x0) / 2 - radius, hy = (y1 - y0) / 2 - radius;
  return (x, y) => {
    const dx = Math.abs(x - cx) - hx, dy = Math.abs(y - cy) - hy;
    return Math.hypot(Math.max(dx, 0), Math.max(dy, 0)) + Math.min(Math.max(dx, dy), 0) - radius;
  };
}
function segment(ax, ay, bx, by, half) {
  return (x, y) => {
    const px = x - ax, py = y - ay, dx = bx - ax, dy = by - ay;
    const t = Math.max(0, Math.min(1, (px * dx + py * dy) / (dx * dx + dy * dy)));
    return Math.hypot(px - dx * t, py - dy * t) - half;
  };
}
// An arc from angle a0 to a1 (radians, clockwise on screen), with round ends.
function arc(cx, cy, r, a0, a1, half) {
  const ends = [
    [cx + r * Math.cos(a0), cy + r * Math.sin(a0)],
    [cx + r * Math.cos(a1), cy + r * Math.sin(a1)],
  ];
  return (x, y) => {
    let a = Math.atan2(y - cy, x - cx);
    while (a < a0) a += 2 * Math.PI;
    if (a <= a1) return Math.abs(Math.hypot(x - cx, y - cy) - r) - half;
    return Math.min(...ends.map(([ex, ey]) => Math.hypot(x - ex, y - ey))) - half;
  };
}

// The brand mark: a white pilcrow on a vermilion square, drawn in a 32-unit box scaled to size at (ox, oy).
function paintMark(c, ox, oy, size) {
  const s = size / 32;
  const at = (f) => (x, y) => f((x - ox) / s, (y - oy) / s) * s;
  paint(c, at(box(0, 0, 32, 32, 6)), hex("#b83a21"));
  const pilcrow = union(circle(13, 12, 5), box(16, 7, 18, 25), box(20.5, 7, 22.5, 25), box(13, 7, 22.5, 9));
  paint(c, at(pilcrow), hex("#ffffff"));
}

// The wordmark "Quillory" built from strokes: a ring, stems, arcs and a dot, on a baseline of 82.
function wordmark(x0) {
  const w = 4.5; // half stroke
  const parts = [];
  let x = x0;
  parts.push(ring(x + 26, 54, 24, w), segment(x + 38, 68, x + 54, 84, w)); // Q
  x += 66;
  parts.push(segment(x + 5, 46, x + 5, 70, w), arc(x + 17, 70, 12, 0, Math.PI, w), segment(x + 29, 46, x + 29, 82, w)); // u
  x += 46;
  parts.push(segment(x + 5, 48, x + 5, 82, w), circle(x + 5, 33, 5.5)); // i
  x += 22;
  parts.push(segment(x + 5, 26, x + 5, 82, w)); // l
  x += 22;
  parts.push(segment(x + 5, 26, x + 5, 82, w)); // l
  x += 22;
  parts.push(ring(x + 18, 64, 16, w)); // o
  x += 46;
  parts.push(segment(x + 5, 46, x + 5, 82, w), arc(x + 19, 60, 14, Math.PI, 1.5 * Math.PI, w), segment(x + 19, 46, x + 25, 47, w)); // r
  x += 38;
  parts.push(segment(x + 4, 46, x + 17, 80, w), segment(x + 30, 46, x + 12, 96, w)); // y
  return union(...parts);
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const out = Buffer.alloc(12 + data.length);
  out.writeUInt32BE(data.length, 0);
  out.write(type, 4, "ascii");
  data.copy(out, 8);
  out.writeUInt32BE(crc32(out.subarray(4, 8 + data.length)), 8 + data.length);
  return out;
}
// RGBA, 8 bits a channel, unfiltered rows; colours un-premultiplied on the way out.
export function encodePng(c) {
  const raw = Buffer.alloc((c.w * 4 + 1) * c.h);
  for (let y = 0; y < c.h; y++) {
    for (let x = 0; x < c.w; x++) {
      const i = (y * c.w + x) * 4, o = y * (c.w * 4 + 1) + 1 + x * 4, a = c.px[i + 3];
      for (let k = 0; k < 3; k++) raw[o + k] = a > 0 ? Math.round((c.px[i + k] / a) * 255) : 0;
      raw[o + 3] = Math.round(a * 255);
    }
  }
  const head = Buffer.alloc(13);
  head.writeUInt32BE(c.w, 0);
  head.writeUInt32BE(c.h, 4);
  head.set([8, 6, 0, 0, 0], 8);
  const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
  return Buffer.concat([signature, chunk("IHDR", head), chunk("IDAT", deflateSync(raw, { level: 9 })), chunk("IEND", Buffer.alloc(0))]);
}

function logo(ink) {
  const c = canvas(504, 112);
  paintMark(c, 16, 16, 80);
  paint(c, wordmark(124), hex(ink));
  return encodePng(c);
}

export const DESIGN_HEADER = "/* Quillory design bundle: fonts.css, tokens.css and primitives.css, in that order. */\n";

function write(rel, data) {
  const path = join(WEB, rel);
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, data);
}

function main() {
  for (let n = 1; n <= 72; n++) write(`avatars/avatar_${String(n).padStart(2, "0")}.svg`, faceSvg(n));

  const mark = canvas(32, 32);
  paintMark(mark, 0, 0, 32);
  write("brand-mark.png", encodePng(mark));
  write("vendor/design/brand/logo-horizontal.png", logo("#181611"));
  write("vendor/design/brand/logo-horizontal-on-dark.png", logo("#f2ede2"));

  const design = (name) => readFileSync(join(WEB, "vendor/design", name));
  const parts = { fonts: design("fonts.css"), tokens: design("tokens.css"), primitives: design("primitives.css") };
  const bundle = Buffer.concat([Buffer.from(DESIGN_HEADER), parts.fonts, parts.tokens, parts.primitives]);
  write("vendor/design/design.css", bundle);
  const sha = (b) => createHash("sha256").update(b).digest("hex");
  const manifest = {
    consumer: "desktop",
    font_base: "./fonts/",
    sha256: { fonts: sha(parts.fonts), tokens: sha(parts.tokens), primitives: sha(parts.primitives), bundle: sha(bundle) },
  };
  write("vendor/design/MANIFEST.json", JSON.stringify(manifest, null, 2) + "\n");
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
