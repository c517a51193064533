#!/usr/bin/python3
"""Statistics files written and read byte by byte from their published layouts, apart from the
C++ code, so that the two sides check each other.

    stat_fixtures.py write DIR     writes org_view_new_1.bin, org_view_new_2.bin (version 1) and
                                   xs_new_fx_1.xstat, xs_new_fx_2.xstat into DIR
    stat_fixtures.py read FILE OUT writes a text description of FILE (an organisation-view file
                                   of either version or an extensible file) into OUT

Description lines:
    org v<1|2> metadata=<text>
    block <wide key>|<narrow key> key,c1,c2,c3 ...
    xstat id=<id>
    schema <section>=<type>:<tag>[:<agg>],...
    table <key values> : <record id values> => <content values> ; ...
Values: numbers in decimal, date as days, time as seconds, datetime as days/seconds.
"""

import struct
import sys
import xml.etree.ElementTree as ET
import zlib

ORG_V1 = b"#OS:O:v1#"
ORG_V2 = b"#OS:O:v2#"
XSTAT = b"#OS:X:v1#"


def enc_int(value):
    if value < 0x80:
        return bytes([value])
    if value < 0x4000:
        return bytes([0x80 | (value >> 8), value & 0xFF])
    if value < 0x200000:
        return bytes([0xC0 | (value >> 16), (value >> 8) & 0xFF, value & 0xFF])
    if value < 0x10000000:
        return bytes([0xE0 | (value >> 24), (value >> 16) & 0xFF, (value >> 8) & 0xFF, value & 0xFF])
    return b"\xF0" + struct.pack(">I", value)


class Reader:
    def __init__(self, data, pos=0, end=None):
        self.data, self.pos = data, pos
        self.end = len(data) if end is None else end

    def take(self, n):
        if self.pos + n > self.end:
            raise ValueError("read beyond end")
        out = self.data[self.pos:self.pos + n]
        self.pos += n
        return out

    def int(self):
        first = self.take(1)[0]
        if first < 0x80:
            return first
        for length, mask in ((2, 0x3F), (3, 0x1F), (4, 0x0F), (5, 0x07)):
            if (first >> (8 - length)) == (0xFF >> (8 - length)) - 1:
                value = first & mask
                for b in self.take(length - 1):
                    value = (value << 8) | b
                return value
        raise ValueError("bad compressed integer")

    def narrow(self):
        return self.take(self.int())

    def wide(self):
        total = self.int()
        if total == 0:
            return ""
        end = self.pos + total
        count = self.int()
        low = self.take(count)
        units = list(low)
        if self.pos < end:
            k = self.int()
            table = self.take(k)
            p, remaining = 0, count
            while remaining:
                r = self.int()
                n, high = r // k, table[r % k]
                n = n or remaining
                for i in range(p, p + n):
                    units[i] |= high << 8
                p += n
                remaining -= n
        if self.pos != end:
            raise ValueError("bad wide string")
        return struct.pack("<%dH" % len(units), *units).decode("utf-16-le")


def enc_narrow(data):
    return enc_int(len(data)) + data


def enc_wide(text):
    units = list(struct.unpack("<%dH" % (len(text.encode("utf-16-le")) // 2), text.encode("utf-16-le")))
    if not units:
        return b"\x00"
    body = enc_int(len(units)) + bytes(u & 0xFF for u in units)
    table, runs = [], []
    for u in units:
        high = u >> 8
        if high not in table:
            table.append(high)
        index = table.index(high)
        if runs and runs[-1][1] == index:
            runs[-1][0] += 1
        else:
            runs.append([1, index])
    if table != [0]:
        body += enc_int(len(table)) + bytes(table)
        for i, (n, index) in enumerate(runs):
            body += enc_int(index if i == len(runs) - 1 else n * len(table) + index)
    return enc_int(len(body)) + body


def crc(data):
    return struct.pack("<I", zlib.crc32(data) & 0xFFFFFFFF)


# --- organisation view ---

def org_block(records):
    body = b"".join(enc_int(k) + enc_int(a) + enc_int(b) + enc_int(c) for k, a, b, c in records)
    return crc(body) + body


def write_org_v1(path, blocks):
    entries, data = b"", b""
    for wide, narrow, records in blocks:
        block = org_block(records)
        entries += enc_wide(wide) + enc_narrow(narrow.encode("cp1251")) + enc_int(len(block))
        data += block
    header = crc(entries) + entries
    with open(path, "wb") as f:
        f.write(ORG_V1 + struct.pack("<II", len(header), len(data)) + header + data)


def read_org(data):
    magic = data[:9]
    if magic not in (ORG_V1, ORG_V2):
        raise ValueError("bad magic")
    h, d = struct.unpack("<II", data[9:17])
    header = data[17:17 + h]
    if header[:4] != crc(header[4:]):
        raise ValueError("bad header crc")
    r = Reader(header, 4)
    lines = []
    metadata = r.wide() if magic == ORG_V2 else ""
    lines.append("org v%d metadata=%s" % (2 if magic == ORG_V2 else 1, metadata))
    offset = 17 + h
    while r.pos < len(header):
        wide, narrow, size = r.wide(), r.narrow().decode("cp1251"), r.int()
        block = data[offset:offset + size]
        offset += size
        records = []
        if len(block) >= 5 and block[:4] == crc(block[4:]):
            br = Reader(block, 4)
            while br.pos < len(block):
                records.append("%d,%d,%d,%d" % (br.int(), br.int(), br.int(), br.int()))
        lines.append(" ".join(["block %s|%s" % (wide, narrow)] + records))
    if offset != 17 + h + d:
        raise ValueError("sizes do not add up")
    return lines


# --- extensible ---

def enc_value(kind, value):
    if kind == "string":
        return enc_wide(value)
    if kind == "uint":
        return enc_int(value)
    if kind == "int":
        return struct.pack("<i", value)
    if kind in ("date", "time"):
        return enc_int(value)
    if kind == "datetime":
        return enc_int(value[0]) + enc_int(value[1])
    raise ValueError(kind)


def dec_value(kind, r):
    if kind == "string":
        return r.wide()
    if kind in ("uint", "date", "time"):
        return str(r.int())
    if kind == "int":
        return str(struct.unpack("<i", r.take(4))[0])
    if kind == "datetime":
        return "%d/%d" % (r.int(), r.int())
    raise ValueError(kind)


SECTIONS = ("table_id", "record_id", "record_content")


def schema_xml(schema):
    out = "<data_structure>"
    for section in SECTIONS:
        fields = schema.get(section, [])
        if fields:
            out += "<%s>" % section
            for f in fields:
                agg = ' agg="%s"' % f[2] if len(f) > 2 else ""
                out += '<field type="%s" tag="%s"%s></field>' % (f[0], f[1], agg)
            out += "</%s>" % section
    return out + "</data_structure>"


def parse_schema(metadata):
    root = ET.fromstring(metadata)
    ds = root if root.tag == "data_structure" else root.find("data_structure")
    schema = {}
    for section in SECTIONS:
        node = ds.find(section)
        schema[section] = [] if node is None else [
            (f.get("type"), f.get("tag")) + ((f.get("agg"),) if f.get("agg") else ()) for f in node]
    return schema


def write_xstat(path, format_id, schema, tables):
    metadata = "<metadata><identity><uid>fixture</uid></identity>%s</metadata>" % schema_xml(schema)
    body = enc_narrow(format_id.encode("ascii")) + enc_wide(metadata)
    data = b""
    for key, records in tables:
        records_bytes = b""
        for rid, rc in records:
            for f, v in zip(schema["record_id"], rid):
                records_bytes += enc_value(f[0], v)
            for f, v in zip(schema["record_content"], rc):
                records_bytes += enc_value(f[0], v)
        for f, v in zip(schema["table_id"], key):
            body += enc_value(f[0], v)
        body += enc_int(len(records_bytes) + 4)
        data += crc(records_bytes) + records_bytes
    with open(path, "wb") as f:
        f.write(XSTAT + struct.pack("<II", len(body) + 4, len(data)) + crc(body) + body + data)


def read_xstat(data):
    if data[:9] != XSTAT:
        raise ValueError("bad magic")
    h, d = struct.unpack("<II", data[9:17])
    body = data[21:17 + h]
    if data[17:21] != crc(body):
        raise ValueError("bad header crc")
    r = Reader(body)
    format_id = r.narrow().decode("ascii")
    schema = parse_schema(r.wide())
    lines = ["xstat id=%s" % format_id]
    for section in SECTIONS:
        lines.append("schema %s=%s" % (section, ",".join(":".join(f) for f in schema[section])))
    offset = 17 + h
    while r.pos < len(body):
        key = ",".join(dec_value(f[0], r) for f in schema["table_id"])
        size = r.int()
        block = data[offset:offset + size]
        offset += size
        if block[:4] != crc(block[4:]):
            raise ValueError("bad block crc")
        br = Reader(block, 4)
        records = []
        while br.pos < len(block):
            rid = ",".join(dec_value(f[0], br) for f in schema["record_id"])
            rc = ",".join(dec_value(f[0], br) for f in schema["record_content"])
            records.append("%s => %s" % (rid, rc))
        lines.append("table %s : %s" % (key, " ; ".join(records)))
    if offset != 17 + h + d:
        raise ValueError("sizes do not add up")
    return lines


FIXTURE_SCHEMA = {
    "table_id": [("string", "city")],
    "record_id": [("uint", "org"), ("date", "day")],
    "record_content": [("uint", "views", "sum"), ("int", "delta", "min"), ("time", "last", "max"),
                       ("datetime", "stamp", "max")],
}


def write_fixtures(folder):
    write_org_v1(folder + "/org_view_new_1.bin", [
        ("Москва", "msk", [(1, 10, 20, 30), (3, 1, 1, 1)]),
        ("Киев", "kv", [(7, 7, 7, 7)]),
    ])
    write_org_v1(folder + "/org_view_new_2.bin", [
        ("Москва", "msk", [(2, 5, 5, 5), (3, 2, 3, 4)]),
        ("Москва", "spb", [(9, 1, 2, 3)]),
    ])
    write_xstat(folder + "/xs_new_fx_1.xstat", "Org.Fixture", FIXTURE_SCHEMA, [
        (("Москва",), [((100, 40000), (3, -5, 36000, (40000, 43200))),
                       ((101, 40000), (1, 2, 3600, (40001, 1)))]),
    ])
    write_xstat(folder + "/xs_new_fx_2.xstat", "org.fixture", FIXTURE_SCHEMA, [
        (("Москва",), [((100, 40000), (4, -9, 35999, (40000, 43201)))]),
        (("Tver",), [((5, 39999), (2, 0, 86399, (39999, 86399)))]),
    ])


def main(argv):
    if len(argv) == 3 and argv[1] == "write":
        write_fixtures(argv[2])
        return 0
    if len(argv) == 4 and argv[1] == "read":
        with open(argv[2], "rb") as f:
            data = f.read()
        lines = read_xstat(data) if data[:9] == XSTAT else read_org(data)
        with open(argv[3], "w", encoding="utf-8") as f:
            f.write("\n".join(lines) + "\n")
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
