#!/usr/bin/env python3
"""Writes every input of the WPT URL data into a directory, one file each,
as the URL fuzzer's seed corpus. Usage: make_url_corpus.py WPT_DIR OUT_DIR"""
import hashlib
import json
import os
import sys


def inputs(wpt_dir):
    with open(os.path.join(wpt_dir, "urltestdata.json"), encoding="utf-8") as f:
        for case in json.load(f):
            if isinstance(case, dict):
                yield case["input"]
                if case.get("base"):
                    yield case["base"]
    for name in ("toascii.json", "IdnaTestV2.json"):
        with open(os.path.join(wpt_dir, name), encoding="utf-8") as f:
            for case in json.load(f):
                if isinstance(case, dict):
                    yield "https://" + case["input"] + "/x"


def main():
    wpt_dir, out_dir = sys.argv[1], sys.argv[2]
    os.makedirs(out_dir, exist_ok=True)
    count = 0
    for text in inputs(wpt_dir):
        # Lone surrogates become bytes that are not UTF-8, which is worth seeding too.
        data = text.encode("utf-8", "surrogatepass")
        name = hashlib.sha1(data).hexdigest()
        with open(os.path.join(out_dir, name), "wb") as f:
            f.write(data)
        count += 1
    print(f"{count} seeds in {out_dir}")


if __name__ == "__main__":
    main()
