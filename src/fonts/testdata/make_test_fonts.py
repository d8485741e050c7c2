"""Writes the small fonts the font catalogue tests read, into the folder given as argument.

Run with Debian's /usr/bin/python3 (python3-fonttools). Each font is a minimal TrueType
font whose naming table, OS/2, GSUB, fvar and character map are set for one test case;
weights, widths, fsType and style bits are patched into copies by the tests themselves.
"""

import os
import sys

from fontTools.fontBuilder import FontBuilder
from fontTools.pens.ttGlyphPen import TTGlyphPen
from fontTools.ttLib import TTCollection, TTFont
from fontTools.ttLib.tables._n_a_m_e import NameRecord

EASTERN = [*range(0x0660, 0x066A), 0x066B, 0x066C]
KURDISH = [0x0695, 0x06B5, 0x06C6, 0x06CE, 0x06D5]

WINDOWS_US = (3, 1, 0x409)
WINDOWS_DE = (3, 1, 0x407)
MAC_ENGLISH = (1, 0, 0)
UNICODE = (0, 3, 0)


def box():
    pen = TTGlyphPen(None)
    pen.moveTo((50, 0))
    pen.lineTo((50, 700))
    pen.lineTo((450, 700))
    pen.lineTo((450, 0))
    pen.closePath()
    return pen.glyph()


def record(name_id, platform, text):
    """A naming record; text may be bytes, written as they are."""
    rec = NameRecord()
    rec.nameID = name_id
    rec.platformID, rec.platEncID, rec.langID = platform
    rec.string = text
    return rec


def build(path, records, weight=400, code_points=(), features=None, variable=False, keep_cmap=True):
    glyphs = [".notdef", "space", "zero", "zero.alt"] + [f"u{cp:04X}" for cp in code_points]
    fb = FontBuilder(1000, isTTF=True)
    fb.setupGlyphOrder(glyphs)
    cmap = {0x20: "space", 0x30: "zero"}
    cmap.update({cp: f"u{cp:04X}" for cp in code_points})
    fb.setupCharacterMap(cmap)
    fb.setupGlyf({g: box() for g in glyphs})
    fb.setupHorizontalMetrics({g: (500, 50) for g in glyphs})
    fb.setupHorizontalHeader(ascent=800, descent=-200)
    fb.setupNameTable({})
    fb.setupOS2(version=4, usWeightClass=weight, usWidthClass=5, fsType=0, fsSelection=0x40)
    fb.setupPost()
    if features:
        fb.addOpenTypeFeatures(features)
    if variable:
        fb.setupFvar(axes=[("wght", 100, 400, 900, "Weight")], instances=[])
        fb.setupGvar({})
    fb.font["name"].names = [record(*r) for r in records]
    if not keep_cmap:
        del fb.font["cmap"]
    fb.save(path)


def family(name, full=None, ps=None):
    names = [(1, WINDOWS_US, name), (2, WINDOWS_US, "Regular")]
    if full is not None:
        names.append((4, WINDOWS_US, full))
    if ps is not None:
        names.append((6, WINDOWS_US, ps))
    return names


def main(out):
    os.makedirs(out, exist_ok=True)
    p = lambda name: os.path.join(out, name)

    build(p("plain.ttf"), family("Plain", "Plain Regular", "Plain-Regular"))
    build(p("bare.ttf"), [(1, WINDOWS_US, "Bare")])
    build(p("foo_regular.ttf"), family("Foo", "Foo Regular", "Foo-Regular"))
    build(p("foo_bold.ttf"), family("Foo", "Foo Bold", "Foo-Bold"), weight=700)
    build(p("foo_upper.ttf"), family("FOO", "FOO Book", "FOO-Book"))
    build(p("alpha.ttf"), family("alpha", "alpha Regular"))
    build(p("zeta.ttf"), family("Zeta", "Zeta Regular"))
    build(p("emile.ttf"), family("\u00c9mile", "\u00c9mile Regular"))
    build(p("dotted.ttf"), family("\u0130stanbul", "\u0130stanbul Regular"))

    # Typographic family (ID 16) before the legacy family (ID 1).
    build(p("typo_family.ttf"), [(1, WINDOWS_US, "Foo Light"), (16, WINDOWS_US, "Foo"), (4, WINDOWS_US, "Foo Light")],
          weight=300)
    build(p("typo_blank.ttf"), [(1, WINDOWS_US, "Bar"), (16, WINDOWS_US, "   ")])
    build(p("legacy_only_blank.ttf"), [(1, WINDOWS_US, " \t ")])

    # Full names on several platforms and languages.
    base = [(1, WINDOWS_US, "Names")]
    build(p("names_win_mac.ttf"), base + [(4, MAC_ENGLISH, "Mac Full"), (4, WINDOWS_US, "Win Full")])
    build(p("names_mac_de.ttf"), base + [(4, MAC_ENGLISH, "Mac Full"), (4, WINDOWS_DE, "Deutsch Voll")])
    build(p("names_de_only.ttf"), base + [(4, WINDOWS_DE, "Deutsch Voll")])
    build(p("names_mac_high_byte.ttf"), base + [(4, MAC_ENGLISH, b"Caf\x8e")])
    build(p("names_odd_utf16.ttf"),
          base + [(4, UNICODE, "Unicode Full"), (4, WINDOWS_US, b"\x00W\x00i\x00")])
    build(p("names_unpaired.ttf"),
          base + [(4, MAC_ENGLISH, "Mac Fallback"), (4, WINDOWS_US, b"\x00A\xd8\x3d\x00B")])
    build(p("names_empty_win.ttf"), base + [(4, MAC_ENGLISH, "Mac Only"), (4, WINDOWS_US, b"")])
    build(p("names_trim.ttf"), [(1, WINDOWS_US, "\u3000 Spaced Family\u00a0\n"), (4, WINDOWS_US, "   "),
                                (6, WINDOWS_US, "Spaced-Regular")])
    build(p("names_astral.ttf"), [(1, WINDOWS_US, "Emoji \U0001F600"), (4, (3, 10, 0x409), "Emoji \U0001F600 Full")])
    build(p("names_other_encoding.ttf"), base + [(4, (3, 2, 0x409), "Shift JIS"), (4, (1, 1, 0), "Japanese")])

    # GSUB features, Arabic coverage, fvar, no character map.
    build(p("gsub_zero.ttf"), family("Zero", "Zero Regular"),
          features="feature liga { sub zero by zero.alt; } liga;\nfeature zero { sub zero by zero.alt; } zero;")
    build(p("gsub_liga.ttf"), family("Zero", "Zero Liga"), weight=700,
          features="feature liga { sub zero by zero.alt; } liga;\nfeature ss01 { sub zero by zero.alt; } ss01;")
    build(p("arabic_full.ttf"), family("Arabic", "Arabic Full"), code_points=EASTERN + KURDISH)
    build(p("arabic_no_066c.ttf"), family("Arabic", "Arabic Partial"), weight=700,
          code_points=[cp for cp in EASTERN if cp != 0x066C] + KURDISH)
    build(p("variable.ttf"), family("Vary", "Vary Regular"), variable=True)
    build(p("no_cmap.ttf"), family("Nomap", "Nomap Regular"), keep_cmap=False)

    collection = TTCollection()
    collection.fonts = [TTFont(p("plain.ttf")), TTFont(p("foo_regular.ttf"))]
    collection.save(p("collection.ttc"))


if __name__ == "__main__":
    main(sys.argv[1])
