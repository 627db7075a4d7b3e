"""Wall-clock timing shared by the benchmark scripts."""
import time


def run_times(fn, repeat, warm_up=True):
    """Seconds taken by each of `repeat` calls of fn, after one untimed call when warm_up."""
    if warm_up:
        fn()
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return times
