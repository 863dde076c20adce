#!/usr/bin/python3
"""Cuts the system Noto Sans CJK faces down to the glyphs the application's own texts use.

  make_cjk_subset.py <collection.ttc> <face index> <family> <out.otf> <catalogue.tsv>...

Keeps every character of the text columns of the given catalogues (the message catalogue and
the country names), printable ASCII and common punctuation, and renames the face to `family`
so that it never shadows the system face, which stays the fallback for every other text. The
Noto CJK faces are under the SIL Open Font License, which allows subsets under another name.
"""
import csv
import sys

from fontTools import subset, ttLib

# General punctuation, CJK symbols and punctuation, half- and full-width forms.
PUNCTUATION = [(0x2000, 0x206F), (0x3000, 0x303F), (0xFF00, 0xFFEF), (0x00A0, 0x00FF)]


def characters(catalogues):
    chars = set(range(0x20, 0x7F))
    for low, high in PUNCTUATION:
        chars.update(range(low, high + 1))
    for path in catalogues:
        with open(path, encoding="utf-8", newline="") as handle:
            rows = csv.reader(handle, delimiter="\t", quoting=csv.QUOTE_NONE)
            header = next(rows)
            columns = [i for i, name in enumerate(header) if name in ("en", "zh_Hant", "zh_Hans")]
            for row in rows:
                for i in columns:
                    if i < len(row):
                        chars.update(ord(c) for c in row[i])
    return chars


def rename(font, family):
    bold = font["OS/2"].usWeightClass >= 700
    style = "Bold" if bold else "Regular"
    postscript = family.replace(" ", "") + "-" + style
    names = {1: family, 2: style, 3: postscript, 4: family + " " + style, 6: postscript,
             16: family, 17: style}
    table = font["name"]
    for record in list(table.names):
        if record.nameID in names or record.nameID in (18, 21, 22):
            table.removeNames(nameID=record.nameID)
    for name_id, text in names.items():
        table.setName(text, name_id, 3, 1, 0x409)
        table.setName(text, name_id, 1, 0, 0)
    if "CFF " in font:
        cff = font["CFF "].cff
        cff.fontNames = [postscript]
        top = cff.topDictIndex[0]
        top.FamilyName = family
        top.FullName = family + " " + style


def main(argv):
    source, index, family, output = argv[1], int(argv[2]), argv[3], argv[4]
    font = ttLib.TTFont(source, fontNumber=index)
    options = subset.Options()
    options.name_IDs = ["*"]
    options.name_languages = ["*"]
    options.notdef_outline = True
    options.layout_features = ["*"]
    subsetter = subset.Subsetter(options)
    subsetter.populate(unicodes=characters(argv[5:]))
    subsetter.subset(font)
    rename(font, family)
    font.save(output)


if __name__ == "__main__":
    main(sys.argv)
