#!/usr/bin/python3
"""Local emulator of the Nimbra cloud endpoints that Keystead calls.

One process serves, on 127.0.0.1 and one port, every service the program talks to:

  Vaultra secret store        POST /   x-qel-target vaultra.GetSecretValue, .DescribeSecret,
                                       .BatchGetSecretValue (JSON 1.1)
  Sigilon certificates        POST /   x-qel-target Sigilon.ExportCertificate (JSON 1.1)
  Issuary security tokens     POST /   Action=AssumeRole, AssumeRoleWithWebIdentity,
                                       GetCallerIdentity (form body, XML answers)
  single sign-on portal       GET  /federation/credentials
  single sign-on OIDC         POST /token
  instance metadata (Lumet)   PUT  /latest/api/token, GET /latest/meta-data/...
  container credentials       GET  the fixture's container path (default /v2/credentials/emulator)
  workload telemetry          POST /service/NimbraWorkloadTelemetryService/operation/
                                       PutCertificateTelemetry (CBOR)
  scenario control            /_emulator/...  (fixtures, faults, request log, reset)

Signed requests are checked with this emulator's own signing code (emu_sign.py) against the
credentials of the fixtures and the credentials it has issued itself. See README.md beside this
file for the fixture format and the control API.

Where the wire descriptions the program is built from leave the service's side open (status codes
of errors, texts of messages, members the client never reads), the emulator takes the plainest
form and says so where it does.
"""

import argparse
import base64
import copy
import datetime
import hashlib
import http.server
import json
import os
import random
import secrets as pysecrets
import signal
import socket
import string
import struct
import sys
import threading
import time
import urllib.parse
import uuid
from xml.sax.saxutils import escape as xml_escape

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import emu_cbor  # noqa: E402
import emu_sign  # noqa: E402

TELEMETRY_PATH = "/service/NimbraWorkloadTelemetryService/operation/PutCertificateTelemetry"
IXU_VERSION = "2016-11-15"
IXU_NS = "urn:nimbra:ixu:doc:2016-11-15"
LUMET_TOKEN_HEADER = "x-nimbra-vexo-metadata-token"
LUMET_TTL_HEADER = "x-nimbra-vexo-metadata-token-ttl-seconds"
CURRENT = "NIMBRACURRENT"

# Operation names used by faults and the request log.
OPERATIONS = [
    "vaultra.GetSecretValue", "vaultra.DescribeSecret", "vaultra.BatchGetSecretValue",
    "sgl.ExportCertificate", "ixu.AssumeRole", "ixu.AssumeRoleWithWebIdentity",
    "ixu.GetCallerIdentity", "sso.GetRoleCredentials", "ssooidc.CreateToken", "lumet.GetToken",
    "lumet.Get", "container.GetCredentials", "telemetry.PutCertificateTelemetry", "document.Get"
]

# The signing name each signed service expects in the credential scope.
SIGNING_NAMES = {"vaultra": "vaultra", "sgl": "sgl", "ixu": "ixu",
                 "telemetry": "workload-telemetry"}


def utcnow():
    return datetime.datetime.now(datetime.timezone.utc)


def rfc3339(t):
    return t.astimezone(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def parse_time(text):
    if text is None:
        return None
    if isinstance(text, (int, float)):
        return datetime.datetime.fromtimestamp(text, datetime.timezone.utc)
    return datetime.datetime.fromisoformat(text.replace("Z", "+00:00").replace("z", "+00:00"))


def random_id(prefix, n=16, alphabet=string.ascii_uppercase + string.digits):
    return prefix + "".join(random.SystemRandom().choice(alphabet) for _ in range(n))


def new_credentials(duration_seconds=3600, prefix="NKSA"):
    return {
        "access_key_id": random_id(prefix),
        "secret_access_key": base64.b64encode(os.urandom(30)).decode(),
        "session_token": base64.b64encode(os.urandom(48)).decode(),
        "expiration": rfc3339(utcnow() + datetime.timedelta(seconds=duration_seconds)),
    }


class Reply:
    """One answer: status, headers (list of pairs) and body bytes."""

    def __init__(self, status, body=b"", headers=None, content_type=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode("utf-8")
        self.headers = list(headers or [])
        if content_type:
            self.headers.insert(0, ("Content-Type", content_type))


class ServiceError(Exception):
    def __init__(self, status, code, message, headers=None):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.headers = headers or []


class Request:
    def __init__(self, method, target, headers, body, peer):
        self.method = method
        self.target = target
        self.path, _, self.query = target.partition("?")
        self.headers = headers  # lower-case name -> list of values, in arrival order
        self.body = body
        self.peer = peer
        self.service = None
        self.operation = None
        self.signature = None
        self.form = None
        self.json = None

    def header(self, name, default=None):
        values = self.headers.get(name.lower())
        return values[0] if values else default

    def query_params(self):
        return urllib.parse.parse_qs(self.query, keep_blank_values=True)


# ---------------------------------------------------------------------------------------------
# Fixtures and state


def _merge_list(old, new, key):
    out = list(old)
    for item in new:
        k = item.get(key) if isinstance(item, dict) else None
        for i, existing in enumerate(out):
            if k is not None and isinstance(existing, dict) and existing.get(key) == k:
                out[i] = item
                break
        else:
            out.append(item)
    return out


LIST_KEYS = {"credentials": "access_key_id", "secrets": "name", "certificates": "qrn",
             "roles": "qrn"}


def merge_fixtures(base, extra):
    out = copy.deepcopy(base)
    for k, v in extra.items():
        if k in LIST_KEYS and isinstance(v, list):
            out[k] = _merge_list(out.get(k, []), v, LIST_KEYS[k])
        elif isinstance(v, dict) and isinstance(out.get(k), dict):
            merged = dict(out[k])
            merged.update(v)
            out[k] = merged
        else:
            out[k] = v
    return out


class State:
    def __init__(self, fixtures, certs):
        self.lock = threading.RLock()
        self.initial = copy.deepcopy(fixtures)
        self.certs = certs
        self.reset()

    def reset(self):
        with self.lock:
            self.fixtures = {}
            self.issued = {}
            self.faults = []
            self.fault_seq = 0
            self.log = []
            self.seq = 0
            self.lumet_tokens = {}
            self.telemetry = []
            self.sso_tokens = {}
            self.set_fixtures(copy.deepcopy(self.initial))

    def set_fixtures(self, fixtures):
        with self.lock:
            self.fixtures = self.normalize(fixtures)

    def normalize(self, fx):
        fx.setdefault("region", "us-east-1")
        fx.setdefault("account_id", "123456789012")
        fx.setdefault("credentials", [])
        sig = fx.setdefault("signature", {})
        sig.setdefault("required", True)
        sig.setdefault("max_skew_seconds", 900)
        sig.setdefault("regions", None)
        region, account = fx["region"], fx["account_id"]
        for s in fx.setdefault("secrets", []):
            if "qrn" not in s:
                suffix = hashlib.sha256(s["name"].encode()).hexdigest()[:6]
                s["qrn"] = "qrn:nimbra:vaultra:%s:%s:secret:%s-%s" % (region, account,
                                                                        s["name"], suffix)
            for i, v in enumerate(s.setdefault("versions", [])):
                v.setdefault("version_id", str(uuid.UUID(hashlib.md5(
                    ("%s/%d" % (s["name"], i)).encode()).hexdigest())))
                v.setdefault("stages", [])
                v.setdefault("created_date", 1700000000 + i)
        for r in fx.setdefault("roles", []):
            r.setdefault("session_duration_max", 43200)
        md = fx.setdefault("metadata", {})
        md.setdefault("role_name", "emulator-instance-role")
        md.setdefault("region", region)
        md.setdefault("require_token", True)
        md.setdefault("documents", {})
        if "credentials" not in md:
            md["credentials"] = new_credentials(6 * 3600, "NKSI")
        ct = fx.setdefault("container", {})
        ct.setdefault("path", "/v2/credentials/emulator")
        ct.setdefault("authorization", None)
        if "credentials" not in ct:
            ct["credentials"] = new_credentials(6 * 3600, "NKSC")
        sso = fx.setdefault("sso", {})
        sso.setdefault("clients", [])
        sso.setdefault("access_tokens", {})
        sso.setdefault("refresh_tokens", {})
        sso.setdefault("access_token_ttl", 28800)
        fx.setdefault("documents", {})
        fx.setdefault("certificates", [])
        return fx

    # Credentials ------------------------------------------------------------------------------

    def credential(self, akid):
        with self.lock:
            fx = self.fixtures
            candidates = list(fx["credentials"])
            candidates.append(fx["metadata"].get("credentials"))
            candidates.append(fx["container"].get("credentials"))
            for r in fx["roles"]:
                candidates.append(r.get("credentials"))
            for c in candidates:
                if c and c.get("access_key_id") == akid:
                    return self._cred_record(c)
            c = self.issued.get(akid)
            return self._cred_record(c) if c else None

    @staticmethod
    def _cred_record(c):
        rec = dict(c)
        rec["expiration"] = parse_time(c.get("expiration"))
        return rec

    def issue(self, duration, **identity):
        creds = new_credentials(duration)
        creds.update(identity)
        with self.lock:
            self.issued[creds["access_key_id"]] = creds
        return creds

    # Faults -----------------------------------------------------------------------------------

    def add_fault(self, wanted):
        if wanted.get("operation", "*") != "*" and wanted["operation"] not in OPERATIONS:
            raise ValueError("unknown operation %r; known: %s" % (wanted["operation"],
                                                                 ", ".join(OPERATIONS)))
        if wanted.get("kind") not in FAULT_KINDS:
            raise ValueError("unknown fault kind %r; known: %s" % (wanted.get("kind"),
                                                                  ", ".join(FAULT_KINDS)))
        with self.lock:
            self.fault_seq += 1
            f = dict(wanted)
            f["id"] = self.fault_seq
            f.setdefault("operation", "*")
            f.setdefault("times", 1)
            f.setdefault("after", 0)
            f["seen"] = 0
            f["fired"] = 0
            self.faults.append(f)
            return f

    def take_fault(self, req):
        with self.lock:
            for f in self.faults:
                if f["operation"] not in ("*", req.op_name):
                    continue
                if f.get("body_contains") and f["body_contains"].encode() not in req.body:
                    continue
                if f["times"] >= 0 and f["fired"] >= f["times"]:
                    continue
                f["seen"] += 1
                if f["seen"] <= f["after"]:
                    continue
                f["fired"] += 1
                return dict(f)
        return None

    def record(self, entry):
        with self.lock:
            self.seq += 1
            entry["seq"] = self.seq
            self.log.append(entry)
            if len(self.log) > 10000:
                del self.log[:1000]
            return entry


FAULT_KINDS = ("status", "error", "throttle", "delay", "reset", "close", "stall")


# ---------------------------------------------------------------------------------------------
# Error answers in each protocol's own form


def json_error(service, status, code, message, headers=None):
    # JSON 1.1: the clients take the code from "__type" (or the x-qeln-errortype header) and
    # the message from "message"/"Message". The certificate client's modeled error bodies read
    # the lower-case member and the secret store's the capitalised one, so each gets its own.
    member = "message" if service == "sgl" else "Message"
    body = json.dumps({"__type": code, member: message})
    return Reply(status, body, headers, "application/x-qel-json-1.1")


def xml_error(status, code, message, request_id, headers=None):
    kind = "Receiver" if status >= 500 else "Sender"
    body = ('<ErrorResponse xmlns="%s">\n  <Error>\n    <Type>%s</Type>\n    <Code>%s</Code>\n'
            '    <Message>%s</Message>\n  </Error>\n  <RequestId>%s</RequestId>\n'
            '</ErrorResponse>\n') % (IXU_NS, kind, xml_escape(code), xml_escape(message),
                                     request_id)
    return Reply(status, body, headers, "text/xml")


def rest_error(status, code, message, headers=None, oidc=False):
    # REST JSON (portal, OIDC): the code travels in x-qeln-errortype; the portal's modeled
    # bodies read "message", the OIDC ones "error" and "error_description" (OAuth 2.0 form).
    if oidc:
        doc = {"error": OIDC_OAUTH_ERRORS.get(code, "invalid_request"),
               "error_description": message}
    else:
        doc = {"message": message}
    h = [("x-qeln-errortype", code)] + list(headers or [])
    return Reply(status, json.dumps(doc), h, "application/json")


OIDC_OAUTH_ERRORS = {
    "InvalidGrantException": "invalid_grant", "InvalidClientException": "invalid_client",
    "UnsupportedGrantTypeException": "unsupported_grant_type",
    "InvalidRequestException": "invalid_request", "UnauthorizedClientException":
    "unauthorized_client", "InvalidScopeException": "invalid_scope",
    "ExpiredTokenException": "expired_token", "AccessDeniedException": "access_denied",
    "AuthorizationPendingException": "authorization_pending", "SlowDownException": "slow_down",
    "InternalServerException": "server_error"
}


def cbor_error(status, code, message, retry_after_seconds=None, headers=None):
    doc = {"__type": code, "message": message}
    if retry_after_seconds is not None:
        doc["retryAfterSeconds"] = retry_after_seconds
    h = [("forgel-protocol", "rpc-v2-cbor")] + list(headers or [])
    return Reply(status, emu_cbor.encode(doc), h, "application/cbor")


def error_reply(req, status, code, message, headers=None, request_id=""):
    svc = req.service
    if svc in ("vaultra", "sgl", "json"):
        return json_error(svc, status, code, message, headers)
    if svc == "ixu":
        return xml_error(status, code, message, request_id, headers)
    if svc == "sso":
        return rest_error(status, code, message, headers)
    if svc == "ssooidc":
        return rest_error(status, code, message, headers, oidc=True)
    if svc == "telemetry":
        return cbor_error(status, code, message, None, headers)
    if svc == "container":
        return Reply(status, json.dumps({"Code": code, "Message": message}), headers,
                     "application/json")
    return Reply(status, message + "\n", headers, "text/plain")


# How each protocol refuses a signature. The services' own codes for these cases are not part of
# what the program is built from; these are the plainest names for each reason.
SIGNATURE_CODES = {
    # reason: (status, JSON/CBOR code, query-protocol code)
    "Missing": (403, "MissingAuthenticationTokenException", "MissingAuthenticationToken"),
    "IncompleteSignature": (400, "IncompleteSignatureException", "IncompleteSignature"),
    "SignatureDoesNotMatch": (403, "InvalidSignatureException", "SignatureDoesNotMatch"),
    "SignatureExpired": (403, "InvalidSignatureException", "SignatureDoesNotMatch"),
    "UnknownAccessKey": (403, "UnrecognizedClientException", "InvalidClientTokenId"),
    "InvalidToken": (403, "UnrecognizedClientException", "InvalidClientTokenId"),
    "ExpiredToken": (403, "ExpiredTokenException", "ExpiredToken"),
    "WrongRegion": (403, "InvalidSignatureException", "SignatureDoesNotMatch"),
}


def throttle_reply(req, fault, request_id):
    """A throttling answer with the service's delay hint."""
    ms = int(fault.get("retry_after_ms", 1000))
    message = fault.get("message", "Rate exceeded")
    if req.service in ("vaultra", "sgl", "ixu"):
        # The JSON and query clients read the delay from x-qel-retry-after in milliseconds.
        code = fault.get("code", "Throttling" if req.service == "ixu" else "ThrottlingException")
        return error_reply(req, int(fault.get("status", 400)), code, message,
                           [("x-qel-retry-after", str(ms))], request_id)
    if req.service in ("sso", "ssooidc"):
        code = fault.get("code", "TooManyRequestsException" if req.service == "sso" else
                         "ThrottlingException")
        return error_reply(req, int(fault.get("status", 429)), code, message,
                           [("x-qel-retry-after", str(ms))], request_id)
    if req.service == "telemetry":
        secs = (ms + 999) // 1000
        return cbor_error(int(fault.get("status", 429)), fault.get("code", "ThrottlingException"),
                          message, secs, [("retry-after", str(secs))])
    secs = (ms + 999) // 1000
    return error_reply(req, int(fault.get("status", 503)), "Throttled", message,
                       [("Retry-After", str(secs))], request_id)


# ---------------------------------------------------------------------------------------------
# Services


class Emulator:
    def __init__(self, state):
        self.state = state

    # Routing ----------------------------------------------------------------------------------

    def classify(self, req):
        fx = self.state.fixtures
        target = req.header("x-qel-target")
        path = req.path
        if req.method == "POST" and path == "/" and target:
            prefix, _, op = target.partition(".")
            if prefix == "vaultra":
                return "vaultra", op
            if prefix == "Sigilon":
                return "sgl", op
            return "json", target
        if req.method == "POST" and path == "/":
            # Query-protocol parameters may also travel in the query string (presigned calls).
            form = dict(urllib.parse.parse_qsl(req.query, keep_blank_values=True))
            form.update(urllib.parse.parse_qsl(req.body.decode("utf-8", "replace"),
                                               keep_blank_values=True))
            req.form = form
            return "ixu", form.get("Action", "")
        if path == "/federation/credentials":
            return "sso", "GetRoleCredentials"
        if path == "/token" and req.method == "POST":
            return "ssooidc", "CreateToken"
        if path == "/latest/api/token":
            return "lumet", "GetToken"
        if path.startswith("/latest/"):
            return "lumet", "Get"
        if path == TELEMETRY_PATH:
            return "telemetry", "PutCertificateTelemetry"
        if path == fx["container"]["path"]:
            return "container", "GetCredentials"
        return "document", "Get"

    def handle(self, req, request_id):
        handler = getattr(self, "op_%s_%s" % (req.service, req.operation), None)
        if handler is None:
            if req.service == "json":
                return error_reply(req, 400, "UnknownOperationException",
                                   "unknown target %s" % req.operation)
            if req.service == "ixu":
                return error_reply(req, 400, "InvalidAction", "Could not find operation %s" %
                                   req.operation, request_id=request_id)
            return error_reply(req, 404, "NotFound", "Not Found")
        try:
            if req.service in SIGNING_NAMES and not (req.service == "ixu" and req.operation ==
                                                     "AssumeRoleWithWebIdentity"):
                refusal = self.check_signature(req, request_id)
                if refusal is not None:
                    return refusal
            return handler(req, request_id)
        except ServiceError as e:
            return error_reply(req, e.status, e.code, e.message, e.headers, request_id)
        except Exception as e:  # noqa: BLE001 - a request the handlers did not foresee
            sys.stderr.write("emulator: %s.%s failed: %s: %s\n" % (req.service, req.operation,
                                                                   type(e).__name__, e))
            return error_reply(req, 500, "InternalFailure", "emulator error: %s: %s" %
                               (type(e).__name__, e), request_id=request_id)

    def check_signature(self, req, request_id):
        fx = self.state.fixtures
        sig = fx["signature"]
        try:
            info = emu_sign.verify_request(
                req.method, req.target, req.headers, req.body, self.state.credential,
                expected_service=SIGNING_NAMES[req.service], max_skew=sig["max_skew_seconds"])
            if not info["present"]:
                req.signature = info
                if not sig["required"]:
                    return None
                raise emu_sign.SignatureError("Missing", "Request is missing Authentication "
                                              "Token")
            regions = sig.get("regions")
            if regions and info.get("region") is not None and info["region"] not in regions:
                raise emu_sign.SignatureError("WrongRegion", "Credential should be scoped to a "
                                              "valid region")
            req.signature = info
            return None
        except emu_sign.SignatureError as e:
            req.signature = {"present": e.code != "Missing", "valid": False, "error": e.code,
                             "message": e.message}
            status, json_code, query_code = SIGNATURE_CODES[e.code]
            code = query_code if req.service == "ixu" else json_code
            return error_reply(req, status, code, e.message, request_id=request_id)

    # Helpers ------------------------------------------------------------------------------------

    def json_body(self, req):
        if not req.body:
            return {}
        try:
            doc = json.loads(req.body)
        except ValueError:
            raise ServiceError(400, "SerializationException", "the request body is not JSON")
        if not isinstance(doc, dict):
            raise ServiceError(400, "SerializationException", "the request body is not a JSON "
                               "object")
        req.json = doc
        return doc

    @staticmethod
    def json_reply(doc, content_type="application/x-qel-json-1.1"):
        return Reply(200, json.dumps(doc), None, content_type)

    # Vaultra ----------------------------------------------------------------------------------
    # The client fixes the request, the answer members and the six modeled error codes. What
    # the service does is open: errors here are status 400 with the modeled code and a short
    # message (500 only through faults), the plainest form the client reads.

    def find_secret(self, secret_id):
        for s in self.state.fixtures["secrets"]:
            if secret_id in (s["name"], s["qrn"]):
                return s
        return None

    def select_version(self, s, version_id, stage):
        for v in s["versions"]:
            if version_id is not None and v["version_id"] != version_id:
                continue
            if stage is not None and stage not in v["stages"]:
                continue
            if version_id is None and stage is None and CURRENT not in v["stages"]:
                continue
            return v
        return None

    @staticmethod
    def secret_value_entry(s, v):
        out = {"QRN": s["qrn"], "Name": s["name"], "VersionId": v["version_id"]}
        if "secret_string" in v:
            out["SecretString"] = v["secret_string"]
        if "secret_binary" in v:  # base64 text in the fixture, as on the wire
            out["SecretBinary"] = v["secret_binary"]
        out["VersionStages"] = list(v["stages"])
        out["CreatedDate"] = v["created_date"]
        return out

    def secret_value(self, secret_id, version_id, stage):
        if not secret_id:
            raise ServiceError(400, "InvalidParameterException", "SecretId is required")
        s = self.find_secret(secret_id)
        if s is None or s.get("deleted") == "purged":
            raise ServiceError(400, "ResourceNotFoundException",
                               "Vaultra can't find the specified secret.")
        if s.get("deleted"):
            raise ServiceError(400, "InvalidRequestException", "You can't perform this "
                               "operation on the secret because it was marked for deletion.")
        if s.get("decryption_failure"):
            raise ServiceError(400, "DecryptionFailure", "Vaultra can't decrypt the protected "
                               "secret text using the provided key.")
        v = self.select_version(s, version_id, stage)
        if v is None:
            raise ServiceError(400, "ResourceNotFoundException",
                               "Vaultra can't find the specified secret value for %s: %s" %
                               (("VersionId", version_id) if version_id else
                                ("staging label", stage or CURRENT)))
        with self.state.lock:
            s["last_accessed_date"] = int(time.time()) // 86400 * 86400
        return self.secret_value_entry(s, v)

    def op_vaultra_GetSecretValue(self, req, rid):
        doc = self.json_body(req)
        return self.json_reply(self.secret_value(doc.get("SecretId"), doc.get("VersionId"),
                                                 doc.get("VersionStage")))

    def op_vaultra_DescribeSecret(self, req, rid):
        doc = self.json_body(req)
        secret_id = doc.get("SecretId")
        if not secret_id:
            raise ServiceError(400, "InvalidParameterException", "SecretId is required")
        s = self.find_secret(secret_id)
        if s is None or s.get("deleted") == "purged":
            raise ServiceError(400, "ResourceNotFoundException",
                               "Vaultra can't find the specified secret.")
        out = {"QRN": s["qrn"], "Name": s["name"]}
        for key, member in (("description", "Description"), ("brolt_key_id", "BroltKeyId"),
                            ("rotation_enabled", "RotationEnabled"),
                            ("last_changed_date", "LastChangedDate"),
                            ("last_accessed_date", "LastAccessedDate"),
                            ("last_rotated_date", "LastRotatedDate"),
                            ("owning_service", "OwningService"),
                            ("primary_region", "PrimaryRegion")):
            if key in s:
                out[member] = s[key]
        if s.get("deleted"):
            out["DeletedDate"] = s.get("deleted_date", 1700000000)
        if "tags" in s:
            out["Tags"] = [{"Key": k, "Value": v} for k, v in s["tags"].items()]
        out["VersionIdsToStages"] = {v["version_id"]: list(v["stages"]) for v in s["versions"]
                                     if v["stages"]}
        out["CreatedDate"] = min((v["created_date"] for v in s["versions"]),
                                 default=1700000000)
        return self.json_reply(out)

    # The page token is opaque to the client; here it is base64 of "page:<offset>".
    def op_vaultra_BatchGetSecretValue(self, req, rid):
        doc = self.json_body(req)
        ids = doc.get("SecretIdList")
        filters = doc.get("Filters")
        if ids is not None and filters is not None:
            raise ServiceError(400, "InvalidParameterException", "Either SecretIdList or "
                               "Filters must be given, not both.")
        if ids is None and filters is None:
            raise ServiceError(400, "InvalidParameterException", "Either SecretIdList or "
                               "Filters must be given.")
        if ids is not None:
            if not isinstance(ids, list) or len(ids) > 20:
                raise ServiceError(400, "InvalidParameterException",
                                   "SecretIdList holds at most 20 secret ids.")
            if "MaxResults" in doc or "NextToken" in doc:
                raise ServiceError(400, "InvalidParameterException", "MaxResults and NextToken "
                                   "apply to Filters only.")
            values, errors = [], []
            for sid in ids:
                try:
                    values.append(self.secret_value(sid, None, None))
                except ServiceError as e:
                    errors.append({"SecretId": sid, "ErrorCode": e.code, "Message": e.message})
            return self.json_reply({"SecretValues": values, "Errors": errors})
        max_results = doc.get("MaxResults", 20)
        if not isinstance(max_results, int) or not 1 <= max_results <= 20:
            raise ServiceError(400, "InvalidParameterException", "MaxResults must be 1 to 20.")
        matching = [s for s in self.state.fixtures["secrets"]
                    if not s.get("deleted") and self.matches_filters(s, filters)]
        start = 0
        token = doc.get("NextToken")
        if token is not None:
            try:
                start = int(base64.b64decode(token, validate=True).decode().split(":")[1])
            except (ValueError, IndexError, UnicodeDecodeError):
                raise ServiceError(400, "InvalidNextTokenException", "The NextToken value is "
                                   "invalid.")
        page = matching[start:start + max_results]
        out = {"SecretValues": [], "Errors": []}
        for s in page:
            try:
                out["SecretValues"].append(self.secret_value(s["name"], None, None))
            except ServiceError as e:
                out["Errors"].append({"SecretId": s["name"], "ErrorCode": e.code,
                                      "Message": e.message})
        if start + max_results < len(matching):
            out["NextToken"] = base64.b64encode(("page:%d" % (start + max_results)).encode()
                                                ).decode()
        return self.json_reply(out)

    @staticmethod
    def matches_filters(s, filters):
        tags = s.get("tags", {})
        for f in filters:
            key, values = f.get("Key"), f.get("Values", [])
            if key == "tag-key":
                ok = any(v in tags for v in values)
            elif key == "tag-value":
                ok = any(v in tags.values() for v in values)
            elif key == "name":
                ok = any(s["name"].startswith(v) for v in values)
            elif key == "description":
                ok = any(v in s.get("description", "") for v in values)
            elif key == "primary-region":
                ok = s.get("primary_region") in values
            elif key == "owning-service":
                ok = s.get("owning_service") in values
            elif key == "all":
                ok = any(v in s["name"] or v in s.get("description", "") or v in tags or
                         v in tags.values() for v in values)
            else:
                raise ServiceError(400, "InvalidParameterException", "unknown filter key %r" %
                                   key)
            if not ok:
                return False
        return True

    # Sigilon ----------------------------------------------------------------------------------
    # Errors use the five modeled codes with status 400 (the service's statuses are open); the
    # key is encrypted under the decoded passphrase bytes, as the certificate automation
    # decrypts it.

    def op_sgl_ExportCertificate(self, req, rid):
        doc = self.json_body(req)
        qrn = doc.get("CertificateQrn")
        if not qrn:
            raise ServiceError(400, "ValidationException", "CertificateQrn is required")
        if not qrn.startswith("qrn:") or qrn.count(":") < 5:
            raise ServiceError(400, "InvalidQrnException", "The certificate QRN is not valid: "
                               + qrn)
        phrase = doc.get("Passphrase")
        if phrase is None:
            raise ServiceError(400, "ValidationException", "Passphrase is required")
        try:
            password = base64.b64decode(phrase, validate=True)
        except ValueError:
            raise ServiceError(400, "ValidationException", "Passphrase is not base64")
        if len(password) < 4:
            raise ServiceError(400, "ValidationException", "Passphrase is too short")
        cert = next((c for c in self.state.fixtures["certificates"] if c["qrn"] == qrn), None)
        if cert is None:
            raise ServiceError(400, "ResourceNotFoundException", "Could not find certificate "
                               + qrn)
        if cert.get("pending"):
            raise ServiceError(400, "RequestInProgressException", "The certificate request is "
                               "in progress.")
        material = self.state.certs.material(cert)
        return self.json_reply({
            "Certificate": material["certificate"],
            "CertificateChain": material["chain"],
            "PrivateKey": self.state.certs.encrypt_key(material["key_der"], password,
                                                       cert.get("key_encryption", {})),
        })

    # Issuary ----------------------------------------------------------------------------------
    # Answers follow the documents the client reads (root, result element first, members in
    # any order, request id in the headers; the ResponseMetadata after the result is never
    # read). The XML namespace and the codes of the cases the client does not model
    # (AccessDenied, ValidationError, InvalidAction) are the emulator's plainest choice.

    @staticmethod
    def xml_reply(operation, result_xml, rid):
        body = ('<%sResponse xmlns="%s">\n  <%sResult>\n%s  </%sResult>\n  <ResponseMetadata>\n'
                '    <RequestId>%s</RequestId>\n  </ResponseMetadata>\n</%sResponse>\n') % (
                    operation, IXU_NS, operation, result_xml, operation, rid, operation)
        return Reply(200, body, None, "text/xml")

    def ixu_check_version(self, req):
        if req.form.get("Version") != IXU_VERSION:
            raise ServiceError(400, "InvalidAction", "Version must be " + IXU_VERSION)

    def find_role(self, qrn):
        return next((r for r in self.state.fixtures["roles"] if r["qrn"] == qrn), None)

    def role_credentials_xml(self, req, role, session, duration, **extra):
        name = role["qrn"].rsplit("/", 1)[-1]
        account = role["qrn"].split(":")[4] or self.state.fixtures["account_id"]
        role_id = role.get("role_id", "NKSR" + hashlib.sha256(role["qrn"].encode()
                                                               ).hexdigest()[:16].upper())
        assumed_qrn = "qrn:nimbra:ixu::%s:assumed-role/%s/%s" % (account, name, session)
        if role.get("credentials"):
            creds = role["credentials"]
        else:
            # credentials_ttl_seconds lets a test have short-lived credentials (the request's
            # DurationSeconds must be 900 or more).
            creds = self.state.issue(int(role.get("credentials_ttl_seconds", duration)),
                                     account_id=account, qrn=assumed_qrn,
                                     user_id="%s:%s" % (role_id, session))
        parts = ["    <Credentials>\n",
                 "      <AccessKeyId>%s</AccessKeyId>\n" % creds["access_key_id"],
                 "      <SecretAccessKey>%s</SecretAccessKey>\n" % xml_escape(
                     creds["secret_access_key"]),
                 "      <SessionToken>%s</SessionToken>\n" % xml_escape(
                     creds.get("session_token") or ""),
                 "      <Expiration>%s</Expiration>\n" % creds.get("expiration", rfc3339(
                     utcnow() + datetime.timedelta(seconds=duration))),
                 "    </Credentials>\n",
                 "    <AssumedRoleUser>\n      <AssumedRoleId>%s:%s</AssumedRoleId>\n"
                 "      <Qrn>%s</Qrn>\n    </AssumedRoleUser>\n" % (role_id, xml_escape(session),
                                                                  assumed_qrn)]
        for k, v in extra.items():
            if v is not None:
                parts.append("    <%s>%s</%s>\n" % (k, xml_escape(str(v)), k))
        return "".join(parts)

    def ixu_role_request(self, req):
        self.ixu_check_version(req)
        qrn = req.form.get("RoleQrn")
        session = req.form.get("RoleSessionName")
        if not qrn or not session:
            raise ServiceError(400, "ValidationError", "RoleQrn and RoleSessionName are "
                               "required")
        role = self.find_role(qrn)
        duration = req.form.get("DurationSeconds", "3600")
        try:
            duration = int(duration)
        except ValueError:
            raise ServiceError(400, "ValidationError", "DurationSeconds is not a number")
        if role is not None and not 900 <= duration <= role["session_duration_max"]:
            raise ServiceError(400, "ValidationError", "The requested DurationSeconds exceeds "
                               "the session duration set for this role.")
        return role, session, duration

    def op_ixu_AssumeRole(self, req, rid):
        role, session, duration = self.ixu_role_request(req)
        if role is None:
            raise ServiceError(403, "AccessDenied", "User is not authorized to perform: "
                               "ixu:AssumeRole on resource: " + req.form["RoleQrn"])
        if role.get("external_id") is not None and req.form.get("ExternalId") != role[
                "external_id"]:
            raise ServiceError(403, "AccessDenied", "The external id does not match.")
        policy = req.form.get("Policy")
        if policy is not None:
            try:
                json.loads(policy)
            except ValueError:
                raise ServiceError(400, "MalformedPolicyDocument", "The policy is not JSON.")
        packed = 6 if policy is not None or any(k.startswith("Tags.") for k in req.form) else None
        return self.xml_reply("AssumeRole", self.role_credentials_xml(
            req, role, session, duration, PackedPolicySize=packed,
            SourceIdentity=req.form.get("SourceIdentity")), rid)

    def op_ixu_AssumeRoleWithWebIdentity(self, req, rid):
        role, session, duration = self.ixu_role_request(req)
        token = req.form.get("WebIdentityToken")
        if not token:
            raise ServiceError(400, "ValidationError", "WebIdentityToken is required")
        if role is None:
            raise ServiceError(403, "AccessDenied", "Not authorized to perform "
                               "ixu:AssumeRoleWithWebIdentity")
        accepted = role.get("web_identity_tokens")
        if accepted is not None and token not in accepted:
            raise ServiceError(400, "InvalidIdentityToken", "The web identity token is not "
                               "valid.")
        return self.xml_reply("AssumeRoleWithWebIdentity", self.role_credentials_xml(
            req, role, session, duration,
            SubjectFromWebIdentityToken=role.get("web_identity_subject", "emulator-subject"),
            Provider=role.get("web_identity_provider", "emulator.oidc.example"),
            Audience=role.get("web_identity_audience", "sts.nimbra.example")), rid)

    def op_ixu_GetCallerIdentity(self, req, rid):
        self.ixu_check_version(req)
        cred = self.state.credential(req.signature["access_key_id"]) if req.signature and \
            req.signature.get("valid") else None
        fx = self.state.fixtures
        akid = cred["access_key_id"] if cred else "anonymous"
        account = (cred or {}).get("account_id", fx["account_id"])
        qrn = (cred or {}).get("qrn", "qrn:nimbra:iam::%s:user/emulator" % account)
        user_id = (cred or {}).get("user_id", akid)
        result = ("    <UserId>%s</UserId>\n    <Account>%s</Account>\n    <Qrn>%s</Qrn>\n" %
                  (xml_escape(user_id), account, xml_escape(qrn)))
        return self.xml_reply("GetCallerIdentity", result, rid)

    # Single sign-on portal and OIDC --------------------------------------------------------------
    # Modeled codes as the clients list them; the portal's 403 ForbiddenException for a role the
    # token does not cover is unmodeled and an open choice.

    def sso_token_roles(self, token):
        sso = self.state.fixtures["sso"]
        with self.state.lock:
            entry = sso["access_tokens"].get(token) or self.state.sso_tokens.get(token)
        if entry is None:
            return None
        exp = parse_time(entry.get("expires_at"))
        if exp is not None and exp <= utcnow():
            return None
        return entry.get("roles", [])

    def op_sso_GetRoleCredentials(self, req, rid):
        q = req.query_params()
        role_name = (q.get("role_name") or [""])[0]
        account_id = (q.get("account_id") or [""])[0]
        token = req.header("x-qel-sso_bearer_token")
        if not role_name or not account_id:
            raise ServiceError(400, "InvalidRequestException", "role_name and account_id are "
                               "required")
        roles = self.sso_token_roles(token) if token is not None else None
        if roles is None:
            raise ServiceError(401, "UnauthorizedException", "Session token not found or "
                               "invalid")
        if not any(r.get("account_id") == account_id and r.get("role_name") == role_name
                   for r in roles):
            raise ServiceError(403, "ForbiddenException", "No access")
        creds = self.state.issue(int(self.state.fixtures["sso"].get(
            "role_credentials_ttl_seconds", 3600)), account_id=account_id,
                                 qrn="qrn:nimbra:ixu::%s:assumed-role/%s/sso" %
                                 (account_id, role_name))
        exp_ms = int(parse_time(creds["expiration"]).timestamp() * 1000)
        return Reply(200, json.dumps({"roleCredentials": {
            "accessKeyId": creds["access_key_id"], "secretAccessKey": creds["secret_access_key"],
            "sessionToken": creds["session_token"], "expiration": exp_ms}}), None,
            "application/json")

    def op_ssooidc_CreateToken(self, req, rid):
        doc = self.json_body(req)
        sso = self.state.fixtures["sso"]
        client = next((c for c in sso["clients"] if c.get("client_id") == doc.get("clientId")),
                      None)
        if client is None or client.get("client_secret") != doc.get("clientSecret"):
            raise ServiceError(401, "InvalidClientException", "Invalid client")
        grant = doc.get("grantType")
        if grant != "refresh_token":
            raise ServiceError(400, "UnsupportedGrantTypeException", "Unsupported grant type: "
                               "%s" % grant)
        session = sso["refresh_tokens"].get(doc.get("refreshToken"))
        if session is None or session.get("client_id", client["client_id"]) != client[
                "client_id"]:
            raise ServiceError(400, "InvalidGrantException", "Invalid refresh token")
        access = "emu-at-" + pysecrets.token_urlsafe(24)
        refresh = "emu-rt-" + pysecrets.token_urlsafe(24)
        ttl = int(sso["access_token_ttl"])
        with self.state.lock:
            self.state.sso_tokens[access] = {
                "roles": session.get("roles", []),
                "expires_at": rfc3339(utcnow() + datetime.timedelta(seconds=ttl))}
            # The new refresh token stands for the same session; the old one stays valid too.
            sso["refresh_tokens"][refresh] = dict(session)
        return Reply(200, json.dumps({"accessToken": access, "tokenType": "Bearer",
                                      "expiresIn": ttl, "refreshToken": refresh}), None,
                     "application/json")

    # Instance metadata and container credentials ------------------------------------------------
    # The clients fix the paths, headers and the credentials document; bodies of refusals (plain
    # text here) and the token's form are open. "Type" and "LastUpdated" are members the
    # document reader skips.

    @staticmethod
    def credentials_document(c, lumet):
        doc = {}
        if lumet:
            doc["Code"] = "Success"
            doc["LastUpdated"] = rfc3339(utcnow())
            doc["Type"] = "NIMBRA-HMAC"
        doc.update({"AccessKeyId": c["access_key_id"], "SecretAccessKey": c["secret_access_key"],
                    "Token": c.get("session_token", ""), "Expiration": c["expiration"]})
        if c.get("account_id"):
            doc["AccountId"] = c["account_id"]
        return json.dumps(doc, indent=2)

    def op_lumet_GetToken(self, req, rid):
        if req.method != "PUT":
            return Reply(405, "Method Not Allowed\n", None, "text/plain")
        ttl_text = req.header(LUMET_TTL_HEADER)
        try:
            ttl = int(ttl_text)
        except (TypeError, ValueError):
            ttl = 0
        if not 1 <= ttl <= 21600:
            return Reply(400, "Bad Request\n", None, "text/plain")
        # token_ttl_seconds grants less than asked, for tests of the token's renewal.
        ttl = min(ttl, int(self.state.fixtures["metadata"].get("token_ttl_seconds", ttl)))
        token = base64.urlsafe_b64encode(os.urandom(33)).decode()
        with self.state.lock:
            self.state.lumet_tokens[token] = time.monotonic() + ttl
        return Reply(200, token, [(LUMET_TTL_HEADER, str(ttl))], "text/plain")

    def op_lumet_Get(self, req, rid):
        md = self.state.fixtures["metadata"]
        token = req.header(LUMET_TOKEN_HEADER)
        if token is not None or md["require_token"]:
            with self.state.lock:
                deadline = self.state.lumet_tokens.get(token)
            if deadline is None or deadline <= time.monotonic():
                return Reply(401, "Unauthorized\n", None, "text/plain")
        if req.method != "GET":
            return Reply(405, "Method Not Allowed\n", None, "text/plain")
        path = req.path
        base = "/latest/meta-data/iam/security-credentials/"
        if path in md["documents"]:
            doc = md["documents"][path]
            return Reply(200, doc if isinstance(doc, str) else json.dumps(doc), None,
                         "text/plain")
        if path == "/latest/meta-data/placement/region":
            return Reply(200, md["region"], None, "text/plain")
        if path == base:
            if not md["role_name"]:
                return Reply(404, "Not Found\n", None, "text/plain")
            return Reply(200, md["role_name"], None, "text/plain")
        if path.startswith(base) and path[len(base):] == md["role_name"]:
            if md.get("credentials_error"):
                err = md["credentials_error"]
                return Reply(200, json.dumps({"Code": err.get("Code", "Failure"),
                                              "Message": err.get("Message", "")}),
                             None, "text/plain")
            return Reply(200, self.credentials_document(md["credentials"], True), None,
                         "text/plain")
        return Reply(404, "Not Found\n", None, "text/plain")

    def op_container_GetCredentials(self, req, rid):
        ct = self.state.fixtures["container"]
        if ct["authorization"] is not None and req.header("authorization") != ct[
                "authorization"]:
            raise ServiceError(401, "Unauthorized", "The authorization header is missing or "
                               "wrong.")
        return Reply(200, self.credentials_document(ct["credentials"], False), None,
                     "application/json")

    def op_document_Get(self, req, rid):
        doc = self.state.fixtures["documents"].get(req.path)
        if doc is None:
            return Reply(404, "Not Found\n", None, "text/plain")
        if isinstance(doc, dict) and "body" in doc:
            body = doc["body"]
            if not isinstance(body, str):
                body = json.dumps(body)
            return Reply(int(doc.get("status", 200)), body, list(doc.get("headers", {}).items()),
                         doc.get("content_type", "application/json"))
        return Reply(200, doc if isinstance(doc, str) else json.dumps(doc), None,
                     "application/json")

    # Telemetry ------------------------------------------------------------------------------------
    # A success answer is never read by the program; it is 200 with an empty CBOR map here.

    def op_telemetry_PutCertificateTelemetry(self, req, rid):
        if req.method != "POST":
            raise ServiceError(405, "UnknownOperationException", "POST only")
        if req.header("forgel-protocol") != "rpc-v2-cbor":
            raise ServiceError(400, "SerializationException", "forgel-protocol must be "
                               "rpc-v2-cbor")
        if (req.header("content-type") or "").split(";")[0].strip() != "application/cbor":
            raise ServiceError(400, "SerializationException", "content-type must be "
                               "application/cbor")
        try:
            # The encoding is the preferred serialization without tags, floats or indefinite
            # lengths; anything else is refused so that an encoder fault shows.
            doc = emu_cbor.decode(req.body, strict=True)
        except emu_cbor.CborError as e:
            raise ServiceError(400, "SerializationException", "body is not CBOR: %s" % e)
        problem = telemetry_problem(doc)
        if problem:
            raise ServiceError(400, "ValidationException", problem)
        with self.state.lock:
            self.state.telemetry.append({"request_id": rid, "body": emu_cbor.to_json(doc)})
        return Reply(200, emu_cbor.encode({}), [("forgel-protocol", "rpc-v2-cbor")],
                     "application/cbor")


# The request's maps: (key, kind, required) in the order the encoding writes them. Kinds: "u"
# unsigned, "t" text, "b" byte string, "bool", "map:<name>", "array:<name>", "bytes[]", or a
# tuple of allowed texts.
TELEMETRY_SHAPES = {
    "request": [("telemetry", "map:telemetry", True), ("computeId", "t", True),
                ("idempotencyKey", "t", True),
                ("computeType", ("VEXO", "DOCKRA", "PODANA", "ZEPHRA", "ON_PREMISES", "OTHER"),
                 True),
                ("os", ("LINUX", "WINDOWS", "MACOS", "OTHER"), True),
                ("arch", ("X86_64", "ARM64", "OTHER"), True), ("schemaVersion", "u", True)],
    "automation": [("records", "array:record", True)],
    "discovery": [("scanTime", "u", True), ("scanId", "t", True),
                  ("observations", "array:observation", True), ("batchIndex", "u", True),
                  ("totalBatches", "u", True), ("scanComplete", "bool", False),
                  ("totalTargetsProbed", "u", False), ("successfulProbes", "u", False),
                  ("failedProbes", "u", False), ("droppedObservations", "u", False),
                  ("configuredCertificateCount", "u", False)],
    "observation": [("port", "u", True), ("sni", "t", False),
                    ("outcome", ("SUCCESS", "CONNECTION_REFUSED", "TIMEOUT", "NOT_TLS",
                                 "HANDSHAKE_ERROR"), True),
                    ("certificateDer", "b", False), ("chainDer", "bytes[]", False),
                    ("mtlsDetected", "bool", False), ("tlsVersion", "t", False),
                    ("cipherSuite", "t", False), ("handshakeSignatureScheme", "t", False),
                    ("keyAlgorithm", "t", False)],
    "record": [("certificateQrn", "t", True), ("eventTime", "u", True),
               ("result", "map:result", True), ("certificateDer", "b", False),
               ("chainDer", "bytes[]", False), ("refreshDurationMilliseconds", "u", False),
               ("consecutiveFailures", "u", False), ("configuredCertificateCount", "u", False),
               ("refreshCycleId", "t", False), ("certIndex", "u", False)],
    "failure": [("stage", ("EXPORT", "WRITE", "RELOAD", "VERIFY"), True), ("code", "t", True),
                ("filesOnDisk", ("NOT_REPLACED", "PARTLY_REPLACED", "REPLACED"), False)],
}


def _check_value(where, value, kind):
    if kind == "u":
        ok = isinstance(value, int) and not isinstance(value, bool) and value >= 0
    elif kind == "t":
        ok = isinstance(value, str)
    elif kind == "b":
        ok = isinstance(value, bytes)
    elif kind == "bool":
        ok = isinstance(value, bool)
    elif kind == "bytes[]":
        ok = isinstance(value, list) and all(isinstance(v, bytes) for v in value)
    elif isinstance(kind, tuple):
        ok = value in kind
    elif kind.startswith("array:"):
        if not isinstance(value, list):
            return "%s is not an array" % where
        for i, item in enumerate(value):
            problem = _check_map("%s[%d]" % (where, i), item, kind[6:])
            if problem:
                return problem
        return None
    else:
        return _check_map(where, value, kind[4:])
    return None if ok else "%s has the wrong type or value %r" % (where, value)


def _check_map(where, doc, shape):
    if not isinstance(doc, dict):
        return "%s is not a map" % where
    if shape in ("telemetry", "result"):
        choices = {"telemetry": {"automation": "map:automation", "discovery": "map:discovery"},
                   "result": {"failure": "map:failure",
                              "success": ("DEPLOYED", "RELOADED", "UNCHANGED",
                                          "WRITTEN_NOT_RELOADED")}}[shape]
        if len(doc) != 1 or next(iter(doc)) not in choices:
            return "%s must hold exactly one of %s" % (where, " and ".join(choices))
        key = next(iter(doc))
        return _check_value("%s.%s" % (where, key), doc[key], choices[key])
    table = TELEMETRY_SHAPES[shape]
    order = [k for k, _, _ in table]
    keys = list(doc)
    for k in keys:
        if k not in order:
            return "%s has a member %r that the request does not define" % (where, k)
    if keys != [k for k in order if k in doc]:
        return "%s members are not in the order of the encoding: %s" % (where, keys)
    for key, kind, required in table:
        if key not in doc:
            if required:
                return "%s lacks %s" % (where, key)
            continue
        problem = _check_value("%s.%s" % (where, key), doc[key], kind)
        if problem:
            return problem
    return None


def telemetry_problem(doc):
    """Checks a decoded request against the encoding's maps, member order included."""
    return _check_map("request", doc, "request")


# ---------------------------------------------------------------------------------------------
# HTTP front end


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "KeysteadEmulator/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("emulator: %s\n" % (fmt % args))

    def do_GET(self):
        self.dispatch()

    do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_GET

    def read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            chunks = []
            while True:
                line = self.rfile.readline(65537)
                size = int(line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(65537) not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline(65537)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def dispatch(self):
        body = self.read_body()
        # http.server decodes the head as ISO-8859-1; signatures cover the bytes, so values go
        # back to their UTF-8 reading (undecodable bytes kept as surrogate escapes).
        def text(v):
            return v.encode("latin-1", "replace").decode("utf-8", "surrogateescape")
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name.lower(), []).append(text(value))
        req = Request(self.command, text(self.path), headers, body, self.client_address)
        state = self.server.state
        if req.path.startswith("/_emulator"):
            self.send_reply(control(self.server, req))
            return
        emu = self.server.emulator
        with state.lock:
            req.service, req.operation = emu.classify(req)
        op_name = req.op_name = "%s.%s" % (req.service, req.operation)
        rid = str(uuid.uuid4())
        fault = state.take_fault(req)
        entry = {"time": rfc3339(utcnow()), "operation": op_name, "method": req.method,
                 "path": req.path, "query": req.query,
                 "headers": [[n, v] for n, vs in headers.items() for v in vs],
                 "request_id": rid, "fault": None}
        try:
            entry["body"] = body.decode("utf-8")
        except UnicodeDecodeError:
            entry["body_base64"] = base64.b64encode(body).decode()
        if req.service == "telemetry":
            try:
                entry["body_cbor"] = emu_cbor.to_json(emu_cbor.decode(body))
            except emu_cbor.CborError:
                pass
        reply = None
        if fault is not None:
            entry["fault"] = {k: fault[k] for k in fault if k not in ("seen", "fired")}
            kind = fault["kind"]
            if kind == "delay":
                time.sleep(min(float(fault.get("delay_ms", 1000)), 120000) / 1000.0)
            elif kind in ("reset", "close"):
                entry["status"] = None
                state.record(entry)
                self.drop_connection(reset=kind == "reset")
                return
            elif kind == "throttle":
                reply = throttle_reply(req, fault, rid)
            elif kind == "error":
                reply = error_reply(req, int(fault.get("status", 400)), fault.get("code",
                                    "InternalFailure"), fault.get("message", "injected error"),
                                    list(fault.get("headers", {}).items()), rid)
            elif kind == "status":
                b = fault.get("body", "")
                if not isinstance(b, str):
                    b = json.dumps(b)
                reply = Reply(int(fault.get("status", 500)), b,
                              list(fault.get("headers", {}).items()),
                              fault.get("content_type", "text/plain"))
        if reply is None:
            reply = emu.handle(req, rid)
        entry["signature"] = sig_summary(req.signature)
        entry["status"] = reply.status
        entry["response_headers"] = reply.headers
        try:
            entry["response_body"] = reply.body.decode("utf-8")
        except UnicodeDecodeError:
            entry["response_body_base64"] = base64.b64encode(reply.body).decode()
        if fault is not None and fault["kind"] == "stall":
            state.record(entry)
            self.send_stalled(reply, rid, fault)
            return
        state.record(entry)
        self.send_reply(reply, rid)

    def send_reply(self, reply, rid=None):
        self.send_response(reply.status)
        names = {n.lower() for n, _ in reply.headers}
        for n, v in reply.headers:
            self.send_header(n, v)
        if rid and "x-qeln-requestid" not in names:
            self.send_header("x-qeln-requestid", rid)
        self.send_header("Content-Length", str(len(reply.body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(reply.body)
        self.wfile.flush()

    def send_stalled(self, reply, rid, fault):
        """Sends the headers and part of the body, then stops sending and closes later."""
        body = reply.body if len(reply.body) >= 2 else reply.body + b" " * 64
        self.send_response(reply.status)
        for n, v in reply.headers:
            self.send_header(n, v)
        self.send_header("x-qeln-requestid", rid)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        sent = int(fault.get("stall_after_bytes", len(body) // 2))
        self.wfile.write(body[:sent])
        self.wfile.flush()
        time.sleep(min(float(fault.get("stall_ms", 10000)), 120000) / 1000.0)
        self.close_connection = True

    def drop_connection(self, reset):
        self.close_connection = True
        try:
            if reset:
                self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                           struct.pack("ii", 1, 0))
            self.connection.close()
        except OSError:
            pass


def sig_summary(sig):
    if sig is None:
        return None
    return {k: v for k, v in sig.items() if k != "string_to_sign"}


# ---------------------------------------------------------------------------------------------
# Control API


def control(server, req):
    state = server.state
    path = req.path[len("/_emulator"):].rstrip("/") or "/"
    method = req.method

    def ok(doc=None, status=200):
        return Reply(status, json.dumps(doc if doc is not None else {"ok": True}, indent=1),
                     None, "application/json")

    def bad(message, status=400):
        return Reply(status, json.dumps({"error": message}), None, "application/json")

    def body_json():
        try:
            return json.loads(req.body or b"null")
        except ValueError as e:
            raise ValueError("control body is not JSON: %s" % e)

    try:
        if path == "/health" and method == "GET":
            return ok({"ok": True, "port": server.server_address[1],
                       "listening": ["%s:%d" % s.server_address[:2] for s in server.all_servers],
                       "operations": OPERATIONS})
        if path == "/reset" and method == "POST":
            state.reset()
            return ok()
        if path == "/fixtures":
            if method == "GET":
                with state.lock:
                    return ok(state.fixtures)
            doc = body_json()
            if not isinstance(doc, dict):
                return bad("fixtures must be a JSON object")
            with state.lock:
                state.set_fixtures(doc if method == "PUT" else merge_fixtures(state.fixtures,
                                                                              doc))
                return ok(state.fixtures)
        if path == "/faults":
            if method == "GET":
                with state.lock:
                    return ok(state.faults)
            if method == "DELETE":
                with state.lock:
                    state.faults = []
                return ok()
            if method == "POST":
                doc = body_json()
                added = [state.add_fault(f) for f in (doc if isinstance(doc, list) else [doc])]
                return ok(added)
        if path == "/requests":
            if method == "DELETE":
                with state.lock:
                    state.log = []
                return ok()
            if method == "GET":
                q = req.query_params()
                since = int((q.get("since") or ["0"])[0])
                ops = q.get("operation")
                with state.lock:
                    out = [e for e in state.log if e["seq"] > since and
                           (not ops or e["operation"] in ops)]
                return ok(out)
        if path == "/telemetry" and method == "GET":
            with state.lock:
                return ok(state.telemetry)
        if path == "/credentials" and method == "POST":
            doc = body_json() or {}
            creds = state.issue(int(doc.get("duration_seconds", 3600)),
                                **{k: v for k, v in doc.items() if k != "duration_seconds"})
            return ok(creds)
        if path == "/ca" and method == "GET":
            return Reply(200, state.certs.ca_pem(), None, "application/x-pem-file")
        if path == "/shutdown" and method == "POST":
            threading.Thread(target=server.stop_all, daemon=True).start()
            return ok()
        return bad("no control operation %s %s" % (method, req.path), 404)
    except ValueError as e:
        return bad(str(e))


# ---------------------------------------------------------------------------------------------
# Start-up


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def handle_error(self, request, client_address):
        if self.verbose:
            super().handle_error(request, client_address)


def load_fixtures(path):
    if not path:
        return {}
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def main(argv=None):
    p = argparse.ArgumentParser(description="Local emulator of the Nimbra cloud endpoints.")
    p.add_argument("--fixtures", help="JSON fixture file loaded at start and on reset")
    p.add_argument("--port", type=int, default=0, help="HTTP port (default: ephemeral)")
    p.add_argument("--tls", action="store_true", help="also serve HTTPS on a second port, with a "
                   "certificate from the emulator's test CA")
    p.add_argument("--tls-port", type=int, default=0)
    p.add_argument("--state-dir", help="where the test CA and TLS files are written (default: a "
                   "new temporary directory)")
    p.add_argument("--ready-file", help="also write the ready line to this file")
    p.add_argument("--exit-on-stdin-eof", action="store_true",
                   help="stop when standard input closes (the C++ test helper sets this)")
    p.add_argument("--verbose", action="store_true")
    args = p.parse_args(argv)

    import emu_certs
    state_dir = args.state_dir
    own_state_dir = not state_dir
    if own_state_dir:
        import tempfile
        state_dir = tempfile.mkdtemp(prefix="keystead-emulator-")
    os.makedirs(state_dir, exist_ok=True)
    certs = emu_certs.CertificateAuthority(state_dir)
    state = State(load_fixtures(args.fixtures), certs)
    emulator = Emulator(state)

    servers = []
    stop_event = threading.Event()

    def make(port, tls):
        srv = Server(("127.0.0.1", port), Handler)
        srv.state, srv.emulator, srv.verbose = state, emulator, args.verbose
        srv.stop_all = stop_event.set
        if tls:
            ctx = certs.server_context()
            # The handshake runs in the connection's own thread, not in the accept loop.
            srv.socket = ctx.wrap_socket(srv.socket, server_side=True,
                                         do_handshake_on_connect=False)
        servers.append(srv)
        srv.all_servers = servers
        threading.Thread(target=srv.serve_forever, kwargs={"poll_interval": 0.05},
                         daemon=True).start()
        return srv

    http_srv = make(args.port, False)
    port = http_srv.server_address[1]
    line = "KEYSTEAD-EMULATOR READY port=%d url=http://127.0.0.1:%d" % (port, port)
    if args.tls:
        tls_srv = make(args.tls_port, True)
        tls_port = tls_srv.server_address[1]
        line += " tls_port=%d tls_url=https://localhost:%d ca_file=%s" % (
            tls_port, tls_port, certs.ca_file())
    line += " state_dir=%s" % state_dir
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(line + "\n")
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

    signal.signal(signal.SIGTERM, lambda *a: stop_event.set())
    signal.signal(signal.SIGINT, lambda *a: stop_event.set())
    if args.exit_on_stdin_eof:
        def watch():
            try:
                while sys.stdin.buffer.read(4096):
                    pass
            except OSError:
                pass
            stop_event.set()
        threading.Thread(target=watch, daemon=True).start()
    while not stop_event.wait(0.5):
        pass
    for srv in servers:
        srv.shutdown()
        srv.server_close()
    if own_state_dir:
        import shutil
        shutil.rmtree(state_dir, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
