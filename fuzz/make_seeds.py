#!/usr/bin/env python3
"""Writes the seed corpora in fuzz/corpus/<harness>/ from the cases the unit tests use.

Run it again after changing a harness's input layout; the fuzzers' own finds are not kept here.
"""
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def put(harness, name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    folder = os.path.join(ROOT, harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def records(*items):
    """The harnesses' framing: each record behind its two-byte little-endian length."""
    return b"".join(struct.pack("<H", len(r)) + r for r in items)


# --- whole-number parse ---------------------------------------------------------------------
for i, text in enumerate(["150", "  -5", "+2147483647", "-2147483648", "2147483648", "$96", "0x96",
                          "X1f", "$FFFFFFFF", "$123456789", "1999999", "12a", "\t42", "0x", "+-5"]):
    put("whole_number", f"case{i:02}", text)

# --- site list import ----------------------------------------------------------------------
gbk_name = "博客".encode("gbk")
put("site_list", "three_groups", "a\na.com\n1\nb\nb.com;c.com\n2\nc\nc.net\n3\n")
put("site_list", "blank_lines", "\n\na\n\na.com\n\n\n1\n\nb\nb.com\n\n2\n\n")
put("site_list", "remarks", "site\tmy remark\n\tjust a remark\nhost.com\t;x\n150\tKB/s\n")
put("site_list", "limits", "a\na.com\n  150\nb\nb.com\n$96\nc\nc.com\n0x96\nd\nd.com\n-5\ne\ne.com\n150 \n")
put("site_list", "too_long", "n" * 40 + "\na.com\n1\n" + "m" * 39 + "\nb.com\n2\nx\n" + "h" * 300 + "\n7\n")
put("site_list", "crlf_no_final_break", "a\r\na.com\r\n1\r\nb\r\nb.com\r\n1999999")
put("site_list", "cp936", gbk_name + b"\nblog.example;www.blog.example\n150\n")
put("site_list", "utf8_bom", b"\xef\xbb\xbf" + "博客".encode() + b"\nblog.example\n150\n")

# --- rule file and option file, compiled -----------------------------------------------------
def text_field(text, width):
    data = text if isinstance(text, bytes) else text.encode("latin-1")
    return data[:width] + b"\0" * (width - len(data[:width]))


def rule_table(sites, types=(), counts=None, tail=b""):
    out = b""
    for name, hosts, limit in sites:
        out += text_field(name, 40) + text_field(hosts, 256) + struct.pack("<I", limit)
    out += b"\0" * (300 * (100 - len(sites)))
    out += struct.pack("<I", counts[0] if counts else len(sites))
    for ctype, limit in types:
        out += text_field(ctype, 80) + struct.pack("<I", limit)
    out += b"\0" * (84 * (20 - len(types)))
    out += struct.pack("<I", counts[1] if counts else len(types))
    # threshold, large-file limit, dynamic on, dynamic threshold, per IP, unknown hosts
    out += struct.pack("<6I", 1500, 400 << 10, 0, 0, 200 << 10, 350 << 10)
    assert len(out) == 31712
    return out + tail


def settings_input(options, rules, missing_options=False, missing_rules=False, read_only=False):
    choices = len(options) | (0x10 if missing_options else 0) | (0x20 if missing_rules else 0) | \
        (0x40 if read_only else 0)
    return bytes([choices]) + options + rules


default_site = (b"\xd5\xbe\xb5\xe3example.com", "example.com;example.cn;example.net.cn", 150 << 10)
port_80 = bytes([0, 0, 0, 0, 0, 0x50])
port_8080 = bytes([1, 1, 1, 0, 0x1f, 0x90])
put("settings_files", "defaults", settings_input(port_80, rule_table([default_site])))
put("settings_files", "no_files", settings_input(b"", b"", missing_options=True, missing_rules=True))
put("settings_files", "short_files", settings_input(port_80[:4], rule_table([default_site])[:100]))
put("settings_files", "mixed_hosts", settings_input(port_8080, rule_table(
    [("a", "ALPHA; Beta;", 10 << 10), ("b", ";;one;;", 0), ("c", "x" * 40 + ";second", 1 << 10),
     ("d", "y" * 45, 5 << 10), ("e", "\xc4\xe3\xba\xc3.test;Mixed Case.Test", 7 << 10)],
    [("Text/HTML", 100 << 10), ("video/mp4", 200 << 10)])))
put("settings_files", "counts_past_arrays", settings_input(port_80, rule_table(
    [default_site], counts=(0xFFFFFFFF, 21), tail=b"tail bytes kept")))
put("settings_files", "read_only", settings_input(port_80, rule_table([default_site]), read_only=True))

# --- control device: records the service receives --------------------------------------------
MAGIC = 0x58424C51
PROBE, STOP, SET_CONFIG, READ_STATS, SET_FLAG = 0x432220C0, 0x432220C4, 0x4322A0C8, 0x432220CC, 0x432220D0


def message(kind, body, version=1):
    return struct.pack("<IHHI", MAGIC, version, kind, 12 + len(body)) + body


def request(code, data=b"", output=0):
    return message(2, struct.pack("<III", code, output, len(data)) + data)


def reply(status, data=b""):
    return message(3, struct.pack("<II", status, len(data)) + data)


def greeting(verdict):
    return message(1, struct.pack("<I", verdict))


config = bytes(6312)
put("device_service", "session", records(request(PROBE), request(SET_CONFIG, config),
                                          request(SET_FLAG, b"\1\0\0\0"), request(READ_STATS, output=692),
                                          request(STOP)))
put("device_service", "wrong_shapes", records(request(SET_CONFIG, config[:-1]), request(SET_FLAG, b"\2\0\0\0"),
                                               request(READ_STATS, output=100), request(0x43222FFC),
                                               request(PROBE)[:-1] + b"", message(2, b"", version=2)))
put("device_service", "other_kinds", records(reply(0, bytes(692)), greeting(0), b"QLB", bytes(64)))

# --- control device: what the client hears ---------------------------------------------------
stats = bytes(range(256)) * 2 + bytes(180)
put("device_client", "admitted", bytes([173, 0x55]) + records(greeting(0), reply(0, stats), reply(0)))
put("device_client", "refusals", bytes([173, 0x00]) + records(greeting(0), reply(3), reply(0, stats + b"x"),
                                                               reply(0, stats)))
put("device_client", "busy", bytes([173, 0]) + records(greeting(1)))
put("device_client", "malformed_reply", bytes([10, 0]) + records(greeting(0), b"\0" * 20, reply(0)))

# --- HTTP exchanges --------------------------------------------------------------------------
SEP = b"\xff\xfe\xfd\xfc"


def exchange(name, client, server, options=0x01, seed=0x35):
    put("exchange_tracker", name, bytes([options, seed]) + client.encode("latin-1") + SEP +
        server.encode("latin-1"))


ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\nfine"
exchange("keep_alive", "GET /a HTTP/1.1\r\nHost: WWW.A.Test:8080\r\n\r\nGET /b HTTP/1.1\r\nhost: b.test.\r\n\r\n"
         "GET /c HTTP/1.1\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=UTF-8\r\nContent-Length: 5\r\n\r\nhello" + ok +
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
exchange("request_bodies", "POST /up HTTP/1.1\r\nHost: a.test\r\nContent-Length: 11\r\n\r\nhello world"
         "PUT /up HTTP/1.1\r\nHost: b.test\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"
         "GET / HTTP/1.1\r\nHost: c.test\r\n\r\n", ok + ok + ok)
exchange("no_bodies", "HEAD /big HTTP/1.1\r\nHost: a.test\r\n\r\nGET /cached HTTP/1.1\r\nHost: b.test\r\n\r\n"
         "DELETE /x HTTP/1.1\r\nHost: c.test\r\n\r\n"
         "POST /form HTTP/1.1\r\nHost: d.test\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok",
         "HTTP/1.1 200 OK\r\nContent-Length: 5000000\r\n\r\nHTTP/1.1 304 Not Modified\r\nContent-Length: 900\r\n\r\n"
         "HTTP/1.1 204 No Content\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n" + ok, options=0x81)
exchange("close_delimited", "GET /v HTTP/1.0\r\nHost: a.test\r\n\r\n",
         "HTTP/1.0 200 OK\r\nContent-Type: video/mp4\r\n\r\n" + "v" * 200)
exchange("upgrade", "GET /chat HTTP/1.1\r\nHost: Chat.Test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n"
         "frames after the upgrade",
         "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\necho")
exchange("connect", "CONNECT Vault.Test:443 HTTP/1.1\r\nHost: Vault.Test:443\r\n\r\nGET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno" + ok)
exchange("refused", "GET / HTTP/1.1\r\nX: " + "a" * 300 + "\r\n\r\n", "", options=0x03)
exchange("bad_chunk", "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "")
exchange("server_not_http", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Length: x\r\n\r\nwhatever follows")
exchange("pipeline", "GET / HTTP/1.1\r\nHost: a.test\r\n\r\n" * 6, ok * 6, options=0x41)
exchange("tls", "\x16\x03\x01\x00\x05\x01\x00\x00\x01\x00", "encrypted")

# The raw requests of the proxy's conformance test (tests/quenlarbix/proxy_conformance_test.cpp).
post = "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: chunked\r\n\r\n"
te = "POST / HTTP/1.1\r\nHost: a.example\r\nTransfer-Encoding: "
partial = ("HTTP/1.1 206 Partial Content\r\nContent-Type: multipart/byteranges; boundary=S\r\n"
           "Content-Length: 62\r\n\r\n--S\r\nContent-Type: video/mp4\r\nContent-Range: bytes 0-0/9\r\n\r\n0\r\n--S--")
conformance = {
    "host": "GET /x HTTP/1.1\r\nHost: b.example\r\n\r\n",
    "absolute": "GET http://a.example/5m.bin HTTP/1.1\r\nHost: b.example\r\n\r\n",
    "absolute_port": "GET HTTP://A.Example:8080?q HTTP/1.1\r\nHost: b.example\r\n\r\n",
    "absolute_user": "GET http://b.example@a.example/ HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "absolute_options": "OPTIONS http://a.example HTTP/1.0\r\n\r\n",
    "two_hosts": "GET / HTTP/1.1\r\nHost: a.example\r\nHost: b.example\r\n\r\n",
    "no_host": "GET / HTTP/1.1\r\n\r\n",
    "bad_host": "GET / HTTP/1.1\r\nHost: a.example/x\r\n\r\n",
    "http10": "GET / HTTP/1.0\r\n\r\n",
    "forged_for": "GET / HTTP/1.1\r\nHost: a.example\r\nX-Forwarded-For: 6.6.6.6\r\n\r\n",
    "te_identity": te + "chunked, identity\r\n\r\n0\r\n\r\n",
    "te_unknown": te + "foo\r\n\r\n",
    "te_not_last": te + "chunked\r\nTransfer-Encoding: gzip\r\n\r\n0\r\n\r\n",
    "te_and_length": "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n"
                     "\r\n0\r\n\r\nGET /smuggled HTTP/1.1\r\n\r\n",
    "two_lengths": "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
    "obs_fold": "GET / HTTP/1.1\r\nHost: a.example\r\nX-A: 1\r\n  2\r\n\r\n",
    "good_chunks": post + "5;n=v\r\nhello\r\n0\r\nT: 1\r\n\r\n",
    "chunk_0x5": post + "0x5\r\nhello\r\n0\r\n\r\n",
    "chunk_minus": post + "-1\r\n\r\n",
    "chunk_plus": post + "+5\r\nhello\r\n0\r\n\r\n",
    "chunk_blank": post + "5 \r\nhello\r\n0\r\n\r\n",
    "chunk_overflow": post + "10000000000000000\r\n",
    "chunk_bare_lf": post + "5\nhello\r\n0\r\n\r\n",
    "chunk_extension": post + "5;" + "e" * 5000,
    "chunk_past_52_bits": post + "8000000000000000\r\nhello",
    "chunk_leading_zeros": post + "0005\r\nhello\r\n000\r\n\r\n",
    "length_past_63_bits": "POST / HTTP/1.1\r\nHost: a.example\r\nContent-Length: 9223372036854775808\r\n\r\n",
    "trailer_length": post + "0\r\nContent-Length: 50\r\n\r\nGET /smuggled HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "trailer_no_colon": post + "0\r\nnocolon\r\n\r\n",
    "absolute_port_letters": "GET http://a.example:ab/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
    "host_port_letters": "GET / HTTP/1.1\r\nHost: a.example:ab\r\n\r\n",
    "absolute_percent": "GET http://a%2eexample/ HTTP/1.1\r\nHost: b.example\r\n\r\n",
    "after_close": "GET /1 HTTP/1.1\r\nHost: a.example\r\nConnection: close\r\n\r\nGET /2 HTTP/1.1\r\nHost: a.example\r\n\r\n",
    "host_ipv6": "GET / HTTP/1.1\r\nHost: [::1]:8080\r\n\r\n",
}
for name, request in conformance.items():
    exchange("conformance_" + name, request, ok)
# Web servers that close early: a head cut short, bytes that answer nothing.
exchange("conformance_cut_head", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n",
         "HTTP/1.1 200 OK\r\nContent-Len")
exchange("conformance_unasked", "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n", ok + "HTTP/1.1 200 OK\r\n\r\n")
exchange("conformance_close_announced", "GET /1 HTTP/1.1\r\nHost: a.example\r\n\r\n" * 2,
         "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok")
exchange("conformance_partial", "GET / HTTP/1.1\r\nHost: a\r\nRange: bytes=0-0\r\n\r\n", partial)


# --- TLS ClientHello -------------------------------------------------------------------------
def client_hello(server_name, padding=0):
    ext = b""
    if padding:
        ext += struct.pack(">HH", 0x0015, padding) + bytes(padding)
    if server_name:
        name = server_name.encode()
        ext += struct.pack(">HHHBH", 0, len(name) + 5, len(name) + 3, 0, len(name)) + name
    hello = b"\x03\x03" + b"\x5a" * 32 + b"\0" + struct.pack(">HH", 2, 0x1301) + b"\x01\0"
    hello += struct.pack(">H", len(ext)) + ext
    body = b"\x01\0" + struct.pack(">H", len(hello)) + hello
    return b"\x16\x03\x01" + struct.pack(">H", len(body)) + body


put("client_hello", "named", client_hello("Vault.Test"))
put("client_hello", "padded", client_hello("a.test", 40))
put("client_hello", "unnamed", client_hello(""))
put("client_hello", "cut", client_hello("cut.test")[:30])
put("client_hello", "http", "GET / HTTP/1.1\r\n\r\n")

# --- service registrations -------------------------------------------------------------------
put("registration", "written", "name=quenlarbix\ndisplay_name=quenlarbix\ntype=1\nstart_type=1\n"
    "error_control=0\nprogram=/usr/lib/tarnovelle/quenlarbix\n")
put("registration", "comments", "# kept by hand\n\nname=q\ndisplay_name=Q service\ntype=1\nstart_type=3\n"
    "error_control=0\nprogram=/opt/q/quenlarbix\n")
put("registration", "parts", b"quenlarbix\0display\nprogram=/evil\0/usr/bin/quenlarbix")

sys.exit(0)
