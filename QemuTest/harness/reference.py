"""A scenario that must print what another prints: its driver's bytes on
every port against the other's COM2."""

from harness.judge import driver_ports
from harness.transcript import show_line_diff


def compare_with_reference(run, reference):
    """The driver's bytes on every port of run's machine must be what it wrote
    to COM2 in the reference scenario, byte for byte."""
    expected = reference.com2
    run.reference_diffs = []
    for port, data in driver_ports(run):
        same = data == expected
        if not same:
            run.reference_diffs.append((port, show_line_diff(data, expected, "%s (%s)" % (port, run.scenario.name),
                                                             "COM2 (%s)" % reference.scenario.name)))
        ok = same and bool(expected)
        run.verdicts.append((ok, "%s: the driver's output is %s's, byte for byte (%d bytes)" % (
            port, reference.scenario.name, len(expected)) if ok else "%s: the driver's output differs from %s's" % (
            port, reference.scenario.name) if expected else "%s's COM2 holds nothing to compare with" % (
            reference.scenario.name)))
    run.passed = all(ok is not False for ok, _ in run.verdicts)
