"""The integrators as users install them.

Once per run: a fresh venv with casadi of the version this build is against and the test
requirements, the wheel built from the source tree by pip and installed into it, and the C++
libraries, headers and CMake package of this build installed into a prefix. Then, from there:
a plain `python -c` with no environment variables, the refusal of another CasADi version, the
C++ find_package projects, and the example scripts, the Dask sweep included."""
import glob
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

SOURCE = os.environ["VANTREL_SOURCE_DIR"]
BUILD = os.environ["VANTREL_BUILD_DIR"]
WORK = os.environ["VANTREL_PACKAGE_WORK"]
CASADI_VERSION = os.environ["VANTREL_CASADI_VERSION"]
HERE = os.path.dirname(os.path.abspath(__file__))
BARE_ENV = {"PATH": "/usr/local/bin:/usr/bin:/bin"}


def run(cmd, env=None, timeout=600, **kw):
    r = subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=timeout, **kw)
    assert r.returncode == 0, "%s failed (%d)\n%s\n%s" % (cmd, r.returncode, r.stdout, r.stderr)
    return r


@pytest.fixture(scope="session")
def venv_python():
    venv = os.path.join(WORK, "venv")
    shutil.rmtree(venv, ignore_errors=True)
    run([sys.executable, "-m", "venv", venv])
    py = os.path.join(venv, "bin", "python")
    pip = [py, "-m", "pip", "-q", "--disable-pip-version-check"]
    run(pip + ["install", "casadi==" + CASADI_VERSION, "-r", os.path.join(HERE, "requirements.txt")])
    dist = os.path.join(WORK, "dist")
    shutil.rmtree(dist, ignore_errors=True)
    env = dict(os.environ, CMAKE_GENERATOR="Ninja")
    env.pop("CASADIPATH", None)
    if os.environ.get("VANTREL_CCACHE"):
        env["CMAKE_CXX_COMPILER_LAUNCHER"] = os.environ["VANTREL_CCACHE"]
    # Against the venv's CasADi; the build folder is kept between runs
    run(pip + ["wheel", "--no-build-isolation", "--no-deps", "-w", dist,
               "--config-settings=build-dir=" + os.path.join(WORK, "wheel-build"), SOURCE],
        env=env, timeout=900)
    wheels = glob.glob(os.path.join(dist, "vantrel_integrators-*.whl"))
    assert len(wheels) == 1, wheels
    run(pip + ["install", "--no-deps", wheels[0]])
    return py


@pytest.fixture(scope="session")
def prefix():
    prefix = os.path.join(WORK, "prefix")
    shutil.rmtree(prefix, ignore_errors=True)
    for component in ("runtime", "development"):
        run(["cmake", "--install", BUILD, "--prefix", prefix, "--component", component])
    return prefix


# Derivatives by forward sensitivities for both, by adjoint where the plug-in has one
PLAIN = r"""
import casadi as ca, math
x = ca.SX.sym("x"); p = ca.SX.sym("p")
dae = {"x": x, "p": p, "ode": -p * x}
for plugin, modes in (("erk", (False, True)), ("rosenbrock", (False, True))):
    F = ca.integrator("F", plugin, dae, 0, 1, {"reltol": 1e-10, "abstol": 1e-12})
    x0 = ca.MX.sym("x0"); pm = ca.MX.sym("p")
    xf = F(x0=x0, p=pm)["xf"]
    for reverse in modes:
        g = ca.Function("g", [x0, pm], [xf, ca.jtimes(xf, pm, ca.MX(1), reverse)])
        v, d = (float(a) for a in g(1, 2))
        assert abs(v - math.exp(-2)) < 1e-8 and abs(d + math.exp(-2)) < 1e-7, (plugin, v, d)
        print(plugin, "reverse" if reverse else "forward", v, d)
"""


def test_plain_python_integrates_and_differentiates(venv_python, tmp_path):
    r = run([venv_python, "-c", PLAIN], env={}, cwd=tmp_path)
    assert [l.split()[:2] for l in r.stdout.splitlines()] == [
        ["erk", "forward"], ["erk", "reverse"], ["rosenbrock", "forward"], ["rosenbrock", "reverse"]]
    assert r.stderr == ""


@pytest.mark.parametrize("casadipath,setpath,expect_first", [
    (None, None, None),
    ("/user/plugins", None, "/user/plugins"),
    (None, "/set/plugins", "/set/plugins"),
])
def test_user_search_path_kept_ahead(venv_python, tmp_path, casadipath, setpath, expect_first):
    """Folders set by the user come before ours; ours is added once."""
    code = ("import casadi as ca, vantrel_integrators as vi\n"
            "%s\n"
            "vi.register()\n"
            "print(ca.GlobalOptions.getCasadiPath())\n"
            % ("ca.GlobalOptions.setCasadiPath(%r)" % setpath if setpath else ""))
    env = dict(BARE_ENV, **({"CASADIPATH": casadipath} if casadipath else {}))
    entries = run([venv_python, "-c", code], env=env, cwd=tmp_path).stdout.strip().split(":")
    assert entries[-1].endswith(os.path.join("vantrel_integrators", "lib"))
    assert entries.count(entries[-1]) == 1
    if expect_first:
        assert entries.index(expect_first) < len(entries) - 1


MISMATCH = r"""
import warnings
import vantrel_integrators
# Stand-in for a CasADi of another version than the one built against
vantrel_integrators.BUILT_FOR_CASADI = "3.8.2"
with warnings.catch_warnings(record=True) as caught:
    warnings.simplefilter("always")
    import casadi as ca
print("WARNING", [str(w.message) for w in caught])
try:
    vantrel_integrators.register()
except vantrel_integrators.CasadiVersionError as e:
    print("ERROR", e)
x = ca.SX.sym("x")
try:
    ca.integrator("F", "erk", {"x": x, "ode": -x}, 0, 1)
    print("ERK LOADED")
except RuntimeError:
    print("ERK REFUSED")
F = ca.integrator("F", "cvodes", {"x": x, "ode": -x}, 0, 1)
print("CVODES", float(F(x0=1)["xf"]))
"""


def test_other_casadi_version_is_refused_and_casadi_keeps_working(venv_python, tmp_path):
    out = run([venv_python, "-c", MISMATCH], env={}, cwd=tmp_path).stdout
    lines = dict(line.split(" ", 1) for line in out.strip().splitlines())
    for key in ("WARNING", "ERROR"):
        assert "built for CasADi 3.8.2 but CasADi %s is installed" % CASADI_VERSION in lines[key]
    assert "ERK REFUSED" in out and "ERK LOADED" not in out
    assert abs(float(lines["CVODES"]) - 0.36787944) < 1e-6


def test_build_refuses_sources_of_another_version(venv_python, tmp_path):
    src = tmp_path / "casadi-src"
    (src / "casadi" / "core").mkdir(parents=True)
    (src / "casadi" / "core" / "integrator_impl.hpp").write_text("")
    (src / "PKG-INFO").write_text("Metadata-Version: 2.1\nName: casadi\nVersion: 3.6.0\n")
    r = subprocess.run(["cmake", "-S", SOURCE, "-B", str(tmp_path / "build"), "-G", "Ninja",
                        "-DVANTREL_DESKTOP=OFF", "-DVANTREL_INTEGRATOR_TESTS=OFF",
                        "-DVANTREL_PYTHON=" + venv_python, "-DVANTREL_CASADI_SRC=" + str(src)],
                       capture_output=True, text=True, timeout=300)
    assert r.returncode != 0
    message = " ".join(r.stderr.split())
    assert "CasADi wheel %s" % CASADI_VERSION in message and "sources 3.6.0" in message, message


def cmake_project(src, prefix, build):
    shutil.rmtree(build, ignore_errors=True)
    run(["cmake", "-S", src, "-B", build, "-G", "Ninja", "-DCMAKE_PREFIX_PATH=" + prefix])
    run(["cmake", "--build", build], timeout=900)


def test_cpp_example_with_find_package(prefix):
    build = os.path.join(WORK, "cpp-example")
    cmake_project(os.path.join(SOURCE, "examples", "cpp"), prefix, build)
    out = run([os.path.join(build, "integrate")], env=BARE_ENV).stdout
    assert "erk:" in out and "rosenbrock:" in out


def test_cpp_headers_and_plugin_targets(prefix):
    build = os.path.join(WORK, "cpp-headers")
    cmake_project(os.path.join(HERE, "headers"), prefix, build)
    assert "classes 1" in run([os.path.join(build, "headers_check")], env=BARE_ENV).stdout


@pytest.mark.parametrize("script", ["rosenbrock_stiff.py", "erk_optimal_control.py"])
def test_example_runs(venv_python, tmp_path, script):
    run([venv_python, os.path.join(SOURCE, "examples", script)], env=BARE_ENV, cwd=tmp_path)


def session_processes(sid):
    found = []
    for stat in glob.glob("/proc/[0-9]*/stat"):
        try:
            with open(stat) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[3]) == sid:  # fields after the command: state, ppid, pgrp, session
            found.append(int(stat.split("/")[2]))
    return found


def test_dask_sweep_matches_serial_and_ends_its_workers(venv_python, tmp_path):
    proc = subprocess.Popen([venv_python, os.path.join(SOURCE, "examples", "dask_sweep.py")],
                            env=dict(BARE_ENV, HOME=str(tmp_path)), cwd=tmp_path,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            start_new_session=True)
    try:
        out, err = proc.communicate(timeout=300)
    finally:
        if proc.poll() is None:
            proc.kill()
    # Every process of the example's session (its cluster's workers) is gone with it
    deadline = time.time() + 10
    while session_processes(proc.pid) and time.time() < deadline:
        time.sleep(0.2)
    left = session_processes(proc.pid)
    for pid in left:
        os.kill(pid, signal.SIGKILL)
    assert proc.returncode == 0, out + err
    assert "on 2 worker processes; bit-identical to the serial loop: True" in out
    assert not left, "workers left running: %s" % left
