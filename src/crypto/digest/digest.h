#pragma once

// Digest method records and streaming digest contexts. Every hash of the library is reached
// through one immutable DigestMethod (compared by address) and every streaming computation through
// a DigestCtx.

#include <cstddef>
#include <cstdint>

namespace crypto {

inline constexpr std::size_t EVP_MAX_MD_SIZE = 64;
inline constexpr std::uint32_t EVP_MD_FLAG_XOF = 4;
// Set by the digest-then-sign layer: the context computes an HMAC held in its pctx.
inline constexpr std::uint32_t EVP_MD_CTX_HMAC = 0x800;

struct DigestCtx;

struct DigestMethod {
  int id;
  std::uint32_t md_size;
  std::uint32_t flags;
  void (*init)(DigestCtx* ctx);
  int (*update)(DigestCtx* ctx, const void* data, std::size_t len);
  void (*final)(DigestCtx* ctx, std::uint8_t* out);
  std::uint32_t block_size;
  std::uint32_t ctx_size;
  int (*final_xof)(DigestCtx* ctx, std::uint8_t* out, std::size_t len);
  void (*squeeze)(DigestCtx* ctx, std::uint8_t* out, std::size_t len);
};

// Release and duplicate hooks for the public-key context a digest-then-sign context carries.
struct DigestPctxOps {
  void (*free)(void* pctx);
  void* (*dup)(void* pctx);
};

struct DigestCtx {
  const DigestMethod* digest;
  void* md_data;
  int (*update)(DigestCtx* ctx, const void* data, std::size_t len);
  void* pctx;
  const DigestPctxOps* pctx_ops;
  std::uint32_t flags;
};

const DigestMethod* md_md4() noexcept;
const DigestMethod* md_md5() noexcept;
const DigestMethod* md_md5_sha1() noexcept;
const DigestMethod* md_ripemd160() noexcept;
const DigestMethod* md_sha1() noexcept;
const DigestMethod* md_sha224() noexcept;
const DigestMethod* md_sha256() noexcept;
const DigestMethod* md_sha384() noexcept;
const DigestMethod* md_sha512() noexcept;
const DigestMethod* md_sha512_224() noexcept;
const DigestMethod* md_sha512_256() noexcept;
const DigestMethod* md_sha3_224() noexcept;
const DigestMethod* md_sha3_256() noexcept;
const DigestMethod* md_sha3_384() noexcept;
const DigestMethod* md_sha3_512() noexcept;
const DigestMethod* md_shake128() noexcept;
const DigestMethod* md_shake256() noexcept;
// BLAKE2b-256: a record of its own that no getter name or id selects.
extern const DigestMethod kBlake2b256Method;

const DigestMethod* digest_by_name(const char* name) noexcept;
int digest_method_id(const DigestMethod* md) noexcept;

void digest_ctx_init(DigestCtx* ctx) noexcept;
// Binds and resets; the engine argument is accepted and ignored.
int digest_init_ex(DigestCtx* ctx, const DigestMethod* md, void* engine = nullptr) noexcept;
int digest_update(DigestCtx* ctx, const void* data, std::size_t len) noexcept;
int digest_final_ex(DigestCtx* ctx, std::uint8_t* out, unsigned* out_size) noexcept;
int EVP_DigestFinal(DigestCtx* ctx, std::uint8_t* out, unsigned* out_size) noexcept;
int digest_ctx_cleanup(DigestCtx* ctx) noexcept;
int EVP_MD_CTX_copy(DigestCtx* dst, const DigestCtx* src) noexcept;
int digest_ctx_copy_ex(DigestCtx* dst, const DigestCtx* src) noexcept;
// For an XOF method `out_size` is an input: the requested length.
int digest_oneshot(const void* data, std::size_t len, std::uint8_t* out, unsigned* out_size,
                   const DigestMethod* md, void* engine = nullptr) noexcept;
int mgf1_generate(std::uint8_t* out, std::size_t out_len, const std::uint8_t* seed,
                  std::size_t seed_len, const DigestMethod* md) noexcept;

// Hook used by the HMAC key type when digest-then-sign keys an HMAC inside a pctx. Installed by the
// public-key framework; absent until then.
using DigestHmacKeyHook = int (*)(DigestCtx* ctx);
void digest_set_hmac_key_hook(DigestHmacKeyHook hook) noexcept;

}  // namespace crypto
