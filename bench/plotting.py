"""Work-precision diagrams and gradient-time charts for the benchmark scripts (matplotlib).

A benchmark collects one row per run as a dict:
    {"problem": str, "method": str, "reltol": float, "error": float, "time": float [s]}
(extra keys are ignored) and calls work_precision(rows, "out.png", title). For gradients,
rows {"problem", "method", "time"} go to gradient_times. The scripts take the folder of their
plots as --plot DIR (plot_path); scripts/plots.sh runs them all into docs/plots.
"""
import math
import os
import textwrap


def _pyplot():
    try:
        import matplotlib
    except ImportError:
        raise SystemExit("plots need matplotlib: .venv/bin/pip install -r bench/requirements.txt")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    return plt


def _grid(n):
    cols = min(n, 3)
    return (n + cols - 1) // cols, cols


def _in_order(values):
    seen = []
    for v in values:
        if v not in seen:
            seen.append(v)
    return seen


# Every benchmark times with the process's CPU time (timing.py), named so on each time axis.
TIME_AXIS = "process CPU time [ms]"


def _styles(m):
    """Marker, size and line of method m: later methods are drawn smaller and dashed on top of
    earlier ones, so that a line that coincides with another still shows around it."""
    return "osD^v<>ph*"[m % 10], max(3.0, 9.0 - 1.5 * m), ["-", "--", "-.", ":"][m % 4]


def work_precision(rows, path, title=None, note=None, error_label="error reached",
                   panel_notes=None):
    """One panel per problem: time against accuracy reached, one line per method, log-log.
    Points are labelled with their reltol exponent; faster is lower, more accurate is right.
    error_label names what the error measures (the x axis of every panel, lines broken by "\\n"); panel_notes maps a
    problem to a line under its title that explains what its panel shows. A method whose errors
    equal an earlier one's at every tolerance says so in the legend."""
    plt = _pyplot()
    panel_notes = panel_notes or {}
    rows = [r for r in rows if r.get("error") is not None and r.get("time") is not None
            and r["error"] > 0 and math.isfinite(r["error"]) and r["time"] > 0]
    problems = _in_order(r["problem"] for r in rows)
    methods = _in_order(r["method"] for r in rows)
    if not problems:
        raise ValueError("no rows to plot")
    nr, nc = _grid(len(problems))
    fig, axes = plt.subplots(nr, nc, figsize=(5.2 * nc, 4.3 * nr), squeeze=False)
    for k, prob in enumerate(problems):
        ax = axes[k // nc][k % nc]
        drawn = []
        for m, meth in enumerate(methods):
            pts = sorted((r["reltol"], r["error"], r["time"]) for r in rows
                         if r["problem"] == prob and r["method"] == meth)
            if not pts:
                continue
            errors = [p[:2] for p in pts]
            same = [d for d, e in drawn if e == errors]
            label = meth + (" (errors as %s)" % same[0] if same else "")
            drawn.append((meth, errors))
            marker, size, line = _styles(m)
            ax.loglog([p[1] for p in pts], [p[2] * 1e3 for p in pts], marker=marker,
                      markersize=size, linestyle=line, label=label, color="C%d" % m, zorder=2 + m)
            for tol, err, t in pts:
                ax.annotate("%d" % round(math.log10(tol)), (err, t * 1e3), fontsize=6,
                            textcoords="offset points", xytext=(3, 3), color="C%d" % m)
        heading = prob
        if prob in panel_notes:
            heading += "\n" + "\n".join(textwrap.wrap(panel_notes[prob], 62))
        ax.set_title(heading, fontsize=10 if prob not in panel_notes else 8)
        ax.set_xlabel(error_label, fontsize=8)
        ax.set_ylabel(TIME_AXIS)
        ax.invert_xaxis()
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7)
    for k in range(len(problems), nr * nc):
        axes[k // nc][k % nc].axis("off")
    _finish(fig, plt, path, title, note)


def gradient_times(rows, path, title=None, note=None, ylabel=TIME_AXIS):
    """Grouped bars: the time of a full gradient per problem and method, log scale. A row
    without a time leaves its bar out; its "why" (or "no result") is written in the gap."""
    plt = _pyplot()
    problems = _in_order(r["problem"] for r in rows)
    methods = _in_order(r["method"] for r in rows)
    if not problems:
        raise ValueError("no rows to plot")
    width_in = min(11, max(6, 0.8 * len(problems) * max(1, len(methods))))
    fig, ax = plt.subplots(figsize=(width_in, 4.8))
    width = 0.8 / max(1, len(methods))
    gaps = []
    for m, meth in enumerate(methods):
        xs, ys = [], []
        for k, prob in enumerate(problems):
            mine = [r for r in rows if r["problem"] == prob and r["method"] == meth]
            t = [r["time"] for r in mine if r.get("time")]
            x = k + (m - (len(methods) - 1) / 2) * width
            if t:
                xs.append(x)
                ys.append(min(t) * 1e3)
            elif mine:
                gaps.append((x, m, "%s: %s" % (meth, mine[0].get("why") or "no result")))
        ax.bar(xs, ys, width, label=meth, color="C%d" % m)
    ax.set_yscale("log")
    for x, m, text in gaps:
        ax.text(x, 0.02, text, transform=ax.get_xaxis_transform(), rotation=90, ha="center",
                va="bottom", fontsize=7, color="C%d" % m)
    ax.set_xticks(range(len(problems)))
    ax.set_xticklabels(problems, fontsize=8, rotation=15)
    ax.set_ylabel(ylabel)
    ax.grid(True, axis="y", which="both", alpha=0.3)
    # beside the axes, where it covers no bar and no reason written in a gap
    ax.legend(fontsize=8, loc="upper left", bbox_to_anchor=(1.01, 1.0))
    _finish(fig, plt, path, title, note)


def failure_reason(text, limit=45):
    """A short reason for a missing bar from a CasADi error text: its last line without the
    source location and the advice to read the solver's documentation."""
    import re
    lines = str(text).strip().splitlines()
    line = re.sub(r"^.*?\.(?:cpp|hpp):\d+:\s*", "", lines[-1] if lines else "")
    line = re.sub(r"\s*Consult .* documentation\.?$", "", line).replace('"', "")
    return "failed, " + (line if len(line) <= limit else line[:limit - 3] + "...")


def _finish(fig, plt, path, title, note):
    bottom = 0.02
    if title:
        fig.suptitle("\n".join(textwrap.wrap(title, max(30, int(fig.get_figwidth() * 11)))))
    if note:
        # Wrapped to the figure's width (about 18 characters of 7-point text per inch)
        lines = textwrap.wrap(note, max(40, int(fig.get_figwidth() * 18)))
        fig.text(0.99, 0.005, "\n".join(lines), ha="right", va="bottom", fontsize=7,
                 color="0.4")
        bottom = (0.1 + 0.12 * len(lines)) / fig.get_figheight()
    fig.tight_layout(rect=(0, bottom, 1, 0.96 if title else 1))
    fig.savefig(path, dpi=110)
    plt.close(fig)


def plot_path(folder, name):
    """Path of plot `name` in `folder`, which is created when missing."""
    os.makedirs(folder, exist_ok=True)
    return os.path.join(folder, name)


def machine_note():
    """'<cpu model>, <n> cores, <date>' for the corner of a plot."""
    import datetime
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return "%s, %d cores, %s" % (cpu or "unknown CPU", os.cpu_count() or 1,
                                 datetime.date.today().isoformat())
