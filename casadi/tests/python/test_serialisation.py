"""Serialised integrators of both plug-ins: written by one process, read by another, and the
descriptors of a stream written with the debug flag."""
import ast
import inspect
import os
import subprocess
import struct
import sys

import casadi as ca
import numpy as np
import pytest


def decode(stream):
    """Bytes of a CasADi stream as Function.save writes it: two letters per byte, low nibble
    first."""
    return bytes((ord(stream[i]) - 97) | ((ord(stream[i + 1]) - 97) << 4)
                 for i in range(0, len(stream) - 1, 2))


def encode(data):
    return "".join(chr(97 + (b & 15)) + chr(97 + (b >> 4)) for b in data)


WRITER = r"""
import sys
import casadi as ca
import numpy as np
plugin, path, flags = sys.argv[1], sys.argv[2], sys.argv[3:]
x, z, p, u = ca.SX.sym("x", 2), ca.SX.sym("z"), ca.SX.sym("p"), ca.SX.sym("u")
if plugin == "erk":
    dae = {"x": x, "p": p, "u": u, "ode": ca.vertcat(x[1], -p * ca.sin(x[0]) + u),
           "quad": x[0] ** 2}
    opts = {"method": "rk45", "reltol": 1e-9, "control_group_size": [2, 2]}
else:
    dae = {"x": x, "z": z, "p": p, "u": u,
           "ode": ca.vertcat(-p * x[0] + z * x[1], x[0] - x[1] + u),
           "alg": z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3, "quad": z * x[0]}
    opts = {"reltol": 1e-9, "init_tol": 1e-6, "init_max_iter": 11}
if "outputs" in flags:
    opts["step_to_outputs"] = True
F = ca.integrator("F", plugin, dae, 0, [0.5, 1.0, 1.5, 2.0], opts)
F.save(path, {"debug": "debug" in flags})
print(repr(outputs(F)))
"""

def outputs(F):
    """Outputs and forward sensitivities (rebuilt from a loaded object) at fixed inputs."""
    import casadi as ca
    import numpy as np
    args = [[0.3, -0.2], 0, 1.7, [[0.1, 0.1, 0.3, 0.3]], 0, 0, 0]
    r = F.call([ca.DM(a) for a in args])
    D = F.forward(1)
    seeds = [[1.0, 0.5], 0, 0.25, [[0.0, 1.0, 0.0, 0.0]], 0, 0, 0]
    dr = D.call([ca.DM(a) for a in args] + [ca.DM()] * F.n_out() + [ca.DM(a) for a in seeds])
    return [np.array(v).ravel().tolist() for v in r[:3] + dr[:3]]


WRITER = inspect.getsource(outputs) + WRITER


def write(plugin, path, debug=False, step_to_outputs=False):
    cmd = ([sys.executable, "-c", WRITER, plugin, str(path)] + (["debug"] if debug else [])
           + (["outputs"] if step_to_outputs else []))
    out = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=120,
                         env=os.environ)
    return ast.literal_eval(out.stdout)


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
@pytest.mark.parametrize("debug,step_to_outputs", [(False, False), (True, False), (False, True)])
def test_read_by_another_process_gives_bit_identical_outputs(plugin, debug, step_to_outputs,
                                                              tmp_path):
    path = tmp_path / "F.casadi"
    expected = write(plugin, path, debug, step_to_outputs)
    assert outputs(ca.Function.load(str(path))) == expected


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_stream_of_the_first_version_still_loads(plugin, tmp_path):
    # Version 1 of the host's block has neither max_rejections, step_to_outputs, the number of
    # the user's controls, max_tape_memory, codegen_memory nor the records' work: a stream written with their
    # defaults (one control), turned into version 1 (their descriptors and values cut, the
    # version number set), loads and gives what the integrator gives today, whose steps cross
    # the output times
    expected = write(plugin, tmp_path / "v6.casadi", debug=True)
    data = decode(open(tmp_path / "v6.casadi").read())
    # A descriptor: 's', 'i', its length (4 bytes), its text; then the value: 'b' and one byte
    # for a bool, 'J' and 8 bytes for an integer
    for descr, value in [(b"RuntimeIntegrator::max_rejections", b"J" + (50).to_bytes(8, "little")),
                         (b"RuntimeIntegrator::step_to_outputs", b"b\x00"),
                         (b"RuntimeIntegrator::nu_ctrl", b"J" + (1).to_bytes(8, "little")),
                         (b"RuntimeIntegrator::max_tape_memory",
                          b"J" + (64 << 20).to_bytes(8, "little")),
                         (b"RuntimeIntegrator::codegen_memory", b"J" + (0).to_bytes(8, "little")),
                         (b"RuntimeIntegrator::ivp_w_len", None),
                         (b"RuntimeIntegrator::ivp_iw_len", None)]:
        i = data.index(descr)
        assert data[i - 6:i - 4] == b"si"
        if value is None:  # sizes of this build's records
            value = data[i + len(descr):i + len(descr) + 9]
        assert data[i + len(descr):i + len(descr) + len(value)] == value
        data = data[:i - 6] + data[i + len(descr) + len(value):]
    version = b"RuntimeIntegrator::serialization::version"
    j = data.index(version) + len(version)
    assert data[j:j + 5] == b"i\x06\x00\x00\x00"
    data = data[:j + 1] + b"\x01" + data[j + 2:]
    path = tmp_path / "v1.casadi"
    open(path, "w").write(encode(data))
    assert outputs(ca.Function.load(str(path))) == expected


def test_rosenbrock_descriptors_only_with_the_debug_flag(tmp_path):
    write("rosenbrock", tmp_path / "plain.casadi")
    write("rosenbrock", tmp_path / "debug.casadi", debug=True)
    plain = decode(open(tmp_path / "plain.casadi").read())
    debug = decode(open(tmp_path / "debug.casadi").read())
    for d in [b"Rosenbrock::init_tol", b"Rosenbrock::init_max_iter"]:
        assert d not in plain
        assert debug.count(d) == 1
    # Each descriptor is followed by its value: 1e-6 as a double, 11 as a 64-bit integer
    i = debug.index(b"Rosenbrock::init_tol") + len(b"Rosenbrock::init_tol")
    assert np.frombuffer(debug[i + 1:i + 9], "<f8")[0] == 1e-6
    i = debug.index(b"Rosenbrock::init_max_iter") + len(b"Rosenbrock::init_max_iter")
    assert np.frombuffer(debug[i + 1:i + 9], "<i8")[0] == 11


@pytest.mark.parametrize("descr,bad", [
    (b"Rosenbrock::init_tol", b"Rosenbrock::init_tOl"),
    (b"Rosenbrock::init_max_iter", b"Rosenbrock::init_max_itEr"),
])
def test_corrupted_descriptor_gives_the_mismatch_text(descr, bad, tmp_path):
    write("rosenbrock", tmp_path / "debug.casadi", debug=True)
    data = decode(open(tmp_path / "debug.casadi").read())
    assert len(bad) == len(descr)
    path = tmp_path / "bad.casadi"
    open(path, "w").write(encode(data.replace(descr, bad)))
    with pytest.raises(RuntimeError) as e:
        ca.Function.load(str(path))
    assert ("Mismatch: '%s' expected, got '%s'." % (descr.decode(), bad.decode())) in str(e.value)


DATA = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data")


def test_rosenbrock_version_1_reads_as_qr():
    # Written before the linear solvers came (block version 1, no linear_solver): it reads
    # back as QR, with the outputs it gave then, and its derivatives solve as it does
    F = ca.Function.load(os.path.join(DATA, "rosenbrock_v1.casadi"))
    r = F(x0=[0.3, -0.2], z0=1.0, p=1.7)
    assert np.array(r["xf"]).tolist() == [[0.09565598339385661, 0.032935093760607444],
                                          [-0.05449734136495534, -0.011099425020245525]]
    assert np.array(r["zf"]).tolist() == [[0.925341921671163, 0.922131161224381]]
    assert F.stats()["linear_solver"] == "qr" and F.stats()["linear_solver_alg"] == "qr"
    D = [f for f in F.forward(1).find_functions() if f.class_name() == "Rosenbrock"][0]
    D(x0=ca.DM.ones(D.sparsity_in("x0")), z0=1, p=ca.DM.ones(D.sparsity_in("p")))
    assert D.stats()["linear_solver"] == "qr"


@pytest.mark.parametrize("solver,kind", [("qr", "qr"), ("lu", "sparse lu"),
                                         ("auto", "dense lu")])
def test_rosenbrock_linear_solver_is_stored(solver, kind):
    x, z = ca.SX.sym("x", 2), ca.SX.sym("z")
    dae = {"x": x, "z": z, "ode": ca.vertcat(-x[0] + z * x[1], x[0] - x[1]),
           "alg": z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3}
    F = ca.integrator("F", "rosenbrock", dae, 0, [0.5, 1.0], {"linear_solver": solver})
    s = ca.StringSerializer({"debug": True})
    s.pack(F)
    data = s.encode()
    G = ca.StringDeserializer(data).unpack()
    args = {"x0": [0.3, -0.2], "z0": 1.0}
    assert np.array(F(**args)["xf"]).tolist() == np.array(G(**args)["xf"]).tolist()
    assert G.stats()["linear_solver"] == kind
    # The option follows the other two, as a string, with its descriptor in debug streams
    raw = decode(data)
    i = raw.index(b"Rosenbrock::linear_solver") + len(b"Rosenbrock::linear_solver")
    assert raw.count(b"Rosenbrock::linear_solver") == 1
    assert raw.index(b"Rosenbrock::init_max_iter") < i
    assert solver.encode() in raw[i:i + 24]


def debug_stream(F):
    """F written with the debug flag, as the bytes decode gives."""
    s = ca.StringSerializer({"debug": True})
    s.pack(F)
    return decode(s.encode())


def xf(F, args):
    return np.array(F(**args)["xf"]).tolist()


# An index-1 DAE whose steps of about 0.5 leave 0.3 and 0.7 inside them, with its inputs
DAE_ARGS = {"x0": [0.3, -0.2], "z0": 1.0}
DAE_TOUT = [0.3, 0.7, 3.0]


def stiff_dae():
    x, z = ca.SX.sym("x", 2), ca.SX.sym("z")
    return {"x": x, "z": z, "ode": ca.vertcat(-x[0] + z * x[1], x[0] - 30 * x[1]),
            "alg": z - 0.5 * x[0] ** 2 - 1 + 0.1 * z ** 3}


@pytest.mark.parametrize("corr", [False, True])
def test_rosenbrock_output_correction_is_stored(corr):
    # Outputs inside steps (0.3 and 0.7 lie inside steps of about 0.5): the option after the
    # linear solver, and the outputs it gives; a stream of block version 2, written before the
    # option came, reads back without it, as outputs were then
    dae, tout, args = stiff_dae(), DAE_TOUT, DAE_ARGS
    F = ca.integrator("F", "rosenbrock", dae, 0, tout, {"output_correction": corr})
    raw = debug_stream(F)
    G = ca.StringDeserializer(encode(raw)).unpack()
    assert xf(F, args) == xf(G, args)
    descr = b"Rosenbrock::output_correction"
    i = raw.index(descr)
    assert raw.index(b"Rosenbrock::linear_solver") < i
    assert raw[i - 6:i - 4] == b"si" and raw[i + len(descr):i + len(descr) + 2] == (
        b"b\x01" if corr else b"b\x00")
    # Version 2: the descriptor and its value cut, and the two options after them, the
    # version number set
    old = cut_string_item(raw[:i - 6] + raw[i + len(descr) + 2:], b"Rosenbrock::method")
    old = set_block_version(cut_double_item(old, b"Rosenbrock::output_correction_tol"), 2)
    H = ca.StringDeserializer(encode(old)).unpack()
    plain = ca.integrator("P", "rosenbrock", dae, 0, tout, {"output_correction": False})
    assert xf(H, args) == xf(plain, args)
    if corr:
        assert xf(H, args) != xf(G, args)


def cut_string_item(raw, descr):
    """A debug stream without one string item: its descriptor and its value."""
    i = raw.index(descr)
    assert raw[i - 6:i - 4] == b"si"
    k = i + len(descr)
    assert raw[k:k + 2] == b"si"
    n = int.from_bytes(raw[k + 2:k + 6], "little")
    return raw[:i - 6] + raw[k + 6 + n:]


def cut_double_item(raw, descr):
    """A debug stream without one floating-point item: its descriptor and its value."""
    i = raw.index(descr)
    assert raw[i - 6:i - 4] == b"si"
    k = i + len(descr)
    assert raw[k:k + 1] == b"d"
    return raw[:i - 6] + raw[k + 9:]


def set_block_version(raw, version):
    """The stream with the Rosenbrock block's version number set."""
    descr = b"Rosenbrock::serialization::version"
    j = raw.index(descr) + len(descr)
    assert raw[j:j + 5] == b"i\x05\x00\x00\x00"
    return raw[:j + 1] + bytes([version]) + raw[j + 2:]


@pytest.mark.parametrize("method", ["ros5", "ros5pr", "ros4pr", "ros3pw"])
def test_rosenbrock_method_is_stored(method):
    # The method follows output_correction as a string and gives the same outputs back
    dae, tout, args = stiff_dae(), DAE_TOUT, DAE_ARGS
    F = ca.integrator("F", "rosenbrock", dae, 0, tout, {"method": method})
    default = ca.integrator("P", "rosenbrock", dae, 0, tout)
    raw = debug_stream(F)
    G = ca.StringDeserializer(encode(raw)).unpack()
    assert xf(F, args) == xf(G, args)
    assert F.stats()["n_steps"] == G.stats()["n_steps"]
    assert (xf(F, args) == xf(default, args)) == (method == "ros5")
    descr = b"Rosenbrock::method"
    i = raw.index(descr)
    assert raw.index(b"Rosenbrock::output_correction") < i
    k = i + len(descr)
    assert raw[k:k + 6 + len(method)] == b"si" + len(method).to_bytes(4, "little") + method.encode()
    if method == "ros5":
        # A stream of block version 3, written before the option came (when every integrator
        # had this method: the host's part of the stream holds work sizes of its stage count),
        # reads back as that method
        old = cut_double_item(cut_string_item(raw, descr), b"Rosenbrock::output_correction_tol")
        H = ca.StringDeserializer(encode(set_block_version(old, 3))).unpack()
        every = ca.integrator("E", "rosenbrock", dae, 0, tout, {"output_correction_tol": 0})
        assert xf(H, args) == xf(every, args)


@pytest.mark.parametrize("tol", [0.0, 0.1, 1e3])
def test_rosenbrock_output_correction_tol_is_stored(tol):
    # The tolerance follows the method as a number and gives the same outputs and the same
    # choice of corrected outputs back; a stream of block version 4, written before it came,
    # corrects every output as integrators then did
    x = ca.SX.sym("x", 2)
    dae = {"x": x, "ode": ca.vertcat(-x[0] + x[1], x[0] - 300 * x[1] + x[0] ** 2)}
    tout = list(np.linspace(0.05, 3, 40))
    F = ca.integrator("F", "rosenbrock", dae, 0, tout, {"output_correction_tol": tol})
    raw = debug_stream(F)
    G = ca.StringDeserializer(encode(raw)).unpack()
    args = {"x0": [0.3, -0.2]}
    assert xf(F, args) == xf(G, args)
    assert [F.stats()[k] for k in ("n_out_corrected", "n_out_dense")] == [
        G.stats()[k] for k in ("n_out_corrected", "n_out_dense")]
    descr = b"Rosenbrock::output_correction_tol"
    i = raw.index(descr)
    assert raw.index(b"Rosenbrock::method") < i
    assert struct.unpack("<d", raw[i + len(descr) + 1:i + len(descr) + 9])[0] == tol
    H = ca.StringDeserializer(encode(set_block_version(cut_double_item(raw, descr), 4))).unpack()
    H(**args)
    assert H.stats()["n_out_dense"] == 0 and H.stats()["n_out_corrected"] > 0


def test_rosenbrock_unknown_method_in_a_stream_is_refused():
    x = ca.SX.sym("x")
    F = ca.integrator("F", "rosenbrock", {"x": x, "ode": -x}, 0, [1.0], {"method": "ros5pr"})
    raw = debug_stream(F).replace(b"ros5pr", b"ros9pr")
    with pytest.raises(RuntimeError) as e:
        ca.StringDeserializer(encode(raw)).unpack()
    assert 'unknown method "ros9pr" in the stream' in str(e.value)


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_codegen_memory_is_stored(plugin):
    # A loaded integrator keeps the checkpoints of its generated adjoint, and the work vector
    # that holds them
    x, p = ca.SX.sym("x", 2), ca.SX.sym("p")
    F = ca.integrator("F", plugin, {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * x[0])}, 0,
                      [1.0, 2.0], {"codegen_memory": 5000})
    G = ca.Function.deserialize(F.serialize())
    R = G.reverse(1)
    assert R.sz_w() == F.reverse(1).sz_w() > ca.integrator(
        "F0", plugin, {"x": x, "p": p, "ode": ca.vertcat(x[1], -p * x[0])}, 0, [1.0, 2.0]
    ).reverse(1).sz_w()
    cg = ca.CodeGenerator("loaded.c")
    cg.add(R)
    assert "casadi_ivp_cp_init" in cg.dump()


def set_int(data, descr, change, first=True):
    """The stream with the integer after descriptor `descr` (its first or only occurrence)
    changed by `change`."""
    i = data.index(descr) if first else data.rindex(descr)
    j = i + len(descr)
    assert data[j:j + 1] in (b"J", b"K")  # casadi_int, size_t
    signed = data[j:j + 1] == b"J"
    value = int.from_bytes(data[j + 1:j + 9], "little", signed=signed)
    return data[:j + 1] + (value + change).to_bytes(8, "little", signed=signed) + data[j + 9:], value


@pytest.mark.parametrize("plugin", ["erk", "rosenbrock"])
def test_a_stream_of_a_build_with_smaller_records_gets_the_work_they_need(plugin, tmp_path):
    # The work sizes come with the stream; the records of this build may need more than those
    # of the build that wrote it. Such a stream (sizes of the records and of the whole function
    # made smaller alike) and one without the records' sizes (block version 5) load with the
    # work this build's records need, and give the same outputs
    expected = write(plugin, tmp_path / "F.casadi", debug=True)
    data = decode(open(tmp_path / "F.casadi").read())
    fresh = ca.Function.load(str(tmp_path / "F.casadi"))
    smaller = data
    for whole, records in [(b"FunctionInternal::sz_w_per", b"RuntimeIntegrator::ivp_w_len"),
                           (b"FunctionInternal::sz_iw_per", b"RuntimeIntegrator::ivp_iw_len")]:
        _, n = set_int(smaller, records, 0)
        smaller, _ = set_int(smaller, whole, -min(n, 10))  # the outer function's come first
        smaller, _ = set_int(smaller, records, -min(n, 10))
    version = b"RuntimeIntegrator::serialization::version"
    j = data.index(version) + len(version)
    assert data[j:j + 5] == b"i\x06\x00\x00\x00"
    v5 = data[:j + 1] + b"\x05" + data[j + 2:]
    for descr in [b"RuntimeIntegrator::ivp_w_len", b"RuntimeIntegrator::ivp_iw_len"]:
        i = v5.index(descr)
        v5 = v5[:i - 6] + v5[i + len(descr) + 9:]
    for name, stream in [("smaller", smaller), ("v5", v5)]:
        open(tmp_path / (name + ".casadi"), "w").write(encode(stream))
        G = ca.Function.load(str(tmp_path / (name + ".casadi")))
        assert G.sz_w() >= fresh.sz_w() and G.sz_iw() >= fresh.sz_iw(), name
        assert outputs(G) == expected, name
    assert G.sz_w() > fresh.sz_w()  # version 5: the records' work registered anew
