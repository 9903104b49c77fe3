// The native OpenSSL peer of bench_crypto_pq: ML-KEM-768 through the EVP interface of a libcrypto
// loaded at run time, so the bench can be held against an OpenSSL other than the system's (for
// one built under /tmp) without linking to it. It speaks the protocol of openssl_peer.js:
//   argv[1]          the libcrypto shared object to load (libcrypto.so.3, libcrypto.so.4, ...)
//   "<op> <count>"   runs the operation <count> times in a loop and answers "done"
// Operations: keygen, encaps, decaps (ML-KEM-768), random32 (32 random bytes) and sha256_1 (a
// one-byte SHA-256), the last two as the size of one call into the library. The first line is
// "ready native - openssl <version>", or "error <reason>".
//
// Each operation is what a caller of the library does for it: key generation through a context
// made from the algorithm's name, encapsulation and decapsulation through a context made once from
// the key and initialised again per operation. Our side works on encoded keys and decodes the
// public key on every encapsulation; OpenSSL keeps its keys decoded, so this peer is the strict
// one.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// The library's handles are opaque here: only pointers to them cross the calls.
struct Pkey;
struct PkeyCtx;
struct Md;

struct Lib {
  unsigned (*version_major)();
  unsigned (*version_minor)();
  unsigned (*version_patch)();
  PkeyCtx* (*ctx_new_from_name)(void*, const char*, const char*);
  PkeyCtx* (*ctx_new_from_pkey)(void*, Pkey*, const char*);
  void (*ctx_free)(PkeyCtx*);
  int (*keygen_init)(PkeyCtx*);
  int (*generate)(PkeyCtx*, Pkey**);
  void (*pkey_free)(Pkey*);
  int (*encapsulate_init)(PkeyCtx*, const void*);
  int (*encapsulate)(PkeyCtx*, unsigned char*, std::size_t*, unsigned char*, std::size_t*);
  int (*decapsulate_init)(PkeyCtx*, const void*);
  int (*decapsulate)(PkeyCtx*, unsigned char*, std::size_t*, const unsigned char*, std::size_t);
  int (*rand_bytes)(unsigned char*, int);
  const Md* (*sha256)();
  int (*digest)(const void*, std::size_t, unsigned char*, unsigned*, const Md*, void*);
};

void say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) std::exit(1);
}

template <typename F>
bool bind(void* handle, const char* name, F*& slot) {
  slot = reinterpret_cast<F*>(::dlsym(handle, name));
  if (!slot) say(std::string("error ") + name + " is missing from the library");
  return slot != nullptr;
}

bool load(const char* path, Lib& lib) {
  void* h = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    say(std::string("error cannot load ") + path + ": " + ::dlerror());
    return false;
  }
  return bind(h, "OPENSSL_version_major", lib.version_major) &&
         bind(h, "OPENSSL_version_minor", lib.version_minor) &&
         bind(h, "OPENSSL_version_patch", lib.version_patch) &&
         bind(h, "EVP_PKEY_CTX_new_from_name", lib.ctx_new_from_name) &&
         bind(h, "EVP_PKEY_CTX_new_from_pkey", lib.ctx_new_from_pkey) &&
         bind(h, "EVP_PKEY_CTX_free", lib.ctx_free) &&
         bind(h, "EVP_PKEY_keygen_init", lib.keygen_init) &&
         bind(h, "EVP_PKEY_generate", lib.generate) && bind(h, "EVP_PKEY_free", lib.pkey_free) &&
         bind(h, "EVP_PKEY_encapsulate_init", lib.encapsulate_init) &&
         bind(h, "EVP_PKEY_encapsulate", lib.encapsulate) &&
         bind(h, "EVP_PKEY_decapsulate_init", lib.decapsulate_init) &&
         bind(h, "EVP_PKEY_decapsulate", lib.decapsulate) &&
         bind(h, "RAND_bytes", lib.rand_bytes) && bind(h, "EVP_sha256", lib.sha256) &&
         bind(h, "EVP_Digest", lib.digest);
}

constexpr const char* kAlg = "ML-KEM-768";
constexpr std::size_t kCiphertextLen = 1088;

struct State {
  Lib lib{};
  Pkey* key = nullptr;
  PkeyCtx* enc = nullptr;
  PkeyCtx* dec = nullptr;
  unsigned char ct[kCiphertextLen]{}, ss[32]{}, random[32]{}, md[32]{};
  unsigned sink = 0;

  Pkey* generate() {
    PkeyCtx* ctx = lib.ctx_new_from_name(nullptr, kAlg, nullptr);
    Pkey* out = nullptr;
    if (ctx && lib.keygen_init(ctx) > 0 && lib.generate(ctx, &out) > 0) {
      lib.ctx_free(ctx);
      return out;
    }
    if (ctx) lib.ctx_free(ctx);
    return nullptr;
  }
  bool encaps() {
    std::size_t ct_len = sizeof ct, ss_len = sizeof ss;
    return lib.encapsulate_init(enc, nullptr) > 0 &&
           lib.encapsulate(enc, ct, &ct_len, ss, &ss_len) > 0;
  }
  bool decaps() {
    std::size_t ss_len = sizeof ss;
    return lib.decapsulate_init(dec, nullptr) > 0 &&
           lib.decapsulate(dec, ss, &ss_len, ct, sizeof ct) > 0;
  }

  // Runs one operation `count` times; false when the library failed.
  bool run(const std::string& op, long count) {
    for (long i = 0; i < count; i++) {
      if (op == "keygen") {
        Pkey* k = generate();
        if (!k) return false;
        lib.pkey_free(k);
      } else if (op == "encaps") {
        if (!encaps()) return false;
        sink ^= ct[0];
      } else if (op == "decaps") {
        if (!decaps()) return false;
        sink ^= ss[0];
      } else if (op == "random32") {
        if (lib.rand_bytes(random, sizeof random) != 1) return false;
        sink ^= random[0];
      } else {
        unsigned len = 0;
        if (!lib.digest("a", 1, md, &len, lib.sha256(), nullptr)) return false;
        sink ^= md[0];
      }
    }
    return true;
  }
};

bool known(const std::string& op) {
  return op == "keygen" || op == "encaps" || op == "decaps" || op == "random32" || op == "sha256_1";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    say("error usage: bench_crypto_pq_openssl_peer LIBCRYPTO");
    return 1;
  }
  static State s;
  if (!load(argv[1], s.lib)) return 1;
  s.key = s.generate();
  s.enc = s.key ? s.lib.ctx_new_from_pkey(nullptr, s.key, nullptr) : nullptr;
  s.dec = s.key ? s.lib.ctx_new_from_pkey(nullptr, s.key, nullptr) : nullptr;
  if (!s.enc || !s.dec || !s.encaps() || !s.decaps()) {
    say(std::string("error ") + kAlg + " is not available in " + argv[1]);
    return 1;
  }
  // Warm-up, as the script does: caches and the library's lazy set-up before any timed request.
  for (const char* op : {"keygen", "encaps", "decaps", "random32", "sha256_1"}) s.run(op, 2000);

  say("ready native - openssl " + std::to_string(s.lib.version_major()) + "." +
      std::to_string(s.lib.version_minor()) + "." + std::to_string(s.lib.version_patch()));
  char line[256];
  while (std::fgets(line, sizeof line, stdin)) {
    char op[64] = {};
    long count = 0;
    if (std::sscanf(line, "%63s %ld", op, &count) != 2 || !known(op) || count <= 0) {
      line[std::strcspn(line, "\n")] = '\0';
      say(std::string("error unknown request \"") + line + "\"");
      continue;
    }
    if (!s.run(op, count)) {
      say(std::string("error ") + op + " failed");
      continue;
    }
    say("done");
  }
  if (s.sink == 0x12345) say("");  // keeps the results alive
  return 0;
}
