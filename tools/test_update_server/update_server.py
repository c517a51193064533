#!/usr/bin/python3
"""A scriptable update server for tests: serves a repository folder over both update-server
protocol versions, records every request and fails on demand.

    /usr/bin/python3 update_server.py --repo REPO [--port 0] [--log requests.jsonl]
                                      [--control control.json] [--protocol both|2|3]

It listens on 127.0.0.1 only. The first line on standard output is "PORT <number>" (useful with
--port 0, which picks a free port). tests/support/update_server.h drives it from C++ tests.

Repository folder (REPO):
  <full name>.info      signed package descriptions; their names make the package lists
  <any other file>      served below /download/ (.sign, .msiz, .delta, ...)
  packages.json         optional: {"<full name>": {"platforms": ["win32", ...],
                        "categories": ["City", ...], "variant": "stable" | "unstable",
                        "status": "ready" | "download" | "prepare" | "fault"}}
                        A package without an entry (or without a key) matches every platform and
                        category, is stable and prepares as "ready".

Version 3 requests:
  GET  /ping                          200 "pong"
  GET  /infolist?platform=&category=&package=&variant=
                                      <packages><package full_name="..."/>...</packages>
                                      (no variant: stable packages; "unstable": stable and
                                      unstable ones; "all": all)
  HEAD /download/<file>               200 with Content-Length, 404 when missing
  GET  /download/<file>               200, or 206 for "Range: bytes=N-" (416 when N >= size)
  POST /stat                          200
Version 2 requests:
  GET  /infolist                      <rv_il full_name="..."/> lines, then an empty line
  POST /filteredinfolist              body <req_pkginfo name="..." /> lines; answer: a bundle of
                                      compressed integers (count, sizes) and the newest .info of
                                      each named package
  POST /querydeltalist                body <req_deltadesc src_pkg=... /> lines; answer
                                      <rv_deltadesc pkg= src_ver= delta_size=/> for every
                                      "<name>-<newest>-from-<source version>.delta" in REPO, else
                                      for "<name>-<newest>-from-<its number>.delta" (a source
                                      a-2.9~b answered with src_ver="2.9")
  POST /prepare                       body <req_prepare pkg= [src_ver= ...] /> lines; answer
                                      <rv_prepare pkg= src_ver= status= size= msg=/>
  GET  /download/<file>               as above
  POST /upload/<ustat|ucstat|sdlstat>?<file name>   200
With --protocol 2 the version-3 requests answer 404 (/ping, /infolist with a query, /stat), with
--protocol 3 the version-2 ones do.

Request log (--log): one JSON object per line and request, ASCII only (bytes of the path, the
headers and the query appear as \\u00XX): time, client_port, method, target (as in the request
line), path (percent-decoded, without the query), query (raw, without "?"), headers (a list of
[name, value] in order), body_length, body_sha256 and body_hex (the first MiB).

Failures: rules, read from the control file (re-read whenever it changes) or set through
  POST /__control   {"rules": [...]}  (replaces the rules; GET /__control shows them)
The last change wins: a changed control file replaces rules set through /__control, and a
removed one clears the rules it brought.
Each rule: {"path": "/download/x.info"} matches that path without its query; a path ending in
"*" matches the prefix; "method" narrows to one method; "unless_header": NAME to requests that
lack that header (for example "Via", which a proxy adds); "times": N applies the rule to the next
N matching requests only. What it does, in this order:
  "delay_ms": N            wait before answering
  "hang": true             never answer (the connection stays open until the client goes)
  "status": N              answer with this status (and "body" or a short text)
  "body": "text"           answer with this body instead (status 200 unless given);
  "body_hex": "00ff.."     the same with bytes
  "headers": {..}          extra answer headers
  "close_after_bytes": N   send the headers with the full Content-Length, then N bytes of the
                           body, then close the connection
  "stall_after_bytes": N   send the headers with the full Content-Length, then N bytes of the
                           body, then nothing more (the connection stays open until the client
                           goes)
  "omit_content_length": true   no Content-Length: the body ends when the connection closes
  "append_bytes": N        GET and POST: N more bytes after the body (counted in its
                           Content-Length): an answer longer than the size described for it
  "endless": true          GET and POST: no Content-Length, the body and then bytes without end,
                           until the client goes
  "rate_bytes_per_s": N    the body is sent at about N bytes a second (a slowed answer)
  "chunked": true          the body in chunks ("chunk_size": N bytes each, default 1000)
  "truncate_bundle": N     /filteredinfolist: a well-formed answer holding only the first N
                           bytes of the bundle
  "bad_signature": N or [N, ..]   /filteredinfolist: the signature of these blocks (0-based)
                           is spoiled
  "ignore_range": true     /download/: the whole file with 200, whatever Range asks for
  "bad_signature": true    /download/: a signed file (.delta, .sign, .info) served with one
                           digit of its signature spoiled, so that it does not verify
  "check_stat_container": true   /stat, /upload/...: 400 with the reason as the body unless the
                           body is a whole statistics container (stat_container.py: magic,
                           part lengths, CRCs, gzip); a good one is answered as usual
Answers carry no Connection header of their own (only with "omit_content_length"), also when
the request asked for "Connection: close": the server then closes without saying so, as some
servers do ("status": 302 with a "Location" header tests a redirect after a closing request).
"""

import argparse
import email.utils
import hashlib
import http.server
import json
import os
import re
import signal
import socketserver
import sys
import threading
import time
import urllib.parse

import stat_container

CONTROL_PATH = "/__control"


def natural_key(text):
    """Digit runs compare as numbers: 1.9 < 1.10, 01.2 == 1.2."""
    key = []
    for part in re.findall(r"\d+|\D+", text):
        key.append((0, int(part), "") if part.isdigit() else (1, 0, part))
    return key


def parse_full_name(full):
    """(name, name with description, version number, from-version or None)."""
    if "-" not in full:
        return None
    name_part, version_part = full.split("-", 1)
    name = name_part.split("~", 1)[0]
    source = None
    if "-" in version_part:
        version, rest = version_part.split("-", 1)
        if not rest.startswith("from-"):
            return None
        source = rest[len("from-"):]
    else:
        version = version_part
    return name, name_part, version.split("~", 1)[0], source


def encode_compressed(value):
    if value < 0x80:
        return bytes([value])
    if value < 0x4000:
        return bytes([0x80 | (value >> 8), value & 0xFF])
    if value < 0x200000:
        return bytes([0xC0 | (value >> 16), (value >> 8) & 0xFF, value & 0xFF])
    if value < 0x10000000:
        return bytes([0xE0 | (value >> 24), (value >> 16) & 0xFF, (value >> 8) & 0xFF,
                      value & 0xFF])
    return bytes([0xF0]) + value.to_bytes(4, "big")


def spoil_signature(data):
    """The same signed file with one hex digit of its signature value changed."""
    cut = data.find(b"\n")
    line = data if cut < 0 else data[:cut]
    pos = line.find(b'value="')
    if pos < 0 or pos + 7 >= len(line):
        return data + b" "
    pos += 7
    return data[:pos] + (b"0" if data[pos:pos + 1] != b"0" else b"1") + data[pos + 1:]


def parse_info_lines(body, tag):
    """Records (dicts) of a version-2 request body: one "<tag k="v" .../>" per line."""
    records = []
    for raw in body.split(b"\n"):
        line = raw.strip()
        if not line:
            continue
        text = decode_narrow(line)
        if not text.startswith("<" + tag):
            continue
        records.append(dict(re.findall(r'([A-Za-z_]+)="([^"]*)"', text[len(tag) + 1:])))
    return records


def decode_narrow(data):
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        return data.decode("cp1251", errors="replace")


def encode_narrow(text):
    """Version-2 answers carry the client's ANSI code page (Windows-1251) where it can."""
    try:
        return text.encode("cp1251")
    except UnicodeEncodeError:
        return text.encode("utf-8")


def xml_attr(text):
    return (text.replace("&", "&amp;").replace('"', "&quot;").replace("<", "&lt;")
            .replace(">", "&gt;"))


class Rules:
    def __init__(self, control_file):
        self.lock = threading.Lock()
        self.control_file = control_file
        self.control_mtime = None
        self.rules = []

    def set(self, rules):
        with self.lock:
            self.rules = [dict(r) for r in rules]

    def get(self):
        with self.lock:
            self._reload()
            return [dict(r) for r in self.rules]

    def _reload(self):
        if not self.control_file:
            return
        try:
            st = os.stat(self.control_file)
        except OSError:
            if self.control_mtime is not None:  # the file was removed: its rules go with it
                self.rules = []
                self.control_mtime = None
            return
        # File times are coarse; a replaced file (rename) also has a new inode.
        mtime = (st.st_ino, st.st_mtime_ns, st.st_size)
        if mtime == self.control_mtime:
            return
        try:
            with open(self.control_file, "rb") as f:
                data = json.loads(f.read().decode("utf-8") or "{}")
            self.rules = [dict(r) for r in data.get("rules", [])]
            self.control_mtime = mtime
        except (OSError, ValueError):
            pass  # a file being written; the next request reads it again

    def match(self, method, path, headers=None):
        with self.lock:
            self._reload()
            for rule in self.rules:
                pattern = rule.get("path", "")
                if pattern.endswith("*"):
                    if not path.startswith(pattern[:-1]):
                        continue
                elif pattern != path:
                    continue
                if rule.get("method") and rule["method"].upper() != method:
                    continue
                if rule.get("unless_header") and headers is not None and \
                        headers.get(rule["unless_header"]) is not None:
                    continue
                if "times" in rule:
                    if rule["times"] <= 0:
                        continue
                    rule["times"] -= 1
                return dict(rule)
        return None


class Repository:
    def __init__(self, root):
        self.root = os.path.abspath(root)

    def metadata(self):
        try:
            with open(os.path.join(self.root, "packages.json"), "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except (OSError, ValueError):
            return {}

    def files(self):
        try:
            return sorted(n for n in os.listdir(self.root)
                          if os.path.isfile(os.path.join(self.root, n)))
        except OSError:
            return []

    def full_names(self):
        return [n[:-len(".info")] for n in self.files() if n.endswith(".info")]

    def file_path(self, name):
        if not name or "/" in name or "\\" in name or name in (".", "..") or "\0" in name:
            return None
        path = os.path.join(self.root, name)
        return path if os.path.isfile(path) else None

    def newest(self, package, index=None):
        """The newest full name whose name (or name with description) is `package`; `index`
        (from newest_index) spares a look at the folder per package."""
        return (index if index is not None else self.newest_index()).get(package)

    def newest_index(self):
        """Name and name with description -> the newest full name of that package."""
        index = {}
        for full in self.full_names():
            parsed = parse_full_name(full)
            if not parsed or parsed[3] is not None:
                continue
            for key in {parsed[0], parsed[1]}:
                best = index.get(key)
                if best is None or natural_key(parsed[2]) > natural_key(parse_full_name(best)[2]):
                    index[key] = full
        return index


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "OrvoTestUpdateServer/1.0"
    rule = None

    # ---- plumbing ----

    def log_message(self, fmt, *args):  # quiet: the request log is the record
        pass

    def read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline().strip():
                        pass
                    break
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
            return b"".join(chunks)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def record(self, body, split):
        entry = {
            "time": time.time(),
            "client_port": self.client_address[1],
            "method": self.command,
            "target": self.path,
            "path": urllib.parse.unquote_to_bytes(split.path).decode("latin-1"),
            "query": split.query,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body_length": len(body),
            "body_sha256": hashlib.sha256(body).hexdigest(),
            "body_hex": body[:1 << 20].hex(),
        }
        self.server.write_log(entry)

    def answer(self, status, body=b"", content_type="text/plain", headers=None, head=False,
               length=None):
        """length: the Content-Length of a HEAD answered without its body at hand."""
        rule = self.rule or {}
        extra = dict(headers or {})
        extra.update(rule.get("headers", {}))
        if rule.get("append_bytes") and not head:
            body = body + b"x" * int(rule["append_bytes"])
        endless = bool(rule.get("endless")) and not head
        chunked = bool(rule.get("chunked")) and not head and not endless
        no_length = bool(rule.get("omit_content_length")) or endless
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        elif not no_length:
            self.send_header("Content-Length", str(len(body) if length is None else length))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        for k, v in extra.items():
            self.send_header(k, str(v))
        self.end_headers()
        if head:
            return
        if endless:
            return self.send_endless(body)
        if chunked:
            step = max(1, int(rule.get("chunk_size", 1000)))
            for i in range(0, len(body), step):
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n" % len(piece) + piece + b"\r\n")
            self.wfile.write(b"0\r\n\r\n")
            return
        stall = rule.get("stall_after_bytes")
        if stall is not None:
            self.wfile.write(body[:int(stall)])
            self.wfile.flush()
            self.hang()
            return
        cut = rule.get("close_after_bytes")
        if cut is not None:
            self.wfile.write(body[:int(cut)])
            self.wfile.flush()
            self.close_connection = True
            try:
                self.connection.shutdown(2)
            except OSError:
                pass
            return
        rate = rule.get("rate_bytes_per_s")
        if rate:
            step = max(1, int(rate) // 10)
            for i in range(0, len(body), step):
                self.wfile.write(body[i:i + step])
                self.wfile.flush()
                time.sleep(0.1)
            return
        self.wfile.write(body)

    def send_endless(self, body):
        filler = b"x" * 65536
        try:
            self.wfile.write(body)
            while not self.server.stopping.is_set():
                self.wfile.write(filler)
        except OSError:
            pass  # the client went
        self.close_connection = True

    # ---- dispatch ----

    def do_GET(self):
        self.handle_any()

    def do_HEAD(self):
        self.handle_any()

    def do_POST(self):
        self.handle_any()

    def do_PUT(self):
        self.handle_any()

    def do_DELETE(self):
        self.handle_any()

    def handle_any(self):
        body = self.read_body()
        split = urllib.parse.urlsplit(self.path)
        path = split.path
        if path == CONTROL_PATH:
            return self.control(body)
        self.record(body, split)
        self.rule = self.server.rules.match(self.command, path, self.headers)
        rule = self.rule or {}
        if rule.get("delay_ms"):
            time.sleep(float(rule["delay_ms"]) / 1000.0)
        if rule.get("hang"):
            self.hang()
            return
        if rule.get("check_stat_container"):
            reason = stat_container.problem(body)
            if reason:
                return self.answer(400, reason.encode("utf-8"))
        if "status" in rule or "body" in rule or "body_hex" in rule:
            if "body_hex" in rule:
                data = bytes.fromhex(rule["body_hex"])
            else:
                data = rule.get("body", "status %d" % rule.get("status", 200)).encode("utf-8")
            return self.answer(int(rule.get("status", 200)), data,
                               head=self.command == "HEAD")
        self.route(path, split.query, body)

    def hang(self):
        self.close_connection = True
        self.connection.settimeout(0.2)
        while not self.server.stopping.is_set():
            try:
                if not self.connection.recv(4096):
                    return
            except OSError as e:
                if "timed out" not in str(e):
                    return

    def route(self, path, query, body):
        protocol = self.server.protocol
        v2 = protocol in ("both", "2")
        v3 = protocol in ("both", "3")
        method = self.command
        if path == "/ping" and method == "GET" and v3:
            return self.answer(200, b"pong")
        if path == "/infolist" and method == "GET":
            if query and v3:
                return self.infolist_v3(urllib.parse.parse_qs(query, keep_blank_values=True))
            if not query and v2:
                return self.infolist_v2()
        if path.startswith("/download/") and method in ("GET", "HEAD"):
            return self.download(path[len("/download/"):])
        if path == "/stat" and method == "POST" and v3:
            return self.answer(200, b"")
        if method == "POST" and v2:
            if path == "/filteredinfolist":
                return self.filtered_infolist(body)
            if path == "/querydeltalist":
                return self.query_delta_list(body)
            if path == "/prepare":
                return self.prepare(body)
            if path.startswith("/upload/") and path[len("/upload/"):] in (
                    "ustat", "ucstat", "sdlstat"):
                return self.answer(200, b"")
        return self.answer(404, b"not found", head=method == "HEAD")

    # ---- version 3 ----

    def infolist_v3(self, query):
        def one(key):
            values = query.get(key)
            return values[0] if values else None

        platform = one("platform")
        category = one("category")
        package = one("package")
        variant = one("variant")
        meta = self.server.repository.metadata()
        out = ['<?xml version="1.0" encoding="utf-8"?>', "<packages>"]
        for full in self.server.repository.full_names():
            info = meta.get(full, {})
            parsed = parse_full_name(full)
            if platform is not None and "platforms" in info and platform not in info["platforms"]:
                continue
            if category is not None and "categories" in info and category not in info["categories"]:
                continue
            if package and (not parsed or package not in (parsed[0], parsed[1])):
                continue
            kind = info.get("variant", "stable")
            if variant in (None, "") and kind != "stable":
                continue
            if variant == "unstable" and kind not in ("stable", "unstable"):
                continue
            out.append('  <package full_name="%s"/>' % xml_attr(full))
        out.append("</packages>")
        return self.answer(200, ("\n".join(out) + "\n").encode("utf-8"), "text/xml")

    def download(self, raw_name):
        data = urllib.parse.unquote_to_bytes(raw_name)
        path = None
        for encoding in ("utf-8", "cp1251"):
            try:
                path = self.server.repository.file_path(data.decode(encoding))
            except UnicodeDecodeError:
                continue
            if path:
                break
        head = self.command == "HEAD"
        if not path:
            return self.answer(404, b"not found", head=head)
        st = os.stat(path)
        headers = {"Accept-Ranges": "bytes",
                   "Last-Modified": email.utils.formatdate(st.st_mtime, usegmt=True)}
        if head and not self.headers.get("Range") and not (self.rule or {}).get("bad_signature"):
            # The size from the file system, as a web server answers: reading a large package
            # for its HEAD would cost what its GET does.
            return self.answer(200, b"", "application/octet-stream", headers, head,
                               length=st.st_size)
        with open(path, "rb") as f:
            content = f.read()
        if (self.rule or {}).get("bad_signature") is True:
            content = spoil_signature(content)
        size = len(content)
        wanted = None if (self.rule or {}).get("ignore_range") else self.headers.get("Range")
        match = re.fullmatch(r"\s*bytes=(\d*)-(\d*)\s*", wanted or "")
        if wanted and match and (match.group(1) or match.group(2)):
            if match.group(1):
                start = int(match.group(1))
                end = int(match.group(2)) if match.group(2) else size - 1
            else:  # a suffix range: the last N bytes
                start = max(0, size - int(match.group(2)))
                end = size - 1
            if start >= size or end < start:
                headers["Content-Range"] = "bytes */%d" % size
                return self.answer(416, b"", headers=headers, head=head)
            end = min(end, size - 1)
            headers["Content-Range"] = "bytes %d-%d/%d" % (start, end, size)
            return self.answer(206, content[start:end + 1], "application/octet-stream",
                               headers, head)
        return self.answer(200, content, "application/octet-stream", headers, head)

    # ---- version 2 ----

    def infolist_v2(self):
        lines = b"".join(b'<rv_il full_name="' + encode_narrow(full) + b'"/>\n'
                         for full in self.server.repository.full_names())
        return self.answer(200, lines + b"\n")

    def filtered_infolist(self, body):
        repo = self.server.repository
        blocks = []
        index = repo.newest_index()
        for record in parse_info_lines(body, "req_pkginfo"):
            full = repo.newest(record.get("name", ""), index)
            if full:
                with open(repo.file_path(full + ".info"), "rb") as f:
                    blocks.append(f.read())
        spoiled = (self.rule or {}).get("bad_signature", [])
        if isinstance(spoiled, bool):  # true is the rule of /download/
            spoiled = []
        elif isinstance(spoiled, int):
            spoiled = [spoiled]
        blocks = [spoil_signature(b) if i in spoiled else b for i, b in enumerate(blocks)]
        bundle = encode_compressed(len(blocks))
        for block in blocks:
            bundle += encode_compressed(len(block))
        bundle += b"".join(blocks)
        cut = (self.rule or {}).get("truncate_bundle")
        if cut is not None:
            bundle = bundle[:int(cut)]
        return self.answer(200, bundle, "application/octet-stream")

    def query_delta_list(self, body):
        repo = self.server.repository
        lines = []
        for record in parse_info_lines(body, "req_deltadesc"):
            source = parse_full_name(record.get("src_pkg", ""))
            if not source:
                continue
            newest = repo.newest(source[0])
            if not newest:
                continue
            target = parse_full_name(newest)
            source_version = record.get("src_pkg", "").split("-", 1)[1]
            delta = "%s-%s-from-%s.delta" % (source[1], newest.split("-", 1)[1], source_version)
            path = repo.file_path(delta)
            if not path:
                source_version = source[2]
                path = repo.file_path("%s-%s-from-%s.delta" % (source[1], newest.split("-", 1)[1],
                                                               source_version))
            if not path or target[2] == source[2]:
                continue
            lines.append(b'<rv_deltadesc pkg="' + encode_narrow(newest) + b'" src_ver="' +
                         encode_narrow(source_version) +
                         b'" delta_size="' + str(os.path.getsize(path)).encode() + b'"/>\n')
        return self.answer(200, b"".join(lines) + b"\n")

    def prepare(self, body):
        repo = self.server.repository
        meta = repo.metadata()
        lines = []
        for record in parse_info_lines(body, "req_prepare"):
            pkg = record.get("pkg", "")
            src_ver = record.get("src_ver", "")
            parsed = parse_full_name(pkg)
            status, size, msg = "fault", 0, "unknown package"
            if parsed:
                if src_ver:
                    path = repo.file_path("%s-%s-from-%s.delta" % (parsed[1], pkg.split("-", 1)[1],
                                                                    src_ver))
                else:
                    path = None
                path = path or repo.file_path(pkg + ".msiz")
                if path:
                    status, size, msg = "ready", os.path.getsize(path), ""
                status = meta.get(pkg, {}).get("status", status)
            lines.append(b'<rv_prepare pkg="' + encode_narrow(pkg) + b'" src_ver="' +
                         encode_narrow(src_ver) + b'" status="' + status.encode() +
                         b'" size="' + str(size).encode() + b'" msg="' + encode_narrow(msg) +
                         b'"/>\n')
        return self.answer(200, b"".join(lines) + b"\n")

    # ---- control ----

    def control(self, body):
        self.rule = None
        if self.command == "POST":
            try:
                self.server.rules.set(json.loads(body.decode("utf-8") or "{}").get("rules", []))
            except (ValueError, AttributeError):
                return self.answer(400, b"bad control document")
        elif self.command == "DELETE":
            self.server.rules.set([])
        data = json.dumps({"rules": self.server.rules.get()}).encode("utf-8")
        return self.answer(200, data, "application/json")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, port, repository, rules, log_path, protocol):
        super().__init__(("127.0.0.1", port), Handler)
        self.repository = repository
        self.rules = rules
        self.protocol = protocol
        self.stopping = threading.Event()
        self.log_lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None

    def write_log(self, entry):
        if not self.log_file:
            return
        with self.log_lock:
            self.log_file.write(json.dumps(entry, ensure_ascii=True) + "\n")
            self.log_file.flush()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repo", "--root", dest="repo", required=True,
                        help="repository folder")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--log", help="request log (JSON lines), appended to")
    parser.add_argument("--control", help="control file with failure rules")
    parser.add_argument("--protocol", choices=("both", "2", "3"), default="both")
    args = parser.parse_args(argv)

    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    server = Server(args.port, Repository(args.repo), Rules(args.control), args.log,
                    args.protocol)
    sys.stdout.write("PORT %d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
