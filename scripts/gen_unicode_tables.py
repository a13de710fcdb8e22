#!/usr/bin/env python3
"""Writes src/support/unicode_tables.cpp: the range tables behind
lorwick::support::isPrint, isSpace and toLowerRune.

The tables come from the Unicode database of the Python that runs this script
(unicodedata). Run it from the repository root and commit its output:

    python3 scripts/gen_unicode_tables.py > src/support/unicode_tables.cpp

Sets:
  printable  categories L*, M*, N*, P*, S* and the ASCII space
  space      \\t \\n \\v \\f \\r, space, U+0085, U+00A0, category Zs,
             U+2028 and U+2029 (the White_Space property)
  lower case the simple (one code point to one code point) lower-case mapping
"""

import sys
import unicodedata

MAX_RUNE = 0x10FFFF


def is_print(cp):
    if cp == 0x20:
        return True
    return unicodedata.category(chr(cp))[0] in "LMNPS"


def is_space(cp):
    if cp in (0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0x2028, 0x2029):
        return True
    return unicodedata.category(chr(cp)) == "Zs"


def simple_lower(cp):
    low = chr(cp).lower()
    if len(low) == 1:
        return ord(low)
    # str.lower() applies the full mapping. The only unconditional full
    # lower-case mapping longer than one code point is U+0130 (I with dot
    # above -> "i" + U+0307); its simple mapping is the first code point.
    assert cp == 0x130, hex(cp)
    return ord(low[0])


def ranges(pred):
    out = []
    start = None
    for cp in range(MAX_RUNE + 2):
        inside = cp <= MAX_RUNE and pred(cp)
        if inside and start is None:
            start = cp
        elif not inside and start is not None:
            out.append((start, cp - 1))
            start = None
    return out


def lower_ranges():
    """Runs of (lo, hi, stride, delta): every stride-th code point from lo to hi
    maps to itself plus delta; the code points skipped by a stride of 2 are
    unchanged."""
    pairs = [(cp, simple_lower(cp) - cp) for cp in range(MAX_RUNE + 1)]
    pairs = [(cp, d) for cp, d in pairs if d != 0]
    runs = []
    i = 0
    while i < len(pairs):
        lo, delta = pairs[i]
        # Try a contiguous run first, then an every-other-code-point run.
        j = i
        while j + 1 < len(pairs) and pairs[j + 1] == (pairs[j][0] + 1, delta):
            j += 1
        if j > i:
            runs.append((lo, pairs[j][0], 1, delta))
            i = j + 1
            continue
        j = i
        while j + 1 < len(pairs) and pairs[j + 1] == (pairs[j][0] + 2, delta):
            j += 1
        runs.append((lo, pairs[j][0], 2 if j > i else 1, delta))
        i = j + 1
    return runs


def check_lower(runs):
    """The runs must be sorted, must not overlap, and must reproduce the
    mapping of every code point exactly (so a binary search over `lo` finds
    the one run that can hold a code point)."""
    for a, b in zip(runs, runs[1:]):
        assert a[1] < b[0], (a, b)
    table = {}
    for lo, hi, stride, delta in runs:
        for cp in range(lo, hi + 1, stride):
            table[cp] = cp + delta
    for cp in range(MAX_RUNE + 1):
        assert table.get(cp, cp) == simple_lower(cp), hex(cp)


def emit_ranges(name, rs):
    lines = [f"const RuneRange {name}[] = {{"]
    row = []
    for lo, hi in rs:
        row.append(f"{{0x{lo:04X}, 0x{hi:04X}}},")
        if len(row) == 4:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    lines.append(f"const std::size_t {name}Size = std::size({name});")
    return "\n".join(lines)


def emit_lower(name, rs):
    lines = [f"const CaseRange {name}[] = {{"]
    row = []
    for lo, hi, stride, delta in rs:
        row.append(f"{{0x{lo:04X}, 0x{hi:04X}, {stride}, {delta}}},")
        if len(row) == 3:
            lines.append("    " + " ".join(row))
            row = []
    if row:
        lines.append("    " + " ".join(row))
    lines.append("};")
    lines.append(f"const std::size_t {name}Size = std::size({name});")
    return "\n".join(lines)


def main():
    # Sanity checks against well-known values, so that a broken database or a
    # mistake in this script cannot slip into the tables unnoticed.
    assert simple_lower(ord("A")) == ord("a")
    assert simple_lower(0x130) == ord("i")
    assert simple_lower(0x3A3) == 0x3C3
    assert is_space(0x3000) and not is_space(0x200B) and not is_space(0x1C)
    assert is_print(0x20) and not is_print(0xA0) and not is_print(0x7F)

    lower = lower_ranges()
    check_lower(lower)

    out = sys.stdout
    out.write(
        "// Unicode range tables for isPrint, isSpace and toLowerRune.\n"
        "//\n"
        "// GENERATED FILE, do not edit. Regenerate from the repository root with\n"
        "//     python3 scripts/gen_unicode_tables.py > src/support/unicode_tables.cpp\n"
        f"// Unicode version {unicodedata.unidata_version}.\n"
        "//\n"
        "// Thread safety: constant data.\n"
        "#include \"support/unicode_tables.h\"\n\n"
        "#include <iterator>\n\n"
        "namespace lorwick::support::unicode {\n\n"
        f"const char kUnicodeVersion[] = \"{unicodedata.unidata_version}\";\n\n"
    )
    out.write("// clang-format off\n")
    out.write(emit_ranges("kPrintRanges", ranges(is_print)) + "\n\n")
    out.write(emit_ranges("kSpaceRanges", ranges(is_space)) + "\n\n")
    out.write(emit_lower("kLowerRanges", lower) + "\n")
    out.write("// clang-format on\n\n")
    out.write("}  // namespace lorwick::support::unicode\n")


if __name__ == "__main__":
    main()
