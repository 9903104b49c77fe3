"""The emulator's test CA, the certificates it exports and the password-encrypted private keys.

A root CA and an issuing CA are made on first use (EC P-256, so that start-up stays quick). They
issue the TLS certificate of the emulator's HTTPS port and every certificate that the
certificate service exports. Exported private keys are PKCS#8 EncryptedPrivateKeyInfo with
PKCS#5 PBES2, written here field by field so that a fixture can choose the key derivation
(PBKDF2 with any HMAC-SHA digest, or scrypt), its parameters and the AES-CBC key size.
"""

import base64
import datetime
import hashlib
import os
import ssl
import threading

# DER helpers -------------------------------------------------------------------------------


def _len(n):
    if n < 0x80:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(b)]) + b


def tlv(tag, content):
    return bytes([tag]) + _len(len(content)) + content


def seq(*items):
    return tlv(0x30, b"".join(items))


def octets(b):
    return tlv(0x04, b)


def integer(n):
    b = n.to_bytes(max(1, (n.bit_length() + 8) // 8), "big")
    return tlv(0x02, b)


def null():
    return b"\x05\x00"


def oid(dotted):
    parts = [int(x) for x in dotted.split(".")]
    body = bytes([40 * parts[0] + parts[1]])
    for p in parts[2:]:
        chunk = [p & 0x7F]
        p >>= 7
        while p:
            chunk.append(0x80 | (p & 0x7F))
            p >>= 7
        body += bytes(reversed(chunk))
    return tlv(0x06, body)


OID_PBES2 = "1.2.840.113549.1.5.13"
OID_PBKDF2 = "1.2.840.113549.1.5.12"
OID_SCRYPT = "1.3.6.1.4.1.11591.4.11"
OID_PBES1_MD5_DES = "1.2.840.113549.1.5.3"
OID_DES_EDE3_CBC = "1.2.840.113549.3.7"
PRF_OIDS = {"sha1": "1.2.840.113549.2.7", "sha224": "1.2.840.113549.2.8",
            "sha256": "1.2.840.113549.2.9", "sha384": "1.2.840.113549.2.10",
            "sha512": "1.2.840.113549.2.11"}
CIPHERS = {"aes-128-cbc": ("2.16.840.1.101.3.4.1.2", 16),
           "aes-192-cbc": ("2.16.840.1.101.3.4.1.22", 24),
           "aes-256-cbc": ("2.16.840.1.101.3.4.1.42", 32)}


def pem(label, der, crlf=False):
    nl = "\r\n" if crlf else "\n"
    b64 = base64.b64encode(der).decode()
    lines = [b64[i:i + 64] for i in range(0, len(b64), 64)]
    return "-----BEGIN %s-----%s%s%s-----END %s-----%s" % (label, nl, nl.join(lines), nl, label,
                                                            nl)


def encrypt_pkcs8(key_der, password, opts=None):
    """PKCS#8 EncryptedPrivateKeyInfo (PBES2) of a PrivateKeyInfo DER, as PEM text.

    opts: kdf "pbkdf2" (default) or "scrypt"; prf "sha1".."sha512" (default "sha256");
    iterations (2048); scrypt_n (16384), scrypt_r (8), scrypt_p (1); cipher "aes-128-cbc",
    "aes-192-cbc" or "aes-256-cbc" (default); salt_length (16); key_length_param (write the
    optional key length, default false); explicit_prf (write the PRF even when it is SHA-1).
    For refusal tests: kdf "pbes1" (PBES1 with MD5 and DES) or cipher "des-ede3-cbc";
    skip_derivation (a random key in place of the derived one, for parameters a reader must
    refuse before deriving).
    """
    from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
    opts = opts or {}
    if opts.get("kdf") == "pbes1" or opts.get("cipher") == "des-ede3-cbc":
        # Schemes the program must refuse: the structure is real, the data random, since the
        # reader stops at the algorithm identifiers.
        if opts.get("kdf") == "pbes1":
            alg = seq(oid(OID_PBES1_MD5_DES), seq(octets(os.urandom(8)), integer(2048)))
        else:
            kdf_alg = seq(oid(OID_PBKDF2), seq(octets(os.urandom(16)), integer(2048),
                                               seq(oid(PRF_OIDS["sha256"]), null())))
            alg = seq(oid(OID_PBES2), seq(kdf_alg, seq(oid(OID_DES_EDE3_CBC),
                                                       octets(os.urandom(8)))))
        data = os.urandom((len(key_der) // 8 + 1) * 8)
        return pem("ENCRYPTED PRIVATE KEY", seq(alg, octets(data)))
    cipher_name = opts.get("cipher", "aes-256-cbc")
    cipher_oid, key_size = CIPHERS[cipher_name]
    salt = os.urandom(int(opts.get("salt_length", 16)))
    kdf = opts.get("kdf", "pbkdf2")
    key_len_field = integer(key_size) if opts.get("key_length_param") else b""
    if kdf == "pbkdf2":
        prf = opts.get("prf", "sha256")
        iterations = int(opts.get("iterations", 2048))
        key = os.urandom(key_size) if opts.get("skip_derivation") else hashlib.pbkdf2_hmac(
            prf, password, salt, iterations, key_size)
        prf_field = b"" if prf == "sha1" and not opts.get("explicit_prf") else seq(
            oid(PRF_OIDS[prf]), null())
        kdf_alg = seq(oid(OID_PBKDF2), seq(octets(salt), integer(iterations), key_len_field,
                                           prf_field))
    elif kdf == "scrypt":
        n, r, p = int(opts.get("scrypt_n", 16384)), int(opts.get("scrypt_r", 8)), int(
            opts.get("scrypt_p", 1))
        key = os.urandom(key_size) if opts.get("skip_derivation") else hashlib.scrypt(
            password, salt=salt, n=n, r=r, p=p, maxmem=256 * 1024 * 1024, dklen=key_size)
        kdf_alg = seq(oid(OID_SCRYPT), seq(octets(salt), integer(n), integer(r), integer(p),
                                           key_len_field))
    else:
        raise ValueError("unknown key derivation %r" % kdf)
    iv = os.urandom(16)
    pad = 16 - len(key_der) % 16
    enc = Cipher(algorithms.AES(key), modes.CBC(iv)).encryptor()
    data = enc.update(key_der + bytes([pad]) * pad) + enc.finalize()
    alg = seq(oid(OID_PBES2), seq(kdf_alg, seq(oid(cipher_oid), octets(iv))))
    return pem("ENCRYPTED PRIVATE KEY", seq(alg, octets(data)))


def decrypt_pkcs8_for_test(pem_text, password):
    """Decrypts with the cryptography package (an independent check used by the self-test)."""
    from cryptography.hazmat.primitives import serialization
    return serialization.load_pem_private_key(pem_text.encode(), password)


# The CA ------------------------------------------------------------------------------------


class CertificateAuthority:
    def __init__(self, state_dir):
        self.dir = state_dir
        self.lock = threading.RLock()
        self._root = None
        self._issuer = None
        self._materials = {}
        self._server_files = None

    def _x509(self):
        from cryptography import x509
        from cryptography.hazmat.primitives import hashes, serialization
        from cryptography.hazmat.primitives.asymmetric import ec, rsa
        from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
        return x509, hashes, serialization, ec, rsa, ExtendedKeyUsageOID, NameOID

    def _make_ca(self, name, parent, path_len):
        x509, hashes, serialization, ec, rsa, EKU, NameOID = self._x509()
        key = ec.generate_private_key(ec.SECP256R1())
        subject = x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Keystead Emulator"),
                             x509.NameAttribute(NameOID.COMMON_NAME, name)])
        now = datetime.datetime.now(datetime.timezone.utc)
        issuer_name = parent[0].subject if parent else subject
        signer = parent[1] if parent else key
        cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(issuer_name)
                .public_key(key.public_key()).serial_number(x509.random_serial_number())
                .not_valid_before(now - datetime.timedelta(days=1))
                .not_valid_after(now + datetime.timedelta(days=3650))
                .add_extension(x509.BasicConstraints(ca=True, path_length=path_len), True)
                .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                             False), True)
                .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                               False)
                .sign(signer, hashes.SHA256()))
        return cert, key

    def _ensure(self):
        with self.lock:
            if self._root is None:
                self._root = self._make_ca("Keystead Emulator Root CA", None, 1)
                self._issuer = self._make_ca("Keystead Emulator Issuing CA", self._root, 0)
                with open(os.path.join(self.dir, "ca.pem"), "w") as f:
                    f.write(self.ca_pem_of(self._root[0]))

    def ca_pem_of(self, cert):
        _, _, serialization, *_ = self._x509()
        return cert.public_bytes(serialization.Encoding.PEM).decode()

    def ca_file(self):
        self._ensure()
        return os.path.join(self.dir, "ca.pem")

    def ca_pem(self):
        self._ensure()
        return self.ca_pem_of(self._root[0])

    def issue(self, common_name, sans, key_type="ec-p256", days=365, server=True):
        x509, hashes, serialization, ec, rsa, EKU, NameOID = self._x509()
        import ipaddress
        self._ensure()
        if key_type == "ec-p256":
            key = ec.generate_private_key(ec.SECP256R1())
        elif key_type == "ec-p384":
            key = ec.generate_private_key(ec.SECP384R1())
        elif key_type.startswith("rsa-"):
            key = rsa.generate_private_key(65537, int(key_type[4:]))
        else:
            raise ValueError("unknown key type %r" % key_type)
        now = datetime.datetime.now(datetime.timezone.utc)
        names = []
        for s in sans:
            try:
                names.append(x509.IPAddress(ipaddress.ip_address(s)))
            except ValueError:
                names.append(x509.DNSName(s))
        issuer_cert, issuer_key = self._issuer
        b = (x509.CertificateBuilder()
             .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)]))
             .issuer_name(issuer_cert.subject).public_key(key.public_key())
             .serial_number(x509.random_serial_number())
             .not_valid_before(now - datetime.timedelta(hours=1))
             .not_valid_after(now + datetime.timedelta(days=days))
             .add_extension(x509.BasicConstraints(ca=False, path_length=None), True)
             .add_extension(x509.ExtendedKeyUsage([EKU.SERVER_AUTH, EKU.CLIENT_AUTH]), False))
        if names:
            b = b.add_extension(x509.SubjectAlternativeName(names), False)
        cert = b.sign(issuer_key, hashes.SHA256())
        key_der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                    serialization.NoEncryption())
        return (cert.public_bytes(serialization.Encoding.PEM).decode(),
                self.ca_pem_of(issuer_cert) + self.ca_pem_of(self._root[0]), key_der)

    def material(self, fixture):
        """Certificate, chain and PKCS#8 key DER of one certificate fixture, made once."""
        ident = (fixture["qrn"], fixture.get("generation", 0), fixture.get("key_type", "ec-p256"),
                 fixture.get("common_name"), tuple(fixture.get("sans", [])))
        with self.lock:
            if ident in self._materials:
                return self._materials[ident]
            if fixture.get("private_key_pem"):
                from cryptography.hazmat.primitives import serialization
                k = serialization.load_pem_private_key(fixture["private_key_pem"].encode(), None)
                key_der = k.private_bytes(serialization.Encoding.DER,
                                          serialization.PrivateFormat.PKCS8,
                                          serialization.NoEncryption())
                m = {"certificate": fixture["certificate_pem"],
                     "chain": fixture.get("chain_pem", ""), "key_der": key_der}
            else:
                cn = fixture.get("common_name") or fixture["qrn"].rsplit("/", 1)[-1] + ".test"
                cert, chain, key_der = self.issue(cn, fixture.get("sans", [cn]),
                                                  fixture.get("key_type", "ec-p256"),
                                                  int(fixture.get("validity_days", 365)))
                m = {"certificate": cert, "chain": chain, "key_der": key_der}
            self._materials[ident] = m
            return m

    def encrypt_key(self, key_der, password, opts):
        if opts.get("unencrypted"):
            return pem("PRIVATE KEY", key_der)
        return encrypt_pkcs8(key_der, password, opts)

    def server_context(self):
        with self.lock:
            if self._server_files is None:
                cert, chain, key_der = self.issue("localhost", ["localhost", "127.0.0.1", "::1"])
                cert_path = os.path.join(self.dir, "server.pem")
                key_path = os.path.join(self.dir, "server.key")
                with open(cert_path, "w") as f:
                    # Leaf and issuing CA; the root is what clients trust.
                    f.write(cert + chain.split("-----END CERTIFICATE-----")[0] +
                            "-----END CERTIFICATE-----\n")
                fd = os.open(key_path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
                with os.fdopen(fd, "w") as f:
                    f.write(pem("PRIVATE KEY", key_der))
                self._server_files = (cert_path, key_path)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(*self._server_files)
        ctx.set_alpn_protocols(["http/1.1"])
        return ctx
