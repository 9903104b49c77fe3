#pragma once

// The stream/block cipher object layer that drives CipherMethod records: the streaming
// ChaCha20-Poly1305 cipher and the legacy AES-CFB and DES records. Nothing on the TLS path uses
// it; it is library surface.

#include <cstddef>
#include <cstdint>

namespace crypto {

struct CipherCtx;

// Flag bits of CipherMethod::flags.
inline constexpr std::uint32_t CIPHER_MODE_ECB = 0x1;
inline constexpr std::uint32_t CIPHER_MODE_CBC = 0x2;
inline constexpr std::uint32_t CIPHER_MODE_CFB = 0x3;
inline constexpr std::uint32_t CIPHER_MODE_MASK = 0x7;
inline constexpr std::uint32_t CIPHER_FLAG_ALWAYS_CALL_INIT = 0x80;  // init without key and IV
inline constexpr std::uint32_t CIPHER_FLAG_CUSTOM_IV = 0x100;        // the cipher keeps its IV
inline constexpr std::uint32_t CIPHER_FLAG_CTRL_INIT = 0x200;        // ctrl 0 sets up the state
inline constexpr std::uint32_t CIPHER_FLAG_CUSTOM_CIPHER = 0x400;    // cipher returns a count
inline constexpr std::uint32_t CIPHER_FLAG_AEAD_CIPHER = 0x800;      // tag through ctrl 16/17
inline constexpr std::uint32_t CIPHER_FLAG_CUSTOM_COPY = 0x1000;     // ctrl 8 after a copy

inline constexpr int CIPHER_CTRL_INIT = 0;
inline constexpr int CIPHER_CTRL_COPY = 8;
inline constexpr int CIPHER_CTRL_AEAD_SET_IVLEN = 9;
inline constexpr int CIPHER_CTRL_AEAD_GET_TAG = 16;
inline constexpr int CIPHER_CTRL_AEAD_SET_TAG = 17;

struct CipherMethod {
  int nid;
  std::uint32_t block_size;
  std::uint32_t key_len;
  std::uint32_t iv_len;
  std::uint32_t ctx_size;
  std::uint32_t flags;
  int (*init)(CipherCtx* ctx, const std::uint8_t* key, const std::uint8_t* iv, int enc);
  // Custom ciphers return a byte count or -1; the others 1 or 0.
  int (*cipher)(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
  void (*cleanup)(CipherCtx* ctx);
  int (*ctrl)(CipherCtx* ctx, int type, int arg, void* ptr);
};

struct CipherCtx {
  const CipherMethod* method;
  void* cipher_data;
  int encrypt;
  std::uint8_t iv[16];
  unsigned num;  // position inside a CFB block
};

// Binds `method` (allocating its state), then keys it. Returns 1/0.
int cipher_ctx_init(CipherCtx* ctx, const CipherMethod* method, const std::uint8_t* key,
                    const std::uint8_t* iv, int enc);
// Runs the cipher hook; returns its result.
int cipher_update(CipherCtx* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
int cipher_ctx_ctrl(CipherCtx* ctx, int type, int arg, void* ptr);
// Byte copy of the state followed by the method's copy fix-up.
int cipher_ctx_copy(CipherCtx* out, const CipherCtx* in);
// Releases the state (zeroed first).
void cipher_ctx_cleanup(CipherCtx* ctx);

extern const CipherMethod cipher_chacha20_poly1305;

// Legacy records.
extern const CipherMethod cipher_aes_128_cfb1, cipher_aes_192_cfb1, cipher_aes_256_cfb1;
extern const CipherMethod cipher_aes_128_cfb8, cipher_aes_192_cfb8, cipher_aes_256_cfb8;
extern const CipherMethod cipher_aes_128_cfb128, cipher_aes_192_cfb128, cipher_aes_256_cfb128;
extern const CipherMethod cipher_des_ecb, cipher_des_cbc, cipher_des_ede_ecb, cipher_des_ede_cbc,
    cipher_des_ede3_ecb, cipher_des_ede3_cbc;

}  // namespace crypto
