// Byte streams over a temporary file, and the key printers' formats.

#include "crypto/bio/bio.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "crypto/bn/bignum.h"
#include "crypto/bytestring/bytestring.h"
#include "crypto/core/err.h"
#include "crypto/evp/evp.h"

namespace crypto {
namespace {

// A file stream over a temporary file; text() reads back everything written.
struct TempStream {
  // The destructor frees only the Bio and never calls fclose, so the file's lifetime rests with
  // the Bio created here with true as its second argument.
  std::FILE* f = std::tmpfile();
  Bio* bio = bio_new_fp(f, true);
  ~TempStream() { bio_free(bio); }
  // Returns the whole file from its first byte, not just what was written since the last call, so
  // repeated calls see the accumulated output.
  std::string text() {
    // Flushes first so bytes still buffered by the Bio's writes are in the file before it is read
    // back.
    std::fflush(f);
    std::rewind(f);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
    // A read followed by a write on an update stream needs a positioning call in between; seeking
    // to the end also makes later writes append rather than overwrite.
    std::fseek(f, 0, SEEK_END);
    return out;
  }
};

long g_calls = 0;
// Counts every call. Before an operation (BIO_CB_RETURN clear) it returns 0, which the test shows
// stops the write; after an operation it passes ret through unchanged.
long stop_before(Bio*, int oper, const char*, size_t, int, long, int ret, size_t*) {
  ++g_calls;
  return (oper & BIO_CB_RETURN) != 0 ? ret : 0;
}
// Counts every call and lets each operation proceed. It returns 1 for any positive result after
// the operation, yet bio_write still reports 8 bytes below, so that return is not taken as the
// byte count.
long pass_through(Bio*, int oper, const char*, size_t, int, long, int ret, size_t* processed) {
  ++g_calls;
  if ((oper & BIO_CB_RETURN) == 0) {
    EXPECT_EQ(processed, nullptr);  // nothing processed yet
  }
  if ((oper & BIO_CB_RETURN) != 0 && ret > 0) return 1;
  return ret;
}

TEST(Bio, WritesIndentsAndObservers) {
  TempStream s;
  ASSERT_NE(s.bio, nullptr);
  EXPECT_EQ(bio_indent(s.bio, 0, 128), 1);
  // An indent of 0 writes nothing, and 200 with a maximum of 128 writes exactly 128 spaces, which
  // is all the file holds at this point.
  EXPECT_EQ(bio_indent(s.bio, 200, 128), 1);
  EXPECT_EQ(s.text(), std::string(128, ' '));
  const std::string long_text(300, 'x');
  EXPECT_EQ(bio_printf(s.bio, "%s", long_text.c_str()), 300);  // the allocation path
  // The 128 spaces from the indents plus the 300 characters give 428.
  EXPECT_EQ(s.text().size(), 428u);
  // The counter covers both the indent and the printf writes, matching the file size.
  EXPECT_EQ(s.bio->bytes_written, 428u);

  g_calls = 0;
  s.bio->callback_ex = pass_through;
  EXPECT_EQ(bio_write(s.bio, "", 0), 0);  // length 0: no observer call
  EXPECT_EQ(g_calls, 0);
  EXPECT_EQ(bio_write(s.bio, "12345678", 8), 8);
  // One observer call before the write and one after it.
  EXPECT_EQ(g_calls, 2);
  // 428 + 8 = 436.
  EXPECT_EQ(s.bio->bytes_written, 436u);
  s.bio->callback_ex = stop_before;
  EXPECT_EQ(bio_write(s.bio, "abc", 3), 0);  // stopped before the write
  // Unchanged at 436 because the before-call returned 0 and nothing was written.
  EXPECT_EQ(s.bio->bytes_written, 436u);
  // Cleared so the later write reaches the stream directly.
  s.bio->callback_ex = nullptr;

  // Emptied first so error_peek_last sees only the error from the next call.
  error_queue_clear();
  EXPECT_EQ(bio_ctrl(s.bio, BIO_C_SET_FILENAME, BIO_FP_TEXT, const_cast<char*>("/tmp/x")), 0);
  EXPECT_EQ(err_reason(error_peek_last()), BIO_R_BAD_FOPEN_MODE);
  EXPECT_EQ(bio_write(s.bio, "z", 1), -2);  // the failed open left the stream uninitialised
  // Leaves the queue empty so later tests start without this error.
  error_queue_clear();
}

TEST(KeyPrint, NumbersAndHexDumps) {
  TempStream s;
  BigNum* v = bignum_new();
  bn_set_word(v, 255);
  // With indent 2 the line starts with two spaces, and 255 prints as decimal, then hex in
  // parentheses.
  ASSERT_EQ(print_bignum(s.bio, "n:", v, 2), 1);
  EXPECT_EQ(s.text(), "  n: 255 (0xff)\n");
  TempStream neg;
  bn_set_word(v, 1);
  // The sign is set by hand after bn_set_word, and it shows on both the decimal and the hex form.
  v->neg = 1;
  ASSERT_EQ(print_bignum(neg.bio, "n:", v, 0), 1);
  EXPECT_EQ(neg.text(), "n: -1 (-0x1)\n");
  TempStream big;
  // Cleared so the next value is plain 2^64.
  v->neg = 0;
  bn_set_word(v, 1);
  bn_lshift(v, v, 64);
  ASSERT_EQ(print_bignum(big.bio, "n:", v, 0), 1);
  // Unlike 255 and -1, 2^64 prints as the label alone, then a colon-separated byte dump on the
  // next line indented four spaces: 01 followed by eight 00 bytes.
  EXPECT_EQ(big.text(), "n:\n    01:00:00:00:00:00:00:00:00\n");
  bignum_free(v);
  TempStream dump;
  uint8_t bytes[16];
  for (int i = 0; i < 16; i++) bytes[i] = static_cast<uint8_t>(i);
  ASSERT_EQ(print_hex_dump(dump.bio, bytes, 16, 0), 1);
  // The dump begins with a newline, and each line is indented four spaces and holds at most 15
  // bytes with a trailing colon, so the 16th byte 0f sits alone on the last line.
  EXPECT_EQ(dump.text(), "\n    00:01:02:03:04:05:06:07:08:09:0a:0b:0c:0d:0e:\n    0f\n");
}

TEST(KeyPrint, KeysByType) {
  // An EC key: the private form names the curve and shows priv and pub.
  PKeyCtx* gen = pkey_ctx_new_id(EVP_PKEY_EC, nullptr);
  ASSERT_EQ(pkey_keygen_init(gen), 1);
  // The curve is chosen through a string control on the key generation context.
  ASSERT_EQ(pkey_ctx_ctrl_str(gen, "ec_paramgen_curve", "P-256"), 1);
  EVP_PKEY* ec = nullptr;
  ASSERT_EQ(pkey_keygen(gen, &ec), 1);
  pkey_ctx_free(gen);
  TempStream s;
  ASSERT_EQ(pkey_print_private(s.bio, ec, 0), 1);
  const std::string text = s.text();
  // rfind with a start position of 0 returning 0 checks that the text begins with this prefix.
  EXPECT_EQ(text.rfind("Private-Key: (P-256)\npriv:", 0), 0u) << text;
  // The generated public point is dumped after pub: and starts with the byte 04.
  EXPECT_NE(text.find("pub:\n    04:"), std::string::npos) << text;
  // A key read with its public point compressed shows it compressed: P-256, d = 1, Q = G.
  const uint8_t pkcs8[] = {
      0x30, 0x67, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02,
      0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x04, 0x4d, 0x30, 0x4b,
      0x02, 0x01, 0x01, 0x04, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0xa1, 0x24, 0x03, 0x22, 0x00, 0x03, 0x6b, 0x17,
      0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5, 0x63, 0xa4, 0x40, 0xf2, 0x77,
      0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0, 0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96};
  CBS in;
  cbs_init(&in, pkcs8, sizeof pkcs8);
  // Parses the DER private key from the CBS into a key.
  EVP_PKEY* compressed = pkey_parse_private_key(&in);
  ASSERT_NE(compressed, nullptr);
  TempStream c;
  ASSERT_EQ(pkey_print_private(c.bio, compressed, 0), 1);
  // The 33-byte public value starting with 03 is dumped as 15, 15 and 3 bytes per line.
  EXPECT_EQ(c.text(),
            "Private-Key: (P-256)\n"
            "priv: 1 (0x1)\n"
            "pub:\n"
            "    03:6b:17:d1:f2:e1:2c:42:47:f8:bc:e6:e5:63:a4:\n"
            "    40:f2:77:03:7d:81:2d:eb:33:a0:f4:a1:39:45:d8:\n"
            "    98:c2:96\n");
  pkey_free(compressed);
  TempStream p;
  // The indent of 4 applies to the single parameters line.
  ASSERT_EQ(pkey_print_params(p.bio, ec, 4), 1);
  EXPECT_EQ(p.text(), "    ECDSA-Parameters: (P-256)\n");
  // A curve without a NIST short name.
  PKeyCtx* kgen = pkey_ctx_new_id(EVP_PKEY_EC, nullptr);
  ASSERT_EQ(pkey_keygen_init(kgen), 1);
  ASSERT_EQ(pkey_ctx_set_ec_curve(kgen, 714), 1);  // secp256k1
  EVP_PKEY* k1 = nullptr;
  ASSERT_EQ(pkey_keygen(kgen, &k1), 1);
  pkey_ctx_free(kgen);
  TempStream k1s;
  ASSERT_EQ(pkey_print_params(k1s.bio, k1, 0), 1);
  // The curve has no NIST short name, so the parameters print falls back to unknown curve.
  EXPECT_EQ(k1s.text(), "ECDSA-Parameters: (unknown curve)\n");
  pkey_free(k1);
  // X25519 has no printer.
  PKeyCtx* xgen = pkey_ctx_new_id(EVP_PKEY_X25519, nullptr);
  EVP_PKEY* x = nullptr;
  ASSERT_EQ(pkey_keygen_init(xgen), 1);
  ASSERT_EQ(pkey_keygen(xgen, &x), 1);
  pkey_ctx_free(xgen);
  TempStream u;
  // Returns 1 even though X25519 has no printer, and writes a notice instead of the key.
  ASSERT_EQ(pkey_print_public(u.bio, x, 0), 1);
  EXPECT_EQ(u.text(), "Public Key algorithm unsupported\n");
  pkey_free(x);
  // ec is freed last because the parameters print above still uses it.
  pkey_free(ec);
}

}  // namespace
}  // namespace crypto
