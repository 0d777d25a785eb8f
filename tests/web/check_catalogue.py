#!/usr/bin/env python3
"""The page's texts come from the window's catalogue source: checks that resources/catalogue.py makes the
page's catalogue from the committed .ts files with every text of the page translated, and that it refuses
what would show a person the wrong words (a text without translation, two translations, a text the page
asks for that the catalogue lacks), and that the window's catalogue keeps none of the page's texts.
Usage: check_catalogue.py SOURCE_DIR"""

import glob
import json
import os
import subprocess
import sys
import tempfile

WINDOW = """<context><name>MainWindow</name>
<message><source>Cancel</source><translation>取消</translation></message></context>"""


def ts(contexts):
    return '<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n<TS version="2.1" language="zh_CN">%s</TS>\n' % contexts


def page_context(*messages):
    body = "".join("<message><source>%s</source>%s</message>" % (source, translation) for source, translation in messages)
    return "<context><name>WebPage</name>%s</context>" % body


# (name, .ts contents, page script, expected error text or None)
CASES = [
    ("complete", ts(WINDOW + page_context(("Cancel", "<translation>取消</translation>"),
                                          ("Block %1", "<translation>第 %1 块</translation>"))),
     't("Cancel"); t(\'Block %1\', n);', None),
    ("no translation", ts(page_context(("Cancel", "<translation></translation>"))), 't("Cancel")',
     "no finished translation"),
    ("unfinished", ts(page_context(("Cancel", '<translation type="unfinished">取消</translation>'))), 't("Cancel")',
     "no finished translation"),
    ("two translations", ts(page_context(("Cancel", "<translation>取消</translation>"),
                                         ("Cancel", "<translation>撤销</translation>"))), 't("Cancel")',
     "two translations"),
    ("other than the window", ts(WINDOW + page_context(("Cancel", "<translation>撤销</translation>"))), 't("Cancel")',
     "in MainWindow"),
    ("asked for, not there", ts(page_context(("Cancel", "<translation>取消</translation>"))),
     't("Cancel"); t("Done.")', '"Done."'),
    ("there, never asked for", ts(page_context(("Cancel", "<translation>取消</translation>"),
                                              ("Done.", "<translation>完成。</translation>"))), 't("Cancel")',
     "never asks for"),
]


def run(tool, *args):
    return subprocess.run([sys.executable, tool] + list(args), capture_output=True, text=True)


def main():
    source = sys.argv[1]
    tool = os.path.join(source, "resources", "catalogue.py")
    failures = []
    with tempfile.TemporaryDirectory() as work:
        for name, contents, script, error in CASES:
            ts_path = os.path.join(work, "case.ts")
            js_path = os.path.join(work, "case.js")
            with open(ts_path, "w", encoding="utf-8") as f:
                f.write(contents)
            with open(js_path, "w") as f:
                f.write(script)
            out = os.path.join(work, "texts.js")
            done = run(tool, "page", out, "zh-CN=" + ts_path, "--uses", js_path)
            if error is None and done.returncode != 0:
                failures.append("%s: refused: %s" % (name, done.stderr))
            elif error is not None and (done.returncode == 0 or error not in done.stderr):
                failures.append("%s: status %d, %r does not say %r" % (name, done.returncode, done.stderr, error))
            if name == "complete" and done.returncode == 0:
                with open(out, encoding="utf-8") as f:
                    body = f.read()
                table = json.loads(body[body.index("{"):body.rindex("}") + 1])
                if table != {"zh-CN": {"Cancel": "取消", "Block %1": "第 %1 块"}}:
                    failures.append("complete: catalogue %s" % table)

        # The committed catalogue and page: every text the page asks for is there, translated.
        page_files = [os.path.join(source, "web", "index.html")] + sorted(glob.glob(os.path.join(source, "web", "*.js")))
        real = os.path.join(source, "resources", "translations", "zh_CN.ts")
        done = run(tool, "page", os.path.join(work, "texts.js"), "zh-CN=" + real, "--uses", *page_files)
        if done.returncode != 0:
            failures.append("the committed page and catalogue: %s" % done.stderr)

        window_ts = os.path.join(work, "window.ts")
        done = run(tool, "window", real, window_ts)
        with open(window_ts, encoding="utf-8") as f:
            window = f.read()
        if done.returncode != 0 or "WebPage" in window or "<name>MainWindow</name>" not in window:
            failures.append("the window's catalogue: status %d, WebPage kept: %s" % (done.returncode, "WebPage" in window))

    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("the page's catalogue: %d cases and the committed texts as expected" % len(CASES))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
