'use strict'

// cmake -E tar fixes an entry's modification time but still writes the staged file's access and
// change times into each entry's extended-timestamp field, and the building user's ids, so two
// builds of the same sources differ in those bytes. This sets both times to the modification time
// and the ids to 0, in place: the fields keep their lengths and no checksum covers them.
//
//   node zipstable.js <archive.zip>

const fs = require('fs')

const EXTENDED_TIMESTAMP = 0x5455
const UNIX_IDS = 0x7875

function fixExtra (buf, start, length) {
  let at = start
  const end = start + length
  while (at + 4 <= end) {
    const tag = buf.readUInt16LE(at)
    const size = buf.readUInt16LE(at + 2)
    const data = at + 4
    if (tag === EXTENDED_TIMESTAMP && size >= 5) {
      const mtime = buf.readUInt32LE(data + 1)
      for (let t = data + 5; t + 4 <= data + size; t += 4) buf.writeUInt32LE(mtime, t)
    } else if (tag === UNIX_IDS && size >= 3) {
      const uidSize = buf[data + 1]
      buf.fill(0, data + 2, Math.min(data + 2 + uidSize, data + size))
      const gidAt = data + 2 + uidSize
      if (gidAt < data + size) buf.fill(0, gidAt + 1, Math.min(gidAt + 1 + buf[gidAt], data + size))
    }
    at = data + size
  }
}

function main (file) {
  const buf = fs.readFileSync(file)
  let eocd = -1
  for (let i = buf.length - 22; i >= 0; i--) {
    if (buf.readUInt32LE(i) === 0x06054b50) { eocd = i; break }
  }
  if (eocd < 0) throw new Error(`${file}: no end of central directory`)
  const count = buf.readUInt16LE(eocd + 10)
  let at = buf.readUInt32LE(eocd + 16)
  for (let n = 0; n < count; n++) {
    if (buf.readUInt32LE(at) !== 0x02014b50) throw new Error(`${file}: bad central directory entry ${n}`)
    const nameLength = buf.readUInt16LE(at + 28)
    const extraLength = buf.readUInt16LE(at + 30)
    const commentLength = buf.readUInt16LE(at + 32)
    fixExtra(buf, at + 46 + nameLength, extraLength)
    const local = buf.readUInt32LE(at + 42)
    if (buf.readUInt32LE(local) !== 0x04034b50) throw new Error(`${file}: bad local header ${n}`)
    fixExtra(buf, local + 30 + buf.readUInt16LE(local + 26), buf.readUInt16LE(local + 28))
    at += 46 + nameLength + extraLength + commentLength
  }
  fs.writeFileSync(file, buf)
}

main(process.argv[2])
