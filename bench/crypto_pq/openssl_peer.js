// The OpenSSL peer of bench_crypto_pq: ML-KEM-768 through Node's crypto module (Node 24.7 or
// later, which reaches OpenSSL's ML-KEM). The bench starts it with `--node PATH` and drives it over
// stdin/stdout, one request per line:
//   "<op> <count>"  runs the operation <count> times in a loop and answers "done".
// The bench reads this process's main-thread CPU time from the scheduler before the request and
// after the answer, while the thread waits for its next request, so the figure is the loop's
// (JavaScript's call into the native module included) plus the few microseconds of a request.
// Operations: keygen, encaps, decaps (ML-KEM-768), and two near-empty native calls that show the
// size of that call overhead: random32 (crypto.getRandomValues on 32 bytes) and sha256_1 (a
// one-byte SHA-256 through crypto.hash). The first line answered is
// "ready node <version> openssl <version>", or "error <reason>".
'use strict';

const crypto = require('crypto');
const fs = require('fs');

function say(line) {
  fs.writeSync(1, line + '\n');
}

const [major, minor] = process.versions.node.split('.').map(Number);
if (major < 24 || (major === 24 && minor < 7)) {
  say(`error node ${process.versions.node} is older than 24.7 (no ML-KEM in its crypto module)`);
  process.exit(1);
}

let keys, ciphertext;
try {
  keys = crypto.generateKeyPairSync('ml-kem-768');
  ciphertext = crypto.encapsulate(keys.publicKey).ciphertext;
} catch (e) {
  say(`error ML-KEM-768 is not available: ${e.message}`);
  process.exit(1);
}

const random = new Uint8Array(32);
let sink = 0;
const ops = {
  keygen: () => {
    sink ^= crypto.generateKeyPairSync('ml-kem-768').publicKey.asymmetricKeyType.length;
  },
  encaps: () => {
    sink ^= crypto.encapsulate(keys.publicKey).ciphertext[0];
  },
  decaps: () => {
    sink ^= crypto.decapsulate(keys.privateKey, ciphertext)[0];
  },
  random32: () => {
    sink ^= crypto.getRandomValues(random)[0];
  },
  sha256_1: () => {
    sink ^= crypto.hash('sha256', 'a', 'buffer')[0];
  },
};

function run(op, count) {
  for (let i = 0; i < count; i++) op();
}

// Warm-up: the JIT compiles the loops and OpenSSL fills its caches before any request is timed.
for (const op of Object.values(ops)) run(op, 2000);

say(`ready node ${process.versions.node} openssl ${process.versions.openssl}`);

// Requests are read synchronously: nothing but the timed loops runs on this thread.
const buf = Buffer.alloc(4096);
let pending = '';
for (;;) {
  let n;
  try {
    n = fs.readSync(0, buf, 0, buf.length, null);
  } catch (e) {
    if (e.code === 'EAGAIN') continue;
    throw e;
  }
  if (n === 0) break;
  pending += buf.toString('latin1', 0, n);
  let nl;
  while ((nl = pending.indexOf('\n')) >= 0) {
    const [name, countText] = pending.slice(0, nl).trim().split(/\s+/);
    pending = pending.slice(nl + 1);
    const count = Number(countText);
    if (!Object.hasOwn(ops, name) || !Number.isInteger(count) || count <= 0) {
      say(`error unknown request "${name} ${countText}"`);
      continue;
    }
    run(ops[name], count);
    say('done');
  }
}
if (sink === 0.5) say('');  // keeps the results alive
