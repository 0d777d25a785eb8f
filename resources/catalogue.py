#!/usr/bin/env python3
"""The translation catalogues (.ts) are the one source of every text a person reads, in the window and
in the web page. This splits them at build time:

  catalogue.py window IN.ts OUT.ts
      OUT.ts is IN.ts without the web page's contexts, for lrelease: the window's catalogue carries
      only what the window may look up.
  catalogue.py page OUT.js LANGUAGE=IN.ts... [--uses FILE...]
      OUT.js is an ES module with the page's texts in each language, English source to translation.
      Every text of a page context or a shared context must have its translation, and one only (also
      the same as where the window has the same text); with --uses, every text
      that those files ask for (t("...") in scripts, data-t="..." in markup) must be in the catalogue,
      and every text of a page context must be asked for somewhere. A shared context (the failure
      words, which the engine composes for the window and the page alike) stays in the window's
      catalogue too, and its texts are asked for by the engine, not by the page's files.
"""

import html
import json
import re
import sys
import xml.etree.ElementTree as ET

PAGE_CONTEXTS = ("WebPage",)
SHARED_CONTEXTS = ("FailureWords",)

# t("text") or t('text') in the page's scripts, data-t="text" in its markup. Only literal texts: a text
# made at run time could not be checked here.
USE_PATTERNS = (("js", re.compile(r"""\bt\(\s*"((?:[^"\\]|\\.)*)"\s*[,)]""")),
                ("js'", re.compile(r"""\bt\(\s*'((?:[^'\\]|\\.)*)'\s*[,)]""")),
                ("html", re.compile(r'''\bdata-t(?:-[a-z]+)*="([^"]*)"''')))


def unquote(kind, text):
    """The text of a script's string literal, or of a markup attribute."""
    if kind == "html":
        return html.unescape(text)
    if kind == "js'":
        text = re.sub(r'(?<!\\)"', r'\\"', text.replace("\\'", "'"))
    return json.loads('"%s"' % text)


class CatalogueError(Exception):
    pass


def page_entries(ts_path, contexts=PAGE_CONTEXTS + SHARED_CONTEXTS):
    """Source text -> translation for the given contexts of one .ts file."""
    root = ET.parse(ts_path).getroot()
    entries = {}
    elsewhere = {}  # source text -> (context, translation) outside the page's contexts
    for context in root.iter("context"):
        name = context.findtext("name")
        if name not in contexts:
            for message in context.iter("message"):
                translation = message.findtext("translation")
                if translation:
                    elsewhere[message.findtext("source")] = (name, translation)
            continue
        for message in context.iter("message"):
            source = message.findtext("source")
            element = message.find("translation")
            translation = element.text if element is not None else None
            where = "%s: %s: \"%s\"" % (ts_path, name, source)
            if element is None or not translation or element.get("type") in ("unfinished", "obsolete",
                                                                             "vanished"):
                raise CatalogueError(where + " has no finished translation")
            if source in entries and entries[source] != translation:
                raise CatalogueError(where + " has two translations: \"%s\" and \"%s\""
                                     % (entries[source], translation))
            entries[source] = translation
    for source, translation in entries.items():
        if source in elsewhere and elsewhere[source][1] != translation:
            raise CatalogueError("%s: \"%s\" is \"%s\" in the page but \"%s\" in %s"
                                 % (ts_path, source, translation, elsewhere[source][1], elsewhere[source][0]))
    if not entries:
        raise CatalogueError("%s has no context %s" % (ts_path, " or ".join(contexts)))
    return entries


def texts_used(paths):
    used = {}
    for path in paths:
        with open(path, encoding="utf-8") as f:
            content = f.read()
        for kind, pattern in USE_PATTERNS:
            if (kind == "html") != path.endswith(".html"):
                continue
            for match in pattern.finditer(content):
                used.setdefault(unquote(kind, match.group(1)), path)
    return used


def window(ts_in, ts_out):
    tree = ET.parse(ts_in)
    root = tree.getroot()
    for context in list(root.findall("context")):
        if context.findtext("name") in PAGE_CONTEXTS:
            root.remove(context)
    with open(ts_out, "wb") as f:
        f.write(b'<?xml version="1.0" encoding="utf-8"?>\n<!DOCTYPE TS>\n')
        tree.write(f, encoding="utf-8", xml_declaration=False)


def page(js_out, languages, uses):
    catalogues = {}
    languages_ts = []
    for item in languages:
        language, _, ts_path = item.partition("=")
        if not ts_path:
            raise CatalogueError("expected LANGUAGE=FILE.ts, not %s" % item)
        catalogues[language] = page_entries(ts_path)
        languages_ts.append((language, ts_path))
    if uses:
        used = texts_used(uses)
        for language, entries in catalogues.items():
            missing = sorted(text for text in used if text not in entries)
            if missing:
                raise CatalogueError("texts of the page without a %s translation: %s (first in %s)"
                                     % (language, "; ".join('"%s"' % m for m in missing), used[missing[0]]))
            page_only = page_entries(dict(languages_ts)[language], PAGE_CONTEXTS)
            unused = sorted(text for text in page_only if text not in used)
            if unused:
                raise CatalogueError("%s texts that the page never asks for: %s"
                                     % (language, "; ".join('"%s"' % u for u in unused)))
    body = json.dumps(catalogues, ensure_ascii=False, indent=1, sort_keys=True)
    with open(js_out, "w", encoding="utf-8") as f:
        f.write("// Made from the translation catalogues by resources/catalogue.py; not to be edited.\n")
        f.write("export const translations = %s;\n" % body)


def main(argv):
    try:
        if len(argv) == 4 and argv[1] == "window":
            window(argv[2], argv[3])
        elif len(argv) >= 4 and argv[1] == "page":
            rest = argv[3:]
            uses = []
            if "--uses" in rest:
                at = rest.index("--uses")
                rest, uses = rest[:at], rest[at + 1:]
            page(argv[2], rest, uses)
        else:
            sys.stderr.write(__doc__)
            return 2
    except (CatalogueError, ET.ParseError, OSError) as e:
        sys.stderr.write("catalogue.py: %s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
