#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into tests/fuzz/corpus/<target>/.

Each seed is a small input that reaches one shape the target must handle:
valid and refused requests, pipelining, chunked bodies, HTTP/2 frames of
every kind, every query and JSON body form. The files are kept in the
repository; run this again after changing a seed here (files it does not
name are left alone). Inputs that the fuzzer finds on its own stay in
scripts/fuzz's work directory, and a crash goes to
tests/fuzz/regressions/<target>/.
"""

import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")

SESSION = "0123456789abcdef0123456789abcdef"
ADDRESS = "/tmp/ZorvSocket_4242.sock"
DIGEST = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"


def write(target, name, data):
    if isinstance(data, str):
        data = data.encode("latin-1")
    directory = os.path.join(CORPUS, target)
    os.makedirs(directory, exist_ok=True)
    with open(os.path.join(directory, name), "wb") as out:
        out.write(data)


# --- the client guard: a flags byte, then method, target, origin, host,
# content-length, content-type and a second content-length, one a line ---

ORIGIN, HOST, LENGTH, LENGTH2, TYPE = 1, 2, 4, 8, 16


def guard(flags, method, target, origin="", host="", length="", ctype="", length2=""):
    return bytes([flags]) + "\n".join([method, target, origin, host, length, ctype, length2]).encode("latin-1")


def guard_seeds():
    json_type = "application/json"
    seeds = {
        "ping": guard(HOST, "GET", "/ping?coreSha256=" + DIGEST, host="localhost"),
        "ping_no_host": guard(0, "GET", "/ping?coreSha256=" + DIGEST),
        "ping_slash": guard(HOST, "GET", "/ping/?coreSha256=abc", host="127.0.0.1"),
        "ping_absolute": guard(HOST, "GET", "http://localhost/ping?coreSha256=abc", host="localhost:80"),
        "ping_absolute_no_path": guard(HOST, "GET", "http://localhost?coreSha256=abc", host="localhost"),
        "ping_two_queries": guard(HOST, "GET", "/ping?coreSha256=a&coreSha256=b", host="localhost"),
        "ping_head": guard(HOST, "HEAD", "/ping?coreSha256=abc", host="localhost"),
        "ping_post": guard(HOST | LENGTH, "POST", "/ping", host="localhost", length="0"),
        "start": guard(HOST | LENGTH | TYPE, "POST", "/start", host="VeloraHelperService", length="80",
                       ctype=json_type),
        "start_charset": guard(HOST | LENGTH | TYPE, "POST", "/start", host="localhost", length="80",
                               ctype="application/json; charset=utf-8"),
        "start_quoted_param": guard(LENGTH | TYPE, "POST", "/start", length="80",
                                    ctype='Application/JSON ; charset="UTF-8"'),
        "start_text_type": guard(LENGTH | TYPE, "POST", "/start", length="80", ctype="text/plain"),
        "start_bad_type": guard(LENGTH | TYPE, "POST", "/start", length="80", ctype="application/json;"),
        "start_no_type": guard(LENGTH, "POST", "/start", length="80"),
        "start_no_length": guard(TYPE, "POST", "/start", ctype=json_type),
        "start_limit": guard(LENGTH | TYPE, "POST", "/start", length="4096", ctype=json_type),
        "start_over_limit": guard(LENGTH | TYPE, "POST", "/start", length="4097", ctype=json_type),
        "start_huge_length": guard(LENGTH | TYPE, "POST", "/start", length="99999999999999999999999",
                                   ctype=json_type),
        "start_signed_length": guard(LENGTH | TYPE, "POST", "/start", length="+12", ctype=json_type),
        "start_two_lengths": guard(LENGTH | LENGTH2 | TYPE, "POST", "/start", length="12", length2="13",
                                   ctype=json_type),
        "start_equal_lengths": guard(LENGTH | LENGTH2 | TYPE, "POST", "/start", length="12", length2="12",
                                     ctype=json_type),
        "start_list_length": guard(LENGTH | TYPE, "POST", "/start", length="12, 12", ctype=json_type),
        "stop": guard(HOST | LENGTH | TYPE, "POST", "/stop", host="LOCALHOST", length="48", ctype=json_type),
        "stop_get": guard(HOST, "GET", "/stop", host="localhost"),
        "logs": guard(HOST, "GET", "/logs", host="localhost"),
        "logs_query": guard(HOST, "GET", "/logs?x=1", host="localhost"),
        "logs_origin": guard(ORIGIN | HOST, "GET", "/logs", origin="http://example.test", host="localhost"),
        "logs_null_origin": guard(ORIGIN, "GET", "/logs", origin="null"),
        "logs_empty_origin": guard(ORIGIN, "GET", "/logs", origin=""),
        "unknown_route": guard(HOST, "GET", "/unknown", host="localhost"),
        "nested_route": guard(HOST, "GET", "/ping/x", host="localhost"),
        "double_slash": guard(HOST, "GET", "/ping//", host="localhost"),
        "encoded_route": guard(HOST, "GET", "/%70ing", host="localhost"),
        "dot_segment": guard(HOST, "GET", "/x/../ping", host="localhost"),
        "star_target": guard(HOST, "OPTIONS", "*", host="localhost"),
        "empty_target": guard(HOST, "GET", "", host="localhost"),
        "lower_method": guard(HOST, "get", "/ping", host="localhost"),
        "host_port": guard(HOST, "GET", "/logs", host="127.0.0.1:8080"),
        "host_empty_port": guard(HOST, "GET", "/logs", host="localhost:"),
        "host_bad_port": guard(HOST, "GET", "/logs", host="localhost:8x"),
        "host_ipv6": guard(HOST, "GET", "/logs", host="[::1]:80"),
        "host_userinfo": guard(HOST, "GET", "/logs", host="user@localhost"),
        "host_trailing_dot": guard(HOST, "GET", "/logs", host="localhost."),
        "host_suffix": guard(HOST, "GET", "/logs", host="localhost.example.test"),
        "host_prefix": guard(HOST, "GET", "/logs", host="evil-localhost"),
        "host_remote": guard(HOST, "GET", "/logs", host="example.test"),
        "host_empty": guard(HOST, "GET", "/logs", host=""),
        "host_blank": guard(HOST, "GET", "/logs", host=" localhost\t"),
        "host_nul": guard(HOST, "GET", "/logs", host="localhost\x00"),
        "host_control": guard(HOST, "GET", "/logs", host="local\x01host"),
        "host_del": guard(HOST, "GET", "/logs", host="localhost\x7f"),
        "host_high_byte": guard(HOST, "GET", "/logs", host="localh\xc3\xb6st"),
        "host_path": guard(HOST, "GET", "/logs", host="localhost/x"),
        "host_escape": guard(HOST, "GET", "/logs", host="local%68ost"),
        "host_mixed_case": guard(HOST, "GET", "/logs", host="veloraHELPERservice:1"),
    }
    for name, data in seeds.items():
        write("fuzz_client_guard", name, data)


# --- the ping query: the text after '?' ---

def ping_query_seeds():
    seeds = {
        "digest": "coreSha256=" + DIGEST,
        "upper_digest": "coreSha256=" + DIGEST.upper(),
        "short": "coreSha256=abc",
        "empty_value": "coreSha256=",
        "no_value": "coreSha256",
        "empty": "",
        "only_amp": "&&&",
        "padded": "&&coreSha256=abc&&",
        "twice": "coreSha256=a&coreSha256=b",
        "other_key": "coreSha256=a&x=1",
        "only_other": "x=1",
        "encoded_key": "core%53ha256=abc",
        "encoded_value": "coreSha256=%61%62%63",
        "plus": "coreSha256=a+b",
        "lone_percent": "coreSha256=%",
        "short_escape": "coreSha256=%4",
        "bad_escape": "coreSha256=%zz%g1",
        "nul_escape": "coreSha256=%00",
        "invalid_utf8": "coreSha256=%FF%FE%C3",
        "overlong": "coreSha256=%C0%AF%E0%80%80",
        "surrogate": "coreSha256=%ED%A0%80",
        "four_bytes": "coreSha256=%F0%9F%98%80",
        "raw_high": "coreSha256=\xff\xc3\xb6",
        "two_equals": "coreSha256=a=b",
        "empty_key": "=abc&coreSha256=x",
        "case": "coresha256=abc",
        "fragment": "coreSha256=abc#frag",
        "semicolon": "coreSha256=abc;x=1",
    }
    for name, data in seeds.items():
        write("fuzz_ping_query", name, data)


# --- the JSON bodies of /start and /stop ---

def json_body_seeds():
    start = '{"address":"%s","sessionId":"%s"}' % (ADDRESS, SESSION)
    seeds = {
        "start_object": start,
        "start_reordered": '{"sessionId":"%s","address":"%s"}' % (SESSION, ADDRESS),
        "start_array": '["%s","%s"]' % (ADDRESS, SESSION),
        "start_spaced": ' \t\r\n{ "address" : "%s" , "sessionId" : "%s" }\n' % (ADDRESS, SESSION),
        "start_escapes": '{"address":"\\/tmp\\/ZorvSocket_1.sock","sessionId":"\\u0030123"}',
        "start_unicode": '{"address":"\\u00e9\\ud83d\\ude00","sessionId":"x"}',
        "start_lone_surrogate": '{"address":"\\ud800","sessionId":"x"}',
        "start_nul": '{"address":"a\\u0000b","sessionId":"x"}',
        "start_raw_control": '{"address":"a\x01b","sessionId":"x"}',
        "start_invalid_utf8": b'{"address":"\xff\xfe","sessionId":"x"}',
        "start_duplicate": '{"address":"a","address":"b","sessionId":"x"}',
        "start_extra_key": '{"address":"a","sessionId":"x","other":1}',
        "start_missing_key": '{"address":"a"}',
        "start_number": '{"address":1,"sessionId":"x"}',
        "start_null": '{"address":null,"sessionId":"x"}',
        "start_nested": '{"address":{"a":["b"]},"sessionId":"x"}',
        "start_short_array": '["a"]',
        "start_long_array": '["a","b","c"]',
        "start_array_number": '["a",2]',
        "start_trailing_comma": '{"address":"a","sessionId":"x",}',
        "start_comment": '{"address":"a",/* c */"sessionId":"x"}',
        "start_trailing_text": start + "x",
        "start_two_texts": start + start,
        "start_bom": "\xef\xbb\xbf" + start,
        "start_unclosed": '{"address":"a","sessionId":"x"',
        "start_single_quotes": "{'address':'a','sessionId':'x'}",
        "stop_object": '{"sessionId":"%s"}' % SESSION,
        "stop_array": '["%s"]' % SESSION,
        "stop_empty_string": '{"sessionId":""}',
        "stop_bool": '{"sessionId":true}',
        "stop_empty_array": "[]",
        "stop_empty_object": "{}",
        "stop_deep": "[" * 64 + "]" * 64,
        "scalar_string": '"%s"' % SESSION,
        "scalar_number": "-1.5e300",
        "scalar_literals": "null",
        "empty": "",
        "whitespace": " \n",
        "big_number": '{"sessionId":1' + "0" * 400 + "}",
    }
    for name, data in seeds.items():
        write("fuzz_json_body", name, data)


# --- HTTP/1.1: two driver bytes (chunk size, shutdown point), then the
# bytes a client sends. The fuzz handler answers 404 to a target with 'r',
# holds a reply back for one with 'd', asks to close for one with 'c' and
# asks for a body of another length for one with 'm'. Bit 0x80 of the first
# byte sends the input through the protocol sniffer. ---

WHOLE = 0x3F  # 64-byte chunks
BYTEWISE = 0x00  # one byte at a time
NO_SHUTDOWN = 0xFF
SNIFF = 0x80


def h1(data, chunk=WHOLE, shutdown=NO_SHUTDOWN):
    return bytes([chunk, shutdown]) + data.encode("latin-1")


def h1_seeds():
    get = "GET /a HTTP/1.1\r\nHost: localhost\r\n\r\n"
    post = "POST /e HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\nContent-Type: application/json\r\n\r\nabcd"
    seeds = {
        "get_bytewise": h1(get, chunk=BYTEWISE),
        "get_sniffed": h1(get, chunk=SNIFF | WHOLE),
        "head": h1("HEAD /a HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        "post": h1(post),
        "post_sniffed_bytewise": h1(post, chunk=SNIFF | BYTEWISE),
        "post_body_mismatch": h1("POST /m HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcdef"),
        "post_short_body": h1("POST /e HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc"),
        "post_too_large": h1("POST /e HTTP/1.1\r\nContent-Length: 9000\r\n\r\nabc"),
        "not_found": h1("GET /r HTTP/1.1\r\n\r\n"),
        "close": h1("GET /c HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"),
        "connection_close_header": h1("GET /a HTTP/1.1\r\nConnection: close\r\n\r\nGET /a HTTP/1.1\r\n\r\n"),
        "http10": h1("GET /a HTTP/1.0\r\n\r\n"),
        "http10_keep_alive": h1("GET /a HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET /b HTTP/1.0\r\n\r\n"),
        "pipelined_deferred": h1("GET /d HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\nGET /d HTTP/1.1\r\n\r\n"
                                 "POST /e HTTP/1.1\r\nContent-Length: 2\r\n\r\nxyGET /r HTTP/1.1\r\n\r\n"),
        "pipelined_close_midway": h1("GET /a HTTP/1.1\r\n\r\nGET /dc HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n"),
        "chunked_plain": h1("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
        "chunked_extensions_trailers": h1("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                          "3;name=value\r\nabc\r\nA\r\n0123456789\r\n0\r\nX-Trailer: 1\r\n\r\n"),
        "chunked_bad_size": h1("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"),
        "chunked_huge_size": h1("POST /e HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "ffffffffffffffffff\r\nabc\r\n"),
        "chunked_and_length": h1("POST /e HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n"
                                 "3\r\nabc\r\n0\r\n\r\n"),
        "transfer_encoding_gzip": h1("POST /e HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n"),
        "transfer_encoding_http10": h1("POST /e HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
        "two_lengths": h1("POST /e HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd"),
        "list_length": h1("POST /e HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\nabc"),
        "signed_length": h1("POST /e HTTP/1.1\r\nContent-Length: +3\r\n\r\nabc"),
        "expect_continue": h1("POST /e HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc"),
        "expect_other": h1("POST /e HTTP/1.1\r\nExpect: 200-ok\r\nContent-Length: 3\r\n\r\nabc"),
        "absolute_target": h1("GET http://localhost/a?x HTTP/1.1\r\nHost: localhost\r\n\r\n"),
        "star_target": h1("OPTIONS * HTTP/1.1\r\n\r\n"),
        "two_hosts": h1("GET /a HTTP/1.1\r\nHost: localhost\r\nHost: example.test\r\n\r\n"),
        "origin_and_host": h1("GET /a HTTP/1.1\r\nOrigin: http://x\r\nHost: localhost\r\n\r\n"),
        "host_control_byte": h1("GET /a HTTP/1.1\r\nHost: local\x01host\r\n\r\n"),
        "host_nul": h1("GET /a HTTP/1.1\r\nHost: localhost\x00\r\n\r\n"),
        "host_del": h1("GET /a HTTP/1.1\r\nOrigin: x\x7f\r\n\r\n"),
        "obs_fold": h1("GET /a HTTP/1.1\r\nHost: local\r\n host\r\n\r\n"),
        "bare_lf": h1("GET /a HTTP/1.1\nHost: localhost\n\n"),
        "bare_cr": h1("GET /a HTTP/1.1\rHost: localhost\r\r\n\r\n"),
        "space_before_colon": h1("GET /a HTTP/1.1\r\nHost : localhost\r\n\r\n"),
        "no_colon": h1("GET /a HTTP/1.1\r\nHost\r\n\r\n"),
        "empty_name": h1("GET /a HTTP/1.1\r\n: x\r\n\r\n"),
        "leading_blank_lines": h1("\r\n\r\nGET /a HTTP/1.1\r\n\r\n"),
        "bad_version": h1("GET /a HTTP/1.2\r\n\r\n"),
        "http09": h1("GET /a\r\n\r\n"),
        "lower_version": h1("GET /a http/1.1\r\n\r\n"),
        "bad_method": h1("G(T /a HTTP/1.1\r\n\r\n"),
        "double_space": h1("GET  /a HTTP/1.1\r\n\r\n"),
        "target_space": h1("GET /a b HTTP/1.1\r\n\r\n"),
        "binary_garbage": h1("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03"),
        "long_header": h1("GET /a HTTP/1.1\r\nX-Long: " + "a" * 3000 + "\r\n\r\n"),
        "many_headers": h1("GET /a HTTP/1.1\r\n" + "X: y\r\n" * 200 + "\r\n"),
        "upgrade_h2c": h1("GET /a HTTP/1.1\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
                          "HTTP2-Settings: AAMAAABkAARAAAAAAAIAAAAA\r\n\r\n"),
        "shutdown_before": h1(get + get, shutdown=0x00),
        "shutdown_midway": h1("GET /d HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\nGET /a HTTP/1.1\r\n\r\n",
                              chunk=0x07, shutdown=0x02),
        "truncated_head": h1("GET /a HTTP/1.1\r\nHost: local"),
        "broken_preface": h1("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n", chunk=SNIFF | WHOLE),
        "broken_preface_bytewise": h1("PRI * HTTP/2.0\r\nGET", chunk=SNIFF | BYTEWISE),
        "preface_only": h1("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", chunk=SNIFF | BYTEWISE),
        "pri_method": h1("PRI /a HTTP/1.1\r\n\r\n", chunk=SNIFF | WHOLE),
    }
    for name, data in seeds.items():
        write("fuzz_h1", name, data)
    # HTTP/2 through the sniffer: the preface and a request.
    write("fuzz_h1", "sniffed_h2_get", bytes([SNIFF | WHOLE, NO_SHUTDOWN]) + PREFACE +
          settings() + headers(1, GET_FIELDS, END_STREAM | END_HEADERS))


# --- HTTP/2: two driver bytes, then frames; the target puts the connection
# preface between them itself ---

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
DATA, HEADERS, PRIORITY, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = range(10)
END_STREAM, ACK, END_HEADERS, PADDED, PRIORITY_FLAG = 0x1, 0x1, 0x4, 0x8, 0x20


def frame(kind, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([kind, flags]) + struct.pack(">I", stream) + payload


def settings(*pairs, ack=False):
    return frame(SETTINGS, ACK if ack else 0, 0, b"".join(struct.pack(">HI", k, v) for k, v in pairs))


def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def literal(name, value):
    """A literal field without indexing, new name, no Huffman coding."""
    name, value = name.encode("latin-1"), value.encode("latin-1")
    return b"\x00" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


def indexed_literal(name, value):
    """A literal field with incremental indexing: enters the dynamic table."""
    name, value = name.encode("latin-1"), value.encode("latin-1")
    return b"\x40" + hpack_int(len(name), 7) + name + hpack_int(len(value), 7) + value


M_GET, M_POST, PATH_ROOT, SCHEME_HTTP = b"\x82", b"\x83", b"\x84", b"\x86"
GET_FIELDS = M_GET + SCHEME_HTTP + PATH_ROOT + literal(":authority", "localhost") + literal("host", "localhost")


def post_fields(path, length):
    return (M_POST + SCHEME_HTTP + literal(":path", path) + literal(":authority", "localhost") +
            literal("content-length", str(length)) + literal("content-type", "application/json"))


def headers(stream, block, flags=END_HEADERS):
    return frame(HEADERS, flags, stream, block)


def data(stream, payload, flags=END_STREAM):
    return frame(DATA, flags, stream, payload)


def h2(frames, chunk=WHOLE, shutdown=NO_SHUTDOWN):
    return bytes([chunk, shutdown]) + b"".join(frames)


def h2_seeds():
    hello = settings()
    get = headers(1, GET_FIELDS, END_STREAM | END_HEADERS)
    seeds = {
        "get_bytewise": h2([hello, get], chunk=BYTEWISE),
        "settings_values": h2([settings((1, 4096), (2, 0), (3, 100), (4, 65535), (5, 16384), (6, 8192),
                                        (8, 1), (0x99, 7)), settings(ack=True), get]),
        "settings_bad_window": h2([settings((4, 0x80000000)), get]),
        "settings_bad_frame_size": h2([settings((5, 100)), get]),
        "settings_bad_push": h2([settings((2, 2))]),
        "settings_bad_length": h2([frame(SETTINGS, 0, 0, b"\x00\x01\x00")]),
        "settings_ack_payload": h2([hello, frame(SETTINGS, ACK, 0, b"\x00\x01\x00\x00\x10\x00")]),
        "settings_on_stream": h2([frame(SETTINGS, 0, 1, b"")]),
        "no_settings_first": h2([get]),
        "post_simple": h2([hello, headers(1, post_fields("/e", 4)), data(1, b"abcd")]),
        "post_split_data": h2([hello, headers(1, post_fields("/e", 6)), data(1, b"abc", 0), data(1, b"def")],
                              chunk=0x05),
        "post_padded_data": h2([hello, headers(1, post_fields("/e", 3)),
                                data(1, b"\x04abc\x00\x00\x00\x00", END_STREAM | PADDED)]),
        "post_bad_padding": h2([hello, headers(1, post_fields("/e", 3)),
                                data(1, b"\x09abc", END_STREAM | PADDED)]),
        "post_length_mismatch": h2([hello, headers(1, post_fields("/e", 10)), data(1, b"abc")]),
        "post_body_mismatch": h2([hello, headers(1, post_fields("/m", 3)), data(1, b"abc")]),
        "post_too_large": h2([hello, headers(1, post_fields("/e", 9000)), data(1, b"abc")]),
        "post_trailers": h2([hello, headers(1, post_fields("/e", 3)), data(1, b"abc", 0),
                             headers(1, literal("x-trailer", "1"), END_STREAM | END_HEADERS)]),
        "post_no_body": h2([hello, headers(1, post_fields("/e", 3), END_STREAM | END_HEADERS)]),
        "data_idle_stream": h2([hello, data(3, b"abc")]),
        "data_stream_zero": h2([hello, data(0, b"abc")]),
        "headers_padded_priority": h2([hello, headers(1, b"\x02" + struct.pack(">I", 0) + b"\x10" + GET_FIELDS +
                                                      b"\x00\x00", END_STREAM | END_HEADERS | PADDED | PRIORITY_FLAG)]),
        "headers_self_dependency": h2([hello, headers(1, struct.pack(">I", 1) + b"\x10" + GET_FIELDS,
                                                      END_STREAM | END_HEADERS | PRIORITY_FLAG)]),
        "continuation": h2([hello, headers(1, GET_FIELDS[:5], END_STREAM),
                            frame(CONTINUATION, 0, 1, GET_FIELDS[5:12]),
                            frame(CONTINUATION, END_HEADERS, 1, GET_FIELDS[12:])]),
        "continuation_interrupted": h2([hello, headers(1, GET_FIELDS[:5], END_STREAM), get]),
        "continuation_orphan": h2([hello, frame(CONTINUATION, END_HEADERS, 1, GET_FIELDS)]),
        "continuation_flood": h2([hello, headers(1, GET_FIELDS[:3], END_STREAM)] +
                                 [frame(CONTINUATION, 0, 1, b"") for _ in range(40)]),
        "even_stream": h2([hello, headers(2, GET_FIELDS, END_STREAM | END_HEADERS)]),
        "stream_zero": h2([hello, headers(0, GET_FIELDS, END_STREAM | END_HEADERS)]),
        "decreasing_streams": h2([hello, headers(5, GET_FIELDS, END_STREAM | END_HEADERS),
                                  headers(3, GET_FIELDS, END_STREAM | END_HEADERS)]),
        "reused_stream": h2([hello, get, get]),
        "many_streams": h2([hello] + [headers(2 * i + 1, M_GET + SCHEME_HTTP + literal(":path", "/d" if i % 3 else "/a") +
                                              literal(":authority", "x"), END_STREAM | END_HEADERS)
                                      for i in range(24)]),
        "deferred_then_reset": h2([hello, headers(1, M_GET + SCHEME_HTTP + literal(":path", "/d"),
                                                  END_STREAM | END_HEADERS),
                                   frame(RST_STREAM, 0, 1, struct.pack(">I", 8))]),
        "rst_idle": h2([hello, frame(RST_STREAM, 0, 7, struct.pack(">I", 0))]),
        "rst_bad_length": h2([hello, get, frame(RST_STREAM, 0, 1, b"\x00\x00")]),
        "rapid_reset": h2([hello] + [headers(2 * i + 1, GET_FIELDS, END_HEADERS) +
                                     frame(RST_STREAM, 0, 2 * i + 1, struct.pack(">I", 8)) for i in range(30)]),
        "ping": h2([hello, frame(PING, 0, 0, b"12345678"), get]),
        "ping_ack": h2([hello, frame(PING, ACK, 0, b"draining"), get]),
        "ping_bad_length": h2([hello, frame(PING, 0, 0, b"123")]),
        "ping_on_stream": h2([hello, frame(PING, 0, 1, b"12345678")]),
        "ping_flood": h2([hello] + [frame(PING, 0, 0, struct.pack(">Q", i)) for i in range(60)]),
        "settings_flood": h2([settings((3, 10 + i)) for i in range(60)]),
        "goaway": h2([hello, get, frame(GOAWAY, 0, 0, struct.pack(">II", 1, 0) + b"bye")]),
        "goaway_error": h2([hello, frame(GOAWAY, 0, 0, struct.pack(">II", 0, 1)), get]),
        "goaway_short": h2([hello, frame(GOAWAY, 0, 0, b"\x00")]),
        "window_update": h2([hello, frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 1000)),
                             headers(1, post_fields("/e", 3)),
                             frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 1)), data(1, b"abc")]),
        "window_update_zero": h2([hello, get, frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 0))]),
        "window_overflow": h2([hello, frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)), get]),
        "small_window": h2([settings((4, 1)), get, frame(WINDOW_UPDATE, 0, 1, struct.pack(">I", 5))]),
        "priority": h2([hello, frame(PRIORITY, 0, 3, struct.pack(">I", 1) + b"\x20"), get]),
        "priority_bad_length": h2([hello, frame(PRIORITY, 0, 3, b"\x00")]),
        "push_promise": h2([hello, frame(PUSH_PROMISE, END_HEADERS, 1, struct.pack(">I", 2) + GET_FIELDS)]),
        "unknown_frame": h2([hello, frame(0x42, 0xFF, 1, b"extension"), get]),
        "oversized_frame": h2([hello, frame(DATA, 0, 1, b"x" * 17000)]),
        "dynamic_table": h2([hello, headers(1, M_GET + SCHEME_HTTP + PATH_ROOT + indexed_literal("x-a", "b" * 40),
                                            END_STREAM | END_HEADERS),
                             headers(3, M_GET + SCHEME_HTTP + PATH_ROOT + b"\xbe", END_STREAM | END_HEADERS),
                             headers(5, b"\x3f\xe1\x1f" + GET_FIELDS, END_STREAM | END_HEADERS)]),
        "hpack_bad_index": h2([hello, headers(1, b"\xff\x7f" + GET_FIELDS, END_STREAM | END_HEADERS)]),
        "hpack_huffman": h2([hello, headers(1, M_GET + SCHEME_HTTP + PATH_ROOT + b"\x41\x8a\xa0\xe4\x1d\x13\x9d\x09"
                                              b"\xb8\xf0\x1e\x07", END_STREAM | END_HEADERS)]),
        "missing_pseudo": h2([hello, headers(1, M_GET + literal(":authority", "x"), END_STREAM | END_HEADERS)]),
        "unknown_pseudo": h2([hello, headers(1, GET_FIELDS + literal(":x", "y"), END_STREAM | END_HEADERS)]),
        "uppercase_name": h2([hello, headers(1, GET_FIELDS + literal("X-Upper", "y"), END_STREAM | END_HEADERS)]),
        "connection_header": h2([hello, headers(1, GET_FIELDS + literal("connection", "close"),
                                                END_STREAM | END_HEADERS)]),
        "te_header": h2([hello, headers(1, GET_FIELDS + literal("te", "trailers") + literal("te", "gzip"),
                                        END_STREAM | END_HEADERS)]),
        "control_in_value": h2([hello, headers(1, M_GET + SCHEME_HTTP + PATH_ROOT + literal("host", "local\x01host"),
                                               END_STREAM | END_HEADERS)]),
        "origin_and_host": h2([hello, headers(1, GET_FIELDS + literal("origin", "http://x"),
                                              END_STREAM | END_HEADERS)]),
        "connect": h2([hello, headers(1, b"\x00\x07:method\x07CONNECT" + literal(":authority", "x:1"),
                                      END_HEADERS)]),
        "close_reply": h2([hello, headers(1, M_GET + SCHEME_HTTP + literal(":path", "/c"), END_STREAM | END_HEADERS),
                           get]),
        "not_found": h2([hello, headers(1, M_GET + SCHEME_HTTP + literal(":path", "/r"), END_STREAM | END_HEADERS)]),
        "shutdown_early": h2([hello, get, headers(3, GET_FIELDS, END_STREAM | END_HEADERS)], shutdown=0x00),
        "shutdown_with_deferred": h2([hello, headers(1, M_GET + SCHEME_HTTP + literal(":path", "/d"),
                                                     END_STREAM | END_HEADERS), get, get], chunk=0x09, shutdown=0x03),
        "truncated_frame": h2([hello, get[:7]]),
    }
    for name, data_ in seeds.items():
        write("fuzz_h2", name, data_)


# --- the channel's records: little-endian fields, one record a datagram ---

CORE_ADDRESS_CAPACITY = 31


def start_record(request_id, address, session):
    address = address.encode("latin-1")
    return (bytes([2]) + struct.pack("<QB", request_id, len(address)) + address +
            bytes(CORE_ADDRESS_CAPACITY - len(address)) + session.encode("latin-1"))


def stop_record(request_id, session):
    return bytes([3]) + struct.pack("<Q", request_id) + session.encode("latin-1")


def log_record(priority, text):
    text = text.encode("utf-8")
    return bytes([4]) + struct.pack("<BI", priority, len(text)) + text


def reply_record(request_id, status, content_type, body):
    body = body.encode("utf-8")
    return bytes([5]) + struct.pack("<QHBI", request_id, status, content_type, len(body)) + body


def channel_seeds():
    start = start_record(1, ADDRESS, SESSION)
    seeds = {
        "ready": bytes([1]),
        "start": start,
        "start_longest_address": start_record(2, "/tmp/ZorvSocket_0123456789.sock", SESSION),
        "start_bad_padding": start[:38] + b"x" + start[39:],
        "start_truncated": start[:-1],
        "start_upper_session": start_record(3, ADDRESS, SESSION.upper()),
        "stop": stop_record(4, SESSION),
        "log_error": log_record(3, "Helper ping failed: Permission denied (os error 13)"),
        "log_empty": log_record(6, ""),
        "log_long_length": log_record(4, "x")[:2] + struct.pack("<I", 0xFFFFFFFF) + b"x",
        "reply_start": reply_record(1, 200, 1, '{"sessionId":"' + SESSION + '","pid":4242}'),
        "reply_error": reply_record(2, 400, 1, '{"code":"invalidRequest","message":"invalid Core address"}'),
        "reply_text": reply_record(3, 409, 2, "No such file or directory (os error 2)"),
        "unknown_type": bytes([9]) + bytes(40),
    }
    for name, data_ in seeds.items():
        write("fuzz_channel_records", name, data_)


# --- the monitor's handling of a front's datagrams: each a little-endian
# u16 length and its bytes ---


def datagrams(*records):
    return b"".join(struct.pack("<H", len(r)) + r for r in records)


def front_requests_seeds():
    ready = bytes([1])
    start = start_record(1, ADDRESS, SESSION)
    stop = stop_record(2, SESSION)
    seeds = {
        "serving": datagrams(ready, start, stop, log_record(6, "Helper front ready")),
        "second_ready": datagrams(ready, stop, ready, stop),
        "log_line_feed": datagrams(ready, log_record(3, "one\nHelper front ended: exit status: 0")),
        "log_carriage_return": datagrams(log_record(4, "one\rtwo")),
        "log_nul": datagrams(log_record(6, "one\0two")),
        "log_utf8": datagrams(log_record(6, "caf\xe9"), bytes([4, 6, 2, 0, 0, 0, 0xc3, 0x28])),
        "refused_then_sound": datagrams(start[:-1], ready, stop),
        "reply_record": datagrams(ready, reply_record(1, 200, 1, "{}")),
        "many_requests": datagrams(*[start_record(i, ADDRESS, SESSION) if i % 2 else stop_record(i, SESSION)
                                     for i in range(1, 17)]),
        "same_id_twice": datagrams(stop, stop),
        "cut_short": datagrams(ready, stop)[:-5],
    }
    for name, data_ in seeds.items():
        write("fuzz_front_requests", name, data_)


def main():
    guard_seeds()
    ping_query_seeds()
    json_body_seeds()
    h1_seeds()
    h2_seeds()
    channel_seeds()
    front_requests_seeds()
    return 0


if __name__ == "__main__":
    sys.exit(main())
