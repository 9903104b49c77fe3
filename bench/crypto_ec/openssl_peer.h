#pragma once
// OpenSSL's curve operations, kept in their own file so its macros stay away from our headers.

#include <cstdint>

struct OpenSslCurveOp;
// op: "ecdsa_sign", "ecdsa_verify", "ecdh" on the curve name ("P-256", "P-384"), or "x25519",
// "ed25519_sign", "ed25519_verify" (curve ignored).
OpenSslCurveOp* openssl_curve_op_new(const char* op, const char* curve);
// Runs one operation; returns 1 on success.
int openssl_curve_op_run(OpenSslCurveOp* op);
void openssl_curve_op_free(OpenSslCurveOp* op);
