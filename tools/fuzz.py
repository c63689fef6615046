"""Coverage-guided fuzzing with atheris (libFuzzer) of the checks in
tests/fuzz_checks.py; run it through tools/fuzz, which sets up the sanitizer
runtime. Python coverage comes from atheris's instrumentation of Beautiful
Soup, ReactPy and the checks, native coverage from the extension's build with
-fsanitize=fuzzer-no-link. Any exception the methods may not let through, a
failed check or a crash is reported by libFuzzer with the input that caused it.

    python tools/fuzz.py TARGET [libFuzzer options] [CORPUS_DIR ...]
"""

import logging
import pathlib
import sys

import atheris

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))

with atheris.instrument_imports(include=["bs4", "reactpy", "fuzz_checks", "veltra_reactpy"]):
    import fuzz_checks


def main():
    target = sys.argv.pop(1)
    check = fuzz_checks.TARGETS[target]
    logging.disable(logging.CRITICAL)  # ReactPy logs failed renders; the checks look at them
    atheris.Setup(sys.argv, check)
    atheris.Fuzz()


if __name__ == "__main__":
    main()
