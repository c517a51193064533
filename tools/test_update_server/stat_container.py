"""The statistics upload container as the server sees it: the magic "#OC:U:v1#", then parts of
a compressed length L (the part's N bytes + 4), the CRC-32 of the N bytes (little-endian) and
the N bytes, each a gzip member. Used by the "check_stat_container" rule of update_server.py."""

import gzip
import struct
import zlib

MAGIC = b"#OC:U:v1#"


def read_compressed(data, pos):
    if pos >= len(data):
        raise ValueError("length beyond the end")
    first = data[pos]
    for length, prefix, mask in ((1, 0x00, 0x80), (2, 0x80, 0xC0), (3, 0xC0, 0xE0), (4, 0xE0, 0xF0),
                                 (5, 0xF0, 0xF8)):
        if first & mask == prefix:
            if pos + length > len(data):
                raise ValueError("length beyond the end")
            value = first & (~mask & 0xFF)
            for b in data[pos + 1:pos + length]:
                value = (value << 8) | b
            return value, pos + length
    raise ValueError("bad compressed integer")


def parts(body):
    """The unpacked parts, in order; ValueError says what is wrong with the container."""
    if body[:len(MAGIC)] != MAGIC:
        raise ValueError("bad magic")
    pos, out = len(MAGIC), []
    while pos < len(body):
        length, pos = read_compressed(body, pos)
        if length < 4 or pos + length > len(body):
            raise ValueError("part %d: bad length" % len(out))
        (crc,) = struct.unpack("<I", body[pos:pos + 4])
        data = body[pos + 4:pos + length]
        if zlib.crc32(data) & 0xFFFFFFFF != crc:
            raise ValueError("part %d: bad CRC" % len(out))
        try:
            out.append(gzip.decompress(data))
        except (OSError, EOFError, zlib.error) as e:
            raise ValueError("part %d: not gzip: %s" % (len(out), e))
        pos += length
    if not out:
        raise ValueError("no parts")
    return out


def problem(body):
    """None for a good container, else the reason."""
    try:
        parts(body)
    except ValueError as e:
        return str(e)
    return None
