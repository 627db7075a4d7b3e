"""Checks the built vantrel_desktop.exe: a 64-bit GUI program that needs only system DLLs, with its
version information and icon as resources and the WebView2 loader next to it.
Usage: check_program.py PROGRAM ICON OBJDUMP"""
import pathlib
import re
import struct
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "user32.dll", "gdi32.dll", "ole32.dll", "oleaut32.dll", "shell32.dll",
               "shlwapi.dll", "advapi32.dll", "msvcrt.dll", "ws2_32.dll", "bcrypt.dll", "comctl32.dll"}


def icon_images(ico: bytes):
    """The image data of every entry of an .ico file (what an icon resource carries)."""
    count, = struct.unpack_from("<H", ico, 4)
    for i in range(count):
        size, offset = struct.unpack_from("<II", ico, 6 + 16 * i + 8)
        yield ico[offset:offset + size]


def main(program: str, icon: str, objdump: str) -> int:
    exe = pathlib.Path(program)
    data = exe.read_bytes()
    failures = []

    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        failures.append("not a PE file")
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    optional = pe + 24
    magic, = struct.unpack_from("<H", data, optional)
    subsystem, = struct.unpack_from("<H", data, optional + 68)
    if machine != 0x8664 or magic != 0x20B:
        failures.append(f"not a 64-bit x86 program (machine {machine:#x}, magic {magic:#x})")
    if subsystem != 2:
        failures.append(f"subsystem {subsystem}, expected 2 (Windows GUI)")

    listing = subprocess.run([objdump, "-p", str(exe)], check=True, capture_output=True, text=True).stdout
    dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", listing)}
    foreign = sorted(d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-"))
    if foreign:
        failures.append(f"needs non-system DLLs: {foreign}")

    for text in ("FileDescription", "Vantrel", "FileVersion", "0.1.3", "ProductVersion", "vantrel_desktop.exe"):
        if text.encode("utf-16-le") not in data:
            failures.append(f"version resource lacks {text!r}")
    if not all(image in data for image in icon_images(pathlib.Path(icon).read_bytes())):
        failures.append("the icon is not a resource of the program")
    if not (exe.parent / "WebView2Loader.dll").is_file():
        failures.append("WebView2Loader.dll is not next to the program")

    print(f"{exe.name}: subsystem {subsystem}, DLLs {sorted(dlls)}")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
