"""Timing shared by the benchmark scripts: the process's CPU time, which time spent waiting for
a core on a shared machine does not inflate (the integrators and their peers use one core)."""
import time


def run_times(fn, repeat, warm_up=True, clock=time.process_time):
    """CPU seconds of this process taken by each of `repeat` calls of fn, after one untimed call
    when warm_up."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t0 = clock()
        fn()
        times.append(clock() - t0)
    return times
