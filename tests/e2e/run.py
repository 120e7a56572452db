#!/usr/bin/env python3
"""Runs every tests/e2e/test_*.py (or only the modules named) against a built
binary:

    tests/e2e/run.py path/to/orlan-extension [-m test_MODULE]... [-k PATTERN] [--shard K/N] [-v]

--shard K/N runs every Nth test of the selection, starting at the Kth, so that
a long module can run as N processes side by side.

The last line reads "N passed, N failed, N skipped"; the exit status is non-zero
when a test failed.
"""

import argparse
import os
import sys
import unittest


def flatten(suite):
    for item in suite:
        if isinstance(item, unittest.TestSuite):
            yield from flatten(item)
        else:
            yield item


def failing_tests(result):
    """The tests that failed, each once however many of its subtests failed. A
    class or module whose set-up failed is a failure but not a test that ran."""
    tests = [t for t, _ in result.failures + result.errors] + list(result.unexpectedSuccesses)
    return {id(getattr(t, "test_case", t)) for t in tests if isinstance(t, unittest.TestCase)}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("binary")
    parser.add_argument("-m", dest="modules", action="append", help="only this module (test_*.py without .py)")
    parser.add_argument("-k", dest="patterns", action="append", help="only tests whose name contains this")
    parser.add_argument("--shard", help="K/N: only the tests i (from 0) with i mod N = K-1")
    parser.add_argument("-v", dest="verbose", action="store_true")
    opts = parser.parse_args()

    binary = os.path.abspath(opts.binary)
    if not os.access(binary, os.X_OK):
        print("not an executable: %s" % binary, file=sys.stderr)
        print("0 passed, 1 failed")
        return 1
    os.environ["ORLAN_BINARY"] = binary

    here = os.path.dirname(os.path.abspath(__file__))
    sys.path.insert(0, here)
    loader = unittest.TestLoader()
    if opts.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in opts.patterns]
    if opts.modules:
        suite = loader.loadTestsFromNames(opts.modules)
    else:
        suite = loader.discover(here, pattern="test_*.py", top_level_dir=here)
    if opts.shard:
        k, n = (int(x) for x in opts.shard.split("/"))
        if not 1 <= k <= n:
            parser.error("--shard K/N needs 1 <= K <= N")
        suite = unittest.TestSuite(t for i, t in enumerate(flatten(suite)) if i % n == k - 1)
    result = unittest.TextTestRunner(verbosity=2 if opts.verbose else 1, stream=sys.stdout).run(suite)

    failed = len(result.failures) + len(result.errors) + len(result.unexpectedSuccesses)
    skipped = len(result.skipped)
    passed = result.testsRun - len(failing_tests(result)) - skipped
    sys.stdout.flush()
    print("%d passed, %d failed, %d skipped" % (passed, failed, skipped))
    return 0 if failed == 0 and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
