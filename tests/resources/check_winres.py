#!/usr/bin/env python3
"""Compiles the Windows resource script with the MinGW resource compiler and checks what it yields.

Usage: check_winres.py <vpod-uploader.rc> <m9ico.ico>

The script is compiled to a .res file, which is a plain run of resource records, and each record
the executable will carry is decoded: the icon and its group, the manifest and the version record.
"""

import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

WINDRES = "i686-w64-mingw32-windres"
RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
EN_US = 1033

RC_PATH = None
ICO_PATH = None


def align4(pos):
    return (pos + 3) & ~3


def read_utf16z(data, pos):
    """A zero-terminated UTF-16 string and the position after its terminator."""
    end = pos
    while data[end:end + 2] != b"\0\0":
        end += 2
    return data[pos:end].decode("utf-16-le"), end + 2


def read_id(data, pos):
    """A resource type or name: an ordinal behind 0xFFFF, or a string."""
    if data[pos:pos + 2] == b"\xff\xff":
        return struct.unpack_from("<H", data, pos + 2)[0], pos + 4
    return read_utf16z(data, pos)


def read_res(data):
    """Resource records keyed by (type, name): (language, data)."""
    records = {}
    pos = 0
    while pos < len(data):
        size, header_size = struct.unpack_from("<II", data, pos)
        rtype, after = read_id(data, pos + 8)
        name, after = read_id(data, after)
        _data_version, _flags, language = struct.unpack_from("<IHH", data, align4(after))
        body = data[pos + header_size:pos + header_size + size]
        if rtype != 0:  # the empty leading record only marks a 32-bit .res file
            if (rtype, name) in records:
                raise AssertionError("resource %r %r appears twice" % (rtype, name))
            records[(rtype, name)] = (language, body)
        pos = align4(pos + header_size + size)
    return records


class VersionNode:
    """One block of a version record: a key, a text or binary value and child blocks."""

    def __init__(self, data, pos):
        length, value_length, is_text = struct.unpack_from("<HHH", data, pos)
        end = pos + length
        self.key, after = read_utf16z(data, pos + 6)
        after = align4(after)
        self.value = None
        if value_length:
            if is_text:
                self.value, after = read_utf16z(data, after)
            else:
                self.value = data[after:after + value_length]
                after += value_length
        self.children = []
        after = align4(after)
        while after < end:
            child = VersionNode(data, after)
            self.children.append(child)
            after = align4(after + child.length)
        self.length = length

    def child(self, key):
        found = [c for c in self.children if c.key == key]
        if len(found) != 1:
            raise AssertionError("expected one %r block under %r, found %d" % (key, self.key, len(found)))
        return found[0]


def compile_script(rc_path, work_dir):
    windres = shutil.which(WINDRES)
    if windres is None:
        raise RuntimeError("%s not found: install the Debian package binutils-mingw-w64-i686" % WINDRES)
    output = os.path.join(work_dir, "vpod-uploader.res")
    # The build compiles the script from the build tree with the resources folder on the include
    # path; do the same, so that a path that only works from the source folder is caught.
    command = [windres, "-I", os.path.dirname(os.path.abspath(rc_path)), "-i", os.path.abspath(rc_path),
               "-O", "res", "-o", output]
    if shutil.which("i686-w64-mingw32-gcc") is None:
        # windres preprocesses with the MinGW compiler; the script includes no headers, so the
        # host preprocessor does the same job when only the binutils are installed.
        host_cpp = shutil.which("cpp")
        if host_cpp is None:
            raise RuntimeError("no C preprocessor for windres: install i686-w64-mingw32-gcc or cpp")
        command += ["--preprocessor", host_cpp, "--preprocessor-arg", "-xc",
                    "--preprocessor-arg", "-DRC_INVOKED"]
    subprocess.run(command, cwd=work_dir, check=True)
    with open(output, "rb") as res:
        return res.read()


class WindowsResourceScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        with tempfile.TemporaryDirectory() as work_dir:
            cls.records = read_res(compile_script(RC_PATH, work_dir))
        with open(ICO_PATH, "rb") as ico:
            cls.ico = ico.read()

    def record(self, rtype, name):
        self.assertIn((rtype, name), self.records, "missing resource type %d name %r" % (rtype, name))
        return self.records[(rtype, name)]

    def test_holds_only_the_icon_manifest_and_version_record(self):
        kinds = sorted(rtype for rtype, _ in self.records)
        self.assertEqual(kinds, [RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST])

    def test_icon_group_names_one_256_pixel_32_bpp_image(self):
        language, group = self.record(RT_GROUP_ICON, "IDI_ICON1")
        self.assertEqual(language, EN_US)
        self.assertEqual(struct.unpack_from("<HHH", group), (0, 1, 1))
        width, height, colours, _reserved, planes, bpp, size, icon_id = struct.unpack_from("<BBBBHHIH", group, 6)
        self.assertEqual((width, height, colours, planes, bpp), (0, 0, 0, 1, 32))

        _, image = self.record(RT_ICON, icon_id)
        self.assertEqual(size, len(image))
        # The executable's icon must be the very image of the bundle's icon file.
        ico_size, ico_offset = struct.unpack_from("<II", self.ico, 14)
        self.assertEqual(image, self.ico[ico_offset:ico_offset + ico_size])
        self.assertEqual(struct.unpack_from("<IiiHH", image), (40, 256, 512, 1, 32))

    def test_manifest_runs_as_invoker_with_common_controls_6(self):
        _, text = self.record(RT_MANIFEST, 1)
        root = ET.fromstring(text)
        levels = root.findall(".//{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
        self.assertEqual([level.attrib for level in levels], [{"level": "asInvoker", "uiAccess": "false"}])
        identities = root.findall("./{urn:schemas-microsoft-com:asm.v1}dependency/"
                                  "{urn:schemas-microsoft-com:asm.v1}dependentAssembly/"
                                  "{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
        self.assertEqual([identity.attrib for identity in identities], [{
            "type": "win32",
            "name": "Microsoft.Windows.Common-Controls",
            "version": "6.0.0.0",
            "processorArchitecture": "*",
            "publicKeyToken": "6595b64144ccf1df",
            "language": "*",
        }])

    def test_version_record(self):
        _, data = self.record(RT_VERSION, 1)
        root = VersionNode(data, 0)
        self.assertEqual(root.key, "VS_VERSION_INFO")
        (signature, _struct_version, file_ms, file_ls, product_ms, product_ls, _flags_mask, flags,
         file_os, file_type, file_subtype, _date_ms, _date_ls) = struct.unpack("<13I", root.value)
        self.assertEqual(signature, 0xFEEF04BD)
        self.assertEqual((file_ms, file_ls, product_ms, product_ls), (0x10000, 0, 0x10000, 0))
        self.assertEqual(flags, 0)
        self.assertEqual(file_os, 0x40004)  # VOS_NT_WINDOWS32
        self.assertEqual((file_type, file_subtype), (1, 0))  # VFT_APP

        tables = root.child("StringFileInfo").children
        self.assertEqual([table.key for table in tables], ["000004b0"])
        strings = {entry.key: entry.value for entry in tables[0].children}
        self.assertIn("Corvane", strings.pop("LegalCopyright", ""))
        self.assertEqual(strings, {
            "CompanyName": "Corvane",
            "FileDescription": "V-POD Uploader",
            "FileVersion": "1.0",
            "InternalName": "Uploader",
            "OriginalFilename": "vpod-uploader.exe",
            "ProductName": "V-POD Uploader",
            "ProductVersion": "1.0.0.0",
        })

        translation = root.child("VarFileInfo").child("Translation")
        self.assertEqual(struct.unpack("<HH", translation.value), (0, 1200))


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    RC_PATH, ICO_PATH = sys.argv[1], sys.argv[2]
    unittest.main(argv=sys.argv[:1], verbosity=2)
