#!/usr/bin/python3
"""Self-test of the emulator: every operation once, every fault kind once.

Requests are signed with emu_sign.sign_request, the emulator's own small signer (the program's
signer is tested against the emulator elsewhere). Run: /usr/bin/python3 selftest.py
"""

import base64
import datetime
import http.client
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import emu_cbor  # noqa: E402
import emu_certs  # noqa: E402
import emu_sign  # noqa: E402

AKID = "NKSAEMULATORTEST0001"
SECRET = "emulator/test/secret/key+0001"
SAMPLE = os.path.join(HERE, "fixtures", "sample.json")
TELEMETRY_PATH = "/service/NimbraWorkloadTelemetryService/operation/PutCertificateTelemetry"


def local_name(tag):
    return tag.rsplit("}", 1)[-1]


def xml_find(root, name):
    for el in root.iter():
        if local_name(el.tag) == name:
            return el
    return None


class Emulator:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="emu-selftest-")
        started = time.monotonic()
        self.proc = subprocess.Popen(
            [sys.executable, os.path.join(HERE, "emulator.py"), "--fixtures", SAMPLE, "--tls",
             "--state-dir", self.dir, "--exit-on-stdin-eof"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline()
        self.startup_seconds = time.monotonic() - started
        if not line.startswith("KEYSTEAD-EMULATOR READY"):
            raise RuntimeError("no ready line: %r" % line)
        self.info = dict(kv.split("=", 1) for kv in line.split()[2:])
        self.port = int(self.info["port"])
        self.tls_port = int(self.info["tls_port"])

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.dir, ignore_errors=True)


EMU = None


def request(method, path, body=b"", headers=(), tls=False, timeout=10):
    if tls:
        ctx = ssl.create_default_context(cafile=EMU.info["ca_file"])
        conn = http.client.HTTPSConnection("localhost", EMU.tls_port, context=ctx,
                                           timeout=timeout)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", EMU.port, timeout=timeout)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        hdrs = list(headers)
        if not any(n.lower() == "host" for n, _ in hdrs):
            hdrs.insert(0, ("host", "%s:%d" % ("localhost" if tls else "127.0.0.1",
                                               EMU.tls_port if tls else EMU.port)))
        for n, v in hdrs:
            conn.putheader(n, v.encode("utf-8") if isinstance(v, str) else v)
        if body or method in ("POST", "PUT"):
            conn.putheader("content-length", str(len(body)))
        conn.endheaders(body)
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def signed(method, path, body=b"", headers=(), service="vaultra", akid=AKID, secret=SECRET,
           token=None, algorithm=emu_sign.ALG_V4, tls=False, when=None, timeout=10):
    host = "localhost:%d" % EMU.tls_port if tls else "127.0.0.1:%d" % EMU.port
    url = "%s://%s%s" % ("https" if tls else "http", host, path)
    hdrs = emu_sign.sign_request(method, url, [("host", host)] + list(headers), body, akid,
                                 secret, "us-east-1", service, session_token=token,
                                 algorithm=algorithm, when=when)
    return request(method, path, body, hdrs, tls=tls, timeout=timeout)


def vaultra(op, doc, headers_extra=(), **kw):
    body = json.dumps(doc).encode()
    return signed("POST", "/", body, [("content-type", "application/x-qel-json-1.1"),
                                      ("x-qel-target", "vaultra." + op)] + list(headers_extra),
                  **kw)


def ixu(params, **kw):
    body = urllib.parse.urlencode(params, quote_via=urllib.parse.quote).encode()
    headers = [("content-type", "application/x-www-form-urlencoded")]
    if kw.pop("unsigned", False):
        return request("POST", "/", body, headers)
    return signed("POST", "/", body, headers, service="ixu", **kw)


def control(method, path, doc=None):
    body = json.dumps(doc).encode() if doc is not None else b""
    status, _, data = request(method, "/_emulator" + path, body,
                              [("content-type", "application/json")])
    return status, json.loads(data) if data else None


def last_entry(operation):
    _, log = control("GET", "/requests?operation=" + operation)
    return log[-1]


class Operations(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")

    def test_get_secret_value(self):
        status, headers, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual(status, 200, data)
        doc = json.loads(data)
        self.assertEqual(doc["SecretString"], '{"user":"app","password":"hunter2"}')
        self.assertEqual(doc["Name"], "app/db")
        self.assertIn("NIMBRACURRENT", doc["VersionStages"])
        self.assertIn("x-qeln-requestid", headers)
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db",
                                                     "VersionStage": "NIMBRAPREVIOUS"})
        self.assertEqual(json.loads(data)["SecretString"], '{"user":"app","password":"old"}')
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/binary"})
        self.assertEqual(base64.b64decode(json.loads(data)["SecretBinary"]), b"\x00\x01\x02")
        status, _, data = vaultra("GetSecretValue", {"SecretId": "nope"})
        self.assertEqual((status, json.loads(data)["__type"]), (400, "ResourceNotFoundException"))
        entry = last_entry("vaultra.GetSecretValue")
        self.assertTrue(entry["signature"]["valid"])
        self.assertEqual(entry["signature"]["service"], "vaultra")

    def test_non_ascii_header_values_are_signed_as_utf8(self):
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"},
                                  headers_extra=[("x-app-note", "caf\u00e9  \u00fc")])
        self.assertEqual(status, 200, data)

    def test_ecdsa_variant_and_session_token(self):
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"},
                                  algorithm=emu_sign.ALG_V4A)
        self.assertEqual(status, 200, data)
        self.assertEqual(last_entry("vaultra.GetSecretValue")["signature"]["algorithm"],
                         emu_sign.ALG_V4A)

    def test_bad_signatures_are_refused(self):
        cases = [
            (dict(secret="wrong"), 403, "InvalidSignatureException"),
            (dict(akid="NKSAUNKNOWN"), 403, "UnrecognizedClientException"),
            (dict(when=datetime.datetime.now(datetime.timezone.utc) -
                  datetime.timedelta(hours=1)), 403, "InvalidSignatureException"),
            (dict(service="sgl"), 403, "InvalidSignatureException"),
            (dict(algorithm=emu_sign.ALG_V4A, secret="wrong"), 403,
             "InvalidSignatureException"),
        ]
        for kw, status, code in cases:
            got, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"}, **kw)
            self.assertEqual((got, json.loads(data)["__type"]), (status, code), kw)
        got, _, data = request("POST", "/", b"{}", [("x-qel-target", "vaultra.GetSecretValue")])
        self.assertEqual((got, json.loads(data)["__type"]),
                         (403, "MissingAuthenticationTokenException"))
        entry = last_entry("vaultra.GetSecretValue")
        self.assertFalse(entry["signature"]["valid"])

    def test_presigned_query_and_payload_header(self):
        # Query placement: only host is signed; the body is hashed as sent (here empty).
        url = emu_sign.presign_url(
            "POST", "http://127.0.0.1:%d/?Action=GetCallerIdentity&Version=2016-11-15&a=b+c" %
            EMU.port, AKID, SECRET, "us-east-1", "ixu")
        parts = urllib.parse.urlsplit(url)
        status, _, data = request("POST", parts.path + "?" + parts.query)
        self.assertEqual(status, 200, data)
        sig = last_entry("ixu.GetCallerIdentity")["signature"]
        self.assertEqual((sig["valid"], sig["signed_headers"]), (True, ["host"]))
        status, _, data = request("POST", parts.path + "?" + parts.query.replace("a=b", "a=x"))
        self.assertEqual(status, 403, data)
        host = "127.0.0.1:%d" % EMU.port
        body = b"Action=GetCallerIdentity&Version=2016-11-15"
        hdrs = emu_sign.sign_request("POST", "http://%s/" % host, [
            ("host", host), ("content-type", "application/x-www-form-urlencoded")], body, AKID,
            SECRET, "us-east-1", "ixu", content_sha256_header=True)
        status, _, data = request("POST", "/", body, hdrs)
        self.assertEqual(status, 200, data)
        tampered = [(n, "0" * 64 if n == "x-qel-content-sha256" else v) for n, v in hdrs]
        status, _, data = request("POST", "/", body, tampered)
        self.assertEqual(status, 403, data)

    def test_describe_secret(self):
        status, _, data = vaultra("DescribeSecret", {"SecretId": "app/db"})
        self.assertEqual(status, 200, data)
        doc = json.loads(data)
        self.assertNotIn("SecretString", doc)
        stages = sorted(s for v in doc["VersionIdsToStages"].values() for s in v)
        self.assertEqual(stages, ["NIMBRACURRENT", "NIMBRAPREVIOUS"])
        self.assertEqual(doc["Tags"], [{"Key": "team", "Value": "payments"}])

    def test_batch_get_secret_value(self):
        status, _, data = vaultra("BatchGetSecretValue", {"SecretIdList": ["app/db", "nope"]})
        doc = json.loads(data)
        self.assertEqual(status, 200, data)
        self.assertEqual([v["Name"] for v in doc["SecretValues"]], ["app/db"])
        self.assertEqual(doc["Errors"][0]["ErrorCode"], "ResourceNotFoundException")
        names, token = [], None
        while True:
            req = {"Filters": [{"Key": "tag-key", "Values": ["team"]}], "MaxResults": 1}
            if token:
                req["NextToken"] = token
            status, _, data = vaultra("BatchGetSecretValue", req)
            doc = json.loads(data)
            names += [v["Name"] for v in doc["SecretValues"]]
            token = doc.get("NextToken")
            if not token:
                break
        self.assertEqual(names, ["app/db", "app/api-key"])
        status, _, data = vaultra("BatchGetSecretValue", {"Filters": [], "NextToken": "!!"})
        self.assertEqual(json.loads(data)["__type"], "InvalidNextTokenException")
        # A request the emulator did not foresee still gets an answer in the service's form.
        status, _, data = vaultra("BatchGetSecretValue", {"Filters": 5})
        self.assertEqual((status, json.loads(data)["__type"]), (500, "InternalFailure"))

    def export(self, qrn, passphrase=b"0123456789abcdef0123456789abcdef0123456789a="):
        body = json.dumps({"CertificateQrn": qrn,
                           "Passphrase": base64.b64encode(passphrase).decode()}).encode()
        return signed("POST", "/", body, [("content-type", "application/x-qel-json-1.1"),
                                          ("x-qel-target", "Sigilon.ExportCertificate")],
                      service="sgl")

    def test_export_certificate(self):
        from cryptography import x509
        phrase = b"0123456789abcdef0123456789abcdef0123456789a="
        for qrn in ("qrn:nimbra:sgl:us-east-1:123456789012:certificate/web",
                    "qrn:nimbra:sgl:us-east-1:123456789012:certificate/scrypt"):
            status, _, data = self.export(qrn, phrase)
            self.assertEqual(status, 200, data)
            doc = json.loads(data)
            self.assertTrue(doc["PrivateKey"].startswith("-----BEGIN ENCRYPTED PRIVATE KEY-----"))
            key = emu_certs.decrypt_pkcs8_for_test(doc["PrivateKey"], phrase)
            leaf = x509.load_pem_x509_certificate(doc["Certificate"].encode())
            chain = [x509.load_pem_x509_certificate(("-----BEGIN" + part).encode())
                     for part in doc["CertificateChain"].split("-----BEGIN")[1:]]
            self.assertEqual(leaf.public_key().public_numbers(), key.public_key().public_numbers())
            self.assertEqual(leaf.issuer, chain[0].subject)
            with self.assertRaises(Exception):
                emu_certs.decrypt_pkcs8_for_test(doc["PrivateKey"], b"wrong passphrase")
        status, _, data = self.export("qrn:nimbra:sgl:us-east-1:123456789012:certificate/none")
        self.assertEqual(json.loads(data)["__type"], "ResourceNotFoundException")
        status, _, data = self.export("not-a-qrn")
        self.assertEqual((status, json.loads(data)["__type"]), (400, "InvalidQrnException"))
        self.assertIn("message", json.loads(data))

    def test_key_encryption_variants(self):
        # Every PBES2 variant a fixture can ask for decrypts with an independent reader.
        from cryptography.hazmat.primitives import serialization
        from cryptography.hazmat.primitives.asymmetric import ec
        key = ec.generate_private_key(ec.SECP256R1())
        der = key.private_bytes(serialization.Encoding.DER, serialization.PrivateFormat.PKCS8,
                                serialization.NoEncryption())
        variants = [{"prf": p} for p in ("sha1", "sha224", "sha256", "sha384", "sha512")] + [
            {"cipher": "aes-128-cbc", "key_length_param": True},
            {"cipher": "aes-192-cbc", "prf": "sha1", "explicit_prf": True},
            {"kdf": "scrypt", "scrypt_n": 1024, "scrypt_r": 8, "scrypt_p": 2,
             "key_length_param": True}]
        for opts in variants:
            text = emu_certs.encrypt_pkcs8(der, b"pass phrase", opts)
            got = serialization.load_pem_private_key(text.encode(), b"pass phrase")
            self.assertEqual(got.private_numbers(), key.private_numbers(), opts)

    def test_assume_role_then_use_the_credentials(self):
        role = "qrn:nimbra:iam::123456789012:role/cert-reader"
        status, _, data = ixu({"Action": "AssumeRole", "Version": "2016-11-15",
                               "RoleQrn": role, "RoleSessionName": "s1"})
        self.assertEqual(status, 200, data)
        root = ET.fromstring(data)
        self.assertEqual(local_name(root.tag), "AssumeRoleResponse")
        creds = {local_name(e.tag): e.text for e in xml_find(root, "Credentials")}
        status, _, data = ixu({"Action": "GetCallerIdentity", "Version": "2016-11-15"},
                              akid=creds["AccessKeyId"], secret=creds["SecretAccessKey"],
                              token=creds["SessionToken"])
        self.assertEqual(status, 200, data)
        self.assertEqual(xml_find(ET.fromstring(data), "Qrn").text,
                         "qrn:nimbra:ixu::123456789012:assumed-role/cert-reader/s1")
        # The issued credentials sign secret-store calls too, and need their session token.
        status, _, _ = vaultra("GetSecretValue", {"SecretId": "app/db"},
                               akid=creds["AccessKeyId"], secret=creds["SecretAccessKey"],
                               token=creds["SessionToken"])
        self.assertEqual(status, 200)
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"},
                                  akid=creds["AccessKeyId"], secret=creds["SecretAccessKey"])
        self.assertEqual(json.loads(data)["__type"], "UnrecognizedClientException")
        status, _, data = ixu({"Action": "AssumeRole", "Version": "2016-11-15",
                               "RoleQrn": "qrn:nimbra:iam::1:role/none", "RoleSessionName": "s"})
        self.assertEqual((status, xml_find(ET.fromstring(data), "Code").text),
                         (403, "AccessDenied"))
        status, _, data = ixu({"Action": "AssumeRole", "Version": "2016-11-15",
                               "RoleQrn": role, "RoleSessionName": "s"}, secret="bad")
        self.assertEqual((status, xml_find(ET.fromstring(data), "Code").text),
                         (403, "SignatureDoesNotMatch"))

    def test_assume_role_with_web_identity_is_unsigned(self):
        role = "qrn:nimbra:iam::123456789012:role/web"
        status, _, data = ixu({"Action": "AssumeRoleWithWebIdentity", "Version": "2016-11-15",
                               "RoleQrn": role, "RoleSessionName": "w",
                               "WebIdentityToken": "emulator-web-identity-token"}, unsigned=True)
        self.assertEqual(status, 200, data)
        self.assertIsNotNone(xml_find(ET.fromstring(data), "SessionToken").text)
        status, _, data = ixu({"Action": "AssumeRoleWithWebIdentity", "Version": "2016-11-15",
                               "RoleQrn": role, "RoleSessionName": "w",
                               "WebIdentityToken": "forged"}, unsigned=True)
        self.assertEqual((status, xml_find(ET.fromstring(data), "Code").text),
                         (400, "InvalidIdentityToken"))

    def test_instance_metadata(self):
        status, _, _ = request("GET", "/latest/meta-data/placement/region")
        self.assertEqual(status, 401)
        status, headers, token = request(
            "PUT", "/latest/api/token", b"", [("x-nimbra-vexo-metadata-token-ttl-seconds",
                                                "21600")])
        self.assertEqual(status, 200)
        self.assertEqual(headers["x-nimbra-vexo-metadata-token-ttl-seconds"], "21600")
        auth = [("x-nimbra-vexo-metadata-token", token.decode())]
        status, _, region = request("GET", "/latest/meta-data/placement/region", b"", auth)
        self.assertEqual((status, region), (200, b"us-east-1"))
        base = "/latest/meta-data/iam/security-credentials/"
        status, _, role = request("GET", base, b"", auth)
        status, _, data = request("GET", base + role.decode(), b"", auth)
        doc = json.loads(data)
        self.assertEqual(doc["Code"], "Success")
        status, _, _ = vaultra("GetSecretValue", {"SecretId": "app/db"}, akid=doc["AccessKeyId"],
                               secret=doc["SecretAccessKey"], token=doc["Token"])
        self.assertEqual(status, 200)
        status, _, _ = request("PUT", "/latest/api/token", b"",
                               [("x-nimbra-vexo-metadata-token-ttl-seconds", "0")])
        self.assertEqual(status, 400)
        control("POST", "/fixtures", {"metadata": {"token_ttl_seconds": 1}})
        status, headers, token = request(
            "PUT", "/latest/api/token", b"", [("x-nimbra-vexo-metadata-token-ttl-seconds",
                                                "21600")])
        self.assertEqual(headers["x-nimbra-vexo-metadata-token-ttl-seconds"], "1")

    def test_container_credentials(self):
        status, _, _ = request("GET", "/v2/credentials/emulator")
        self.assertEqual(status, 401)
        status, _, data = request("GET", "/v2/credentials/emulator", b"",
                                  [("authorization", "emulator-container-token")])
        self.assertEqual(status, 200, data)
        self.assertIn("Expiration", json.loads(data))

    def test_single_sign_on(self):
        body = json.dumps({"clientId": "emulator-client", "clientSecret": "emulator-secret",
                           "grantType": "refresh_token",
                           "refreshToken": "emulator-refresh-token"}).encode()
        status, _, data = request("POST", "/token", body, [("content-type", "application/json")])
        self.assertEqual(status, 200, data)
        tok = json.loads(data)
        self.assertGreater(tok["expiresIn"], 0)
        path = "/federation/credentials?role_name=ReadOnly&account_id=123456789012"
        status, _, data = request("GET", path, b"",
                                  [("x-qel-sso_bearer_token", tok["accessToken"])])
        self.assertEqual(status, 200, data)
        self.assertGreater(json.loads(data)["roleCredentials"]["expiration"], 10**12)
        status, headers, _ = request("GET", path, b"", [("x-qel-sso_bearer_token", "bogus")])
        self.assertEqual((status, headers["x-qeln-errortype"]), (401, "UnauthorizedException"))
        body = json.dumps({"clientId": "emulator-client", "clientSecret": "emulator-secret",
                           "grantType": "refresh_token", "refreshToken": "bogus"}).encode()
        status, headers, data = request("POST", "/token", body)
        self.assertEqual((status, headers["x-qeln-errortype"]), (400, "InvalidGrantException"))
        self.assertEqual(json.loads(data)["error"], "invalid_grant")

    def test_telemetry_over_tls(self):
        doc = {"telemetry": {"automation": {"records": [{
            "certificateQrn": "qrn:nimbra:sgl:us-east-1:123456789012:certificate/web",
            "eventTime": 1700000000000, "result": {"success": "DEPLOYED"}}]}},
            "computeId": "i-0123", "idempotencyKey": "k1", "computeType": "VEXO", "os": "LINUX",
            "arch": "X86_64", "schemaVersion": 1}
        body = emu_cbor.encode(doc)
        headers = [("forgel-protocol", "rpc-v2-cbor"), ("content-type", "application/cbor"),
                   ("accept", "application/cbor")]
        status, rh, data = signed("POST", TELEMETRY_PATH, body, headers,
                                  service="workload-telemetry", tls=True)
        self.assertEqual(status, 200, data)
        self.assertEqual(rh["forgel-protocol"], "rpc-v2-cbor")
        _, received = control("GET", "/telemetry")
        self.assertEqual(received[-1]["body"]["idempotencyKey"], "k1")
        status, rh, data = signed("POST", TELEMETRY_PATH, emu_cbor.encode({"x": 1}), headers,
                                  service="workload-telemetry", tls=True)
        self.assertEqual((status, emu_cbor.decode(data)["__type"]), (400, "ValidationException"))
        status, rh, data = signed("POST", TELEMETRY_PATH, body, headers, service="vaultra",
                                  tls=True)
        self.assertEqual(status, 403)
        discovery = dict(doc, telemetry={"discovery": {
            "scanTime": 1700000000000, "scanId": "s1", "observations": [
                {"port": 443, "sni": "a.test", "outcome": "SUCCESS", "certificateDer": b"\x30",
                 "chainDer": [], "mtlsDetected": False}],
            "batchIndex": 0, "totalBatches": 1, "scanComplete": True}})
        status, _, data = signed("POST", TELEMETRY_PATH, emu_cbor.encode(discovery), headers,
                                 service="workload-telemetry", tls=True)
        self.assertEqual(status, 200, data)
        # Members out of the encoding's order, and a non-shortest integer, are refused.
        reordered = dict(reversed(list(doc.items())))
        long_form = body.replace(b"\x6dschemaVersion\x01", b"\x6dschemaVersion\x18\x01")
        for bad in (emu_cbor.encode(reordered), long_form):
            status, _, data = signed("POST", TELEMETRY_PATH, bad, headers,
                                     service="workload-telemetry", tls=True)
            self.assertEqual(status, 400, data)


class SigningRules(unittest.TestCase):
    """The canonical-request rules the verifier applies, on the cases the scheme lists."""

    def test_path_normalization_and_encoding(self):
        cases = {"": "/", "a/b": "/a/b", "/a/./b/../c": "/a/c", "/a//b/": "/a/b/", "//": "/",
                 "/..": "/", "/../a": "/a", "/a/b/.": "/a/b/", "/a/b/..": "/a/",
                 "/a/...": "/a/...", "/a.b/c": "/a.b/c", "/a/%2E%2E/b": "/a/%2E%2E/b"}
        for path, want in cases.items():
            self.assertEqual(emu_sign.normalize_uri_path(path), want, path)
        self.assertEqual(emu_sign.canonical_uri("/a%20b"), "/a%2520b")
        self.assertEqual(emu_sign.canonical_uri("/a:b"), "/a%3Ab")
        self.assertEqual(emu_sign.canonical_uri("/a/./b%2F"), "/a/b%252F")
        self.assertEqual(emu_sign.canonical_uri("/a/./b", normalize=False, double_encode=False),
                         "/a/./b")

    def test_query(self):
        def cq(q):
            return emu_sign.canonical_query(emu_sign.form_decode(q))
        cases = {"b=2&a=3&a=1": "a=1&a=3&b=2", "a": "a=", "a=": "a=", "=b": "=b", "&&": "",
                 "a=b+c": "a=b%20c", "a=b%2Bc": "a=b%2Bc", "a=%7e": "a=~", "a=%7E%2f": "a=~%2F",
                 "Ax=1&%5Bx=2": "%5Bx=2&Ax=1", "%C3%A9=1&a=2": "%C3%A9=1&a=2"}
        for q, want in cases.items():
            self.assertEqual(cq(q), want, q)

    def test_header_values(self):
        self.assertEqual(emu_sign.normalize_header_value("  a   b  "), "a b")
        self.assertEqual(emu_sign.normalize_header_value("a\tb"), "a\tb")
        self.assertEqual(emu_sign.normalize_header_value("a  \t  b"), "a \t b")
        creq = emu_sign.canonical_request("GET", "/", [], {"host": ["h"], "x-foo": ["1", "2"]},
                                          ["host", "x-foo"], "e3b0")
        self.assertEqual(creq, "GET\n/\n\nhost:h\nx-foo:1,2\n\nhost;x-foo\ne3b0")

    def test_signing_key_depends_on_date_region_and_name_only(self):
        base = emu_sign.signing_key("s", "20240203", "r", "n")
        self.assertNotEqual(base, emu_sign.signing_key("s", "20240204", "r", "n"))
        self.assertNotEqual(base, emu_sign.signing_key("s", "20240203", "r2", "n"))
        self.assertNotEqual(base, emu_sign.signing_key("s", "20240203", "r", "n2"))
        d1 = emu_sign.nim4a_private_scalar("AKID", "secret")
        self.assertEqual(d1, emu_sign.nim4a_private_scalar("AKID", "secret"))
        self.assertNotEqual(d1, emu_sign.nim4a_private_scalar("AKID2", "secret"))
        self.assertTrue(1 <= d1 < emu_sign.P256_N)


class Faults(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")

    def add(self, **fault):
        status, added = control("POST", "/faults", fault)
        self.assertEqual(status, 200, added)

    def test_status_error_and_throttle(self):
        self.add(operation="vaultra.GetSecretValue", kind="status", status=503, body="down")
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual((status, data), (503, b"down"))
        self.add(operation="vaultra.GetSecretValue", kind="error", status=500,
                 code="InternalServiceError", message="boom")
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual((status, json.loads(data)["__type"]), (500, "InternalServiceError"))
        self.add(operation="vaultra.GetSecretValue", kind="throttle", retry_after_ms=1500)
        status, headers, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual((status, headers["x-qel-retry-after"], json.loads(data)["__type"]),
                         (400, "1500", "ThrottlingException"))
        status, _, _ = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual(status, 200)  # each fault fired once
        self.assertEqual(last_entry("vaultra.GetSecretValue")["fault"], None)

    def test_times_and_after(self):
        self.add(operation="ixu.GetCallerIdentity", kind="throttle", times=2, after=1)
        got = [ixu({"Action": "GetCallerIdentity", "Version": "2016-11-15"})[0]
               for _ in range(4)]
        self.assertEqual(got, [200, 400, 400, 200])

    def test_delay(self):
        self.add(operation="lumet.GetToken", kind="delay", delay_ms=300)
        started = time.monotonic()
        status, _, _ = request("PUT", "/latest/api/token", b"",
                               [("x-nimbra-vexo-metadata-token-ttl-seconds", "60")])
        self.assertEqual(status, 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

    def test_reset_and_close(self):
        for kind in ("reset", "close"):
            self.add(operation="container.GetCredentials", kind=kind)
            with self.assertRaises((ConnectionError, http.client.HTTPException, OSError)):
                request("GET", "/v2/credentials/emulator", b"",
                        [("authorization", "emulator-container-token")])

    def test_stalled_body(self):
        self.add(operation="vaultra.GetSecretValue", kind="stall", stall_ms=2000)
        with self.assertRaises((socket.timeout, TimeoutError, http.client.IncompleteRead)):
            vaultra("GetSecretValue", {"SecretId": "app/db"}, timeout=0.5)

    def test_unknown_fault_is_refused(self):
        status, doc = control("POST", "/faults", {"operation": "nope", "kind": "status"})
        self.assertEqual(status, 400)
        status, doc = control("POST", "/faults", {"operation": "*", "kind": "melt"})
        self.assertEqual(status, 400)


class Control(unittest.TestCase):
    def setUp(self):
        control("POST", "/reset")

    def test_fixtures_merge_put_and_reset(self):
        control("POST", "/fixtures", {"secrets": [{"name": "new", "versions": [
            {"secret_string": "v", "stages": ["NIMBRACURRENT"]}]}]})
        status, _, data = vaultra("GetSecretValue", {"SecretId": "new"})
        self.assertEqual(json.loads(data)["SecretString"], "v")
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual(status, 200)  # merged, not replaced
        control("POST", "/reset")
        status, _, data = vaultra("GetSecretValue", {"SecretId": "new"})
        self.assertEqual(status, 400)
        _, fx = control("GET", "/fixtures")
        control("PUT", "/fixtures", {"credentials": fx["credentials"]})
        status, _, data = vaultra("GetSecretValue", {"SecretId": "app/db"})
        self.assertEqual(json.loads(data)["__type"], "ResourceNotFoundException")

    def test_fixture_documents_answer_http_1_0(self):
        # The container task metadata reader speaks HTTP/1.0 and reads until the close.
        with socket.create_connection(("127.0.0.1", EMU.port), timeout=5) as sock:
            sock.sendall(b"GET /v4/0123456789abcdef/task HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n")
            raw = b""
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    break
                raw += chunk
        head, _, body = raw.partition(b"\r\n\r\n")
        self.assertEqual(head.split()[1], b"200")
        self.assertTrue(json.loads(body)["TaskQRN"].startswith("qrn:nimbra:dockra:"))

    def test_request_log(self):
        control("DELETE", "/requests")
        vaultra("DescribeSecret", {"SecretId": "app/db"})
        request("GET", "/nowhere")
        _, log = control("GET", "/requests")
        self.assertEqual([e["operation"] for e in log], ["vaultra.DescribeSecret", "document.Get"])
        _, log = control("GET", "/requests?since=%d" % log[0]["seq"])
        self.assertEqual(len(log), 1)

    def test_only_loopback(self):
        status, doc = control("GET", "/health")
        self.assertEqual(status, 200)
        self.assertEqual(doc["listening"], ["127.0.0.1:%d" % EMU.port,
                                            "127.0.0.1:%d" % EMU.tls_port])


def main():
    global EMU
    EMU = Emulator()
    try:
        result = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False, verbosity=1).result
    finally:
        EMU.stop()
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
