"""The hostile requests of drills/load_hostile.py: bodies and framings that
the deployment resources must refuse with a 4xx and a JSON {"error": "..."}.

Each case is a whole request as bytes, sent on its own connection. The
targets are the routes that read a body: POST /api/v1/deployments, PATCH of
a record (the uploading one and a canceled one), retry of the canceled
record (the one action that decodes a body), and, for the routes that refuse
before the body, stop and retry of the uploading record, start of the
canceled one and an unknown record. No case may be a request the service
should carry out: nothing here names a free device, renames a record or
lets the canceled record be retried. So null, {} and an empty body are
never sent to retry (it takes no body as "no confirmation"), and the
deployment request only ever names the busy device.

Pure: build() makes new values on each call, so the cases may be sent from
many threads at once.
"""

import itertools

MIB = 1 << 20


class Case:
    def __init__(self, group, name, method, path, raw):
        self.group, self.name, self.method, self.path, self.raw = group, name, method, path, raw


def request(method, path, user, body=b"", ctype=b"application/json", length=True):
    head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TW-User-ID: %s\r\nConnection: close\r\n" % (
        method.encode(), path.encode(), user.encode())
    if ctype is not None:
        head += b"Content-Type: " + ctype + b"\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


# Values by JSON kind. "bad" ones are not JSON at all (or not the JSON the
# decoder takes: overflowing numbers, broken strings).
VALUES = [
    # wrong types
    (b"1", "int"), (b"-1", "int"), (b"0", "int"), (b"8", "int"), (b"262144", "int"),
    (b"9223372036854775807", "int"), (b"9223372036854775808", "bigint"),
    (b"-9223372036854775809", "float"), (b"18446744073709551616", "float"),
    (b"123456789012345678901234567890", "float"), (b"1.5", "float"), (b"262144.0", "float"),
    (b"-0.0", "float"), (b"1e308", "float"), (b"4.9e-324", "float"), (b"1e-400", "float"),
    (b"true", "bool"), (b"false", "bool"), (b"null", "null"),
    (b"[]", "emptyarray"), (b"[1,2]", "array"), (b"[true]", "array"), (b"[[]]", "array"),
    (b"[\"a\",1]", "array"), (b"[{}]", "array"),
    (b"{}", "object"), (b"{\"a\":1}", "object"), (b"{\"concurrency\":\"8\"}", "object"),
    (b"{\"contextLength\":1e308}", "object"), (b"{\"modelProvider\":7}", "object"),
    (b"\"x\"", "string"), (b"\"\"", "string"), (b"\"   \"", "string"), (b"\"\\u0000\"", "string"),
    (b"[\"x\"]", "strlist"), (b"[\"\"]", "strlist"), (b"[null]", "strlist"),
    # numbers the decoder refuses
    (b"1e400", "bad"), (b"-1e400", "bad"), (b"1E+99999", "bad"), (b"NaN", "bad"),
    (b"Infinity", "bad"), (b"-Infinity", "bad"), (b"0x10", "bad"), (b"01", "bad"),
    (b"+1", "bad"), (b".5", "bad"), (b"1.", "bad"), (b"1e", "bad"), (b"-", "bad"),
    (b"1" * 5000, "bad"),
    # literals and strings the decoder refuses
    (b"tru", "bad"), (b"nul", "bad"), (b"True", "bad"), (b"None", "bad"), (b"undefined", "bad"),
    (b"'x'", "bad"), (b"\"abc", "bad"), (b"\"\\q\"", "bad"), (b"\"\\u12\"", "bad"),
    (b"\"\\ud800\"", "bad"), (b"\"\\udc00\\ud800\"", "bad"), (b"\"a\x01b\"", "bad"),
    (b"\"\xff\xfe\"", "bad"), (b"\"\xc0\xaf\"", "bad"), (b"\"\xed\xa0\x80\"", "bad"),
    (b"\"\xf5\x80\x80\x80\"", "bad"), (b"\"\xe4\xb8\"", "bad"), (b"\"\x80\"", "bad"),
    (b"[1,]", "bad"), (b"{\"a\":1,}", "bad"), (b"{a:1}", "bad"), (b"[", "bad"), (b"{", "bad"),
]

# Field kinds the decoder takes; null leaves a field as it was.
TAKES = {
    "string": {"string", "null"},
    "int": {"int", "null"},
    "bool": {"bool", "null"},
    "strlist": {"strlist", "emptyarray", "null"},
    "object": {"object", "null"},
}

REQUEST_FIELDS = [
    ("serialNumber", "string"), ("serialNumbers", "strlist"), ("mode", "string"),
    ("concurrency", "int"), ("contextLength", "int"), ("modelProvider", "string"),
    ("parameters", "object"), ("stopExisting", "bool"), ("stopProtected", "bool"),
    ("protectedProcessIds", "strlist"),
]


def refused_by_decoder(kind, field_kind):
    """True when decoding a member of `field_kind` from a value of `kind`
    fails whatever else the body holds."""
    # Above int64 is refused as an integer too; a float is never an integer.
    if kind in ("bad", "float", "bigint"):
        return True
    return kind not in TAKES[field_kind]


def member_bodies(field, value, busy):
    """Bodies holding `"field": value`, each with how it is built."""
    f = b'"' + field.encode() + b'"'
    yield "alone", b"{" + f + b":" + value + b"}"
    yield "duplicate, bad last", b"{" + f + b":null," + f + b":" + value + b"}"
    yield "in a list", b"[{" + f + b":" + value + b"}]"
    yield "unterminated", b"{" + f + b":" + value
    if busy:
        yield "with the busy device", (b"{\"serialNumber\":\"" + busy.encode() + b"\"," + f + b":" +
                                       value + b"}")


def build(live, canceled, busy, user):
    out = []
    post = "/api/v1/deployments"
    item_live = "/api/v1/deployments/" + live
    item_canceled = "/api/v1/deployments/" + canceled
    retry = item_canceled + "/retry"
    unknown = "/api/v1/deployments/ffffffffffffffffffffffffffffffff"

    def add(group, name, method, path, body, **kw):
        out.append(Case(group, name, method, path, request(method, path, user, body, **kw)))

    # Wrong types and broken values, member by member. A deployment request
    # without a device is refused whatever its members hold, so every value
    # goes to POST; retry and the rename get only what the decoder refuses.
    for (field, fkind), (value, vkind) in itertools.product(REQUEST_FIELDS, VALUES):
        refused = refused_by_decoder(vkind, fkind)
        # A device that is not there is a 502 (the host's answer), not a
        # bad body: only empty names go with the serial number members.
        if field.startswith("serialNumber") and not refused and \
                value not in (b"null", b"[]", b"\"\"", b"[\"\"]", b"[null]"):
            continue
        for how, body in member_bodies(field, value, busy if field != "serialNumber" else ""):
            name = "%s=%s (%s)" % (field, value[:24], how)
            if how in ("alone", "with the busy device"):
                add("member values", name, "POST", post, body)
            if how in ("alone", "duplicate, bad last") and refused:
                add("member values", name, "POST", retry, body)
    for value, vkind in VALUES:
        refused = refused_by_decoder(vkind, "string")
        for how, body in member_bodies("deviceName", value, ""):
            if not refused and how not in ("in a list", "unterminated"):
                continue  # a good name: the record would be renamed
            for path in (item_live, item_canceled):
                add("member values", "deviceName=%s (%s)" % (value[:24], how), "PATCH", path, body)
    # Names the rename refuses by length: blank, or over 80 code points.
    for name in (b"\"\"", b"\"   \"", b"\"\\t\\n\"", b"\"" + b"a" * 81 + b"\"",
                 b"\"" + "\u4e2d".encode() * 81 + b"\"", b"\"\\u3000\""):
        add("member values", "deviceName length", "PATCH", item_live, b"{\"deviceName\":" + name + b"}")

    # Unknown members, in any letter case, and members of the wrong body.
    for body in (b"{\"x\":1}", b"{\"deviceName\":\"n\"}", b"{\"serialnumberz\":\"a\"}",
                 b"{\"\":1}", b"{\"__proto__\":{}}", b"{\"id\":\"x\",\"status\":\"succeeded\"}"):
        add("unknown members", body.decode(), "POST", post, body)
        add("unknown members", body.decode(), "POST", retry, body)
    for body in (b"{\"x\":1}", b"{\"serialNumber\":\"a\"}", b"{\"DEVICENAME\":\"ok\",\"x\":1}",
                 b"{\"status\":\"succeeded\"}"):
        add("unknown members", body.decode(), "PATCH", item_live, body)

    # Top-level values other than an object.
    for body in (b"\"x\"", b"1", b"true", b"[]", b"[{}]", b"   ", b"\x00", b"{\x00}",
                 b"/* c */ {}", b"// c\n{}", b"\xef\xbb\xbf[]", b"\xef\xbb\xbf", b"x{}",
                 b"\r\n", b"{'a':1}", b"{\"a\" 1}", b"{\"a\":}", b"{,}", b"}", b"]"):
        for method, path in (("POST", post), ("POST", retry), ("PATCH", item_live),
                             ("PATCH", item_canceled)):
            add("not an object", repr(body[:20]), method, path, body)

    # Deep nesting: cut at 64 KiB (never a whole value), or whole and deep
    # inside a declared member.
    deep = [
        ("[ x100000", b"[" * 100000),
        ("{\"a\": x100000", b"{\"a\":" * 100000),
        ("[ x100000 ] x100000", b"[" * 100000 + b"]" * 100000),
    ]
    for name, body in deep:
        for method, path in (("POST", post), ("POST", retry), ("PATCH", item_live)):
            add("deep nesting", name, method, path, body)
    for depth in (1000, 10000, 32000):
        arr = b"[" * depth + b"]" * depth
        add("deep nesting", "deviceName [ x%d" % depth, "PATCH", item_live,
            b"{\"deviceName\":" + arr + b"}")
        add("deep nesting", "serialNumbers [ x%d" % depth, "POST", post,
            b"{\"serialNumbers\":" + arr + b"}")
        add("deep nesting", "protectedProcessIds [ x%d" % depth, "POST", retry,
            b"{\"protectedProcessIds\":" + arr + b"}")
        add("deep nesting", "parameters.a [ x%d" % depth, "POST", post,
            b"{\"parameters\":{\"a\":" + arr + b"}}")
        add("deep nesting", "parameters.a [ x%d, busy device" % depth, "POST", post,
            b"{\"serialNumber\":\"" + busy.encode() + b"\",\"parameters\":{\"a\":" + arr + b"}}")
        add("deep nesting", "parameters.a [ x%d, bad flag" % depth, "POST", retry,
            b"{\"parameters\":{\"a\":" + arr + b"},\"stopExisting\":1}")
    for depth in (1000, 10000):
        obj = b"{\"a\":" * depth + b"1" + b"}" * depth
        add("deep nesting", "parameters {\"a\": x%d" % depth, "POST", post,
            b"{\"parameters\":" + obj + b"}")
        add("deep nesting", "deviceName {\"a\": x%d" % depth, "PATCH", item_live,
            b"{\"deviceName\":" + obj + b"}")

    # Big strings: over the 1 MiB request limit (413), or under it and cut
    # at 64 KiB by the decoder.
    for name, s in (("1 MiB of a", b"a" * MIB), ("1 MiB less 100 of a", b"a" * (MIB - 100)),
                    ("1 MiB of \\u0000", b"\\u0000" * (MIB // 6)),
                    ("1 MiB of 中", "\u4e2d".encode() * (MIB // 3)),
                    ("60 KiB of a", b"a" * 60000)):
        add("big strings", "mode: " + name, "POST", post, b"{\"mode\":\"" + s + b"\"}")
        add("big strings", "deviceName: " + name, "PATCH", item_live,
            b"{\"deviceName\":\"" + s + b"\"}")
        add("big strings", "member name: " + name, "POST", retry, b"{\"" + s + b"\":1}")
        add("big strings", "mode and bad flag: " + name, "POST", retry,
            b"{\"mode\":\"" + s + b"\",\"stopExisting\":1}")
    add("big strings", "64 KiB of spaces then {}", "PATCH", item_live, b" " * 65536 + b"{}")
    add("big strings", "2 MiB of spaces", "POST", post, b" " * (2 * MIB))

    # Invalid UTF-8 and broken escapes in names and values.
    for raw in (b"\xff", b"\xc0\xaf", b"\xed\xa0\x80", b"\xf4\x90\x80\x80", b"\xe4\xb8", b"\x80",
                b"\\ud83d", b"\\ude00", b"\\ud83d\\u0041", b"\xf0\x9f\x98"):
        add("invalid UTF-8", "value %r" % raw, "PATCH", item_live,
            b"{\"deviceName\":\"ok" + raw + b"\"}")
        add("invalid UTF-8", "value %r" % raw, "PATCH", item_canceled,
            b"{\"deviceName\":\"ok" + raw + b"\"}")
        add("invalid UTF-8", "name %r" % raw, "POST", post, b"{\"mode" + raw + b"\":1}")
        add("invalid UTF-8", "value %r" % raw, "POST", post,
            b"{\"serialNumber\":\"" + busy.encode() + raw + b"\"}")
        add("invalid UTF-8", "list item %r" % raw, "POST", retry,
            b"{\"protectedProcessIds\":[\"a" + raw + b"\"]}")

    # Truncated JSON: every cut of a good body (never the whole of it).
    good = [
        ("POST", post, ("{\"serialNumbers\":[\"%s\"],\"contextLength\":262144,"
                        "\"modelProvider\":\"modelscope\",\"stopExisting\":true,"
                        "\"parameters\":{\"concurrency\":8}}" % busy).encode()),
        ("PATCH", item_live, "{\"deviceName\":\"Thor \u7b2c\u4e00\u53f0 \\u00e9\"}".encode()),
        ("POST", retry, b"{\"stopExisting\":true,\"stopProtected\":true,"
                        b"\"protectedProcessIds\":[\"a\",\"b\"]}"),
    ]
    for method, path, body in good:
        for cut in range(1 if path == retry else 0, len(body)):
            add("truncated JSON", "first %d bytes" % cut, method, path, body[:cut])

    # Empty bodies (not to retry, which takes none as no confirmation).
    for method, path in (("POST", post), ("PATCH", item_live), ("PATCH", item_canceled)):
        add("empty body", "Content-Length: 0", method, path, b"")
        add("empty body", "no Content-Length", method, path, b"", length=False)
        add("empty body", "no Content-Type", method, path, b"", ctype=None)

    # Wrong content types: bodies that are not JSON, and one JSON body under
    # another type (the deployment request of the busy device: 409).
    for ctype, body in ((b"text/plain", b"serialNumber=x"),
                        (b"application/x-www-form-urlencoded", b"serialNumber=x&mode=loomcore"),
                        (b"multipart/form-data; boundary=zz",
                         b"--zz\r\nContent-Disposition: form-data; name=\"serialNumber\"\r\n\r\nx\r\n--zz--\r\n"),
                        (b"application/xml", b"<deployment serialNumber=\"x\"/>"),
                        (b"application/octet-stream", bytes(range(256))),
                        (b"application/json; charset=utf-16", "{\"x\":1}".encode("utf-16")),
                        (b"\xff\xfe", b"{\"x\":1}")):
        for method, path in (("POST", post), ("POST", retry), ("PATCH", item_live)):
            add("wrong content type", ctype.decode("latin-1")[:30], method, path, body, ctype=ctype)
    add("wrong content type", "text/plain, busy device", "POST", post,
        ("{\"serialNumber\":\"%s\"}" % busy).encode(), ctype=b"text/plain")

    # Framing: declared lengths the service must not wait for or believe.
    def framed(name, method, path, extra, body=b""):
        head = b"%s %s HTTP/1.1\r\nHost: 127.0.0.1\r\nX-TW-User-ID: %s\r\nConnection: close\r\n" \
               b"Content-Type: application/json\r\n" % (method.encode(), path.encode(), user.encode())
        out.append(Case("framing", name, method, path, head + extra + b"\r\n" + body))

    for method, path in (("POST", post), ("PATCH", item_live), ("POST", retry)):
        framed("Content-Length: 2^40", method, path, b"Content-Length: 1099511627776\r\n")
        framed("Content-Length: 1 MiB + 1", method, path, b"Content-Length: 1048577\r\n", b"{")
        framed("Content-Length: 2^64", method, path, b"Content-Length: 18446744073709551616\r\n")
        framed("Content-Length: 99 digits", method, path, b"Content-Length: " + b"9" * 99 + b"\r\n")
        framed("Content-Length: -1", method, path, b"Content-Length: -1\r\n")
        framed("Content-Length: abc", method, path, b"Content-Length: abc\r\n")
        framed("two Content-Lengths", method, path, b"Content-Length: 2\r\nContent-Length: 3\r\n",
               b"{}x")
        framed("chunked, huge chunk", method, path, b"Transfer-Encoding: chunked\r\n",
               b"ffffffffffffffff\r\n{")
        framed("chunked, bad size", method, path, b"Transfer-Encoding: chunked\r\n", b"zz\r\n{}\r\n0\r\n\r\n")
        framed("chunked, over 1 MiB", method, path, b"Transfer-Encoding: chunked\r\n",
               (b"100000\r\n" + b" " * 0x100000 + b"\r\n") * 2 + b"0\r\n\r\n")
        framed("chunked and Content-Length", method, path,
               b"Transfer-Encoding: chunked\r\nContent-Length: 5\r\n", b"2\r\n{}\r\n0\r\n\r\n")
        framed("header over 16 KiB", method, path, b"X-Pad: " + b"a" * 20000 + b"\r\n" +
               b"Content-Length: 1\r\n", b"{")

    # The routes that refuse before any body is read.
    for body in (b"{", b"\xff", b"[" * 1000, b"{\"x\":1}"):
        for method, path in (("POST", item_live + "/stop"), ("POST", item_live + "/retry"),
                             ("POST", item_canceled + "/start"), ("PATCH", unknown),
                             ("POST", unknown + "/retry"), ("DELETE", unknown),
                             ("POST", item_live + "/no-such-action")):
            add("refused before the body", repr(body[:10]), method, path, body)
    return out
