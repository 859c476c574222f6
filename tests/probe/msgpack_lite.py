"""A small MessagePack encoder and decoder for the probe scripts: enough to write inputs by field
name and to read answers back, independent of the codec under test. Integers take their smallest
form, dicts keep their insertion order."""
import struct


class Bin(bytes):
    """Bytes written as MessagePack bin data."""


class Raw(bytes):
    """Bytes copied into the output as they are (hand-made or deliberately malformed parts)."""


def enc(v):
    if isinstance(v, Raw):
        return bytes(v)
    if v is None:
        return b"\xc0"
    if v is True:
        return b"\xc3"
    if v is False:
        return b"\xc2"
    if isinstance(v, int):
        if 0 <= v < 128:
            return bytes([v])
        if -32 <= v < 0:
            return struct.pack("b", v)
        forms = ((0xcc, ">B"), (0xcd, ">H"), (0xce, ">I"), (0xcf, ">Q")) if v >= 0 else \
                ((0xd0, ">b"), (0xd1, ">h"), (0xd2, ">i"), (0xd3, ">q"))
        for marker, fmt in forms:
            try:
                return bytes([marker]) + struct.pack(fmt, v)
            except struct.error:
                pass
        raise ValueError(v)
    if isinstance(v, float):
        return b"\xcb" + struct.pack(">d", v)
    if isinstance(v, Bin):
        n = len(v)
        return (bytes([0xc4, n]) if n < 256 else b"\xc5" + struct.pack(">H", n)) + v
    if isinstance(v, str):
        b = v.encode()
        n = len(b)
        if n < 32:
            return bytes([0xa0 + n]) + b
        return (b"\xd9" + bytes([n]) if n < 256 else b"\xda" + struct.pack(">H", n)) + b
    if isinstance(v, (list, tuple)):
        n = len(v)
        head = bytes([0x90 + n]) if n < 16 else b"\xdc" + struct.pack(">H", n)
        return head + b"".join(enc(x) for x in v)
    if isinstance(v, dict):
        n = len(v)
        head = bytes([0x80 + n]) if n < 16 else b"\xde" + struct.pack(">H", n)
        return head + b"".join(enc(k) + enc(x) for k, x in v.items())
    raise TypeError(v)


def _sized(b, i, width):
    return int.from_bytes(b[i:i + width], "big"), i + width


def dec(b, i=0):
    """Returns (value, next index). Maps become dicts; bin data becomes Bin."""
    m = b[i]
    i += 1
    if m < 0x80:
        return m, i
    if m >= 0xe0:
        return m - 256, i
    if m <= 0x8f:
        return _map(b, i, m & 15)
    if m <= 0x9f:
        return _arr(b, i, m & 15)
    if m <= 0xbf:
        n = m & 31
        return b[i:i + n].decode(), i + n
    if m == 0xc0:
        return None, i
    if m in (0xc2, 0xc3):
        return m == 0xc3, i
    widths = {0xc4: 1, 0xc5: 2, 0xc6: 4, 0xcc: 1, 0xcd: 2, 0xce: 4, 0xcf: 8, 0xd0: 1, 0xd1: 2, 0xd2: 4,
              0xd3: 8, 0xd9: 1, 0xda: 2, 0xdb: 4, 0xdc: 2, 0xdd: 4, 0xde: 2, 0xdf: 4}
    if m not in widths:
        raise ValueError(f"marker {m:#x} not handled")
    w = widths[m]
    if m in (0xd0, 0xd1, 0xd2, 0xd3):
        return int.from_bytes(b[i:i + w], "big", signed=True), i + w
    n, i = _sized(b, i, w)
    if m in (0xcc, 0xcd, 0xce, 0xcf):
        return n, i
    if m in (0xc4, 0xc5, 0xc6):
        return Bin(b[i:i + n]), i + n
    if m in (0xd9, 0xda, 0xdb):
        return b[i:i + n].decode(), i + n
    if m in (0xdc, 0xdd):
        return _arr(b, i, n)
    return _map(b, i, n)


def _arr(b, i, n):
    out = []
    for _ in range(n):
        v, i = dec(b, i)
        out.append(v)
    return out, i


def _map(b, i, n):
    out = {}
    for _ in range(n):
        k, i = dec(b, i)
        v, i = dec(b, i)
        out[k] = v
    return out, i


def from_hex(text):
    """Decodes the one value at the start of the hex text."""
    return dec(bytes.fromhex(text))[0]
