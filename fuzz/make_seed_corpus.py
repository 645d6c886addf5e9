#!/usr/bin/env python3
"""Writes a fuzzer's seed corpus from the tests' own cases: the string
literals of the test files that exercise the same reader, framed as the
fuzzer reads its input, and for URL patterns the web-platform-tests cases.
Usage: make_seed_corpus.py FUZZER SOURCE_DIR WPT_DIR OUT_DIR"""
import hashlib
import json
import os
import re
import struct
import sys
import time

LITERAL = re.compile(r'R"\((.*?)\)"|"((?:[^"\\\n]|\\.)*)"', re.S)
ESCAPES = {"n": b"\n", "r": b"\r", "t": b"\t", "v": b"\v", "f": b"\f", "0": b"\0", "\\": b"\\", '"': b'"', "'": b"'"}


def unescape(text):
    out, i = bytearray(), 0
    while i < len(text):
        c = text[i]
        if c != "\\":
            out += c.encode("utf-8")
            i += 1
        elif text[i + 1] == "x":
            j = i + 2
            while j < len(text) and text[j] in "0123456789abcdefABCDEF":
                j += 1
            out.append(int(text[i + 2:j], 16) & 0xFF)
            i = j
        else:
            out += ESCAPES.get(text[i + 1], text[i + 1].encode("utf-8"))
            i += 2
    return bytes(out)


def literals(source_dir, *paths):
    for path in paths:
        with open(os.path.join(source_dir, path), encoding="utf-8") as f:
            for raw, plain in LITERAL.findall(f.read()):
                yield raw.encode("utf-8") if raw else unescape(plain)


def page_call(source_dir, wpt_dir):
    for text in literals(source_dir, "tests/shell/invocation_test.cpp", "tests/shell/access_test.cpp"):
        yield text
    for cmd in ("yt_window", "yt_page", "upload_window", "event.emit", "event.listen"):
        yield json.dumps({"cmd": cmd, "args": {"url": "https://youtu.be/dQw4w9WgXcQ", "start": 1, "end": 2.5,
                                                "videoId": "dQw4w9WgXcQ", "path": "/tmp/a.mp4",
                                                "uploadUrl": "https://storage.googleapis.com/b/o"}}).encode()
    yield b'{"cmd":"yt_page","bytes":"AQID"}'


def url_pattern(source_dir, wpt_dir):
    components = ["protocol", "username", "password", "hostname", "port", "pathname", "search", "hash"]
    with open(os.path.join(wpt_dir, "urlpatterntestdata.json"), encoding="utf-8") as f:
        cases = json.load(f)
    for case in cases:
        pattern = case.get("pattern", [])
        inputs = [i for i in case.get("inputs", []) if isinstance(i, str)] or [""]
        ignore_case = any(isinstance(p, dict) and p.get("ignoreCase") for p in pattern)
        if pattern and isinstance(pattern[0], str):
            head, text = 1 if ignore_case else 0, pattern[0]
        elif pattern and isinstance(pattern[0], dict):
            fields = [pattern[0].get(c, "") for c in components] + [pattern[0].get("baseURL", "")]
            head, text = 2 | (1 if ignore_case else 0), "\t".join(fields)
        else:
            continue
        for i in inputs:
            yield bytes([head]) + (text + "\n" + i).encode("utf-8", "surrogatepass")
    for text in literals(source_dir, "tests/url/url_pattern_test.cpp", "tests/shell/access_test.cpp"):
        if text.startswith(b"http") or b"*" in text:
            yield b"\0" + text + b"\nhttps://vorn.example/clip"


def youtube_link(source_dir, wpt_dir):
    for text in literals(source_dir, "tests/url/youtube_link_test.cpp", "tests/clips/yt_window_test.cpp",
                         "tests/clips/yt_page_test.cpp"):
        yield text


def ytdlp_output(source_dir, wpt_dir):
    for text in literals(source_dir, "tests/clips/text_test.cpp"):
        yield b"\0" + text
        yield b"\1" + text
    now = time.time_ns()
    for seconds, nanos in ((now // 10**9, 0), (now // 10**9 - 7200, 999_999_999), (13_569_465_600, 0),
                           (2**63 - 1, 999_999_999), (-2**63, 0)):
        yield b"\2" + struct.pack("<qqq", seconds, nanos, now)


def main():
    fuzzer, source_dir, wpt_dir, out_dir = sys.argv[1:5]
    os.makedirs(out_dir, exist_ok=True)
    count = 0
    for data in globals()[fuzzer](source_dir, wpt_dir):
        with open(os.path.join(out_dir, hashlib.sha1(data).hexdigest()), "wb") as f:
            f.write(data)
        count += 1
    print(f"{count} seeds in {out_dir}")


if __name__ == "__main__":
    main()
