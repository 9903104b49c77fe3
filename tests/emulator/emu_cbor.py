"""A small CBOR (RFC 8949) encoder and decoder for the telemetry service.

The decoder is general (definite and indefinite lengths, tags, floats, simple values) so that it
can tell a well-formed request from a malformed one; the encoder writes the preferred (shortest)
serialization, as the service's error bodies need.
"""

import struct


class CborError(Exception):
    pass


class Tagged:
    def __init__(self, tag, value):
        self.tag = tag
        self.value = value

    def __repr__(self):
        return "Tagged(%d, %r)" % (self.tag, self.value)


def _head(major, arg):
    if arg < 24:
        return bytes([(major << 5) | arg])
    if arg < 0x100:
        return bytes([(major << 5) | 24, arg])
    if arg < 0x10000:
        return bytes([(major << 5) | 25]) + arg.to_bytes(2, "big")
    if arg < 0x100000000:
        return bytes([(major << 5) | 26]) + arg.to_bytes(4, "big")
    return bytes([(major << 5) | 27]) + arg.to_bytes(8, "big")


def encode(value):
    if value is False:
        return b"\xf4"
    if value is True:
        return b"\xf5"
    if value is None:
        return b"\xf6"
    if isinstance(value, int):
        return _head(0, value) if value >= 0 else _head(1, -1 - value)
    if isinstance(value, float):
        return b"\xfb" + struct.pack(">d", value)
    if isinstance(value, (bytes, bytearray)):
        return _head(2, len(value)) + bytes(value)
    if isinstance(value, str):
        data = value.encode("utf-8")
        return _head(3, len(data)) + data
    if isinstance(value, (list, tuple)):
        return _head(4, len(value)) + b"".join(encode(v) for v in value)
    if isinstance(value, dict):
        return _head(5, len(value)) + b"".join(encode(k) + encode(v) for k, v in value.items())
    if isinstance(value, Tagged):
        return _head(6, value.tag) + encode(value.value)
    raise CborError("cannot encode %r" % type(value))


_BREAK = object()


class _Reader:
    def __init__(self, data, max_depth, strict):
        self.data = data
        self.pos = 0
        self.max_depth = max_depth
        self.strict = strict

    def take(self, n):
        if self.pos + n > len(self.data):
            raise CborError("unexpected end of input")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def arg(self, info):
        if info < 24:
            return info
        if info in (24, 25, 26, 27):
            width = 1 << (info - 24)
            value = int.from_bytes(self.take(width), "big")
            if self.strict and value < (24 if width == 1 else 1 << (4 * width)):
                raise CborError("argument %d at offset %d is not in its shortest form" %
                                (value, self.pos - width - 1))
            return value
        raise CborError("reserved additional information %d" % info)

    def item(self, depth=0, allow_break=False):
        if depth > self.max_depth:
            raise CborError("nesting too deep")
        ib = self.take(1)[0]
        major, info = ib >> 5, ib & 31
        if self.strict and (info == 31 or major in (1, 6) or major == 7 and info not in (20, 21)):
            raise CborError("item head %02x at offset %d is outside the request encoding" %
                            (ib, self.pos - 1))
        if ib == 0xFF:
            if allow_break:
                return _BREAK
            raise CborError("unexpected break")
        if major == 0:
            return self.arg(info)
        if major == 1:
            return -1 - self.arg(info)
        if major in (2, 3):
            if info == 31:
                chunks = []
                while True:
                    c = self.item(depth + 1, allow_break=True)
                    if c is _BREAK:
                        break
                    if major == 2 and not isinstance(c, bytes) or major == 3 and not isinstance(
                            c, str):
                        raise CborError("bad chunk in indefinite string")
                    chunks.append(c)
                return b"".join(chunks) if major == 2 else "".join(chunks)
            raw = self.take(self.arg(info))
            if major == 2:
                return bytes(raw)
            try:
                return raw.decode("utf-8")
            except UnicodeDecodeError:
                raise CborError("text string is not UTF-8")
        if major == 4:
            out = []
            if info == 31:
                while True:
                    v = self.item(depth + 1, allow_break=True)
                    if v is _BREAK:
                        return out
                    out.append(v)
            for _ in range(self.arg(info)):
                out.append(self.item(depth + 1))
            return out
        if major == 5:
            out = {}
            count = None if info == 31 else self.arg(info)
            i = 0
            while count is None or i < count:
                k = self.item(depth + 1, allow_break=count is None)
                if k is _BREAK:
                    break
                if isinstance(k, (list, dict)):
                    raise CborError("unhashable map key")
                if k in out:
                    raise CborError("duplicate map key %r" % (k,))
                out[k] = self.item(depth + 1)
                i += 1
            return out
        if major == 6:
            return Tagged(self.arg(info), self.item(depth + 1))
        # major 7
        if info == 20:
            return False
        if info == 21:
            return True
        if info in (22, 23):
            return None
        if info == 25:
            return _half(int.from_bytes(self.take(2), "big"))
        if info == 26:
            return struct.unpack(">f", self.take(4))[0]
        if info == 27:
            return struct.unpack(">d", self.take(8))[0]
        if info < 24:
            return Tagged(-1, info)
        if info == 24:
            return Tagged(-1, self.take(1)[0])
        raise CborError("bad simple value")


def _half(h):
    exp, mant = (h >> 10) & 0x1F, h & 0x3FF
    if exp == 0:
        val = mant * 2.0**-24
    elif exp == 31:
        val = float("inf") if mant == 0 else float("nan")
    else:
        val = (mant + 1024) * 2.0**(exp - 25)
    return -val if h & 0x8000 else val


def decode(data, max_depth=256, strict=False):
    """Decodes exactly one item; trailing bytes are an error.

    strict: only the preferred serialization of unsigned integers, byte and text strings of
    definite length, arrays, maps and booleans is accepted.
    """
    r = _Reader(bytes(data), max_depth, strict)
    value = r.item()
    if r.pos != len(r.data):
        raise CborError("%d bytes after the item" % (len(r.data) - r.pos))
    return value


def to_json(value):
    """A JSON-friendly view of a decoded item: byte strings become {"$bytes": base64}."""
    import base64
    if isinstance(value, bytes):
        return {"$bytes": base64.b64encode(value).decode()}
    if isinstance(value, list):
        return [to_json(v) for v in value]
    if isinstance(value, dict):
        return {str(k): to_json(v) for k, v in value.items()}
    if isinstance(value, Tagged):
        return {"$tag": value.tag, "value": to_json(value.value)}
    return value
