#!/usr/bin/python3
"""A second, independent signer for the request-signing tests.

Reads a JSON file of signed requests (inputs and the C++ signer's outputs), recomputes the
canonical request, the string to sign, the signature and the presigning parameters from the
inputs alone with hashlib, hmac and python3-cryptography, and reports every disagreement.
Exit status 0 when all agree.
"""
import datetime
import hashlib
import hmac
import json
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec

N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
UNRESERVED = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")


def enc(data, keep_slash):
    out = []
    for b in data:
        if b in UNRESERVED or (keep_slash and b == 0x2F):
            out.append(chr(b))
        else:
            out.append("%%%02X" % b)
    return "".join(out)


def parse_uri(uri):
    scheme = ""
    authority = ""
    rest = uri.split("#", 1)[0]
    if "://" in rest:
        scheme, rest = rest.split("://", 1)
        cut = min([i for i in (rest.find("/"), rest.find("?")) if i >= 0] or [len(rest)])
        authority, rest = rest[:cut], rest[cut:]
    if "?" in rest:
        path, query = rest.split("?", 1)
    else:
        path, query = rest, None
    return scheme, authority, path, query


def normalize_path(path):
    if path == "":
        return "/"
    p = path if path.startswith("/") else "/" + path
    if "." not in p and "//" not in p:
        return p
    kept = []
    for seg in p.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if kept:
                kept.pop()
            continue
        kept.append(seg)
    out = "/" + "/".join(kept)
    if (p.endswith("/") or p.endswith("/.") or p.endswith("/..")) and not out.endswith("/"):
        out += "/"
    return out


def form_decode(s):
    raw = bytearray()
    b = s.encode("utf-8")
    i = 0
    while i < len(b):
        c = b[i]
        if c == ord("+"):
            raw.append(0x20)
        elif c == ord("%") and i + 2 < len(b) and all(
                chr(x) in "0123456789abcdefABCDEF" for x in b[i + 1:i + 3]):
            raw.append(int(b[i + 1:i + 3], 16))
            i += 2
        else:
            raw.append(c)
        i += 1
    return raw.decode("utf-8", errors="replace")


def parse_query(q):
    pairs = []
    for piece in (q or "").split("&"):
        if piece == "":
            continue
        name, _, value = piece.partition("=")
        pairs.append((form_decode(name), form_decode(value)))
    return pairs


def norm_value(v):
    v = v.strip(" ")
    if "  " in v:
        out = []
        prev = False
        for ch in v:
            if ch == " ":
                if prev:
                    continue
                prev = True
            else:
                prev = False
            out.append(ch)
        v = "".join(out)
    return v


def utc(ts):
    return datetime.datetime.fromtimestamp(ts, datetime.timezone.utc)


def sign_hmac(key, msg):
    return hmac.new(key, msg.encode("utf-8"), hashlib.sha256).digest()


def v4_key(secret, date, region, name):
    k = sign_hmac(("NIMBRA4" + secret).encode("utf-8"), date)
    k = sign_hmac(k, region)
    k = sign_hmac(k, name)
    return sign_hmac(k, "nimbra4_request")


def v4a_key(akid, secret):
    key = ("NIMBRA4A" + secret).encode("utf-8")
    for counter in range(1, 256):
        msg = (b"\x00\x00\x00\x01" + b"NIMBRA4-ECDSA-P256-SHA256" + b"\x00" + akid.encode("utf-8")
               + bytes([counter]) + b"\x00\x00\x01\x00")
        k0 = int.from_bytes(hmac.new(key, msg, hashlib.sha256).digest(), "big")
        if k0 <= N - 2:
            return k0 + 1
    raise AssertionError("no key")


def rfc6979_sign(d, message):
    h = hashlib.sha256(message).digest()
    z = int.from_bytes(h, "big")
    x = d.to_bytes(32, "big")
    h1 = (z % N).to_bytes(32, "big")
    v = b"\x01" * 32
    k = b"\x00" * 32
    k = hmac.new(k, v + b"\x00" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    k = hmac.new(k, v + b"\x01" + x + h1, hashlib.sha256).digest()
    v = hmac.new(k, v, hashlib.sha256).digest()
    while True:
        v = hmac.new(k, v, hashlib.sha256).digest()
        nonce = int.from_bytes(v, "big")
        if 1 <= nonce < N:
            point = ec.derive_private_key(nonce, ec.SECP256R1()).public_key().public_numbers()
            r = point.x % N
            s = pow(nonce, -1, N) * (z + r * d) % N
            if r != 0 and s != 0:
                return r, s
        k = hmac.new(k, v + b"\x00", hashlib.sha256).digest()
        v = hmac.new(k, v, hashlib.sha256).digest()


def der(r, s):
    def integer(x):
        b = x.to_bytes(32, "big").lstrip(b"\x00") or b"\x00"
        if b[0] & 0x80:
            b = b"\x00" + b
        return b"\x02" + bytes([len(b)]) + b
    body = integer(r) + integer(s)
    return b"\x30" + bytes([len(body)]) + body


def canonical(case):
    s = case["settings"]
    v4a = case["version"] == "V4a"
    header_mode = s["location"] == "Headers"
    scheme, authority, path, query = parse_uri(case["uri"])
    if path == "" and (scheme or query is not None):
        path = "/"
    if s["normalize"]:
        path = normalize_path(path)
    if s["double"]:
        path = enc(path.encode("utf-8"), True)
    body = bytes.fromhex(case["body_hex"])
    payload = hashlib.sha256(body).hexdigest()
    t = utc(case["time"])
    date_time = t.strftime("%Y%m%dT%H%M%SZ")
    date = date_time[:8]
    headers = {}
    order = []

    def put(name, value, replace):
        if name not in headers:
            headers[name] = []
            order.append(name)
        if replace:
            headers[name] = [value]
        else:
            headers[name].append(value)

    for name, value in case["headers"]:
        put(name.lower(), norm_value(value), False)
    if "host" not in headers:
        host, _, port = authority.rpartition(":") if ":" in authority else (authority, "", "")
        if port and ((scheme == "http" and port == "80") or (scheme == "https" and port == "443")):
            put("host", host, False)
        else:
            put("host", authority, False)
    token = case["creds"].get("token")
    token_header = s.get("token_override") or "x-qel-security-token"
    if header_mode:
        put("x-qel-date", date_time, True)
        if token is not None:
            put(token_header, token, True)
        if s["checksum_header"]:
            put("x-qel-content-sha256", payload, True)
        if v4a:
            put("x-qel-region-set", case["region"], True)
    excluded = {"authorization", "user-agent", "x-qeln-trace-id", "transfer-encoding"}
    signed = []
    for name in order:
        if name in excluded:
            continue
        if s["exclude_token"] and name == token_header:
            continue
        if not header_mode and name in ("x-qel-user-agent", "x-qel-checksum-mode"):
            continue
        signed.append(name)
    signed.sort(key=lambda n: n.encode("utf-8"))
    signed_text = ";".join(signed)
    scope = date + "/" + ("" if v4a else case["region"] + "/") + case["name"] + "/nimbra4_request"
    algorithm = "NIMBRA4-ECDSA-P256-SHA256" if v4a else "NIMBRA4-HMAC-SHA256"
    pairs = parse_query(query)
    sent_token = token if (token is not None and not s["exclude_token"]) else None
    params = None
    if not header_mode:
        params = [("X-Qel-Algorithm", algorithm),
                  ("X-Qel-Credential", case["creds"]["akid"] + "/" + scope),
                  ("X-Qel-Date", date_time), ("X-Qel-Expires", str(int(s["expires"]))),
                  ("X-Qel-SignedHeaders", signed_text)]
        if v4a:
            params.append(("X-Qel-Region-Set", case["region"]))
        pairs += params
        if sent_token is not None:
            pairs.append((s.get("token_override") or "X-Qel-Security-Token", sent_token))
    enc_pairs = sorted(((enc(n.encode("utf-8"), False), enc(v.encode("utf-8"), False))
                        for n, v in pairs), key=lambda p: (p[0].encode(), p[1].encode()))
    query_line = "&".join(n + "=" + v for n, v in enc_pairs)
    lines = [case["method"], path, query_line]
    for name in signed:
        lines.append(name + ":" + ",".join(headers[name]))
    text = "\n".join(lines) + "\n\n" + signed_text + "\n" + payload
    sts = "\n".join([algorithm, date_time, scope, hashlib.sha256(text.encode("utf-8")).hexdigest()])
    return text, sts, scope, signed_text, date


def check(case):
    problems = []
    text, sts, scope, signed_text, date = canonical(case)
    if text != case["ours"]["canonical_request"]:
        problems.append("canonical request differs:\n--- python\n%s\n--- c++\n%s" %
                        (text, case["ours"]["canonical_request"]))
    if sts != case["ours"]["string_to_sign"]:
        problems.append("string to sign differs")
    creds = case["creds"]
    if case["version"] == "V4":
        sig = hmac.new(v4_key(creds["secret"], date, case["region"], case["name"]),
                       sts.encode("utf-8"), hashlib.sha256).hexdigest()
    else:
        d = v4a_key(creds["akid"], creds["secret"])
        r, s = rfc6979_sign(d, sts.encode("utf-8"))
        sig = der(r, s).hex()
        # The signature must also verify under the public key of the derived scalar.
        pub = ec.derive_private_key(d, ec.SECP256R1()).public_key()
        pub.verify(bytes.fromhex(case["ours"]["signature"]), sts.encode("utf-8"),
                   ec.ECDSA(hashes.SHA256()))
    if sig != case["ours"]["signature"]:
        problems.append("signature differs: python %s c++ %s" % (sig, case["ours"]["signature"]))
    return problems


def main():
    cases = json.load(open(sys.argv[1], encoding="utf-8"))
    failures = 0
    for i, case in enumerate(cases):
        try:
            problems = check(case)
        except Exception as e:  # a verification failure or a malformed case
            problems = ["exception: %r" % (e,)]
        if problems:
            failures += 1
            print("case %d (%s %s): %s" % (i, case["version"], case["uri"], "; ".join(problems)))
    print("%d cases, %d disagree" % (len(cases), failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
