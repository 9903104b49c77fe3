"""Request signing for the emulator: both NIMBRA4 schemes, written independently of the program.

The emulator uses `verify_request` to check what it receives; the self-test uses `sign_request`
to make requests of its own. Both build the canonical request with the same small functions here,
which follow the scheme as a service sees it: the canonical URI (dot segments removed, then
percent-encoded a second time), the canonical query (form-decoded, re-encoded, sorted), the
signed headers (trimmed, runs of blanks shrunk, values joined with ","), the payload hash, the
string to sign, the HMAC key chain, and the P-256 key that the ECDSA variant derives from the
access key pair.
"""

import datetime
import hashlib
import hmac
import urllib.parse

ALG_V4 = "NIMBRA4-HMAC-SHA256"
ALG_V4A = "NIMBRA4-ECDSA-P256-SHA256"
TERMINATOR = "nimbra4_request"
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551

_PATH_KEEP = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~/")
_QUERY_KEEP = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~")
DEFAULT_EXCLUDED = ("authorization", "user-agent", "x-qeln-trace-id", "transfer-encoding")


class SignatureError(Exception):
    """A request whose signature cannot be accepted; `code` names the reason for the answer."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def percent_encode(text, keep):
    data = text.encode("utf-8", "surrogateescape") if isinstance(text, str) else text
    return "".join(chr(b) if b in keep else "%%%02X" % b for b in data)


def normalize_uri_path(path):
    if path == "":
        return "/"
    if not path.startswith("/"):
        path = "/" + path
    if "." not in path and "//" not in path:
        return path
    kept = []
    for seg in path.split("/"):
        if seg in ("", "."):
            continue
        if seg == "..":
            if kept:
                kept.pop()
            continue
        kept.append(seg)
    result = "/" + "/".join(kept)
    if (path.endswith("/") or path.endswith("/.") or path.endswith("/..")) and not result.endswith(
            "/"):
        result += "/"
    return result


def canonical_uri(path, normalize=True, double_encode=True):
    if normalize:
        path = normalize_uri_path(path)
    if double_encode:
        path = percent_encode(path, _PATH_KEEP)
    return path


def form_decode(query):
    """application/x-www-form-urlencoded parsing as the WHATWG URL Standard defines it."""
    pairs = []
    for piece in query.split("&"):
        if piece == "":
            continue
        name, _, value = piece.partition("=")
        name = urllib.parse.unquote_to_bytes(name.replace("+", " ")).decode("utf-8", "replace")
        value = urllib.parse.unquote_to_bytes(value.replace("+", " ")).decode("utf-8", "replace")
        pairs.append((name, value))
    return pairs


def canonical_query(pairs):
    encoded = sorted((percent_encode(n, _QUERY_KEEP), percent_encode(v, _QUERY_KEEP))
                     for n, v in pairs)
    return "&".join("%s=%s" % nv for nv in encoded)


def normalize_header_value(value):
    value = value.strip(" ")
    if "  " in value:
        while "  " in value:
            value = value.replace("  ", " ")
    return value


def canonical_request(method, path, query_pairs, headers, signed_names, payload_hash,
                      normalize=True, double_encode=True):
    """`headers` maps lower-case names to their list of values in arrival order."""
    lines = [method, canonical_uri(path, normalize, double_encode), canonical_query(query_pairs)]
    for name in signed_names:
        values = headers.get(name)
        if values is None:
            raise SignatureError("IncompleteSignature", "signed header %s is missing" % name)
        lines.append("%s:%s" % (name, ",".join(normalize_header_value(v) for v in values)))
    lines.append("")
    lines.append(";".join(signed_names))
    lines.append(payload_hash)
    return "\n".join(lines)


def sha256_hex(data):
    return hashlib.sha256(data).hexdigest()


def _hmac(key, msg):
    return hmac.new(key, msg.encode("utf-8") if isinstance(msg, str) else msg,
                    hashlib.sha256).digest()


def signing_key(secret, scope_date, region, service):
    k = _hmac(b"NIMBRA4" + secret.encode("utf-8"), scope_date)
    k = _hmac(k, region)
    k = _hmac(k, service)
    return _hmac(k, TERMINATOR)


def nim4a_private_scalar(access_key_id, secret):
    """The P-256 private scalar derived from the key pair (counter-mode KDF, HMAC-SHA256)."""
    key = b"NIMBRA4A" + secret.encode("utf-8")
    for counter in range(1, 256):
        msg = ((1).to_bytes(4, "big") + ALG_V4A.encode() + b"\x00" +
               access_key_id.encode("utf-8") + bytes([counter]) + (256).to_bytes(4, "big"))
        k0 = int.from_bytes(_hmac(key, msg), "big")
        if k0 <= P256_N - 2:
            return k0 + 1
    raise ValueError("counter will never get to 255")


def _ec():
    # Imported on first use so that starting the emulator stays fast.
    from cryptography.hazmat.primitives import hashes
    from cryptography.hazmat.primitives.asymmetric import ec
    return ec, hashes


def nim4a_sign(access_key_id, secret, data):
    ec, hashes = _ec()
    key = ec.derive_private_key(nim4a_private_scalar(access_key_id, secret), ec.SECP256R1())
    return key.sign(data, ec.ECDSA(hashes.SHA256())).hex()


def nim4a_verify(access_key_id, secret, data, signature_hex):
    ec, hashes = _ec()
    from cryptography.exceptions import InvalidSignature
    key = ec.derive_private_key(nim4a_private_scalar(access_key_id, secret), ec.SECP256R1())
    try:
        key.public_key().verify(bytes.fromhex(signature_hex), data, ec.ECDSA(hashes.SHA256()))
        return True
    except (InvalidSignature, ValueError):
        return False


def string_to_sign(algorithm, date_time, scope, creq):
    return "\n".join([algorithm, date_time, scope,
                      sha256_hex(creq.encode("utf-8", "surrogateescape"))])


def format_time(t):
    return t.strftime("%Y%m%dT%H%M%SZ")


# ---------------------------------------------------------------------------------------------
# Signing (used by the self-test; it is the emulator's own signer, not the program's)


def _host_header(parts):
    host = parts.hostname if ":" not in (parts.hostname or "") else "[%s]" % parts.hostname
    default = {"http": 80, "https": 443}.get(parts.scheme)
    if parts.port is not None and parts.port != default:
        host = "%s:%d" % (host, parts.port)
    return host


def presign_url(method, url, access_key_id, secret, region, service, expires=300,
                session_token=None, when=None):
    """A presigned URL (signature in the query), NIMBRA4-HMAC-SHA256, signing only host."""
    when = when or datetime.datetime.now(datetime.timezone.utc)
    parts = urllib.parse.urlsplit(url)
    date_time = format_time(when)
    scope = "%s/%s/%s/%s" % (date_time[:8], region, service, TERMINATOR)
    added = [("X-Qel-Algorithm", ALG_V4), ("X-Qel-Credential", access_key_id + "/" + scope),
             ("X-Qel-Date", date_time), ("X-Qel-Expires", str(expires)),
             ("X-Qel-SignedHeaders", "host")]
    if session_token is not None:
        added.append(("X-Qel-Security-Token", session_token))
    pairs = form_decode(parts.query) + added
    creq = canonical_request(method, parts.path or "/", pairs, {"host": [_host_header(parts)]},
                             ["host"], sha256_hex(b""))
    sig = hmac.new(signing_key(secret, date_time[:8], region, service),
                   string_to_sign(ALG_V4, date_time, scope, creq).encode(),
                   hashlib.sha256).hexdigest()
    added.append(("X-Qel-Signature", sig))
    query = parts.query + ("&" if parts.query else "") + "&".join(
        "%s=%s" % (percent_encode(n, _QUERY_KEEP), percent_encode(v, _QUERY_KEEP))
        for n, v in added)
    return urllib.parse.urlunsplit((parts.scheme, parts.netloc, parts.path, query, ""))


def sign_request(method, url, headers, body, access_key_id, secret, region, service,
                 session_token=None, when=None, algorithm=ALG_V4, region_set=None,
                 content_sha256_header=False):
    """Returns the list of (name, value) headers to send: the given ones plus the signature's."""
    when = when or datetime.datetime.now(datetime.timezone.utc)
    parts = urllib.parse.urlsplit(url)
    date_time = format_time(when)
    payload_hash = sha256_hex(body)
    out = list(headers)
    names = [n.lower() for n, _ in out]
    if "host" not in names:
        out.insert(0, ("host", _host_header(parts)))
    out.append(("x-qel-date", date_time))
    if session_token is not None:
        out.append(("x-qel-security-token", session_token))
    if content_sha256_header:
        out.append(("x-qel-content-sha256", payload_hash))
    if algorithm == ALG_V4A:
        out.append(("x-qel-region-set", region_set or region))
    collected = {}
    for n, v in out:
        collected.setdefault(n.lower(), []).append(v)
    signed = sorted(n for n in collected if n not in DEFAULT_EXCLUDED)
    creq = canonical_request(method, parts.path or "/", form_decode(parts.query), collected,
                             signed, payload_hash)
    if algorithm == ALG_V4:
        scope = "%s/%s/%s/%s" % (date_time[:8], region, service, TERMINATOR)
        sts = string_to_sign(algorithm, date_time, scope, creq)
        sig = hmac.new(signing_key(secret, date_time[:8], region, service), sts.encode(),
                       hashlib.sha256).hexdigest()
    else:
        scope = "%s/%s/%s" % (date_time[:8], service, TERMINATOR)
        sts = string_to_sign(algorithm, date_time, scope, creq)
        sig = nim4a_sign(access_key_id, secret, sts.encode())
    out.append(("authorization", "%s Credential=%s/%s, SignedHeaders=%s, Signature=%s" %
                (algorithm, access_key_id, scope, ";".join(signed), sig)))
    return out


# ---------------------------------------------------------------------------------------------
# Verification


def parse_authorization(value):
    algorithm, _, rest = value.partition(" ")
    if algorithm not in (ALG_V4, ALG_V4A):
        raise SignatureError("IncompleteSignature", "unsupported algorithm %r" % algorithm)
    fields = {}
    for part in rest.split(","):
        k, sep, v = part.strip().partition("=")
        if not sep:
            raise SignatureError("IncompleteSignature", "malformed authorization field %r" % part)
        fields[k] = v
    for k in ("Credential", "SignedHeaders", "Signature"):
        if k not in fields:
            raise SignatureError("IncompleteSignature", "authorization lacks %s" % k)
    return algorithm, fields["Credential"], fields["SignedHeaders"], fields["Signature"]


def verify_request(method, target, headers, body, lookup_secret, expected_service=None,
                   now=None, max_skew=900):
    """Checks one received request.

    `target` is the raw request target (path and query), `headers` maps lower-case names to
    lists of values, `lookup_secret(access_key_id)` gives the credential record (a dict with
    `secret_access_key` and optionally `session_token` and `expiration`, a datetime) or None.
    Returns a dict describing the signature; raises SignatureError when it must be refused.
    """
    path, _, query = target.partition("?")
    pairs = form_decode(query)
    info = {"present": True}
    auth = headers.get("authorization")
    qnames = {n for n, _ in pairs}
    if auth:
        algorithm, credential, signed_headers, signature = parse_authorization(auth[0])
        date_values = headers.get("x-qel-date")
        if not date_values:
            raise SignatureError("IncompleteSignature", "x-qel-date header is missing")
        date_time = date_values[0]
        token_values = headers.get("x-qel-security-token")
        token = token_values[0] if token_values else None
        region_set = (headers.get("x-qel-region-set") or [None])[0]
        creq_pairs = pairs
    elif "X-Qel-Signature" in qnames:
        q = dict(pairs)
        algorithm = q.get("X-Qel-Algorithm", "")
        if algorithm not in (ALG_V4, ALG_V4A):
            raise SignatureError("IncompleteSignature", "unsupported algorithm %r" % algorithm)
        credential = q.get("X-Qel-Credential", "")
        signed_headers = q.get("X-Qel-SignedHeaders", "")
        signature = q["X-Qel-Signature"]
        date_time = q.get("X-Qel-Date", "")
        token = q.get("X-Qel-Security-Token")
        region_set = q.get("X-Qel-Region-Set")
        creq_pairs = [(n, v) for n, v in pairs if n != "X-Qel-Signature"]
    else:
        return {"present": False, "valid": False}
    info["algorithm"] = algorithm
    cparts = credential.split("/")
    if algorithm == ALG_V4 and len(cparts) != 5 or algorithm == ALG_V4A and len(cparts) != 4:
        raise SignatureError("IncompleteSignature", "malformed credential %r" % credential)
    akid = cparts[0]
    scope = "/".join(cparts[1:])
    info["access_key_id"] = akid
    info["scope"] = scope
    if cparts[-1] != TERMINATOR:
        raise SignatureError("IncompleteSignature", "credential scope must end in " + TERMINATOR)
    if algorithm == ALG_V4:
        scope_date, region, service = cparts[1], cparts[2], cparts[3]
        info["region"] = region
    else:
        scope_date, service = cparts[1], cparts[2]
        info["region_set"] = region_set
        if region_set is None:
            raise SignatureError("IncompleteSignature", "region set is missing")
    info["service"] = service
    signed_names = signed_headers.split(";") if signed_headers else []
    info["signed_headers"] = signed_names
    if signed_names != sorted(signed_names) or "host" not in signed_names:
        raise SignatureError("IncompleteSignature", "signed headers must be sorted and sign host")
    if auth and "x-qel-date" not in signed_names:
        raise SignatureError("IncompleteSignature", "x-qel-date must be signed")
    try:
        when = datetime.datetime.strptime(date_time, "%Y%m%dT%H%M%SZ").replace(
            tzinfo=datetime.timezone.utc)
    except ValueError:
        raise SignatureError("IncompleteSignature", "bad date %r" % date_time)
    if scope_date != date_time[:8]:
        raise SignatureError("SignatureDoesNotMatch", "scope date differs from the request date")
    if expected_service is not None and service != expected_service:
        raise SignatureError("SignatureDoesNotMatch",
                             "credential should be scoped to service %s" % expected_service)
    now = now or datetime.datetime.now(datetime.timezone.utc)
    if max_skew is not None and abs((now - when).total_seconds()) > max_skew:
        raise SignatureError("SignatureExpired", "signature date %s is too far from now" %
                             date_time)
    cred = lookup_secret(akid)
    if cred is None:
        raise SignatureError("UnknownAccessKey", "unknown access key id %s" % akid)
    expected_token = cred.get("session_token")
    if expected_token is not None and token != expected_token:
        raise SignatureError("InvalidToken", "the security token included in the request is "
                             "invalid")
    expiration = cred.get("expiration")
    if expiration is not None and expiration <= now:
        raise SignatureError("ExpiredToken", "the security token included in the request is "
                             "expired")
    payload_values = headers.get("x-qel-content-sha256")
    if payload_values:
        payload_hash = payload_values[0]
        if payload_hash not in ("UNSIGNED-PAYLOAD",) and payload_hash != sha256_hex(body):
            raise SignatureError("SignatureDoesNotMatch", "x-qel-content-sha256 does not match "
                                 "the body")
    else:
        payload_hash = sha256_hex(body)
    creq = canonical_request(method, path, creq_pairs, headers, signed_names, payload_hash)
    info["canonical_request"] = creq
    sts = string_to_sign(algorithm, date_time, scope, creq)
    info["string_to_sign"] = sts
    secret = cred["secret_access_key"]
    if algorithm == ALG_V4:
        expected = hmac.new(signing_key(secret, scope_date, region, service), sts.encode(),
                            hashlib.sha256).hexdigest()
        ok = hmac.compare_digest(expected, signature)
    else:
        ok = nim4a_verify(akid, secret, sts.encode(), signature)
    if not ok:
        raise SignatureError("SignatureDoesNotMatch", "the request signature we calculated "
                             "does not match the signature you provided")
    info["valid"] = True
    return info
