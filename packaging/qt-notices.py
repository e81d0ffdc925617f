#!/usr/bin/env python3
"""Writes the notices of a Qt built from SOURCE into one text file: Qt's own licence (LGPL 3,
with the GPL 3 it builds on) and, for every piece of third-party code in Qt's libraries, its name,
version, copyright and licence texts, as Qt's attribution files give them.

Usage: qt-notices.py SOURCE OUTPUT
"""
import json
import pathlib
import sys

source = pathlib.Path(sys.argv[1])
output = pathlib.Path(sys.argv[2])
rule = "=" * 78 + "\n"


def text(path):
    return path.read_text(encoding="utf-8", errors="replace").rstrip() + "\n"


parts = ["Qt 6 (qtbase) is used under the GNU Lesser General Public License, version 3.\n"
         "Its source is Debian's qt6-base source package of the same version.\n\n"]
for name in ("LGPL-3.0-only.txt", "GPL-3.0-only.txt"):
    parts += [rule, text(source / "LICENSES" / name)]

# Only the libraries' code: tests, build tools and what a Windows build without D-Bus, OpenGL
# and Vulkan does not hold are left out.
elsewhere = {"android", "cocoa", "dbus", "gradle", "opengl", "vulkan", "VulkanMemoryAllocator",
             "wasm", "xcb"}
for attribution in sorted((source / "src").rglob("qt_attribution.json")):
    if elsewhere & set(attribution.relative_to(source).parts):
        continue
    entries = json.loads(attribution.read_text(encoding="utf-8"), strict=False)
    for entry in entries if isinstance(entries, list) else [entries]:
        title = "Third-party code in Qt: %s %s" % (entry.get("Name", "?"), entry.get("Version", ""))
        parts += [rule, title.rstrip() + "\n", "License: %s\n" % entry.get("License", "?")]
        copyright = entry.get("Copyright")
        if isinstance(copyright, list):
            copyright = "\n".join(copyright)
        if copyright:
            parts.append(copyright.rstrip() + "\n")
        elif entry.get("CopyrightFile"):
            path = attribution.parent / entry["CopyrightFile"]
            if path.is_file():
                parts.append(text(path))
        files = entry.get("LicenseFiles") or ([entry["LicenseFile"]] if "LicenseFile" in entry else [])
        for file in files:
            path = attribution.parent / file
            if path.is_file():
                parts += ["\n", text(path)]

output.parent.mkdir(parents=True, exist_ok=True)
output.write_text("".join(parts), encoding="utf-8")
