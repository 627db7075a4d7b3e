"""Start-up hook, imported by vantrel_integrators.pth in every interpreter of the environment.

It must stay cheap and must never break an import: it does not import casadi itself, it waits
for casadi to be imported and then registers the plug-in folder (vantrel_integrators.register).
A CasADi of another version gets a warning naming both versions and keeps its own plug-ins.
"""

import sys
import warnings


def _register(module):
    import vantrel_integrators
    try:
        vantrel_integrators.register(module)
    except vantrel_integrators.CasadiVersionError as e:
        warnings.warn(str(e), RuntimeWarning, stacklevel=2)
    except Exception as e:  # never let the hook break "import casadi"
        warnings.warn("vantrel_integrators: could not register the plug-ins: %s" % e,
                      RuntimeWarning, stacklevel=2)


# Plain classes rather than importlib.abc's, whose import costs more than the rest of start-up
class _Loader:
    """Runs casadi's own loader, then registers."""

    def __init__(self, inner):
        self._inner = inner

    def __getattr__(self, name):  # resource readers, get_source, is_package, ...
        return getattr(self._inner, name)

    def create_module(self, module_spec):
        return self._inner.create_module(module_spec)

    def exec_module(self, module):
        self._inner.exec_module(module)
        # casadi keeps its own loader from here on (reloads, resource readers)
        module.__loader__ = self._inner
        if getattr(module, "__spec__", None) is not None:
            module.__spec__.loader = self._inner
        _register(module)


class _Finder:
    """Finds "casadi" through the other finders and wraps its loader; once only."""

    def find_spec(self, name, path=None, target=None):
        if name != "casadi":
            return None
        sys.meta_path.remove(self)
        for finder in sys.meta_path:
            find = getattr(finder, "find_spec", None)
            found = find(name, path, target) if find else None
            if found is not None:
                if found.loader is not None and hasattr(found.loader, "exec_module"):
                    found.loader = _Loader(found.loader)
                return found
        return None


def _install():
    module = sys.modules.get("casadi")
    if module is not None:
        _register(module)
    elif not any(isinstance(f, _Finder) for f in sys.meta_path):
        sys.meta_path.insert(0, _Finder())


_install()
