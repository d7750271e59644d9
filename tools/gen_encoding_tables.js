#!/usr/bin/env node
// Writes core/tools/encoding_tables.cpp: the GBK (GB18030 decoder) and windows-1252 tables of
// the WHATWG Encoding Standard, taken from a decoder that follows that standard.
//
//   node tools/gen_encoding_tables.js [output file]
//
// glibc's iconv differs from the standard on several bytes, so the tables come from a
// TextDecoder instead. Each candidate decoder is checked against fixed points of the standard
// first; the first that passes is used:
//   GBK:          Node's TextDecoder("gbk"), then Node's TextDecoder("gb18030") (the standard
//                 gives both labels the same decoder; Node's ICU "gbk" lacks the four-byte
//                 forms), then Chromium's TextDecoder("gbk");
//   windows-1252: Node's TextDecoder("windows-1252") (some Node releases decode it as
//                 ISO-8859-1), then Chromium's.
// Chromium is run headless from $CHROMIUM or /usr/bin/chromium.
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { execFileSync } = require('child_process');

const TWO_BYTE_POINTERS = 126 * 190;   // leads 81..FE, trails 40..7E and 80..FE
const FOUR_BYTE_BMP_POINTERS = 39420;  // four-byte pointers that name BMP code points

// Runs inside Node or inside the browser page: decodes every sequence the tables need.
// Each entry is the decoded code point, or -1 when the decoder refuses the sequence or
// gives more than one character.
function collect(TextDecoderClass, gbkLabel, singleByteLabel) {
  const one = (decoder, bytes) => {
    try {
      const text = decoder.decode(Uint8Array.from(bytes));
      const points = Array.from(text);
      return points.length === 1 ? points[0].codePointAt(0) : -1;
    } catch (e) {
      return -1;
    }
  };
  const out = { gbk: null, single: null };
  if (gbkLabel) {
    const gbk = new TextDecoderClass(gbkLabel, { fatal: true });
    const twoByte = [];
    for (let pointer = 0; pointer < 126 * 190; pointer++) {
      const lead = Math.floor(pointer / 190) + 0x81;
      const index = pointer % 190;
      const trail = index + (index < 0x3F ? 0x40 : 0x41);
      twoByte.push(one(gbk, [lead, trail]));
    }
    const fourByte = [];
    const fourBytes = (pointer) => {
      const b4 = pointer % 10, rest = Math.floor(pointer / 10);
      const b3 = rest % 126, rest2 = Math.floor(rest / 126);
      const b2 = rest2 % 10, b1 = Math.floor(rest2 / 10);
      return [b1 + 0x81, b2 + 0x30, b3 + 0x81, b4 + 0x30];
    };
    for (let pointer = 0; pointer < 39420; pointer++) fourByte.push(one(gbk, fourBytes(pointer)));
    const probes = {};
    for (const pointer of [39419, 39420, 188999, 189000, 189001, 200000, 1000000, 1237575, 1237576])
      probes[pointer] = one(gbk, fourBytes(pointer));
    out.gbk = { twoByte, fourByte, probes, single80: one(gbk, [0x80]), singleFF: one(gbk, [0xFF]) };
  }
  if (singleByteLabel) {
    const single = new TextDecoderClass(singleByteLabel, { fatal: true });
    out.single = [];
    for (let b = 0; b < 256; b++) out.single.push(one(single, [b]));
  }
  return out;
}

function fourBytePointerOf(b1, b2, b3, b4) {
  return (b1 - 0x81) * 12600 + (b2 - 0x30) * 1260 + (b3 - 0x81) * 10 + (b4 - 0x30);
}
function twoBytePointerOf(lead, trail) {
  return (lead - 0x81) * 190 + trail - (trail < 0x7F ? 0x40 : 0x41);
}

// Fixed points of the standard that a conforming GBK decoder must show; Node's ICU "gbk"
// fails the four-byte ones.
function gbkConforms(gbk) {
  if (!gbk) return false;
  const checks = [
    gbk.single80 === 0x20AC,
    gbk.singleFF === -1,
    gbk.twoByte[twoBytePointerOf(0xA1, 0xA1)] === 0x3000,
    gbk.twoByte[twoBytePointerOf(0xC4, 0xE3)] === 0x4F60,
    gbk.twoByte[twoBytePointerOf(0xA2, 0xE3)] === 0x20AC,
    gbk.fourByte[fourBytePointerOf(0x81, 0x30, 0x81, 0x30)] === 0x80,
    gbk.fourByte[7457] === 0xE7C7,
    gbk.fourByte[39419] === 0xFFFF,
    gbk.probes[39420] === -1,
    gbk.probes[188999] === -1,
    gbk.probes[189000] === 0x10000,
    gbk.probes[1237575] === 0x10FFFF,
    gbk.probes[1237576] === -1,
  ];
  // Beyond the BMP the decoder is arithmetic; make sure this one agrees.
  for (const pointer of [189001, 200000, 1000000])
    checks.push(gbk.probes[pointer] === 0x10000 + pointer - 189000);
  return checks.every(Boolean);
}

function windows1252Conforms(single) {
  if (!single) return false;
  const expected = { 0x80: 0x20AC, 0x81: 0x81, 0x8D: 0x8D, 0x8F: 0x8F, 0x90: 0x90, 0x9D: 0x9D,
                     0x9F: 0x178, 0x41: 0x41, 0xA0: 0xA0, 0xFF: 0xFF };
  return Object.entries(expected).every(([b, cp]) => single[Number(b)] === cp);
}

function collectInChromium(gbkLabel, singleByteLabel) {
  const chromium = process.env.CHROMIUM || '/usr/bin/chromium';
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'qv-encodings-'));
  try {
    const page = path.join(dir, 'collect.html');
    fs.writeFileSync(page, '<html><body><script>' + collect.toString() +
      '\ndocument.body.textContent = "BEGIN" + JSON.stringify(collect(TextDecoder, ' +
      JSON.stringify(gbkLabel) + ', ' + JSON.stringify(singleByteLabel) + ')) + "END";' +
      '</script></body></html>');
    const args = ['--headless', '--disable-gpu', '--user-data-dir=' + path.join(dir, 'profile'),
                  '--dump-dom', 'file://' + page];
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const dom = execFileSync(chromium, args, { maxBuffer: 64 << 20, stdio: ['ignore', 'pipe', 'ignore'] })
      .toString();
    const begin = dom.indexOf('BEGIN'), end = dom.lastIndexOf('END');
    if (begin < 0 || end < begin) throw new Error('no result from ' + chromium);
    const version = execFileSync(chromium, ['--version']).toString().trim();
    return { result: JSON.parse(dom.slice(begin + 5, end)), source: version + ' TextDecoder' };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

function pickGbk() {
  for (const label of ['gbk', 'gb18030']) {
    const { gbk } = collect(TextDecoder, label, null);
    if (gbkConforms(gbk)) return { gbk, source: `Node ${process.version} TextDecoder("${label}")` };
    console.error(`Node's TextDecoder("${label}") does not follow the standard; trying the next`);
  }
  const { result, source } = collectInChromium('gbk', null);
  if (gbkConforms(result.gbk)) return { gbk: result.gbk, source: source + '("gbk")' };
  throw new Error('no conforming GBK decoder found');
}

function pickWindows1252() {
  const { single } = collect(TextDecoder, null, 'windows-1252');
  if (windows1252Conforms(single))
    return { single, source: `Node ${process.version} TextDecoder("windows-1252")` };
  console.error(`Node's TextDecoder("windows-1252") does not follow the standard; using Chromium`);
  const { result, source } = collectInChromium(null, 'windows-1252');
  if (windows1252Conforms(result.single)) return { single: result.single, source: source + '("windows-1252")' };
  throw new Error('no conforming windows-1252 decoder found');
}

function hexList(values, width, perLine) {
  const lines = [];
  for (let i = 0; i < values.length; i += perLine)
    lines.push('    ' + values.slice(i, i + perLine)
      .map((v) => '0x' + v.toString(16).toUpperCase().padStart(width, '0')).join(', ') + ',');
  return lines.join('\n');
}

function main() {
  const output = process.argv[2] ||
    path.join(__dirname, '..', 'core', 'tools', 'encoding_tables.cpp');
  const { gbk, source: gbkSource } = pickGbk();
  const { single, source: singleSource } = pickWindows1252();

  // Two-byte table: 0 where the decoder refuses the pair (no pointer of the standard's index
  // is unmapped today, but a zero keeps the C++ side honest if one ever is).
  const twoByte = gbk.twoByte.map((cp) => {
    if (cp > 0xFFFF) throw new Error('two-byte GBK entry beyond the BMP: ' + cp.toString(16));
    return cp < 0 ? 0 : cp;
  });
  if (twoByte.length !== TWO_BYTE_POINTERS) throw new Error('two-byte table has the wrong size');

  // Four-byte BMP pointers as ranges: a new range wherever the code points stop running on.
  const ranges = [];
  gbk.fourByte.forEach((cp, pointer) => {
    if (cp < 0 || cp > 0xFFFF) throw new Error('four-byte pointer ' + pointer + ' not in the BMP');
    const last = ranges[ranges.length - 1];
    if (!last || last[1] + (pointer - last[0]) !== cp) ranges.push([pointer, cp]);
  });
  if (gbk.fourByte.length !== FOUR_BYTE_BMP_POINTERS) throw new Error('four-byte table has the wrong size');

  for (let b = 0; b < 256; b++) {
    if (single[b] < 0) throw new Error('windows-1252 refuses byte ' + b);
    if ((b < 0x80 || b >= 0xA0) && single[b] !== b) throw new Error('windows-1252 byte ' + b + ' is not Latin-1');
  }

  const text = `// Generated by tools/gen_encoding_tables.js; do not edit by hand.
// Regenerate with: node tools/gen_encoding_tables.js
// GBK tables from ${gbkSource}.
// windows-1252 table from ${singleSource}.
#include "core/tools/encoding_tables.hpp"

namespace qv::tools::encoding_tables {

const std::uint16_t gbk_two_byte[gbk_two_byte_size] = {
${hexList(twoByte, 4, 12)}
};

const Gb18030Range gb18030_ranges[] = {
${ranges.map(([p, cp]) => `    {${p}, 0x${cp.toString(16).toUpperCase().padStart(4, '0')}},`).join('\n')}
};
const std::size_t gb18030_ranges_size = sizeof gb18030_ranges / sizeof gb18030_ranges[0];

const std::uint16_t windows1252_high[windows1252_high_size] = {
${hexList(single.slice(0x80, 0xA0), 4, 8)}
};

} // namespace qv::tools::encoding_tables
`;
  fs.writeFileSync(output, text);
  console.error(`wrote ${output}: ${twoByte.length} two-byte entries, ${ranges.length} ranges`);
}

main();
