"""The Windows DLLs of the plug-ins as CasADi's loader and the Windows wheel of CasADi need them.

Usage: check_dlls.py OBJDUMP CASADI_DIR DLL...
Each DLL is x86-64; it imports only Windows system DLLs, DLLs of the CasADi wheel (its runtime
DLLs included, no copies of our own) and our DLLs given here; every function it imports from one
of those is exported there; a plug-in libcasadi_integrator_NAME.dll exports
casadi_register_integrator_NAME and casadi_load_integrator_NAME.
"""
import os
import re
import subprocess
import sys

SYSTEM = {"kernel32.dll", "msvcrt.dll", "user32.dll", "advapi32.dll", "shell32.dll", "ole32.dll"}


def dump(objdump, path):
    return subprocess.run([objdump, "-p", path], capture_output=True, text=True, check=True).stdout


def imports(text):
    """{dll name: [function names]} of the import table."""
    found, current = {}, None
    for line in text.splitlines():
        m = re.match(r"\s+DLL Name: (\S+)", line)
        if m:
            current = found.setdefault(m.group(1), [])
        elif current is not None and not line.strip():
            current = None
        elif current is not None:
            m = re.match(r"\s+[0-9a-f]+\s+\d+\s+(\S+)", line)
            if m:
                current.append(m.group(1))
    return found


def exports(text):
    return set(re.findall(r"^\s+\[\s*\d+\]\s+(\S+)", text, re.M))


def main():
    objdump, casadi_dir, dlls = sys.argv[1], sys.argv[2], sys.argv[3:]
    ours = {os.path.basename(d).lower(): d for d in dlls}
    wheel = {n.lower(): os.path.join(casadi_dir, n) for n in os.listdir(casadi_dir)
             if n.lower().endswith(".dll")}
    export_cache = {}
    errors = []
    for path in dlls:
        name = os.path.basename(path)
        text = dump(objdump, path)
        if "file format pei-x86-64" not in text:
            errors.append("%s: not a PE32+ x86-64 DLL" % name)
        for dll, functions in imports(text).items():
            key = dll.lower()
            if key in SYSTEM:
                continue
            source = ours.get(key) or wheel.get(key)
            if source is None:
                errors.append("%s imports %s, which neither CasADi's wheel nor we ship" % (name, dll))
                continue
            if source not in export_cache:
                export_cache[source] = exports(dump(objdump, source))
            missing = [f for f in functions if f not in export_cache[source]]
            if missing:
                errors.append("%s imports from %s what it does not export: %s"
                              % (name, dll, ", ".join(missing[:10])))
        m = re.fullmatch(r"libcasadi_integrator_(\w+)\.dll", name)
        if m:
            own = exports(text)
            for fn in ("casadi_register_integrator_", "casadi_load_integrator_"):
                if fn + m.group(1) not in own:
                    errors.append("%s does not export %s%s" % (name, fn, m.group(1)))
    for e in errors:
        print(e)
    print("%d DLLs checked, %d problems" % (len(dlls), len(errors)))
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
