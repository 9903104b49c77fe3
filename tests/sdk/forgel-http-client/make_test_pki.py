"""Makes the test PKI of the HTTP client's tests in a directory given as the only argument:
a test CA, a server certificate for localhost, 127.0.0.1 and target.test signed by it, a server
certificate for another name only, an expired server certificate, and a server certificate from a CA that nobody trusts."""

import datetime
import sys
from pathlib import Path

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID
import ipaddress

out = Path(sys.argv[1])
now = datetime.datetime.now(datetime.timezone.utc)


def name(cn):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def write_key(key, path):
    path.write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                       serialization.PrivateFormat.PKCS8,
                                       serialization.NoEncryption()))


def make_ca(cn):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder().subject_name(name(cn)).issuer_name(name(cn))
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                         content_commitment=False, key_encipherment=False,
                                         data_encipherment=False, key_agreement=False,
                                         encipher_only=False, decipher_only=False), critical=True)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_leaf(ca_key, ca_cert, before, after, names=("localhost", "target.test")):
    key = ec.generate_private_key(ec.SECP256R1())
    sans = [x509.DNSName(n) for n in names]
    if "localhost" in names:
        sans.append(x509.IPAddress(ipaddress.ip_address("127.0.0.1")))
    cert = (x509.CertificateBuilder().subject_name(name("localhost"))
            .issuer_name(ca_cert.subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(before).not_valid_after(after)
            .add_extension(x509.SubjectAlternativeName(sans), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def pem(cert):
    return cert.public_bytes(serialization.Encoding.PEM)


ca_key, ca = make_ca("Keystead Test CA")
other_key, other = make_ca("Untrusted Test CA")
(out / "ca.pem").write_bytes(pem(ca))
key, cert = make_leaf(ca_key, ca, now - datetime.timedelta(days=1),
                     now + datetime.timedelta(days=30), names=("other.test",))
write_key(key, out / "wronghost.key")
(out / "wronghost.pem").write_bytes(pem(cert))
for label, issuer_key, issuer, before, after in [
        ("server", ca_key, ca, now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)),
        ("expired", ca_key, ca, now - datetime.timedelta(days=30), now - datetime.timedelta(days=1)),
        ("untrusted", other_key, other, now - datetime.timedelta(days=1),
         now + datetime.timedelta(days=30))]:
    key, cert = make_leaf(issuer_key, issuer, before, after)
    write_key(key, out / f"{label}.key")
    (out / f"{label}.pem").write_bytes(pem(cert))
