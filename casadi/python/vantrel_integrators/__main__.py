"""python -m vantrel_integrators: the package version, the CasADi the plug-ins were built for and
the one installed, the folder of the plug-ins, and whether CasADi finds them there.

Exits with 1 when the installed CasADi is not the one built for, or CasADi cannot load a plug-in.
"""
import os
import sys
import warnings

import vantrel_integrators as vi

PLUGINS = ("erk", "rosenbrock")


def main():
    print("vantrel-integrators %s" % vi.__version__)
    print("built for CasADi %s" % vi.BUILT_FOR_CASADI)
    print("plug-ins in %s" % vi.PLUGIN_DIR)
    try:
        suffix = ".dll" if os.name == "nt" else ".so"
        names = sorted(n for n in os.listdir(vi.PLUGIN_DIR) if n.endswith(suffix))
    except OSError as e:
        names = []
        print("  (cannot list the folder: %s)" % e)
    for n in names:
        print("  %s" % n)
    # The start-up hook registers the folder when casadi is imported; its warning is ours to tell
    with warnings.catch_warnings(record=True):
        warnings.simplefilter("always")
        try:
            import casadi
        except ImportError as e:
            print("casadi cannot be imported: %s" % e)
            return 1
    installed = getattr(casadi, "__version__", "unknown")
    where = os.path.dirname(os.path.abspath(casadi.__file__))
    print("installed CasADi %s in %s" % (installed, where))
    try:
        vi.register(casadi)
    except vi.CasadiVersionError as e:
        print(str(e))
        return 1
    missing = [p for p in PLUGINS if not casadi.has_integrator(p)]
    for p in PLUGINS:
        print("integrator \"%s\": %s" % (p, "not found by CasADi" if p in missing else "found"))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
