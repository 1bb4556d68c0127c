"""What the Python benchmarks take from a build folder: korvald, the
stand-ins, the generated message classes and the end-to-end tests' helpers."""
import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def use_build(build):
    """Points the tests' process helpers at `build` and makes the generated
    messages and daemon/tests importable."""
    os.environ["KORVALD_BIN"] = os.path.join(build, "bin", "korvald")
    os.environ["KORVALD_RECORDED_REACH_BIN"] = os.path.join(build, "tests", "korvald_recorded_reach")
    os.environ["STAND_IN_DIR"] = os.path.join(build, "stand-ins")
    sys.path[:0] = [os.path.join(build, "generated", "python"), os.path.join(ROOT, "daemon", "tests")]
