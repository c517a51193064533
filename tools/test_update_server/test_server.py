#!/usr/bin/python3
"""Self-test of the test update server: both protocol versions, the request log and the
failure rules, against a server started on an ephemeral port of 127.0.0.1."""

import hashlib
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "update_server.py")


def read_compressed(data, pos):
    first = data[pos]
    length = 1
    while length <= 5 and first & (0x80 >> (length - 1)):
        length += 1
    if length == 1:
        return first, pos + 1
    mask = 0xFF >> length
    value = first & mask
    for b in data[pos + 1:pos + length]:
        value = (value << 8) | b
    if pos + length > len(data):
        raise ValueError("read beyond EOF")
    return value, pos + length


class ServerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="orvo-update-server-")
        cls.repo = os.path.join(cls.tmp, "repo")
        os.mkdir(cls.repo)
        files = {
            "maps-1.0.info": b"SIG maps 1.0\n<package_info/>",
            "maps-1.10.info": b"SIG maps 1.10\n<package_info/>",
            "maps-1.9.info": b"SIG maps 1.9\n<package_info/>",
            "city~\u041c\u043e\u0441\u043a\u0432\u0430-12.info": b"SIG city\n<package_info/>",
            "beta-2.0.info": b"SIG beta\n",
            "maps-1.10.msiz": bytes(range(256)) * 8,
            "maps-1.10-from-1.9.delta": b"D" * 300,
        }
        for name, data in files.items():
            with open(os.path.join(cls.repo, name), "wb") as f:
                f.write(data)
        with open(os.path.join(cls.repo, "packages.json"), "w") as f:
            json.dump({"maps-1.0": {"platforms": ["win32"], "categories": ["Shell"]},
                       "city~\u041c\u043e\u0441\u043a\u0432\u0430-12": {
                           "platforms": ["linux_wine"], "categories": ["City"]},
                       "beta-2.0": {"variant": "unstable"}}, f)
        cls.files = files
        cls.log = os.path.join(cls.tmp, "requests.jsonl")
        cls.control = os.path.join(cls.tmp, "control.json")
        cls.proc = subprocess.Popen(
            [sys.executable, SERVER, "--repo", cls.repo, "--port", "0", "--log", cls.log,
             "--control", cls.control], stdout=subprocess.PIPE)
        cls.port = int(cls.proc.stdout.readline().split()[1])

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait(10)
        cls.proc.stdout.close()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def setUp(self):
        self.set_rules([])

    def request(self, method, path, body=None, headers=None, timeout=10):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            return resp.status, dict(resp.getheaders()), resp.read()
        finally:
            conn.close()

    def set_rules(self, rules):
        status, _, _ = self.request("POST", "/__control", json.dumps({"rules": rules}))
        self.assertEqual(status, 200)

    def logged(self):
        with open(self.log, encoding="utf-8") as f:
            return [json.loads(line) for line in f]

    # ---- version 3 ----

    def test_ping_and_stat(self):
        self.assertEqual(self.request("GET", "/ping")[0], 200)
        self.assertEqual(self.request("POST", "/stat", b"\x01\x02container",
                                      {"Content-Type": "text/plain"})[0], 200)
        entry = [e for e in self.logged() if e["path"] == "/stat"][-1]
        self.assertEqual(entry["method"], "POST")
        self.assertEqual(bytes.fromhex(entry["body_hex"]), b"\x01\x02container")
        self.assertEqual(entry["body_length"], 11)
        self.assertEqual(entry["body_sha256"], hashlib.sha256(b"\x01\x02container").hexdigest())
        self.assertIn(["Content-Type", "text/plain"], entry["headers"])

    def test_infolist_v3_filters(self):
        def names(query):
            status, headers, body = self.request("GET", "/infolist?" + query)
            self.assertEqual(status, 200)
            text = body.decode("utf-8")
            self.assertTrue(text.startswith("<?xml"))
            self.assertIn("<packages>", text)
            return [part.split('"')[0] for part in text.split('full_name="')[1:]]

        everything = names("platform=win32")
        self.assertIn("maps-1.0", everything)
        self.assertNotIn("beta-2.0", everything)  # unstable
        self.assertNotIn("city~\u041c\u043e\u0441\u043a\u0432\u0430-12", everything)
        self.assertIn("beta-2.0", names("platform=win32&variant=unstable"))
        self.assertIn("beta-2.0", names("platform=win32&variant=all"))
        self.assertEqual(names("platform=linux_wine&category=City"),
                         ["city~\u041c\u043e\u0441\u043a\u0432\u0430-12", "maps-1.10", "maps-1.9"])
        self.assertEqual(names("platform=win32&package=maps"),
                         ["maps-1.0", "maps-1.10", "maps-1.9"])

    def test_head_and_ranges(self):
        data = self.files["maps-1.10.msiz"]
        status, headers, body = self.request("HEAD", "/download/maps-1.10.msiz")
        self.assertEqual((status, headers["Content-Length"], body), (200, str(len(data)), b""))
        self.assertEqual(self.request("HEAD", "/download/none.msiz")[0], 404)
        self.assertEqual(self.request("GET", "/download/none.msiz")[0], 404)
        self.assertEqual(self.request("GET", "/download/..%2Fpackages.json")[0], 404)

        status, _, body = self.request("GET", "/download/maps-1.10.msiz")
        self.assertEqual((status, body), (200, data))
        status, headers, body = self.request("GET", "/download/maps-1.10.msiz",
                                             headers={"Range": "bytes=1000-"})
        self.assertEqual((status, body), (206, data[1000:]))
        self.assertEqual(headers["Content-Range"], "bytes 1000-%d/%d" % (len(data) - 1, len(data)))
        status, _, body = self.request("GET", "/download/maps-1.10.msiz",
                                       headers={"Range": "bytes=%d-" % len(data)})
        self.assertEqual(status, 416)
        # Names arrive as UTF-8 or as Windows-1251 bytes.
        for raw in ("city~\u041c\u043e\u0441\u043a\u0432\u0430-12.info".encode("utf-8"),
                    "city~\u041c\u043e\u0441\u043a\u0432\u0430-12.info".encode("cp1251")):
            path = "/download/" + "".join("%%%02X" % b for b in raw)
            self.assertEqual(self.request("GET", path)[2], b"SIG city\n<package_info/>")

    # ---- version 2 ----

    def test_infolist_v2(self):
        status, _, body = self.request("GET", "/infolist")
        self.assertEqual(status, 200)
        self.assertTrue(body.endswith(b"\n\n"))
        lines = body.split(b"\n")[:-2]
        self.assertIn(b'<rv_il full_name="maps-1.10"/>', lines)
        self.assertIn('<rv_il full_name="city~\u041c\u043e\u0441\u043a\u0432\u0430-12"/>'
                      .encode("cp1251"), lines)

    def test_filtered_infolist_bundle(self):
        body = b'<req_pkginfo name="maps" />\n<req_pkginfo name="nothing" />\n' \
               b'<req_pkginfo name="beta" />\n\n'
        status, _, bundle = self.request("POST", "/filteredinfolist", body)
        self.assertEqual(status, 200)
        count, pos = read_compressed(bundle, 0)
        sizes = []
        for _ in range(count):
            size, pos = read_compressed(bundle, pos)
            sizes.append(size)
        blocks = []
        for size in sizes:
            blocks.append(bundle[pos:pos + size])
            pos += size
        self.assertEqual(pos, len(bundle))
        self.assertEqual(blocks, [self.files["maps-1.10.info"], self.files["beta-2.0.info"]])

        self.set_rules([{"path": "/filteredinfolist", "truncate_bundle": 10}])
        status, headers, cut = self.request("POST", "/filteredinfolist", body)
        self.assertEqual((status, cut), (200, bundle[:10]))

    def test_bad_signature_and_ignore_range(self):
        body = b'<req_pkginfo name="maps" />\n<req_pkginfo name="beta" />\n\n'
        _, _, plain = self.request("POST", "/filteredinfolist", body)
        self.set_rules([{"path": "/filteredinfolist", "bad_signature": 1}])
        _, _, spoiled = self.request("POST", "/filteredinfolist", body)
        self.assertNotEqual(plain, spoiled)
        self.assertTrue(spoiled.find(self.files["maps-1.10.info"]) > 0)  # block 0 untouched

        self.set_rules([{"path": "/download/*", "ignore_range": True}])
        status, _, data = self.request("GET", "/download/maps-1.10.msiz", headers={"Range": "bytes=100-"})
        self.assertEqual((status, data), (200, self.files["maps-1.10.msiz"]))

    def test_query_delta_and_prepare(self):
        body = (b'<req_deltadesc src_pkg="maps-1.9" src_size="10" hash="sha256" '
                b'src_hash_value="ab" />\n<req_deltadesc src_pkg="maps-1.0" src_size="1" '
                b'hash="sha256" src_hash_value="cd" />\n\n')
        status, _, answer = self.request("POST", "/querydeltalist", body)
        self.assertEqual(status, 200)
        self.assertEqual(answer, b'<rv_deltadesc pkg="maps-1.10" src_ver="1.9" '
                                 b'delta_size="300"/>\n\n')

        body = (b'<req_prepare pkg="maps-1.10" src_ver="1.9" src_size="10" hash="sha256" '
                b'src_hash_value="ab" />\n<req_prepare pkg="maps-1.10" />\n'
                b'<req_prepare pkg="gone-1" />\n\n')
        status, _, answer = self.request("POST", "/prepare", body)
        self.assertEqual(answer.split(b"\n"), [
            b'<rv_prepare pkg="maps-1.10" src_ver="1.9" status="ready" size="300" msg=""/>',
            b'<rv_prepare pkg="maps-1.10" src_ver="" status="ready" size="2048" msg=""/>',
            b'<rv_prepare pkg="gone-1" src_ver="" status="fault" size="0" '
            b'msg="unknown package"/>',
            b"", b""])

    def test_upload(self):
        self.assertEqual(self.request("POST", "/upload/ucstat?file-1.bin", b"xyz")[0], 200)
        self.assertEqual(self.request("POST", "/upload/other?file", b"xyz")[0], 404)
        entry = [e for e in self.logged() if e["path"] == "/upload/ucstat"][-1]
        self.assertEqual((entry["target"], entry["query"]), ("/upload/ucstat?file-1.bin",
                                                             "file-1.bin"))
        # Paths are logged percent-decoded, one code point per byte.
        self.request("GET", "/download/%D0%96.info")
        self.assertEqual(self.logged()[-1]["path"], "/download/\xd0\x96.info")

    # ---- failures ----

    def test_status_body_and_times(self):
        self.set_rules([{"path": "/ping", "status": 503, "times": 1},
                        {"path": "/download/*", "method": "HEAD", "status": 407,
                         "headers": {"Proxy-Authenticate": "Basic realm=\"x\""}}])
        self.assertEqual(self.request("GET", "/ping")[0], 503)
        self.assertEqual(self.request("GET", "/ping")[0], 200)
        status, headers, _ = self.request("HEAD", "/download/maps-1.10.msiz")
        self.assertEqual(status, 407)
        self.assertEqual(headers["Proxy-Authenticate"], "Basic realm=\"x\"")
        self.assertEqual(self.request("GET", "/download/maps-1.10.msiz")[0], 200)
        self.set_rules([{"path": "/infolist", "body": "garbage"},
                        {"path": "/filteredinfolist", "body_hex": "0100ff"}])
        self.assertEqual(self.request("GET", "/infolist?platform=win32")[2], b"garbage")
        self.assertEqual(self.request("POST", "/filteredinfolist", b"x")[2], b"\x01\x00\xff")

    def test_delay_and_hang(self):
        self.set_rules([{"path": "/ping", "delay_ms": 50}, {"path": "/stat", "hang": True}])
        self.assertEqual(self.request("GET", "/ping")[0], 200)
        with self.assertRaises(socket.timeout):
            self.request("POST", "/stat", b"x", timeout=0.5)

    def test_statistics_container_check(self):
        import gzip
        import zlib
        self.set_rules([{"path": "/stat", "check_stat_container": True},
                        {"path": "/upload/ustat", "check_stat_container": True}])
        packed = gzip.compress(b"statistics")
        part = bytes([len(packed) + 4]) + struct.pack("<I", zlib.crc32(packed)) + packed
        good = b"#OC:U:v1#" + part
        self.assertEqual(self.request("POST", "/stat", good)[0], 200)
        self.assertEqual(self.request("POST", "/upload/ustat?20110307_1.ulstat", good)[0], 200)
        spoiled = good[:-1] + bytes([good[-1] ^ 1])
        for body, reason in ((b"#OC:U:v1#", b"no parts"), (spoiled, b"part 0: bad CRC"),
                             (b"#OC:U:v2#" + part, b"bad magic"), (good[:-3], b"part 0: bad length")):
            status, _, text = self.request("POST", "/stat", body)
            self.assertEqual((status, text), (400, reason))

    def test_close_in_the_middle_of_the_body(self):
        self.set_rules([{"path": "/download/maps-1.10.msiz", "close_after_bytes": 100}])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/download/maps-1.10.msiz")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Length"), "2048")
        with self.assertRaises(http.client.IncompleteRead) as caught:
            resp.read()
        self.assertEqual(len(caught.exception.partial), 100)
        conn.close()

    def test_stall_in_the_middle_of_the_body(self):
        self.set_rules([{"path": "/download/maps-1.10.msiz", "stall_after_bytes": 100}])
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=0.5)
        conn.request("GET", "/download/maps-1.10.msiz")
        resp = conn.getresponse()
        self.assertEqual(resp.getheader("Content-Length"), "2048")
        self.assertEqual(len(resp.read(100)), 100)
        with self.assertRaises(OSError):  # nothing more comes: the read times out
            resp.read(1)
        conn.close()

    def test_body_framing(self):
        data = self.files["maps-1.10.msiz"]
        self.set_rules([{"path": "/download/maps-1.10.msiz", "chunked": True, "chunk_size": 700,
                         "times": 1},
                        {"path": "/download/maps-1.10.msiz", "omit_content_length": True}])
        status, headers, body = self.request("GET", "/download/maps-1.10.msiz")
        self.assertEqual((status, headers.get("Transfer-Encoding"), body), (200, "chunked", data))
        status, headers, body = self.request("GET", "/download/maps-1.10.msiz")
        self.assertNotIn("Content-Length", headers)
        self.assertEqual((status, body), (200, data))
        status, headers, _ = self.request("HEAD", "/download/maps-1.10.msiz")
        self.assertNotIn("Content-Length", headers)

    def test_hostile_bodies(self):
        data = self.files["maps-1.10.msiz"]
        self.set_rules([{"path": "/download/maps-1.10.msiz", "append_bytes": 5000, "times": 2},
                        {"path": "/download/maps-1.10.msiz", "endless": True, "times": 1},
                        {"path": "/download/maps-1.10.msiz", "rate_bytes_per_s": 20000}])
        status, headers, _ = self.request("HEAD", "/download/maps-1.10.msiz")
        self.assertEqual(headers["Content-Length"], str(len(data)))  # the size described
        status, headers, body = self.request("GET", "/download/maps-1.10.msiz")
        self.assertEqual((status, headers["Content-Length"], body), (200, str(len(data) + 5000),
                                                                     data + b"x" * 5000))
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("GET", "/download/maps-1.10.msiz")
        resp = conn.getresponse()
        self.assertIsNone(resp.getheader("Content-Length"))
        self.assertEqual(resp.read(len(data)), data)
        self.assertEqual(len(resp.read(10 << 20)), 10 << 20)  # and more without end
        conn.close()
        started = time.monotonic()
        self.assertEqual(self.request("GET", "/download/maps-1.10.msiz")[2], data)
        self.assertGreater(time.monotonic() - started, 0.05)

    def test_query_delta_from_the_number_part(self):
        with open(os.path.join(self.repo, "maps-1.10-from-1.8.delta"), "wb") as f:
            f.write(b"E" * 30)
        try:
            body = b'<req_deltadesc src_pkg="maps-1.8~b" src_size="1" hash="sha256" src_hash_value="a" />\n\n'
            status, _, answer = self.request("POST", "/querydeltalist", body)
            self.assertEqual(answer, b'<rv_deltadesc pkg="maps-1.10" src_ver="1.8" delta_size="30"/>\n\n')
        finally:
            os.remove(os.path.join(self.repo, "maps-1.10-from-1.8.delta"))

    def test_control_file(self):
        with open(self.control + ".tmp", "w") as f:
            json.dump({"rules": [{"path": "/ping", "status": 500}]}, f)
        os.replace(self.control + ".tmp", self.control)
        try:
            self.assertEqual(self.request("GET", "/ping")[0], 500)
            # A replacement written at once after the first is seen too.
            with open(self.control + ".tmp", "w") as f:
                json.dump({"rules": [{"path": "/ping", "status": 502}]}, f)
            os.replace(self.control + ".tmp", self.control)
            self.assertEqual(self.request("GET", "/ping")[0], 502)
        finally:
            os.remove(self.control)
        self.assertEqual(self.request("GET", "/ping")[0], 200)

    def test_binds_loopback_only(self):
        out = subprocess.run(["ss", "-ltnH"], capture_output=True, text=True).stdout \
            if shutil.which("ss") else ""
        for line in out.splitlines():
            if line.split()[3].endswith(":%d" % self.port):
                self.assertTrue(line.split()[3].startswith("127.0.0.1:"), line)


class ProtocolSelectionTest(unittest.TestCase):
    def test_version_2_only_refuses_version_3_requests(self):
        repo = tempfile.mkdtemp(prefix="orvo-update-server-")
        try:
            proc = subprocess.Popen([sys.executable, SERVER, "--repo", repo, "--protocol", "2"],
                                    stdout=subprocess.PIPE)
            try:
                port = int(proc.stdout.readline().split()[1])
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/ping")
                self.assertEqual(conn.getresponse().status, 404)
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
                conn.request("GET", "/infolist")
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (200, b"\n"))
                conn.close()
            finally:
                proc.terminate()
                proc.wait(10)
                proc.stdout.close()
        finally:
            shutil.rmtree(repo, ignore_errors=True)


if __name__ == "__main__":
    unittest.main()
